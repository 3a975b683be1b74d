#!/usr/bin/env python3
"""Runs one mod test: velkor-host --guest PROGRAM LIBRARY, which passes when
the program exits with 0 and, where the test has an expected output file
(its .c file's name with .stdout), what the exports wrote to standard
output is that file's bytes (line feeds as written on Windows, CR LF, read
as LF). Everything velkor-host prints is passed on.

usage: run_mod_test.py [--emulator CMD] [--host-option OPTION]... [--expect FILE] HOST PROGRAM LIBRARY
"""
import argparse
import os
import shlex
import subprocess
import sys


def first_difference(expected, seen):
    """(line number, expected line, seen line) where two outputs first differ."""
    expected_lines, seen_lines = expected.split(b"\n"), seen.split(b"\n")
    for number, (want, got) in enumerate(zip(expected_lines, seen_lines), start=1):
        if want != got:
            return number, want, got
    number = min(len(expected_lines), len(seen_lines)) + 1
    return number, b"\n".join(expected_lines[number - 1:]), b"\n".join(seen_lines[number - 1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--emulator", default="", help="what runs HOST (Wine), as one text")
    parser.add_argument("--host-option", action="append", default=[],
                        help="an option HOST is given (the macOS dylib's library server)")
    parser.add_argument("--expect", help="the expected standard output")
    parser.add_argument("host")
    parser.add_argument("program")
    parser.add_argument("library")
    args = parser.parse_args()

    run = subprocess.run([*shlex.split(args.emulator), args.host, *args.host_option, "--guest",
                          args.program, args.library],
                         stdout=subprocess.PIPE, env=dict(os.environ, WINEDEBUG="-all"))
    sys.stdout.buffer.write(run.stdout)
    sys.stdout.flush()
    if run.returncode != 0:
        return run.returncode
    if args.expect:
        with open(args.expect, "rb") as file:
            expected = file.read()
        seen = run.stdout.replace(b"\r\n", b"\n")
        if seen != expected:
            number, want, got = first_difference(expected, seen)
            print(f"{os.path.basename(args.expect)}:{number}: standard output differs: "
                  f"expected {want!r}, got {got!r}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
