#!/usr/bin/env python3
"""Reads a built extension library and fails on any difference from what a
host expects of it: the file format, exactly the described exports, the
library's own name, its dynamic dependencies and the platform's hardening.

usage: verify_binaries.py --expect EXPECTATIONS [--name BASE] FILE

EXPECTATIONS is the JSON file the build writes (verifier_expectations.json
in the preset's build folder): the platform (linux-x86_64, windows-x86_64
or macos-arm64), the library's base name (the file is lib<BASE>.so, .dll or
.dylib; --name gives another), the project version and metadata the file
must carry, the library's export description (extlib_exports.json, derived
from the sources' declarations), whose exports are exactly those expected,
and the build machine's folders (the source tree, the build tree, the
compiler's cache), none of which may appear in the file, save a macOS
install name. Every finding is printed; the exit status is 1 if any check failed.
Reads the file with LLVM's readers (tools/llvm_tools.py), a Mach-O's load commands
and code signature directly, and a PE's version resource with LIEF
(tools/requirements.txt).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verifier import VERIFIERS, verify  # noqa: E402
from verifier.expected import Expected  # noqa: E402
from verifier.report import Report  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--expect", required=True,
                        help="what the build expects of the library (verifier_expectations.json)")
    parser.add_argument("--name", help="the library's base name, if not the expected one")
    parser.add_argument("file")
    args = parser.parse_args()
    if not os.path.isfile(args.file):
        sys.exit(f"verify_binaries: no such file: {args.file}")
    expected = Expected(args.expect, args.name)
    if expected.platform not in VERIFIERS:
        sys.exit(f"verify_binaries: {args.expect}: no verifier for the platform {expected.platform}")
    report = Report()
    print(f"{args.file} ({expected.platform})")
    verify(args.file, expected, report)
    print("  verdict:", "FAILED" if report.failed else "as expected")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
