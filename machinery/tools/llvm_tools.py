"""LLVM's command-line tools, as the tools in this tree run them: those of
the major version cmake/llvm.cmake sets (Debian's llvm-19 names them
tool-19), else the unversioned one on PATH."""
import os
import re
import shutil
import subprocess
import sys

_LLVM_CMAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "llvm.cmake")


def _major():
    """EXTLIB_LLVM_MAJOR, as cmake/llvm.cmake sets it."""
    try:
        with open(_LLVM_CMAKE, encoding="utf-8") as settings:
            found = re.search(r"^set\(EXTLIB_LLVM_MAJOR (\d+)\)$", settings.read(), re.M)
    except OSError as error:
        sys.exit(f"llvm_tools: {error}")
    if not found:
        sys.exit(f"llvm_tools: {os.path.normpath(_LLVM_CMAKE)} sets no EXTLIB_LLVM_MAJOR: restore its set()")
    return int(found.group(1))


LLVM_MAJOR = _major()


def find(tool):
    """The path of LLVM tool `tool` (llvm-readobj, ld64.lld, say); exits
    naming the Debian package when there is none."""
    program = shutil.which(f"{tool}-{LLVM_MAJOR}") or shutil.which(tool)
    if program is None:
        package = "lld" if "lld" in tool else "llvm"
        sys.exit(f"{tool} not found: install Debian's {package}-{LLVM_MAJOR} (machinery/tools/setup-debian.sh)")
    return program


def run(tool, *args, what=None):
    """Runs LLVM tool `tool` and returns its standard output; exits with its
    message, naming `what` (or the command), when it fails."""
    result = subprocess.run([find(tool), *args], capture_output=True, text=True)
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "failed"
        sys.exit(f"{what or tool + ' ' + ' '.join(args)}: {message}")
    return result.stdout
