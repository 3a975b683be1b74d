"""A Mach-O file's load commands, read directly."""
import struct

# Mach-O load commands read here, or removed by the verifier's tests
# (<mach-o/loader.h>).
LC_SEGMENT_64, LC_ID_DYLIB, LC_CODE_SIGNATURE, LC_UUID = 0x19, 0xD, 0x1D, 0x1B
LC_DYLD_INFO, LC_DYLD_INFO_ONLY, LC_DYLD_CHAINED_FIXUPS = 0x22, 0x80000022, 0x80000034
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION, PLATFORM_MACOS = 0x24, 0x32, 1
S_INIT_FUNC_OFFSETS = 0x16


def load_commands(data):
    """(cmd, offset of the command in the file, its bytes) for each load command."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    commands, offset = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        commands.append((cmd, offset, data[offset:offset + size]))
        offset += size
    return commands


def install_name(commands):
    """(offset in the file, name) of LC_ID_DYLIB's install name."""
    for cmd, offset, body in commands:
        if cmd == LC_ID_DYLIB:
            start = struct.unpack_from("<I", body, 8)[0]
            return offset + start, body[start:].split(b"\0")[0].decode()
    return None, None
