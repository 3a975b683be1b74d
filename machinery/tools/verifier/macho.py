"""The checks of a macOS dynamic library (Mach-O)."""
import os
import re
import struct

from . import code_signature, macho_commands
from .every_format import (check_export_names, check_no_build_paths, check_stack_protector, llvm,
                           read_file)
from .macho_commands import (LC_BUILD_VERSION, LC_DYLD_CHAINED_FIXUPS, LC_DYLD_INFO, LC_DYLD_INFO_ONLY,
                             LC_SEGMENT_64, LC_VERSION_MIN_MACOSX, PLATFORM_MACOS, S_INIT_FUNC_OFFSETS)
MACOS_DEPENDENCIES = ["/usr/lib/libSystem.B.dylib"]


def verify(path, expected, report):
    """Runs every check of a macOS dylib on the file at `path`."""
    headers = llvm("llvm-objdump", "--macho", "--private-headers", path)
    data = read_file(path)
    commands = macho_commands.load_commands(data)
    offset, name = macho_commands.install_name(commands)
    check_identity(path, headers, name, expected, report)
    check_hardening(path, headers, expected, report)
    code_signature.check_hashes(data, commands, report)
    check_macos_floor(commands, expected, report)
    check_stripped(path, report)
    check_no_build_paths(data, expected, report,
                         spared=(offset, len(name), "the install name") if name else None)
    check_dylib_versions(headers, expected, report)
    check_uuid(path, report)


def segments(headers):
    return [{"name": m.group(1), "start": int(m.group(2), 16), "size": int(m.group(3), 16),
             "prot": m.group(4)}
            for m in re.finditer(r"cmd LC_SEGMENT_64\n.*?segname (\S+)\n\s+vmaddr (0x[0-9a-f]+)\n"
                                 r"\s+vmsize (0x[0-9a-f]+)\n.*?initprot (\S+)", headers, re.S)]


def check_identity(path, headers, install_name, expected, report):
    """An arm64 dylib whose install name (LC_ID_DYLIB's) is its own path, which exports
    exactly the described names (velkor_api_version as writable data) and
    depends only on libSystem."""
    summary = re.search(r"MH_MAGIC_64 +(\S+) +\S+ +\S+ +(\S+)", headers)
    cpu, filetype = summary.groups() if summary else ("unknown", "unknown")
    report.check((cpu, filetype) == ("ARM64", "DYLIB"), "format", f"Mach-O 64-bit {cpu} {filetype}")

    trie = llvm("llvm-objdump", "--macho", "--exports-trie", path)
    exports = {name: int(address, 16) for address, name in
               re.findall(r"^(0x[0-9A-F]+) +(\S+)", trie, re.M)}
    check_export_names((name[1:] for name in exports), expected, report,
                       shown=", ".join(sorted(exports)) or "none")

    used = [line.strip().split(" (compatibility")[0]
            for line in llvm("llvm-objdump", "--macho", "--dylibs-used", path).splitlines()[1:]]
    report.check(install_name == os.path.abspath(path), "install name", install_name or "none")
    dependencies = [d for d in used if d != install_name]
    report.check(dependencies == MACOS_DEPENDENCIES, "dependencies", ", ".join(dependencies))

    address = exports.get("_velkor_api_version")
    if address is not None:
        home = [s for s in segments(headers) if s["start"] <= address < s["start"] + s["size"]]
        prot = home[0]["prot"] if home else "---"
        report.check("w" in prot and "x" not in prot, "velkor_api_version",
                     f"in {home[0]['name'] if home else 'no segment'} ({prot})")


def check_hardening(path, headers, expected, report):
    """No segment both writable and executable; the stack protector."""
    wx = [s["name"] for s in segments(headers) if "w" in s["prot"] and "x" in s["prot"]]
    report.check(not wx, "no writable and executable segment", ", ".join(wx) or "none")
    undefined = llvm("llvm-nm", "-u", path).split()
    check_stack_protector("___stack_chk_fail" in undefined, "___stack_chk_fail", expected, report)


def check_macos_floor(commands, expected, report):
    """The oldest macOS the file claims (minos), and fixups in the format
    that macOS loads: classic dyld opcodes. Chained fixups and
    __init_offsets, which lld writes together, need macOS 12.0."""
    floor = ".".join(map(str, expected.floors["macos"]))
    versions = []
    for cmd, _, body in commands:
        if cmd == LC_BUILD_VERSION and struct.unpack_from("<I", body, 8)[0] == PLATFORM_MACOS:
            versions.append(struct.unpack_from("<I", body, 12)[0])
        elif cmd == LC_VERSION_MIN_MACOSX:
            versions.append(struct.unpack_from("<I", body, 8)[0])
    minos = [(v >> 16, v >> 8 & 0xFF) for v in versions]
    report.check(len(minos) == 1 and minos[0] <= expected.floors["macos"], "oldest macOS",
                 (", ".join(f"minos {major}.{minor}" for major, minor in minos) or "no macOS build version") +
                 f" (the floor: {floor})")
    kinds = {cmd for cmd, _, _ in commands}
    init_offsets = [body[:16].rstrip(b"\0").decode() for cmd, _, body in commands if cmd == LC_SEGMENT_64
                    for body in [body[72 + 80 * i:72 + 80 * (i + 1)]
                                 for i in range(struct.unpack_from("<I", body, 64)[0])]
                    if struct.unpack_from("<I", body, 64)[0] & 0xFF == S_INIT_FUNC_OFFSETS]
    classic = bool(kinds & {LC_DYLD_INFO, LC_DYLD_INFO_ONLY}) and LC_DYLD_CHAINED_FIXUPS not in kinds
    report.check(classic and not init_offsets, f"fixups macOS {floor} loads",
                 ("classic dyld opcodes" if classic else "chained fixups" if LC_DYLD_CHAINED_FIXUPS in kinds
                  else "no dyld fixup information") + (", __init_offsets" if init_offsets else ""))


def check_stripped(path, report):
    """Stripped as the other deliverables are: no local symbols and no debug
    map (stabs naming the object files the library was linked from)."""
    symbols = llvm("llvm-nm", "-a", path).splitlines()
    debug_map = [line for line in symbols if re.match(r"^[0-9a-f]+ - ", line)]
    local = [line.split()[-1] for line in symbols if re.match(r"^[0-9a-f]+ [a-z] ", line)]
    report.check(not debug_map and not local, "stripped",
                 f"{len(local)} local symbols, {len(debug_map)} debug-map entries")


def check_dylib_versions(headers, expected, report):
    """The dylib's current version is the project version; its compatibility
    version the same major version."""
    block = re.search(r"cmd LC_ID_DYLIB\n(.*?)(?:\nLoad command|\Z)", headers, re.S)
    current = re.search(r"current version (\S+)", block.group(1)) if block else None
    compatibility = re.search(r"compatibility version (\S+)", block.group(1)) if block else None
    seen = (current.group(1) if current else "none", compatibility.group(1) if compatibility else "none")
    major = expected.version.split(".")[0]
    report.check(seen == (expected.version, f"{major}.0.0"), "dylib versions",
                 f"current {seen[0]}, compatibility {seen[1]}")


def check_uuid(path, report):
    """A UUID, which the dSYM shares and debuggers match it by."""
    uuids = re.findall(r"^UUID: (\S+)", llvm("llvm-dwarfdump", "--uuid", path), re.M)
    report.check(len(uuids) == 1, "UUID", ", ".join(uuids) or "none")
