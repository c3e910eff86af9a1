#!/usr/bin/env python3
"""Fails when a source file includes what its folder may not.

Every folder of the repository that holds C or C++ sources has a line in
ALLOWED: the folders it may include from, itself among them. The product's
folders form layers, so dependencies point one way, down toward platform/.
The benchmarks and the tests build on the product; the tests may also use
the benchmarks' pieces (a listener that prints nothing, the generated level
they both compress); no product folder includes either, and the benchmarks
never include the tests. LIBRARIES names the headers of outside libraries
and of the OS, and the folders that may include them: the HTTP library
only in listing/, the OS only in platform/ (and in the programs that test or
measure from outside).

Every include is checked, in every form:
  #include "dir/file.h"     from the repository's root, which is on the
  #include <dir/file.h>     include path
  #include "file.h"         beside the including file first, as compilers do
  #include "../dir/file.h"  resolved against the including file's folder
A folder with sources that is missing from ALLOWED is an error of its own:
a new folder must be added to the table.

Checks the repository it lives in, or the tree given as its one argument;
exits 1 and names every fault.
"""
import os
import re
import sys

PRODUCT = {"platform", "world", "common", "network", "listing", "admin", "server"}
ALLOWED = {
    "platform": {"platform"},
    "world": {"world", "platform"},
    "common": {"common", "platform"},
    "network": {"network", "common", "platform"},
    "listing": {"listing", "common", "platform"},
    "admin": {"admin", "listing", "common", "platform"},
    "server": {"server", "admin", "listing", "network", "common", "world", "platform"},
    "bench": PRODUCT | {"bench"},
    "tools": PRODUCT | {"tools"},
    "tests": PRODUCT | {"bench", "tests"},
}

OUTSIDE = {"platform", "bench", "tests"}  # the folders that may reach the OS
OS_HEADERS = ["windows.h", "winsock2.h", "ws2tcpip.h", "io.h", "share.h", "direct.h", "unistd.h", "fcntl.h",
              "poll.h", "dirent.h", "signal.h", "malloc.h", "pthread.h", "netdb.h", "sys/", "arpa/", "netinet/"]
# A header, or every header under a folder when it ends in "/", and the
# folders that may include it.
LIBRARIES = [("curl/", {"listing"}),
             ("zlib.h", {"server", "tests"}),
             ("gtest/", {"tests"}),
             ("gmock/", {"tests"}),
             ("benchmark/", {"bench"})] + [(header, OUTSIDE) for header in OS_HEADERS]

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def sources(directory):
    """Every source file under directory, as a path relative to it."""
    found = []
    for dirpath, dirnames, files in os.walk(directory):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "__pycache__")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(dirpath, name), directory))
    return found


def source_folders(root):
    """The top folders of the tree that hold sources, build trees left out."""
    folders = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or not os.path.isdir(path) or is_build_tree(path):
            continue
        if sources(path):
            folders.append(name)
    return folders


def library_of(header):
    for pattern, allowed in LIBRARIES:
        if header == pattern or (pattern.endswith("/") and header.startswith(pattern)):
            return pattern, allowed
    return None, None


def resolve(root, source, header, quoted):
    """The path relative to root that an include names, as the compiler would
    find it with only the root on the include path."""
    beside = os.path.normpath(os.path.join(os.path.dirname(source), header))
    if quoted and (header.startswith(("./", "../")) or os.path.isfile(os.path.join(root, beside))):
        return beside
    return os.path.normpath(header)


def check_include(root, folders, folder, source, number, quoted, header):
    written = ('"%s"' if quoted else "<%s>") % header
    where = "%s:%d:" % (source, number)
    target = resolve(root, source, header, quoted)
    if target == ".." or target.startswith(".." + os.sep) or os.path.isabs(target):
        return "%s %s reaches outside the repository" % (where, written)
    parts = target.split(os.sep)
    if len(parts) > 1 and (parts[0] in ALLOWED or parts[0] in folders):
        if parts[0] not in ALLOWED:
            return "%s %s/ may not include from %s/, which is not in the table" % (where, folder, parts[0])
        if parts[0] not in ALLOWED[folder]:
            return "%s %s/ may not include from %s/" % (where, folder, parts[0])
        return None
    pattern, allowed = library_of(header.replace("\\", "/"))
    if pattern is not None and folder not in allowed:
        return "%s %s/ may not include %s" % (where, folder, written)
    return None


def check(root):
    faults = []
    folders = source_folders(root)
    for name in sorted(os.listdir(root)):
        if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, name)):
            faults.append("%s: a source file outside every folder; move it into one of the table" % name)
    for folder in folders:
        if folder not in ALLOWED:
            faults.append("%s/: a new folder must be added to the table in tools/check_layers.py" % folder)
            continue
        for relative in sources(os.path.join(root, folder)):
            source = os.path.join(folder, relative)
            with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if match:
                        fault = check_include(root, folders, folder, source, number, match.group(1) == '"',
                                              match.group(2).strip())
                        if fault:
                            faults.append(fault)
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
