#!/usr/bin/env python3
"""Links macOS dynamic libraries with LLVM's ld64.lld instead of Zig's own
Mach-O linker, which exports the linker-made __mh_dylib_header and
___dso_handle and the static C++ runtime's weak operator new and delete, and
takes no option to hide them.

Used as CMake's linker launcher: runs the link CMake asks for with Zig, so
that Zig builds its runtime archives and prints its link line, then runs
that line again with ld64.lld, keeping C++-mangled names out of the exports
and adding the dylib's versions. Other links (executables) are left as Zig
made them.

The relink writes the fixups as classic dyld opcodes, which every macOS from
11.0 loads (chained fixups need 12.0). It keeps the debug map: release
builds make their dSYM from it, then strip the file with llvm-strip, which
writes the ad-hoc code signature afresh (cmake/release/debug_symbols.cmake).

usage: macos_link.py [--chained-fixups] COMPILER ARG...
--chained-fixups writes chained fixups instead (a test-only library uses it,
so that the tests' loader is run on that format too).
"""
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import llvm_tools  # noqa: E402


def main(command):
    fixups = "-no_fixup_chains"
    if command[0] == "--chained-fixups":
        fixups = "-fixup_chains"
        command = command[1:]
    zig_run = subprocess.run(command, env=dict(os.environ, ZIG_VERBOSE_LINK="1"),
                             stderr=subprocess.PIPE, text=True)
    lines = zig_run.stderr.splitlines()
    link_lines = [line for line in lines if line.startswith("zig ld ")]
    # What ZIG_VERBOSE_LINK adds (its link and archive lines) is not for the user.
    sys.stderr.write("".join(line + "\n" for line in lines
                             if not line.startswith(("zig ld ", "zig ar "))))
    if zig_run.returncode != 0 or not link_lines:
        return zig_run.returncode
    args = shlex.split(link_lines[-1])[2:]
    if "-dylib" not in args:
        return 0
    # Zig writes a library given by its path as "-l PATH", which ld64.lld
    # reads as an -l without a name: give it the path alone.
    args = [arg for i, arg in enumerate(args)
            if not (arg == "-l" and i + 1 < len(args) and os.path.isfile(args[i + 1]))]

    lld = llvm_tools.find("ld64.lld")
    zig_env = subprocess.run([command[0], "env"], capture_output=True, text=True,
                             check=True).stdout
    lib_dir = re.search(r'lib_dir"?\s*[=:]\s*"([^"]+)"', zig_env).group(1)
    sdk = os.path.join(os.path.abspath(lib_dir), "libc", "darwin")
    relinked = [lld, "-arch", "arm64", "-L", sdk, *args, "-unexported_symbol", "__Z*", fixups]
    # The dylib's current and compatibility versions, which Zig's link line
    # drops.
    for option in ("-current_version", "-compatibility_version"):
        if option in command[:-1]:
            relinked += [option, command[command.index(option) + 1]]
    return subprocess.run(relinked).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
