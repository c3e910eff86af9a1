"""The world DLL as a Windows program loads it: it exports exactly the
functions that world/core_api.h declares, by those names, and it imports
no MinGW runtime DLL (libstdc++, libgcc, winpthread are linked in), so it
runs on a Windows without them.

Environment: TR_WORLD_LIBRARY (the DLL) and TR_OBJDUMP (a PE objdump)."""

import os
import re
import subprocess
import unittest

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "world", "core_api.h")
# The DLLs that every Windows has; anything else would have to ship along.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll"}


def declared_functions():
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    return set(re.findall(r"^(?!typedef)\w[\w \*]*?\b(\w+)\(", text, re.M))


class DllExportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dump = subprocess.run([os.environ["TR_OBJDUMP"], "-p", os.environ["TR_WORLD_LIBRARY"]],
                                  capture_output=True, text=True, check=True).stdout

    def test_the_header_declares_twelve_functions(self):
        self.assertEqual(len(declared_functions()), 12, sorted(declared_functions()))

    def test_exports_exactly_the_declared_functions(self):
        table = self.dump.split("[Ordinal/Name Pointer] Table", 1)
        self.assertEqual(len(table), 2, "no export name table")
        exported = []
        for line in table[1].splitlines()[1:]:
            entry = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
            if not entry:
                break
            exported.append(entry.group(1))
        self.assertEqual(len(exported), 12, exported)
        self.assertEqual(set(exported), declared_functions())

    def test_imports_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.dump)}
        self.assertTrue(imported, "no import table")
        self.assertLessEqual(imported, SYSTEM_DLLS)


if __name__ == "__main__":
    unittest.main()
