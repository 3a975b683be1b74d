#!/usr/bin/env python3
"""The machinery's documents that state the platform floors state the
build's: every glibc, macOS or Windows version they name is the floor that
cmake/platform_floors.cmake sets (handed over in the verifier's
expectations), and docs/guide.md's table of floors names all three; in the
template itself its README too (--readme)."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_main  # noqa: E402
from test_main import ARGS  # noqa: E402
# The documents that state floors, and the two with a table of them.
STATING = ["guide.md", "design.md"]
TABLES = ["guide.md"]
# How each floor is named in them.
MENTIONS = {
    "glibc": [r"\bglibc (\d+\.\d+)", r"\bGLIBC_(\d+\.\d+)"],
    "macos": [r"\bmacOS (\d+(?:\.\d+)?)", r"\bminos (?:at most )?(\d+\.\d+)"],
    "windows": [r"\bWindows (\d+(?:\.\d+)?)", r"\bsubsystem versions? (\d+\.\d+)"],
}


def version(text):
    """A version as numbers, "11" the same as "11.0"."""
    numbers = tuple(int(part) for part in text.split("."))
    return numbers + (0,) * (2 - len(numbers))


def mentions(path):
    """(line number, system, version as written) of each floor the file names."""
    with open(path, encoding="utf-8") as document:
        for number, line in enumerate(document, start=1):
            for system, patterns in MENTIONS.items():
                for pattern in patterns:
                    for match in re.finditer(pattern, line):
                        yield number, system, match.group(1)


class DocumentsStateTheFloors(unittest.TestCase):
    def setUp(self):
        with open(ARGS.expect, encoding="utf-8") as expectations:
            self.floors = json.load(expectations)["floors"]

    def test_every_floor_named_is_the_build_s(self):
        documents = [os.path.join(ARGS.docs, name) for name in STATING]
        for path in documents + ([ARGS.readme] if ARGS.readme else []):
            name = os.path.basename(path)
            with self.subTest(document=name):
                wrong = [f"{name}:{number} says {system} {written}, but the floor is {self.floors[system]} "
                         "(machinery/cmake/platform_floors.cmake): make them agree"
                         for number, system, written in mentions(path)
                         if version(written) != version(self.floors[system])]
                self.assertEqual(wrong, [])

    def test_the_tables_name_every_floor(self):
        for name in TABLES:
            with self.subTest(document=name):
                named = {system for _, system, _ in mentions(os.path.join(ARGS.docs, name))}
                self.assertEqual(named, set(self.floors), f"{name} states no floor for "
                                 f"{', '.join(sorted(set(self.floors) - named))}")


def options(parser):
    parser.add_argument("--docs", required=True, help="the machinery's docs/ folder")
    parser.add_argument("--readme", help="the template's own README")
    parser.add_argument("--expect", required=True, help="the build's verifier expectations")


if __name__ == "__main__":
    test_main.main(options)
