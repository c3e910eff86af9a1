#!/usr/bin/env python3
"""Runs the compiler's front end alone over every translation unit of a build.

Given a build's compile_commands.json, it reruns each compile command with
-fsyntax-only instead of producing an object file, several at a time, and
shows what the compiler says. clang's thread-safety analysis, like every
other warning, runs in the front end, so this checks the annotations of the
whole tree (tests and benchmarks included) in a fraction of the time a full
build with code generation and linking takes. Exits 1 when any unit fails.

usage: check_syntax.py COMPILE_COMMANDS_JSON [JOBS]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def front_end_only(entry):
    """The entry's command with its output and compile-only options replaced
    by -fsyntax-only."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    command = []
    skip_next = False
    for word in words:
        if skip_next:
            skip_next = False
        elif word == "-o":
            skip_next = True
        elif word != "-c":
            command.append(word)
    return command + ["-fsyntax-only"]


def check(entry):
    result = subprocess.run(front_end_only(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], result.returncode, result.stdout + result.stderr


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        entries = json.load(f)
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 1
    failed = 0
    with ThreadPoolExecutor(max(1, jobs)) as pool:
        for path, status, output in pool.map(check, entries):
            if output:
                sys.stdout.write(output)
            if status != 0:
                failed += 1
                print("check_syntax.py: %s failed" % path)
    print("check_syntax.py: %d translation units, %d failed" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
