#!/usr/bin/env python3
"""What a host sees when std::bad_alloc leaves native_lib_test, for a host
built by the library's own compiler and for one built by another compiler.

The library carries its own copy of the C++ runtime, so whether the exception
reaches the host's handler depends on the platform and on the host's runtime.
This runs exception_host (see exception_host.cpp) against the sample library,
whose runtime's operator new throws when the host's heap refuses the block,
and against the failing-allocator test library, whose own operator new
throws; and checks that each host sees what docs/design.md says.

usage: exception_escape_test.py --platform SYSTEM-PROCESSOR --runtime RUNTIME
           --library KIND=LIBRARY... [--emulator CMD] [--record] --host KIND=PROGRAM...
"""
import os
import shlex
import signal
import subprocess
import unittest

import test_main
from test_main import ARGS

# (platform, the library's C++ runtime, which host) -> what the host sees,
# the same whichever of the two libraries threw.
EXPECTED = {
    ("Linux-x86_64", "libc++", "same"): "caught another exception",
    # libstdc++'s personality routine is handed the library's unwinder's
    # context, which it misreads: std::terminate or a bad read, depending on
    # the address layout, which changes from run to run.
    ("Linux-x86_64", "libc++", "other"): ("terminated by SIGABRT", "terminated by SIGSEGV"),
    ("Linux-x86_64", "libstdc++", "same"): "terminated by SIGABRT",
    ("Linux-x86_64", "libstdc++", "other"): "terminated by SIGABRT",
    ("Linux-aarch64", "libc++", "same"): "caught another exception",
    ("Linux-aarch64", "libc++", "other"): ("terminated by SIGSEGV", "terminated by SIGABRT",
                                           "terminated by SIGBUS"),
    ("Windows-AMD64", "libc++", "same"): "caught std::bad_alloc",
    ("Windows-AMD64", "libc++", "other"): "caught another exception",
}


def outcome(command):
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120,
                            env=dict(os.environ, WINEDEBUG="-all"))
    lines = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    if "ordinary call: r2 = 0" not in lines:
        raise AssertionError(f"{command} could not make an ordinary call:\n" + "\n".join(lines))
    if result.returncode < 0:
        return f"terminated by {signal.Signals(-result.returncode).name}"
    if result.returncode != 0:
        return f"exited with status {result.returncode:#x}"
    failing = [line.split(": ", 1)[1] for line in lines if line.startswith("failing call: ")]
    if "r2 unchanged" not in lines:
        return f"{failing} but r2 changed"
    return failing[0] if failing else "no report"


class ExceptionEscape(unittest.TestCase):
    def test_each_host_sees_what_the_documents_say(self):
        for library in ARGS.library:
            library_kind, library_path = library.split("=", 1)
            for host in ARGS.host:
                kind, program = host.split("=", 1)
                with self.subTest(library=library_kind, host=kind):
                    seen = outcome(shlex.split(ARGS.emulator) + [program, library_path])
                    if ARGS.record:
                        print(f"{ARGS.platform}, {library_kind} with {ARGS.runtime}, host built by {kind}: "
                              f"{seen}", flush=True)
                        continue
                    expected = EXPECTED.get((ARGS.platform, ARGS.runtime, kind),
                                            "not known for this platform")
                    self.assertIn(seen, expected if isinstance(expected, tuple) else (expected,),
                                  f"{ARGS.platform}, {library_kind} with {ARGS.runtime}, "
                                  f"host by the {kind} compiler")


def options(parser):
    parser.add_argument("--platform", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--library", action="append", required=True, metavar="KIND=LIBRARY")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", action="append", required=True, metavar="KIND=PROGRAM")
    parser.add_argument("--record", action="store_true",
                        help="print what each host sees, expecting nothing (a host not measured "
                             "here, such as an MSVC-built one on a hosted Windows runner)")


if __name__ == "__main__":
    test_main.main(options)
