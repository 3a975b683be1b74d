"""The checks of tools/verify_binaries.py, one module per file format:
elf.py (Linux), pe.py (Windows), macho.py (macOS), each with the checks
they all share in every_format.py."""
from . import elf, macho, pe
from .every_format import check_described_exports

VERIFIERS = {"linux-x86_64": elf.verify, "windows-x86_64": pe.verify, "macos-arm64": macho.verify}


def verify(path, expected, report):
    """Runs every check of `expected.platform` on the file at `path`."""
    check_described_exports(expected, report)
    VERIFIERS[expected.platform](path, expected, report)
