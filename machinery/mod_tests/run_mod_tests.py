#!/usr/bin/env python3
"""Runs every mod test against one library where ctest has no build of
them: on the hosted CI's macOS and Windows machines, with a velkor-host
built there (preset host or host-msvc) and the programs built on Linux
(build/linux-x86_64/mod_tests/mod_<name>.elf; guest programs are the same
files on every platform). Each tests/mod/<name>.c is run by run_mod_test.py
as ctest runs mod_<name>; one line per test, then the totals.

usage: run_mod_tests.py --tests tests/mod --programs DIR HOST LIBRARY
"""
import argparse
import glob
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", required=True, help="the mod's tests/mod folder")
    parser.add_argument("--programs", required=True, help="the folder of the built mod_<name>.elf")
    parser.add_argument("host")
    parser.add_argument("library")
    args = parser.parse_args()

    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_mod_test.py")
    failed = []
    sources = sorted(glob.glob(os.path.join(args.tests, "*.c")))
    for source in sources:
        stem = os.path.splitext(os.path.basename(source))[0]
        program = os.path.join(args.programs, f"mod_{stem}.elf")
        expect = os.path.splitext(source)[0] + ".stdout"
        command = [sys.executable, runner, *(["--expect", expect] if os.path.exists(expect) else []),
                   args.host, program, args.library]
        if not os.path.exists(program):
            print(f"mod_{stem}: no program {program}: build it on Linux (./test.sh)", file=sys.stderr)
            status = 1
        else:
            status = subprocess.run(command).returncode
        print(f"mod_{stem}: {'passed' if status == 0 else f'failed (status {status})'}", flush=True)
        if status != 0:
            failed.append(stem)
    print(f"{len(sources) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed or not sources else 0


if __name__ == "__main__":
    sys.exit(main())
