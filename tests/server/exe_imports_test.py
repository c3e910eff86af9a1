"""The server program as Windows sees it: a 64-bit console program that
imports only DLLs of Windows itself. The C++ runtime, libgcc, winpthread,
libcurl and zlib are linked in, so the .exe runs on a Windows without any
MinGW DLL beside it.

Environment: TR_SERVER (the .exe) and TR_OBJDUMP (a PE objdump)."""

import os
import re
import subprocess
import unittest

# DLLs that every Windows has: the C runtime, Winsock, and the system's
# TLS, certificate and random-number services that Schannel builds on.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "ws2_32.dll"}


class ExeImportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dump = subprocess.run([os.environ["TR_OBJDUMP"], "-p", os.environ["TR_SERVER"]],
                                  capture_output=True, text=True, check=True).stdout

    def test_is_a_64_bit_console_program(self):
        self.assertRegex(self.dump, r"(?m)^Magic\s+020b\s+\(PE32\+\)$")
        self.assertRegex(self.dump, r"(?m)^Subsystem\s+00000003\s+\(Windows CUI\)$")

    def test_imports_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.dump)}
        self.assertTrue(imported, "no import table")
        self.assertLessEqual(imported, SYSTEM_DLLS)


if __name__ == "__main__":
    unittest.main()
