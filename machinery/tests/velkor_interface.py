"""The host runtime's interface as offline_build/mod_velkor.h states it, for
the Python tests: the interface version, guest memory's base address, and the
register record's size and field offsets (read from its layout checks)."""
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "offline_build",
                       "mod_velkor.h")
with open(_HEADER, encoding="utf-8") as _file:
    _TEXT = _file.read()


def _constant(name):
    return int(re.search(rf"\b{name} = (0x[0-9a-fA-F]+|\d+)u?;", _TEXT).group(1), 0)


API_VERSION = _constant("velkor_interface_version")
GUEST_MEMORY_BASE = _constant("velkor_guest_memory_base")
RECORD_SIZE = int(re.search(r"sizeof\(velkor_context\) == (\d+)\)", _TEXT).group(1))


def field_offset(field):
    """The offset of `field` in the register record, as its layout check
    pins it."""
    return int(re.search(rf"offsetof\(velkor_context, {field}\) == (\d+)\)", _TEXT).group(1))
