#!/usr/bin/env python3
"""What a host sees when std::bad_alloc leaves native_lib_test, for a host
built by the library's own compiler and for one built by another compiler.

The library carries its own copy of the C++ runtime, so whether the exception
reaches the host's handler depends on the platform and on the host's runtime.
This runs exception_host (see exception_host.cpp) against the deliverable,
whose runtime's operator new throws when the host's heap refuses the block,
and against the failing-allocator test library, whose own operator new
throws; and checks that each host sees what docs/reliability.md says.

usage: exception_escape_test.py --platform SYSTEM-PROCESSOR --runtime RUNTIME
           --library KIND=LIBRARY... [--emulator CMD] [--record] --host KIND=PROGRAM...
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys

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
        sys.exit(f"exception_escape: {command} could not make an ordinary call:\n"
                 + "\n".join(lines))
    if result.returncode < 0:
        return f"terminated by {signal.Signals(-result.returncode).name}"
    if result.returncode != 0:
        return f"exited with status {result.returncode:#x}"
    failing = [line.split(": ", 1)[1] for line in lines if line.startswith("failing call: ")]
    if "r2 unchanged" not in lines:
        return f"{failing} but r2 changed"
    return failing[0] if failing else "no report"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--library", action="append", required=True, metavar="KIND=LIBRARY")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", action="append", required=True, metavar="KIND=PROGRAM")
    parser.add_argument("--record", action="store_true",
                        help="print what each host sees, expecting nothing (a host not measured "
                             "here, such as an MSVC-built one on a hosted Windows runner)")
    args = parser.parse_args()
    failed = False
    for library in args.library:
        library_kind, library_path = library.split("=", 1)
        for host in args.host:
            kind, program = host.split("=", 1)
            seen = outcome(shlex.split(args.emulator) + [program, library_path])
            if args.record:
                print(f"{args.platform}, {library_kind} with {args.runtime}, host built by {kind}: {seen}")
                continue
            expected = EXPECTED.get((args.platform, args.runtime, kind), "not known for this platform")
            ok = seen in expected if isinstance(expected, tuple) else seen == expected
            failed |= not ok
            print(f"{'ok  ' if ok else 'FAIL'} {args.platform}, {library_kind} with {args.runtime}, "
                  f"host by the {kind} compiler: {seen}"
                  + ("" if ok else f" (expected: {expected})"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
