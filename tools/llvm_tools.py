"""LLVM's command-line tools, as the tools in this folder run them: the
pinned major version (Debian's llvm-19 names them tool-19), else the
unversioned one on PATH."""
import shutil
import subprocess
import sys

LLVM_MAJOR = 19


def find(tool):
    """The path of LLVM tool `tool` (llvm-readobj, say); exits naming the
    package when there is none."""
    program = shutil.which(f"{tool}-{LLVM_MAJOR}") or shutil.which(tool)
    if program is None:
        sys.exit(f"{tool} not found: install Debian's llvm-{LLVM_MAJOR} (tools/setup-debian.sh)")
    return program


def run(tool, *args, what=None):
    """Runs LLVM tool `tool` and returns its standard output; exits with its
    message, naming `what` (or the command), when it fails."""
    result = subprocess.run([find(tool), *args], capture_output=True, text=True)
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "failed"
        sys.exit(f"{what or tool + ' ' + ' '.join(args)}: {message}")
    return result.stdout
