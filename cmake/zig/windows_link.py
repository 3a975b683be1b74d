#!/usr/bin/env python3
"""Links Windows DLLs that keep their debug information in a PDB as tightly
as stripped ones. For a PDB Zig passes /DEBUG to lld-link, which then keeps
unreferenced code and does not fold identical code (/OPT:NOREF,NOICF, a
third larger DLL here); Zig takes no option to turn that back on.

Used as CMake's linker launcher: runs the link CMake asks for with Zig, so
that Zig builds its runtime libraries and prints its link line, then runs
that line again with Zig's lld-link and /OPT:REF /OPT:ICF. Other links
(executables, or DLLs without a PDB) are left as Zig made them.
"""
import os
import shlex
import subprocess
import sys


def main(command):
    zig_run = subprocess.run(command, env=dict(os.environ, ZIG_VERBOSE_LINK="1"),
                             stderr=subprocess.PIPE, text=True)
    lines = zig_run.stderr.splitlines()
    link_lines = [line for line in lines if line.startswith("lld-link ")]
    # What ZIG_VERBOSE_LINK adds (its link lines) is not for the user.
    sys.stderr.write("".join(line + "\n" for line in lines if not line.startswith("lld-link ")))
    if zig_run.returncode != 0 or not link_lines:
        return zig_run.returncode
    args = shlex.split(link_lines[-1])[1:]
    if "-DLL" not in args or "-DEBUG" not in args:
        return 0
    return subprocess.run([command[0], "lld-link", *args, "-OPT:REF", "-OPT:ICF"]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
