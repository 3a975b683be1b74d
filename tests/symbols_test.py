#!/usr/bin/env python3
"""The shipped library's debug symbols, read as a crash report is read: the
address of native_lib_test, taken from the library's export table, resolves
with llvm-symbolizer to that function and a line of its body in
src/extlib/lib_main.cpp, from the symbol file beside the library; the
library alone resolves no line; and the symbol file belongs to this build of
the library (build-id, PDB GUID and age, or UUID).

usage: symbols_test.py --platform PLATFORM --source LIB_MAIN_CPP LIBRARY SYMBOLS
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FUNCTION = "native_lib_test"


def llvm(tool, *args, check=True):
    program = shutil.which(f"{tool}-19") or shutil.which(tool)
    if program is None:
        sys.exit(f"symbols_test: {tool} not found (Debian package llvm-19)")
    return subprocess.run([program, *args], capture_output=True, text=True, check=check).stdout


def export_address(platform, library):
    if platform == "linux-x86_64":
        symbols = llvm("llvm-nm", "-D", "--defined-only", library)
        return int(re.search(rf"^([0-9a-f]+) T {FUNCTION}$", symbols, re.M).group(1), 16)
    if platform == "macos-arm64":
        symbols = llvm("llvm-nm", "--defined-only", "--extern-only", library)
        return int(re.search(rf"^([0-9a-f]+) T _{FUNCTION}$", symbols, re.M).group(1), 16)
    exports = llvm("llvm-readobj", "--coff-exports", library)
    rva = int(re.search(rf"Name: {FUNCTION}\n\s+RVA: (0x[0-9A-F]+)", exports, re.I).group(1), 16)
    base = int(re.search(r"ImageBase: (0x[0-9A-F]+)", llvm("llvm-readobj", "--file-headers", library),
                         re.I).group(1), 16)
    return base + rva


def symbolize(library, address):
    """(function, source file, line) as llvm-symbolizer reads them. (It fails
    on a DLL whose PDB it cannot find: then nothing resolves.)"""
    lines = llvm("llvm-symbolizer", f"--obj={library}", hex(address), check=False).splitlines() or ["??"]
    place = re.match(r"(.*):(\d+):\d+$", lines[1]) if len(lines) > 1 else None
    return lines[0], place.group(1) if place else lines[1:], int(place.group(2)) if place else 0


def body_lines(source):
    """The first and last line of FUNCTION's definition in the source."""
    with open(source, encoding="utf-8") as file:
        text = file.read().splitlines()
    first = next(i for i, line in enumerate(text, 1) if re.search(rf"\b{FUNCTION}\s*\(", line))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", required=True,
                        choices=["linux-x86_64", "windows-x86_64", "macos-arm64"])
    parser.add_argument("--source", required=True)
    parser.add_argument("library")
    parser.add_argument("symbols")
    args = parser.parse_args()
    failed = False

    def check(ok, what):
        nonlocal failed
        failed |= not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}")

    address = export_address(args.platform, args.library)
    first, last = body_lines(args.source)
    function, source, line = symbolize(args.library, address)
    check(function == FUNCTION and os.path.basename(str(source)) == os.path.basename(args.source)
          and first <= line <= last,
          f"{address:#x} with {os.path.basename(args.symbols)} beside: {function} at {source}:{line} "
          f"(its definition: lines {first}-{last})")

    with tempfile.TemporaryDirectory() as alone:
        copy = shutil.copy(args.library, alone)
        function, source, line = symbolize(copy, address)
        check(line == 0, f"{address:#x} from the library alone: {function}, "
              f"{'no line' if line == 0 else f'{source}:{line}'}")

    mine, theirs = identity(args.platform, args.library), identity(args.platform, args.symbols)
    check(mine == theirs, f"symbols of this build: library {mine}, symbols {theirs}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
