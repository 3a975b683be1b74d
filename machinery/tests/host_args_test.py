#!/usr/bin/env python3
"""velkor-host's typed arguments and results, against the test-only library
of typed exports: with the export description the build writes beside it,
bare values typed by each parameter and the result printed as its type;
without one (a copy of the library alone), values typed by their prefixes.
Every kind of argument reaches the export where the guest would put it."""
import unittest

import host_runner
from host_runner import as_written, assert_each_fails, run_host, stderr_lines


def assert_calls(test, library, cases):
    """Each (arguments, the result line, and any lines after it) case runs
    and prints those lines."""
    for args, result_line, *after in cases:
        with test.subTest(args=args):
            result = run_host(library, *args)
            test.assertEqual(result.returncode, 0, result.stderr)
            test.assertEqual(result.stdout, b"")
            expected = [host_runner.API_VERSION_LINE] + ([result_line] if result_line else [])
            test.assertEqual(stderr_lines(result), expected + after)


class DescribedCalls(unittest.TestCase):
    def test_bare_values_typed_by_the_description(self):
        assert_calls(self, host_runner.ARGS.library, [
            # text in r4, float bits in r5, int in r6
            (["label_width", "banana", "1.5", "3"], "r2: 0x000000000000001b (27)"),
            (["label_width", "ab", "2", "-5"], "r2: 0xffffffffffffffec (-20)"),
            # a value may carry its own type's prefix; a text takes any other as it stands
            (["label_width", "--address", "0x80000003", "int:5", "float:0x1p-1", "int:0x10"],
             "r2: 0x0000000000000020 (32)"),
            # f12, f14, then a float on the stack; a double result
            (["weighted_sum", "1.25", "-3", "0.5"], "f0.d: -0.25"),
            # r4, r6:r7, stack words 4:5; 64-bit bounds
            (["wide_sum", "-1", "0x100000000", "-9223372036854775808"],
             "r2:r3: 0x80000000ffffffff (-9223372032559808513)"),
            # floats in words, narrow integers on the stack, a float result
            (["mean", "5", "1", "2", "3", "-4", "200"], "f0.fl: 40.4"),
            (["mean", "--memory", "64", "1", "0", "0", "0", "-32768", "255"], "f0.fl: -32513"),
            # a guest pointer is a guest address; an unsigned result
            (["greet", "0x80000100", "6", "x"], "r2: 0x0000000000000005 (5)"),
            # a uint16_t's whole range, printed unsigned
            (["halve", "65535"], "r2: 0x0000000000007fff (32767)"),
            (["halve", "0"], "r2: 0x0000000000000000 (0)"),
            # one of each value type, most on the stack: 1 - 128 + 255 - 32768 +
            # 65535 - 2^31 + (2^32 - 1) + 2^40 + 2^63 - 2 + 3 (truncated)
            (["sum_every_type", "true", "-128", "255", "-32768", "65535", "-2147483648",
              "4294967295", "1099511627776", "9223372036854775808", "-2.5", "3.9"],
             "r2:r3: 0x800001008000807f (-9223370935195631489)"),
            # a void export prints no result; a bool result
            (["negate_all", "0x80000000", "0"], None),
            # --result still chooses
            (["label_width", "--result", "int64", "ab", "1", "1"], "r2:r3: 0x0000000200000000 (8589934592)"),
        ])

    def test_texts_lie_one_after_another(self):
        for extra in ([], ["--address", "0x80000001"], ["--address", "0x807ffff0"]):
            with self.subTest(extra=extra):
                result = run_host(*extra, host_runner.ARGS.library, "join", "one", "", "three")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, as_written(b"one||three\n"))


class GuestArrays(unittest.TestCase):
    """A guest pointer's array or buffer, placed from the command line and
    shown after the call as the export left it."""

    def test_arrays_and_buffers_shown_after_the_call(self):
        assert_calls(self, host_runner.ARGS.library, [
            (["negate_all", "array:1,-2,32767,-32768", "4"], None,
             "values (short*): [-1, 2, -32767, -32768]"),
            # a buffer the export fills, shown as its text; one too small, cut
            (["greet", "buffer:32", "32", "world"], "r2: 0x000000000000000d (13)",
             'buffer (char*): "Hello, world!"'),
            (["greet", "buffer:4", "4", "world"], "r2: 0x0000000000000003 (3)", 'buffer (char*): "Hel"'),
            # a text placed for a pointer to char (the export overwrites it),
            # and the texts after it; what is shown is escaped
            (["greet", "--address", "0x80000001", "text:\x01abcdefgh", "10", "z\n"],
             "r2: 0x0000000000000009 (9)", 'buffer (char*): "Hello, z\\x0a"'),
            (["negate_all", "--address", "0x80000001", "array:5", "1"], None, "values (short*): [-5]"),
            # a guest address is still a guest address
            (["greet", "0x80000100", "6", "x"], "r2: 0x0000000000000005 (5)"),
        ])

    def test_each_mistake_is_refused_naming_the_parameter(self):
        lib = host_runner.ARGS.library
        assert_each_fails(self, [
            ([lib, "negate_all", "array:1,x", "2"], 2,
             "negate_all's values (short*): x is not an integer"),
            ([lib, "negate_all", "array:", "0"], 2, "negate_all's values (short*):  is not an integer"),
            ([lib, "negate_all", "array:70000", "1"], 2, "values (short*): 70000 is out of range (-32768 to 32767)"),
            ([lib, "negate_all", "buffer:0", "0"], 2, "values (short*): buffer:0 holds nothing"),
            ([lib, "negate_all", "buffer:x", "0"], 2, "values (short*): x is not an integer"),
            ([lib, "greet", "array:1,2", "2", "x"], 2,
             "greet's buffer (char*): an array of char is a text (text:T) or a buffer (buffer:N)"),
            ([lib, "negate_all", "text:ab", "1"], 2, "values (short*): text:ab is not an integer"),
            (["--memory", "64", lib, "negate_all", "buffer:40", "40"], 1,
             "do not fit in guest memory"),
        ])


class DescribedErrors(unittest.TestCase):
    def test_each_mistake_is_refused_naming_the_parameter(self):
        lib = host_runner.ARGS.library
        signature = "label_width(text label, float scale, int32 count)"
        assert_each_fails(self, [
            ([lib, "label_width", "banana", "1.5"], 2,
             f"label_width takes 3 arguments, not 2: {signature}"),
            ([lib, "label_width", "banana", "1.5", "3", "4"], 2, "takes 3 arguments, not 4"),
            ([lib, "label_width"], 2, "takes 3 arguments, not 0"),
            ([lib, "label_width", "banana", "Float:1.5", "3"], 2,
             "label_width's scale (float): Float:1.5 is not a number"),
            ([lib, "label_width", "banana", "1.5", "3.5"], 2,
             "label_width's count (int32): 3.5 is not an integer"),
            # A float or double holds no infinity or NaN from the command
            # line, nor a number past its largest.
            ([lib, "label_width", "banana", "1e999", "3"], 2,
             "label_width's scale (float): 1e999 is too large for its type"),
            ([lib, "label_width", "banana", "1e39", "3"], 2, "scale (float): 1e39 is too large"),
            ([lib, "label_width", "banana", "inf", "3"], 2, "scale (float): inf is not finite"),
            ([lib, "label_width", "banana", "-nan", "3"], 2, "scale (float): -nan is not finite"),
            ([lib, "weighted_sum", "1e309", "0", "0"], 2, "weighted_sum's a (double): 1e309 is too large"),
            ([lib, "label_width", "banana", "1.5", "2147483648"], 2,
             "count (int32): 2147483648 is out of range (-2147483648 to 2147483647)"),
            ([lib, "mean", "1", "0", "0", "0", "0", "256"], 2, "mean's e (uint8): 256 is out of range (0 to 255)"),
            ([lib, "mean", "1", "0", "0", "0", "-32769", "0"], 2, "d (int16): -32769 is out of range"),
            ([lib, "halve", "-1"], 2, "halve's value (uint16): -1 is out of range (0 to 65535)"),
            ([lib, "halve", "65536"], 2, "halve's value (uint16): 65536 is out of range (0 to 65535)"),
            ([lib, "greet", "-1", "6", "x"], 2, "greet's buffer (char*): -1 is out of range (0 to 4294967295)"),
            ([lib, "wide_sum", "0", "18446744073709551616", "0"], 2, "b (int64): 18446744073709551616 is not"),
            ([lib, "label_width", "--frobnicate", "banana", "1.5", "3"], 2, "unknown option --frobnicate"),
            ([lib, "no_such_export", "1"], 1, "has no export named no_such_export"),
            ([lib, "velkor_api_version"], 1, "'s export velkor_api_version is data, not a function"),
            ([lib, "label_width", "--exports", lib, "banana", "1.5", "3"], 1, "is not an export description"),
        ])


class PrefixedCalls(unittest.TestCase):
    """A library without a description beside it."""

    @classmethod
    def setUpClass(cls):
        cls.library = host_runner.copy_without_description(host_runner.ARGS.library)

    def test_each_argument_and_result_kind(self):
        assert_calls(self, self.library, [
            (["label_width", "banana", "float:1.5", "int:3"], "r2: 0x000000000000001b (27)"),
            (["label_width", "text:ab", "float:2", "int:-5"], "r2: 0xffffffffffffffec (-20)"),
            (["label_width", "--address", "0x80000003", "text:int:5", "float:0x1p-1", "int:0x10"],
             "r2: 0x0000000000000020 (32)"),
            (["weighted_sum", "--result", "double", "double:1.25", "double:-3", "float:0.5"],
             "f0.d: -0.25"),
            (["wide_sum", "--result", "int64", "int:-1", "int64:0x100000000",
              "int64:-9223372036854775808"], "r2:r3: 0x80000000ffffffff (-9223372032559808513)"),
            (["wide_sum", "--result", "int64", "int:0", "int64:18446744073709551615", "int64:0"],
             "r2:r3: 0xffffffffffffffff (-1)"),
            (["mean", "int:5", "float:1", "float:2", "float:3", "int:-4", "int:200",
              "--result", "float"], "f0.fl: 40.4"),
            # a word's low-order bits: 4294967295 is 255 as a uint8_t
            (["mean", "--memory", "64", "int:1", "float:0", "float:0", "float:0", "int:0",
              "int:4294967295", "--result", "float"], "f0.fl: 255"),
        ])

    def test_errors(self):
        lib = self.library
        six_words = ["int:1", "float:0", "float:0", "float:0", "int:0", "int:0"]
        assert_each_fails(self, [
            ([lib, "mean", "int:x"], 2, "int argument: x is not an integer"),
            ([lib, "mean", "int:"], 2, "int argument:  is not an integer"),
            ([lib, "mean", "int:4294967296"], 2,
             "int argument: 4294967296 is out of range (-2147483648 to 4294967295)"),
            ([lib, "mean", "int:-2147483649"], 2, "int argument: -2147483649 is out of range"),
            ([lib, "wide_sum", "int64:18446744073709551616"], 2, "int64 argument: 18446744073709551616 is not"),
            ([lib, "wide_sum", "int64:-9223372036854775809"], 2, "int64 argument: -9223372036854775809 is out"),
            ([lib, "mean", "float:1.5x"], 2, "float argument: 1.5x is not a number"),
            ([lib, "mean", "float: 1"], 2, "float argument:  1 is not a number"),
            ([lib, "mean", "double:"], 2, "double argument:  is not a number"),
            ([lib, "mean", "Float:1.5"], 2, "the type prefixes are int:, int64:, float:, double: and text:"),
            ([lib, "mean", "INT:1"], 2, "(text:INT:1 is a text)"),
            # The stack frame at the top of guest memory would cover the text.
            (["--memory", "64", "--address", "0x80000030", lib, "mean", "text:xxxxxxxx",
              *six_words], 1, "would overwrite the texts"),
            (["--memory", "16", lib, "mean", *six_words], 1,
             "the call's 24-byte stack frame does not fit in 16 bytes of guest memory"),
            ([lib, "mean", "--result", "text"], 2, "--result is int, int64, float or double"),
            ([lib, "mean", "--result"], 2, "--result needs a value"),
        ])


if __name__ == "__main__":
    host_runner.main("the typed test library")
