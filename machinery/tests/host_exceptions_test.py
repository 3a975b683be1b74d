#!/usr/bin/env python3
"""An exception leaving an export, in a plain call of velkor-host: one line
naming the export and the exception, exit status 1, and the export's frames
unwound (its local object's destructor writes "unwound")."""
import unittest

import host_runner
from host_runner import as_written, run_host, stderr_lines

HINT = " (an export must catch its own and report through the record)"


class ExceptionsLeavingExports(unittest.TestCase):
    def test_each_exception_is_named_in_one_line(self):
        # The library's C++ runtime is its own, its std::exception another
        # type to the host's (on Linux): velkor-host reads its what() all
        # the same.
        cases = [
            (["divide", "7", "0"],
             "divide let an exception out, std::runtime_error: division by zero" + HINT),
            (["throw_int", "5"], "throw_int let an exception out, int" + HINT),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run_host(host_runner.ARGS.library, *args)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stdout, as_written(b"unwound\n"))
                self.assertEqual(stderr_lines(result),
                                 [host_runner.API_VERSION_LINE, "velkor-host: " + line])

    def test_an_export_that_returns_is_unaffected(self):
        result = run_host(host_runner.ARGS.library, "divide", "7", "2")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout, as_written(b"unwound\n"))
        self.assertEqual(stderr_lines(result)[-1], "r2: 0x0000000000000003 (3)")


if __name__ == "__main__":
    host_runner.main()
