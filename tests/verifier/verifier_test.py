#!/usr/bin/env python3
"""The verifier fails a library whose exports differ from its export
description: one with an export too many (--extra), one with an export too
few (--missing). Each file is verified as the deliverable is, against the
deliverable's description, from which the expected sets follow."""
import argparse
import json
import os
import re
import subprocess
import sys
import unittest

ARGS = None
# The name of each platform's check of the file's exports.
EXPORT_CHECK = re.compile(r"defined dynamic symbols|exports|exports \(by name, ordinals in name order\)")


def verify(path):
    """Runs the verifier on `path`; returns (exit status, {check: (ok, detail)})."""
    base = re.sub(r"^lib|\.(so|dll|dylib)$", "", os.path.basename(path))
    command = [sys.executable, ARGS.verifier, "--expect", ARGS.expect, "--name", base, path]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    checks = {m.group(2): (m.group(1) == "ok  ", m.group(3))
              for m in re.finditer(r"^  (ok  |FAIL) ([^:]+): (.*)$", result.stdout, re.M)}
    return result, checks


def expected(key):
    with open(ARGS.expect, encoding="utf-8") as expectations:
        return json.load(expectations)[key]


def described():
    """The export names of the deliverable's description."""
    with open(expected("exports"), encoding="utf-8") as description:
        return {export["name"] for export in json.load(description)["exports"]}


def exported_names(detail):
    """The names an export check's detail lists, without the platform's
    leading underscore (macOS) or ordinals (Windows)."""
    names = {name.split(" @")[0].strip() for name in detail.split(",")}
    return {name[1:] if expected("platform") == "macos-arm64" else name for name in names}


class VerifierReportsExports(unittest.TestCase):
    def assert_reported(self, path, file_exports):
        """The verifier fails `path` on its exports, which it lists as
        `file_exports`, and on nothing else: the library is built as the
        deliverable is."""
        result, checks = verify(path)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("verdict: FAILED", result.stdout)
        export_checks = [what for what in checks if EXPORT_CHECK.fullmatch(what)]
        self.assertEqual(len(export_checks), 1, result.stdout)
        ok, detail = checks[export_checks[0]]
        self.assertFalse(ok, result.stdout)
        self.assertEqual(exported_names(detail), file_exports, result.stdout)
        self.assertEqual([what for what, (ok, _) in checks.items() if not ok], export_checks)

    def test_an_export_the_description_lacks(self):
        self.assert_reported(ARGS.extra, described() | {"stray_export"})

    def test_an_export_the_description_has_missing(self):
        self.assert_reported(ARGS.missing, described() - {"velkor_api_version"})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--verifier", required=True)
    parser.add_argument("--expect", required=True, help="the deliverable's verifier expectations")
    parser.add_argument("--extra", required=True)
    parser.add_argument("--missing", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
