#!/usr/bin/env python3
"""velkor-host's typed arguments and results, against the test-only library
of typed exports: every kind of argument reaches the export where the guest
would put it, and every kind of result is printed."""
import unittest

import host_runner
from host_runner import as_written, assert_fails, run_host, stderr_lines


class TypedCalls(unittest.TestCase):
    def test_each_argument_and_result_kind(self):
        cases = [
            # text in r4, float bits in r5, int in r6
            (["label_width", "banana", "float:1.5", "int:3"], "r2: 0x000000000000001b (27)"),
            (["label_width", "text:ab", "float:2", "int:-5"], "r2: 0xffffffffffffffec (-20)"),
            (["label_width", "--address", "0x80000003", "text:int:5", "float:0x1p-1", "int:0x10"],
             "r2: 0x0000000000000020 (32)"),
            # f12, f14, then a float on the stack
            (["weighted_sum", "--result", "double", "double:1.25", "double:-3", "float:0.5"],
             "f0.d: -0.25"),
            # r4, r6:r7, stack words 4:5; 64-bit bounds
            (["wide_sum", "--result", "int64", "int:-1", "int64:0x100000000",
              "int64:-9223372036854775808"], "r2:r3: 0x80000000ffffffff (-9223372032559808513)"),
            (["wide_sum", "--result", "int64", "int:0", "int64:18446744073709551615", "int64:0"],
             "r2:r3: 0xffffffffffffffff (-1)"),
            # floats in words, narrow integers on the stack, a float result
            (["mean", "int:5", "float:1", "float:2", "float:3", "int:-4", "int:200",
              "--result", "float"], "f0.fl: 40.4"),
            (["mean", "--memory", "64", "int:1", "float:0", "float:0", "float:0", "int:0",
              "int:4294967295", "--result", "float"], "f0.fl: 255"),
        ]
        for args, result_line in cases:
            with self.subTest(args=args):
                result = run_host(host_runner.ARGS.library, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(stderr_lines(result), [host_runner.API_VERSION_LINE, result_line])

    def test_texts_lie_one_after_another(self):
        for extra in ([], ["--address", "0x80000001"], ["--address", "0x807ffff0"]):
            with self.subTest(extra=extra):
                result = run_host(*extra, host_runner.ARGS.library, "join", "one", "text:", "text:three")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, as_written(b"one||three\n"))
                self.assertEqual(stderr_lines(result),
                                 [host_runner.API_VERSION_LINE, "r2: 0x0000000000000001 (1)"])


class TypedErrors(unittest.TestCase):
    def test_errors(self):
        lib = host_runner.ARGS.library
        six_words = ["int:1", "float:0", "float:0", "float:0", "int:0", "int:0"]
        cases = [
            ([lib, "mean", "int:x"], 1, "invalid int argument: x"),
            ([lib, "mean", "int:"], 1, "invalid int argument: "),
            ([lib, "mean", "int:4294967296"], 1,
             "int argument out of range (-2147483648 to 4294967295): 4294967296"),
            ([lib, "mean", "int:-2147483649"], 1, "int argument out of range"),
            ([lib, "wide_sum", "int64:18446744073709551616"], 1, "invalid int64 argument"),
            ([lib, "wide_sum", "int64:-9223372036854775809"], 1, "int64 argument out of range"),
            ([lib, "mean", "float:1.5x"], 1, "invalid float argument: 1.5x"),
            ([lib, "mean", "float: 1"], 1, "invalid float argument:  1"),
            ([lib, "mean", "double:"], 1, "invalid double argument"),
            # The stack frame at the top of guest memory would cover the text.
            (["--memory", "64", "--address", "0x80000030", lib, "mean", "text:xxxxxxxx",
              *six_words], 1, "would overwrite the texts"),
            (["--memory", "16", lib, "mean", *six_words], 1, "the call's 24-byte stack frame does not fit in 16 bytes of guest memory"),
            ([lib, "mean", "--result", "text"], 2, "--result is int, int64, float or double"),
            ([lib, "mean", "--result"], 2, "--result needs a value"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                assert_fails(self, args, status, message)


if __name__ == "__main__":
    host_runner.main("the typed test library")
