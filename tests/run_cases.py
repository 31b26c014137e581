#!/usr/bin/env python3
"""Runs Python test cases for ctest: a suite that skipped a case (a tool it
needs is missing) exits with SKIPPED, so that ctest reports it as not run
rather than as passed; one that failed exits with 1.

usage: run_cases.py NAME...   (unittest names, from the working folder)"""

import os
import sys
import unittest

# ctest's SKIP_RETURN_CODE for these tests (tests/CMakeLists.txt).
SKIPPED = 77


def main():
    sys.path.insert(0, os.getcwd())
    cases = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(cases)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        reasons = sorted({reason for _, reason in result.skipped})
        print("%d of %d cases skipped: %s" % (len(result.skipped), result.testsRun,
                                             "; ".join(reasons)))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
