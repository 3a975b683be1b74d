"""The checks of tools/verify_binaries.py, one module per file format:
elf.py (Linux), pe.py (Windows), macho.py (macOS), each with the checks
they all share in every_format.py."""
