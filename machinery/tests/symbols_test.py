#!/usr/bin/env python3
"""A built library's debug symbols, read as a crash report is read: the
address of an exported function, taken from the library's export table,
resolves with llvm-symbolizer to that function and a line of its body in
its source file (given, or found in a given folder), from the symbol file
beside the library; the library
alone resolves no line; and the symbol file belongs to this build of the
library (build-id, PDB GUID and age, or UUID).

usage: symbols_test.py --platform PLATFORM --function NAME --source SOURCE LIBRARY SYMBOLS
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_main
from test_main import ARGS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import llvm_tools  # noqa: E402
from llvm_tools import run as llvm  # noqa: E402

def export_address(platform, library, function):
    if platform == "linux-x86_64":
        symbols = llvm("llvm-nm", "-D", "--defined-only", library)
        return int(re.search(rf"^([0-9a-f]+) T {function}$", symbols, re.M).group(1), 16)
    if platform == "macos-arm64":
        symbols = llvm("llvm-nm", "--defined-only", "--extern-only", library)
        return int(re.search(rf"^([0-9a-f]+) T _{function}$", symbols, re.M).group(1), 16)
    exports = llvm("llvm-readobj", "--coff-exports", library)
    rva = int(re.search(rf"Name: {function}\n\s+RVA: (0x[0-9A-F]+)", exports, re.I).group(1), 16)
    base = int(re.search(r"ImageBase: (0x[0-9A-F]+)", llvm("llvm-readobj", "--file-headers", library),
                         re.I).group(1), 16)
    return base + rva


def symbolize(library, address):
    """(function, source file, line) as llvm-symbolizer reads them. (It fails
    on a DLL whose PDB it cannot find: then nothing resolves.)"""
    lines = subprocess.run([llvm_tools.find("llvm-symbolizer"), f"--obj={library}", hex(address)],
                           capture_output=True, text=True).stdout.splitlines() or ["??"]
    place = re.match(r"(.*):(\d+):\d+$", lines[1]) if len(lines) > 1 else None
    return lines[0], place.group(1) if place else lines[1:], int(place.group(2)) if place else 0


def body_lines(source, function):
    """The first and last line of `function`'s definition in the source."""
    with open(source, encoding="utf-8") as file:
        text = file.read().splitlines()
    first = next(i for i, line in enumerate(text, 1) if re.search(rf"\b{function}\s*\(", line))
    last = next(i for i, line in enumerate(text, 1) if i > first and line.startswith("}"))
    return first, last


def identity(platform, path):
    """What ties a symbol file to its library's build."""
    if platform == "linux-x86_64":
        return re.search(r"Build ID: ([0-9a-f]+)", llvm("llvm-readobj", "--notes", path)).group(1)
    if platform == "macos-arm64":
        return re.search(r"^UUID: (\S+)", llvm("llvm-dwarfdump", "--uuid", path), re.M).group(1)
    if path.endswith(".pdb"):
        summary = llvm("llvm-pdbutil", "dump", "--summary", path)
        return (re.search(r"GUID: (\{\S+\})", summary).group(1),
                int(re.search(r"Age: (\d+)", summary).group(1)))
    directory = llvm("llvm-readobj", "--coff-debug-directory", path)
    return (re.search(r"PDBGUID: (\{\S+\})", directory).group(1),
            int(re.search(r"PDBAge: (\d+)", directory).group(1)))


class Symbols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.address = export_address(ARGS.platform, ARGS.library, ARGS.function)

    def test_the_export_resolves_to_a_line_of_its_body_with_the_symbols_beside(self):
        function, source, line = symbolize(ARGS.library, self.address)
        self.assertEqual(function, ARGS.function, f"{self.address:#x}")
        expected = ARGS.source
        if os.path.isdir(expected):
            folder = os.path.realpath(expected)
            expected = os.path.realpath(str(source))
            self.assertEqual(os.path.commonpath([folder, expected]), folder,
                             f"{source} is not in {ARGS.source}")
        self.assertEqual(os.path.basename(str(source)), os.path.basename(expected))
        first, last = body_lines(expected, ARGS.function)
        self.assertTrue(first <= line <= last,
                        f"{self.address:#x} at {source}:{line}, outside its definition "
                        f"(lines {first}-{last})")

    def test_the_library_alone_resolves_no_line(self):
        with tempfile.TemporaryDirectory() as alone:
            copy = shutil.copy(ARGS.library, alone)
            function, source, line = symbolize(copy, self.address)
            self.assertEqual(line, 0,
                             f"{self.address:#x} from the library alone: {function} at {source}:{line}")

    def test_the_symbols_are_of_this_build_of_the_library(self):
        self.assertEqual(identity(ARGS.platform, ARGS.library), identity(ARGS.platform, ARGS.symbols))


def options(parser):
    parser.add_argument("--platform", required=True,
                        choices=["linux-x86_64", "windows-x86_64", "macos-arm64"])
    parser.add_argument("--function", required=True, help="an exported function")
    parser.add_argument("--source", required=True,
                        help="the source file that defines it, or a folder that holds that file")
    parser.add_argument("library")
    parser.add_argument("symbols")


if __name__ == "__main__":
    test_main.main(options)
