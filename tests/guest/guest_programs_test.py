#!/usr/bin/env python3
"""Guest programs, compiled for the guest CPU, run by `velkor-host --guest`
against the built libraries: what each writes to standard output and the
status it exits with. The programs check their calls' results themselves;
a failed check exits with its number."""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from host_runner import API_VERSION_LINE  # noqa: E402

ARGS = None
# How each program is built: clang for MIPS III and for MIPS II, GCC.
BUILDS = ("mips3", "mips2", "gcc")

# Program, what it writes to standard output, for each typed export.
TYPED = [
    ("label_width", b""),
    ("weighted_sum", b""),
    ("mean", b""),
    ("greet", b""),
    ("negate_all", b""),
    ("join", b"one|two|three\nx||z\nstack|line\nfeed|\xc3\xa9\n"),
    ("wide_sum", b""),
]


def run_guest(program, library, *options):
    return subprocess.run([ARGS.host, *options, "--guest", program, library],
                          capture_output=True, timeout=120)


def program_path(name):
    return os.path.join(ARGS.programs, name + ".elf")


class GuestPrograms(unittest.TestCase):
    def assert_run(self, result, status, stdout):
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, status,
                         f"exit status (a guest check's number when it failed); stderr: {stderr}")
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(stderr, API_VERSION_LINE + "\n")

    def test_typed_exports(self):
        for name, stdout in TYPED:
            for build in BUILDS:
                path = program_path(f"guest_{name}_{build}")
                if name == "wide_sum" and build == "mips3":
                    continue  # does not compile: see test_64_bit_integers_refused_...
                with self.subTest(program=name, build=build):
                    result = run_guest(path, ARGS.typed_library)
                    self.assert_run(result, 0, stdout)

    def test_doubles_with_64_bit_fprs(self):
        result = run_guest(program_path("guest_weighted_sum_fr64"), ARGS.typed_library)
        self.assert_run(result, 0, b"")

    def test_readme_example_from_guest_code(self):
        if not ARGS.readme_library:
            self.skipTest("README.md has no typed export or guest code example")
        result = run_guest(program_path("guest_readme"), ARGS.readme_library)
        self.assert_run(result, 0, b"")

    def test_example_program(self):
        result = run_guest(ARGS.example, ARGS.library)
        self.assert_run(result, 0, b"Hello from guest code\non the stack\nbuilt in a buffer\n")

    def test_exit_status_is_the_guests(self):
        result = run_guest(program_path("guest_exit_status"), ARGS.library)
        self.assert_run(result, 42, b"exiting\n")

    def test_smaller_and_larger_memory(self):
        for size in ("65536", "67108864"):
            with self.subTest(memory=size):
                result = run_guest(ARGS.example, ARGS.library, "--memory", size)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count(b"\n"), 3)


class GuestErrors(unittest.TestCase):
    def assert_error(self, result, *fragments, status=1):
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, status, stderr)
        last = stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("velkor-host: "), stderr)
        for fragment in fragments:
            self.assertIn(fragment, last)

    def test_missing_export_is_named(self):
        result = run_guest(program_path("guest_missing_export"), ARGS.library)
        self.assert_error(result, "no_such_export")
        self.assertEqual(result.stdout, b"")

    def test_fault_stops_the_run_after_what_came_before(self):
        result = run_guest(program_path("guest_fault"), ARGS.library)
        self.assert_error(result, "physical address 0x10000000")
        self.assertEqual(result.stdout, b"before the fault\n")

    def test_not_a_guest_program(self):
        cases = [
            ("a text file", __file__, "not an ELF file"),
            ("the host itself", ARGS.host, "not a 32-bit big-endian MIPS ELF file"),
            ("no such file", os.path.join(ARGS.programs, "missing.elf"), "cannot open"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                self.assert_error(run_guest(path, ARGS.library), message)

    def test_memory_size_is_whole_pages(self):
        result = run_guest(ARGS.example, ARGS.library, "--memory", "1000")
        self.assert_error(result, "multiple of 4096")

    def test_usage(self):
        result = subprocess.run([ARGS.host, "--guest", ARGS.example], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        result = subprocess.run([ARGS.host, "--guest", "--result", "int", ARGS.example, ARGS.library],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--programs", required=True, help="folder of the test programs' .elf files")
    parser.add_argument("--example", required=True, help="guest/'s example program")
    parser.add_argument("--library", required=True, help="the library (native_lib_test)")
    parser.add_argument("--typed-library", required=True)
    parser.add_argument("--readme-library", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
