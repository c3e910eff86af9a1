#!/usr/bin/env python3
"""Fails when a source folder includes from a folder above it.

The folders form layers; each may include only from itself and the folders
it builds on, so dependencies point one way, down toward platform/. Checks
the repository it lives in, or the tree given as its one argument; exits 1
and names every offending include.
"""
import os
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "world": {"world", "platform"},
    "common": {"common", "platform"},
    "network": {"network", "common", "platform"},
    "listing": {"listing", "common", "platform"},
    "admin": {"admin", "listing", "common", "platform"},
    "server": {"server", "admin", "listing", "network", "common", "world", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = []
    for folder, allowed in sorted(ALLOWED.items()):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match and match.group(1) in ALLOWED and match.group(1) not in allowed:
                            faults.append("%s:%d: %s/ may not include from %s/" % (
                                os.path.relpath(path, root), number, folder, match.group(1)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
