#!/usr/bin/env python3
"""Relinks the libraries Zig links, where Zig's own link cannot be told to
do what the deliverables need. Used as CMake's linker launcher: runs the
link CMake asks for with Zig, so that Zig builds its runtime archives and
prints its link line (ZIG_VERBOSE_LINK), then runs that line again with
LLVM's linker for the platform and the options Zig has no way to pass.
Other links (executables) are left as Zig made them.

macos: Zig's own Mach-O linker exports the linker-made __mh_dylib_header and
___dso_handle and the static C++ runtime's weak operator new and delete, and
takes no option to hide them. The dylib is relinked with ld64.lld, keeping
C++-mangled names out of the exports and adding the dylib's versions, which
Zig's link line drops. The relink writes the fixups as classic dyld opcodes,
which every macOS from 11.0 loads (chained fixups need 12.0). It keeps the
debug map: release builds make their dSYM from it, then strip the file with
llvm-strip, which writes the ad-hoc code signature afresh
(cmake/release/debug_symbols.cmake). --chained-fixups writes chained fixups
instead (a test-only library uses it, so that the tests' loader is run on
that format too).

windows: for a PDB Zig passes /DEBUG to lld-link, which then keeps
unreferenced code and does not fold identical code (/OPT:NOREF,NOICF, a
third larger DLL here). A DLL with a PDB is relinked with Zig's lld-link and
/OPT:REF /OPT:ICF, as tightly as a stripped one.

usage: relink.py macos [--chained-fixups] COMPILER ARG...
       relink.py windows COMPILER ARG...
"""
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import llvm_tools  # noqa: E402


def zig_link(command, link_prefix):
    """Runs Zig's link `command`; returns its exit status and the arguments
    of its last link line (the one starting `link_prefix`), or None. What
    ZIG_VERBOSE_LINK adds (its link and archive lines) is not for the user."""
    zig_run = subprocess.run(command, env=dict(os.environ, ZIG_VERBOSE_LINK="1"),
                             stderr=subprocess.PIPE, text=True)
    lines = zig_run.stderr.splitlines()
    verbose = (link_prefix, "zig ar ")
    sys.stderr.write("".join(line + "\n" for line in lines if not line.startswith(verbose)))
    link_lines = [line for line in lines if line.startswith(link_prefix)]
    if zig_run.returncode != 0 or not link_lines:
        return zig_run.returncode, None
    return 0, shlex.split(link_lines[-1])[len(link_prefix.split()):]


def relink_macos(command):
    fixups = "-no_fixup_chains"
    if command[0] == "--chained-fixups":
        fixups = "-fixup_chains"
        command = command[1:]
    status, args = zig_link(command, "zig ld ")
    if args is None or "-dylib" not in args:
        return status
    # Zig writes a library given by its path as "-l PATH", which ld64.lld
    # reads as an -l without a name: give it the path alone.
    args = [arg for i, arg in enumerate(args)
            if not (arg == "-l" and i + 1 < len(args) and os.path.isfile(args[i + 1]))]

    zig_env = subprocess.run([command[0], "env"], capture_output=True, text=True,
                             check=True).stdout
    lib_dir = re.search(r'lib_dir"?\s*[=:]\s*"([^"]+)"', zig_env).group(1)
    sdk = os.path.join(os.path.abspath(lib_dir), "libc", "darwin")
    # One thread: ld64.lld 19 has been seen to hang, all its threads
    # asleep, on a loaded machine; these libraries link in well under a
    # second on one.
    relinked = [llvm_tools.find("ld64.lld"), "--threads=1", "-arch", "arm64", "-L", sdk, *args,
                "-unexported_symbol", "__Z*", fixups]
    for option in ("-current_version", "-compatibility_version"):
        if option in command[:-1]:
            relinked += [option, command[command.index(option) + 1]]
    return run_linker(relinked)


def run_linker(command, timeout=600):
    """Runs a linker; a link that has not ended in `timeout` seconds fails
    with one line naming it, instead of holding the build."""
    try:
        return subprocess.run(command, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        outputs = [arg[len("-OUT:"):] for arg in command if arg.startswith("-OUT:")]
        output = command[command.index("-o") + 1] if "-o" in command else "".join(outputs)
        sys.stderr.write(f"relink.py: {os.path.basename(command[0])} did not finish linking "
                         f"{output} in {timeout} s: build again\n")
        return 1


def relink_windows(command):
    status, args = zig_link(command, "lld-link ")
    if args is None or "-DLL" not in args or "-DEBUG" not in args:
        return status
    return run_linker([command[0], "lld-link", *args, "-OPT:REF", "-OPT:ICF"])


RELINKS = {"macos": relink_macos, "windows": relink_windows}

if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in RELINKS:
        sys.exit("relink.py: name the platform (macos or windows), then the link command: "
                 "see the usage at the top of machinery/cmake/zig/relink.py")
    sys.exit(RELINKS[sys.argv[1]](sys.argv[2:]))
