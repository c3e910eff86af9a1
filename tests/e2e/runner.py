"""The end of every end-to-end script: runs its tests and exits 0 when they
passed, 1 when any failed, and SKIPPED when none was run to the end because
every one was skipped, which ctest reports as "Skipped" rather than
"Passed" (tr_e2e_test in CMakeLists.txt registers the code)."""

import sys
import unittest

SKIPPED = 77


def main():
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if len(result.skipped) >= result.testsRun else 0)
