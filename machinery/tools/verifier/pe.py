"""The checks of a Windows DLL (PE)."""
import re
import sys

from . import pe_stack_canary
from .every_format import check_export_names, check_no_build_paths, llvm, read_file


WINDOWS_DLLS = re.compile(r"^(KERNEL32\.dll|api-ms-win-crt-[a-z]+-l1-1-0\.dll)$", re.IGNORECASE)

def verify(path, expected, report):
    """Runs every check of a Windows DLL on the file at `path`."""
    headers = llvm("llvm-readobj", "--file-headers", path)
    sections = section_table(path)
    exports = check_identity(path, headers, sections, expected, report)
    check_hardening(path, headers, sections, exports, expected, report)
    check_no_build_paths(read_file(path), expected, report)
    check_version_resource(path, expected, report)
    check_debug_directory(path, sections, expected, report)
    check_windows_floor(headers, expected, report)


def section_table(path):
    """Each section's name, RVA, size and IMAGE_SCN_ flags."""
    text = llvm("llvm-readobj", "--sections", path)
    sections = []
    for block in re.findall(r"Section \{(.*?)\n  \}", text, re.S):
        sections.append({
            "name": re.search(r"Name: (\S+)", block).group(1),
            "start": int(re.search(r"VirtualAddress: (0x[0-9A-F]+)", block).group(1), 16),
            "size": int(re.search(r"VirtualSize: (0x[0-9A-F]+)", block).group(1), 16),
            "flags": set(re.findall(r"IMAGE_SCN_(\w+)", block)),
        })
    return sections


def check_identity(path, headers, sections, expected, report):
    """A PE32+ x86-64 DLL whose export table names it lib<base>.dll and
    exports exactly the described names, by name, velkor_api_version as
    writable data; it imports only KERNEL32 and the Universal CRT. Returns
    the exports, (ordinal, RVA, name)."""
    is_pe32_plus = re.search(r"Magic: 0x20B", headers) is not None
    is_amd64 = "IMAGE_FILE_MACHINE_AMD64" in headers
    is_dll = "IMAGE_FILE_DLL" in headers
    report.check(is_pe32_plus and is_amd64 and is_dll, "format",
                 f"PE32+ {is_pe32_plus}, x86-64 {is_amd64}, DLL {is_dll}")

    private = llvm("llvm-objdump", "-p", path)
    table = re.search(r"Export Table:\n DLL name: (\S+)\n Ordinal base: \d+\n Ordinal +RVA +Name\n"
                      r"((?: +\d+ +0x[0-9a-f]+ +\S*\n)*)", private)
    dll_name = table.group(1) if table else "no export table"
    report.check(dll_name == f"lib{expected.name}.dll", "export table's DLL name", dll_name)
    exports = [(int(o), int(rva, 16), name) for o, rva, name in
               re.findall(r" +(\d+) +(0x[0-9a-f]+) +(\S*)\n", table.group(2))] if table else []
    names = [n for _, _, n in exports]
    check_export_names(names, expected, report, "exports (by name, ordinals in name order)",
                       ", ".join(f"{n or '(by ordinal)'} @{o}" for o, _, n in exports) or "none",
                       also=[o for o, _, _ in exports] == list(range(1, len(names) + 1)) and
                       names == sorted(names))

    for ordinal, rva, name in exports:
        if name == "velkor_api_version":
            home = [s for s in sections if s["start"] <= rva < s["start"] + s["size"]]
            flags = home[0]["flags"] if home else set()
            report.check("MEM_WRITE" in flags and "MEM_EXECUTE" not in flags, "velkor_api_version",
                         f"in {home[0]['name'] if home else 'no section'} "
                         f"({', '.join(sorted(f for f in flags if f.startswith('MEM')))})")

    imports = re.findall(r"Import \{\n  Name: (\S+)", llvm("llvm-readobj", "--coff-imports", path))
    report.check(bool(imports) and all(WINDOWS_DLLS.match(dll) for dll in imports), "imports",
                 ", ".join(imports))
    return exports


def check_hardening(path, headers, sections, exports, expected, report):
    """ASLR (high-entropy), NX, no section both writable and executable, and
    the stack protector, read from the code of each export that needs it
    (the description says which)."""
    for flag, what in [("DYNAMIC_BASE", "dynamic base"), ("HIGH_ENTROPY_VA", "high-entropy ASLR"),
                       ("NX_COMPAT", "NX compatible")]:
        present = f"IMAGE_DLL_CHARACTERISTICS_{flag}" in headers
        report.check(present, what, "set" if present else "missing")
    wx = [s["name"] for s in sections if {"MEM_WRITE", "MEM_EXECUTE"} <= s["flags"]]
    report.check(not wx, "no writable and executable section", ", ".join(wx) or "none")

    base_address = int(re.search(r"ImageBase: (0x[0-9A-F]+)", headers, re.I).group(1), 16)
    addresses = {name: rva for _, rva, name in exports}
    found = [pe_stack_canary.find_check(path, base_address + addresses[name], name)
             if name in addresses else (False, f"{name} not exported") for name in expected.protected]
    report.check(all(ok for ok, _ in found), "stack protector",
                 "; ".join(detail for _, detail in found) or "no export needs it")


def check_version_resource(path, expected, report):
    """The VERSIONINFO resource: the project version, as numbers and as text,
    the library's own name, and its description, author, copyright and
    homepage (as the project sets them)."""
    try:
        import lief
    except ImportError:
        sys.exit("verify_binaries: LIEF not found: run machinery/tools/setup-debian.sh, which installs "
                 "machinery/tools/requirements.txt into .toolchain/python, and put that on PYTHONPATH")
    # Only the resources are read here: the other tables are the LLVM tools'.
    config = lief.PE.ParserConfig()
    config.parse_exports = config.parse_imports = config.parse_reloc = config.parse_signature = False
    binary = lief.PE.parse(path, config)
    # A DLL without resources has no resources manager (LIEF returns an error).
    infos = binary.resources_manager.version if binary.has_resources else []
    report.check(len(infos) == 1, "version resource", f"{len(infos)} VERSIONINFO")
    if len(infos) != 1:
        return
    version, base, metadata = expected.version, expected.name, expected.metadata
    numbers = [int(part) for part in version.split(".")] + [0] * (4 - version.count(".") - 1)
    fixed = infos[0].file_info
    seen = [fixed.file_version_ms >> 16, fixed.file_version_ms & 0xFFFF,
            fixed.file_version_ls >> 16, fixed.file_version_ls & 0xFFFF]
    product = [fixed.product_version_ms >> 16, fixed.product_version_ms & 0xFFFF,
               fixed.product_version_ls >> 16, fixed.product_version_ls & 0xFFFF]
    report.check(seen == numbers and product == numbers, "version resource's numbers",
                 f"file {'.'.join(map(str, seen))}, product {'.'.join(map(str, product))}")
    strings = {entry.key: entry.value for table in infos[0].string_file_info.children
               for entry in table.entries}
    want = {"FileVersion": version, "ProductVersion": version, "ProductName": f"lib{base}",
            "InternalName": f"lib{base}", "OriginalFilename": f"lib{base}.dll",
            "FileDescription": metadata["description"], "CompanyName": metadata["author"],
            "LegalCopyright": metadata["copyright"]}
    if metadata["homepage"]:
        want["Comments"] = metadata["homepage"]
    report.check(all(strings.get(key) == value for key, value in want.items()),
                 "version resource's strings",
                 ", ".join(f"{key} {strings.get(key)!r}" for key in want))


def check_debug_directory(path, sections, expected, report):
    """The DLL names its PDB by file name alone: a folder of the build
    machine would say nothing on another, and a debugger looks beside the
    DLL and in its symbol path."""
    directory = llvm("llvm-readobj", "--coff-debug-directory", path)
    names = re.findall(r"PDBFileName: (.*)", directory)
    report.check(names == [f"lib{expected.name}.pdb"], "PDB named in the debug directory",
                 ", ".join(names) or "none")
    debug = [s["name"] for s in sections if s["name"].startswith((".debug", "/"))]
    report.check(not debug, "no debug information inside", ", ".join(debug) or "none")


def check_windows_floor(headers, expected, report):
    """The oldest Windows the file claims to run on: the header's
    operating-system and subsystem versions."""
    version_of = {kind: tuple(int(re.search(rf"{part}{kind}Version: (\d+)", headers).group(1))
                              for part in ("Major", "Minor"))
                  for kind in ("OperatingSystem", "Subsystem")}
    floor = expected.floors["windows"]
    report.check(set(version_of.values()) == {floor}, f"oldest Windows {'.'.join(map(str, floor))}",
                 f"operating system {'.'.join(map(str, version_of['OperatingSystem']))}, "
                 f"subsystem {'.'.join(map(str, version_of['Subsystem']))}")
