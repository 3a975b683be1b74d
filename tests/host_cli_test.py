#!/usr/bin/env python3
"""The velkor-host command as a mod author runs it: exact standard output,
its report on standard error, and one clear line for every error."""
import os
import tempfile
import unittest

import host_runner
from host_runner import as_written, assert_fails, run_host, stderr_lines


class Calls(unittest.TestCase):
    def test_writes_the_text_and_reports_version_and_r2(self):
        cases = [
            ([""], b"\n"),
            (["Hello from the guest"], b"Hello from the guest\n"),
            (["--address", "0x80000001", "odd start"], b"odd start\n"),
            (["--address", "0x80000003", "--memory", "64", "end"], b"end\n"),
            (["--", "--not-an-option"], b"--not-an-option\n"),
        ]
        if host_runner.ARGS.platform != "Windows":  # Windows hands main() its ANSI code page
            cases.append((["caf\u00e9 \u2713"], "caf\u00e9 \u2713\n".encode()))
        for extra, stdout in cases:
            with self.subTest(extra=extra):
                result = run_host(host_runner.ARGS.library, "native_lib_test", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, as_written(stdout))
                self.assertEqual(stderr_lines(result),
                                 [host_runner.API_VERSION_LINE, "r2: 0x0000000000000000 (0)"])

    def test_help(self):
        result = run_host("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"usage: velkor-host"), result.stdout)
        self.assertEqual(result.stderr, b"")


class Errors(unittest.TestCase):
    def test_errors(self):
        with tempfile.NamedTemporaryFile(suffix=".so", dir=os.path.dirname(host_runner.ARGS.host),
                                         delete=False) as not_a_library:
            not_a_library.write(b"this is not a library\n")
        self.addCleanup(os.remove, not_a_library.name)
        missing = host_runner.ARGS.library + ".missing"
        cases = [
            ([missing, "native_lib_test", "x"], 1, "no such file: " + missing),
            ([not_a_library.name, "native_lib_test", "x"], 1, "as a library"),
            ([host_runner.ARGS.library, "no_such_export", "x"], 1, "has no export named no_such_export"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x7fffffff", "x"], 1,
             "is outside guest memory"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x807ffffe", "xy"], 1,
             "do not fit in guest memory"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x1ffffffff", "x"], 1,
             "wider than 32 bits"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "banana", "x"], 1,
             "invalid address: banana"),
            ([host_runner.ARGS.library, "native_lib_test", "--memory", "6", "x"], 1, "multiple of 4"),
            ([], 2, "expected LIBRARY EXPORT [ARG...]"),
            ([host_runner.ARGS.library], 2, "expected LIBRARY EXPORT [ARG...]"),
            ([host_runner.ARGS.library, "native_lib_test"], 2,
             "native_lib_test takes 1 argument, not 0: native_lib_test(text text)"),
            ([host_runner.ARGS.library, "native_lib_test", "a", "b"], 2, "takes 1 argument, not 2"),
            ([host_runner.ARGS.library, "native_lib_test", "x", "--frobnicate"], 2,
             "unknown option --frobnicate"),
            (["--frobnicate", host_runner.ARGS.library, "native_lib_test"], 2, "unknown option --frobnicate"),
            ([host_runner.ARGS.library, "native_lib_test", "--address"], 2, "--address needs a value"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                assert_fails(self, args, status, message)


if __name__ == "__main__":
    host_runner.main()
