#!/usr/bin/env python3
"""Reads a built extension library and fails on any difference from what a
host expects of it: the file format, exactly two exports, the library's own
name, its dynamic dependencies and the platform's hardening.

usage: verify_binaries.py --expect EXPECTATIONS [--name BASE] FILE

EXPECTATIONS is the JSON file the build writes (verifier_expectations.json
in the preset's build folder): the platform (linux-x86_64, windows-x86_64
or macos-arm64), the library's base name (the file is lib<BASE>.so, .dll or
.dylib; --name gives another), the project version and metadata the file
must carry, the library's export description (extlib_exports.json, derived
from the sources' declarations), whose exports are exactly those expected,
and the build machine's folders (the source tree, the build tree, the
compiler's cache), none of which may appear in the file, save a macOS
install name. Every finding is printed; the exit status is 1 if any check failed.
Reads the file with LLVM's readers (Debian: llvm-19), a Mach-O's load commands
and code signature directly, and a PE's version resource with LIEF
(tools/requirements.txt).
"""
import argparse
import hashlib
import json
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llvm_tools  # noqa: E402


class Expected:
    """What the build expects of a library: the expectations file it
    writes, and the export description that file names."""

    def __init__(self, path, name=None):
        try:
            with open(path, encoding="utf-8") as expectations:
                expect = json.load(expectations)
            self.platform, self.version = expect["platform"], expect["version"]
            self.name = name or expect["name"]
            self.metadata = {field: expect[field]
                             for field in ("description", "author", "copyright", "homepage")}
            self.exports_path, self.build_paths = expect["exports"], expect["build_paths"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            sys.exit(f"verify_binaries: {path}: not the build's expectations ({error}): reconfigure")
        try:
            with open(self.exports_path, encoding="utf-8") as description:
                self.exports = tuple(sorted(export["name"]
                                            for export in json.load(description)["exports"]))
        except (OSError, ValueError, KeyError, TypeError) as error:
            sys.exit(f"verify_binaries: {self.exports_path} is not an export description ({error}): "
                     "rebuild the library")


class Report:
    """Each check's outcome, in order, printed to `out` as it is made."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.results = []  # (ok, what, detail)

    @property
    def failed(self):
        return any(not ok for ok, _, _ in self.results)

    def check(self, ok, what, detail):
        self.results.append((ok, what, detail))
        print(f"  {'ok  ' if ok else 'FAIL'} {what}: {detail}", file=self.out)

    def note(self, text):
        print(f"  note: {text}", file=self.out)


def llvm(tool, *args):
    return llvm_tools.run(tool, *args, what=f"verify_binaries: {tool} {' '.join(args)}")


def read_file(path):
    with open(path, "rb") as file:
        return file.read()


# --- Checks of every format ---------------------------------------------

# What every extension library exports; its description may have more.
REQUIRED_EXPORTS = {"native_lib_test", "velkor_api_version"}


def check_described_exports(expected, report):
    report.check(REQUIRED_EXPORTS <= set(expected.exports), f"exports described in {expected.exports_path}",
                 ", ".join(expected.exports) or "none")


def check_export_names(names, expected, report, what="exports", shown=None, also=True):
    """The file's exported `names` are exactly the described ones, and
    `also` holds (`shown` is how the detail lists them); notes which the
    description lacks and which it has that the file does not export, when
    they differ."""
    names = set(names)
    report.check(names == set(expected.exports) and also, what,
                 shown or ", ".join(sorted(names)) or "none")
    extra, missing = sorted(names - set(expected.exports)), sorted(set(expected.exports) - names)
    if extra:
        report.note(f"exported but not described: {', '.join(extra)}: make each export with "
                    "EXTLIB_TYPED_EXPORT, or describe it with EXTLIB_DESCRIBE_EXPORT (lib_velkor.h)")
    if missing:
        report.note(f"described but not exported: {', '.join(missing)}")


def check_no_build_paths(data, expected, report, spared=None):
    """The build machine's folders say nothing to a user and differ from one
    build to the next: none may appear in a deliverable, in UTF-8 or (for
    Windows) UTF-16. `spared` is (offset, length, what) of the one place
    that may name one (a macOS install name: the built file's path)."""
    data = bytearray(data)
    if spared:
        offset, length, _ = spared
        data[offset:offset + length] = bytes(length)
    found = []
    for folder in expected.build_paths:
        folder = os.path.abspath(folder)
        for encoding in ("utf-8", "utf-16-le"):
            count = data.count(folder.encode(encoding))
            if count:
                found.append(f"{folder} ({encoding}) {count} times")
    report.check(not found, "no build paths", "; ".join(found) or
                 ", ".join(os.path.abspath(p) for p in expected.build_paths) + " absent" +
                 (f" ({spared[2]} aside)" if spared else ""))


# --- ELF (Linux) --------------------------------------------------------

NEWEST_GLIBC = (2, 34)


def verify_elf(path, expected, report):
    elf = json.loads(llvm("llvm-readobj", "--elf-output-style=JSON", "--file-headers",
                          "--dyn-syms", "--dynamic-table", "--program-headers",
                          "--section-headers", path))[0]
    symbols = [entry["Symbol"] for entry in elf["DynamicSymbols"]]
    undefined = {s["Name"]["Name"].split("@")[0] for s in symbols
                 if s["Section"]["Name"] == "Undefined" and s["Name"]["Name"]}
    check_elf_identity(elf, undefined, expected, report)
    check_elf_exports(elf, symbols, expected, report)
    check_elf_glibc(symbols, report)
    check_elf_hardening(elf, undefined, report)
    check_no_build_paths(read_file(path), expected, report)
    check_elf_debug_link(path, expected, report)


def check_elf_identity(elf, undefined, expected, report):
    """A 64-bit x86-64 shared object named lib<base>.so, which needs only
    the C library."""
    header = elf["ElfHeader"]
    report.check(header["Ident"]["Class"]["Name"] == "64-bit" and
                 header["Machine"]["Name"] == "EM_X86_64" and
                 header["Type"].startswith("SharedObject"),
                 "format", f"{header['Ident']['Class']['Name']} {header['Machine']['Name']} "
                 f"{header['Type']}")
    dynamic = elf["DynamicSection"]
    sonames = [entry["Name"] for entry in dynamic if entry["Type"] == "SONAME"]
    report.check(sonames == [f"lib{expected.name}.so"], "SONAME", ", ".join(sonames) or "none")
    needed = [entry["Library"] for entry in dynamic if entry["Type"] == "NEEDED"]
    # The dynamic loader is allowed only for what only it provides: the
    # thread-local storage look-up the static C++ runtime uses.
    allowed = {"libc.so.6"} | ({"ld-linux-x86-64.so.2"} if "__tls_get_addr" in undefined else set())
    report.check("libc.so.6" in needed and set(needed) <= allowed, "NEEDED",
                 ", ".join(needed) + (" (the loader for __tls_get_addr)"
                                      if "ld-linux-x86-64.so.2" in needed else ""))


def check_elf_exports(elf, symbols, expected, report):
    """Exactly the described dynamic symbols; native_lib_test a global
    function and velkor_api_version a global, writable 4-byte object, both
    of default visibility."""
    sections = {s["Section"]["Index"]: s["Section"] for s in elf["Sections"]}
    defined = {s["Name"]["Name"]: s for s in symbols if s["Section"]["Name"] != "Undefined"
               and s["Name"]["Name"]}
    check_export_names(defined, expected, report, "defined dynamic symbols")
    function = defined.get("native_lib_test")
    if function:
        report.check(function["Type"]["Name"] == "Function" and
                     function["Binding"]["Name"] == "Global" and function["Other"]["Value"] == 0,
                     "native_lib_test", f"{function['Type']['Name']}, "
                     f"{function['Binding']['Name']}, visibility {function['Other']['Value']}")
    version = defined.get("velkor_api_version")
    if version:
        section = sections[version["Section"]["Value"]]
        flags = {f["Name"] for f in section["Flags"]["Flags"]}
        report.check(version["Type"]["Name"] == "Object" and version["Size"] == 4 and
                     version["Binding"]["Name"] == "Global" and version["Other"]["Value"] == 0 and
                     "SHF_WRITE" in flags and "SHF_EXECINSTR" not in flags,
                     "velkor_api_version", f"{version['Type']['Name']} of {version['Size']} bytes, "
                     f"{version['Binding']['Name']}, visibility {version['Other']['Value']}, "
                     f"in {section['Name']['Name']} ({', '.join(sorted(flags))})")


def check_elf_glibc(symbols, report):
    """No symbol of a glibc newer than the oldest one the library runs on."""
    glibc = sorted({tuple(int(p) for p in m.group(1).split("."))
                    for s in symbols for m in [re.search(r"@GLIBC_([\d.]+)", s["Name"]["Name"])] if m})
    newest = glibc[-1] if glibc else (0,)
    report.check(newest <= NEWEST_GLIBC, "newest glibc symbol version",
                 "GLIBC_" + ".".join(map(str, newest)))


def check_elf_hardening(elf, undefined, report):
    """Full RELRO, a stack that is not executable, no text relocations, the
    stack protector and no segment both writable and executable."""
    dynamic = elf["DynamicSection"]
    headers = [h["ProgramHeader"] for h in elf["ProgramHeaders"]]
    types = {h["Type"]["Name"]: {f["Name"] for f in h["Flags"]["Flags"]} for h in headers}
    bind_now = any(e["Type"] == "FLAGS" and "BIND_NOW" in e["Flags"] or
                   e["Type"] == "FLAGS_1" and "NOW" in e["Flags"] for e in dynamic)
    report.check("PT_GNU_RELRO" in types and bind_now, "full RELRO",
                 f"PT_GNU_RELRO {'present' if 'PT_GNU_RELRO' in types else 'missing'}, "
                 f"BIND_NOW {'set' if bind_now else 'missing'}")
    stack = types.get("PT_GNU_STACK")
    report.check(stack is not None and "PF_X" not in stack, "non-executable stack",
                 "PT_GNU_STACK " + (",".join(sorted(stack)) if stack is not None else "missing"))
    textrel = any(e["Type"] == "TEXTREL" or e["Type"] == "FLAGS" and "TEXTREL" in e["Flags"]
                  for e in dynamic)
    report.check(not textrel, "no text relocations", "TEXTREL " + ("present" if textrel else "absent"))
    report.check("__stack_chk_fail" in undefined, "stack protector",
                 "__stack_chk_fail " + ("imported" if "__stack_chk_fail" in undefined else "absent"))
    wx = [h["Type"]["Name"] for h in headers
          if {"PF_W", "PF_X"} <= {f["Name"] for f in h["Flags"]["Flags"]}]
    report.check(not wx, "no writable and executable segment", ", ".join(wx) or "none")


def check_elf_debug_link(path, expected, report):
    """Debug information beside the file, not in it: a GNU build-id note,
    which the .debug file shares, and a .gnu_debuglink naming that file."""
    notes = llvm("llvm-readobj", "--notes", path)
    build_id = re.search(r"Type: NT_GNU_BUILD_ID .*\n\s+Build ID: ([0-9a-f]+)", notes)
    report.check(build_id is not None and len(build_id.group(1)) == 40, "GNU build-id",
                 build_id.group(1) if build_id else "none")
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", llvm("llvm-readelf", "--section-headers", path), re.M)
    link = re.search(r"\]\s+(\S+)", llvm("llvm-readobj", "--string-dump=.gnu_debuglink", path)) \
        if ".gnu_debuglink" in sections else None
    report.check(link is not None and link.group(1) == f"lib{expected.name}.so.debug", ".gnu_debuglink",
                 link.group(1) if link else "none")
    debug = [name for name in sections if name.startswith((".debug_", ".zdebug_")) or name == ".symtab"]
    report.check(not debug, "no debug information inside", ", ".join(debug) or "none")


# --- PE (Windows) -------------------------------------------------------

WINDOWS_DLLS = re.compile(r"^(KERNEL32\.dll|api-ms-win-crt-[a-z]+-l1-1-0\.dll)$", re.IGNORECASE)
# Windows 10 is the oldest Windows with the Universal CRT built in.
OLDEST_WINDOWS = (10, 0)


def verify_pe(path, expected, report):
    headers = llvm("llvm-readobj", "--file-headers", path)
    exports = check_pe_identity(path, headers, expected, report)
    check_pe_hardening(path, headers, exports, report)
    check_no_build_paths(read_file(path), expected, report)
    check_pe_version_resource(path, expected, report)
    check_pe_debug_directory(path, expected, report)
    check_pe_oldest_windows(headers, report)


def coff_sections(path):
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


def check_pe_identity(path, headers, expected, report):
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

    sections = coff_sections(path)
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


def check_pe_hardening(path, headers, exports, report):
    """ASLR (high-entropy), NX, no section both writable and executable, and
    the stack protector, read from native_lib_test's code."""
    for flag, what in [("DYNAMIC_BASE", "dynamic base"), ("HIGH_ENTROPY_VA", "high-entropy ASLR"),
                       ("NX_COMPAT", "NX compatible")]:
        present = f"IMAGE_DLL_CHARACTERISTICS_{flag}" in headers
        report.check(present, what, "set" if present else "missing")
    wx = [s["name"] for s in coff_sections(path) if {"MEM_WRITE", "MEM_EXECUTE"} <= s["flags"]]
    report.check(not wx, "no writable and executable section", ", ".join(wx) or "none")

    base_address = int(re.search(r"ImageBase: (0x[0-9A-F]+)", headers, re.I).group(1), 16)
    function = [rva for _, rva, name in exports if name == "native_lib_test"]
    ok, detail = pe_stack_canary(path, base_address + function[0]) if function else (False, "no export")
    report.check(ok, "stack protector", detail)


def pe_stack_canary(path, address):
    """A stripped DLL names no __stack_chk_fail, so read the code instead:
    native_lib_test (whose local string makes it a protected function) must
    load a canary through one data slot on entry, load it through that slot
    again after its last call, compare, and on a mismatch branch to a call
    that ends the function. Returns (found, what was seen)."""
    listing = llvm("llvm-objdump", "-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                   f"--stop-address={address + 0x1000:#x}", path)
    code = [(int(m.group(1), 16), m.group(2).strip()) for m in
            re.finditer(r"^\s*([0-9a-f]+):\s+(.*)$", listing, re.M)]
    end = next((i for i, (_, text) in enumerate(code) if text.startswith("ret")), None)
    if end is None:
        return False, "native_lib_test: no return found"
    body = code[:end]
    calls = [i for i, (_, text) in enumerate(body) if text.startswith("call")]
    slot_load = re.compile(r"movq\s+-?0x[0-9a-f]+\(%rip\), %(\w+)\s+# (0x[0-9a-f]+)")
    entry = {m.group(2): m.group(1) for _, text in body[:calls[0] if calls else end]
             for m in [slot_load.match(text)] if m}
    for slot, register in entry.items():
        loads = [i for i, (_, text) in enumerate(body)
                 if re.match(rf"movq\s+\(%{register}\), %\w+$", text)]
        later = [i for i in loads if not calls or i > calls[-1]]
        if len(loads) < 2 or not later:
            continue
        for i in range(later[0], end - 1):
            branch = re.match(r"jne\s+0x([0-9a-f]+)", body[i + 1][1])
            if body[i][1].startswith("cmpq") and branch:
                target = [text for at, text in code if at == int(branch.group(1), 16)]
                handler = re.match(r"callq?\s+(0x[0-9a-f]+)", target[0]) if target else None
                if handler:
                    return True, (f"native_lib_test checks a canary read through the slot at {slot} "
                                  f"before it returns (a mismatch calls {handler.group(1)})")
    return False, "native_lib_test checks no canary before it returns"


def check_pe_version_resource(path, expected, report):
    """The VERSIONINFO resource: the project version, as numbers and as text,
    the library's own name, and its description, author, copyright and
    homepage (as the project sets them)."""
    import lief
    resources = lief.PE.parse(path).resources_manager
    infos = resources.version if resources else []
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


def check_pe_debug_directory(path, expected, report):
    """The DLL names its PDB by file name alone: a folder of the build
    machine would say nothing on another, and a debugger looks beside the
    DLL and in its symbol path."""
    directory = llvm("llvm-readobj", "--coff-debug-directory", path)
    names = re.findall(r"PDBFileName: (.*)", directory)
    report.check(names == [f"lib{expected.name}.pdb"], "PDB named in the debug directory",
                 ", ".join(names) or "none")
    sections = re.findall(r"Name: (\S+)", llvm("llvm-readobj", "--sections", path))
    debug = [name for name in sections if name.startswith((".debug", "/"))]
    report.check(not debug, "no debug information inside", ", ".join(debug) or "none")


def check_pe_oldest_windows(headers, report):
    """The oldest Windows the file claims to run on: the header's
    operating-system and subsystem versions."""
    version_of = {kind: tuple(int(re.search(rf"{part}{kind}Version: (\d+)", headers).group(1))
                              for part in ("Major", "Minor"))
                  for kind in ("OperatingSystem", "Subsystem")}
    report.check(set(version_of.values()) == {OLDEST_WINDOWS},
                 f"oldest Windows {'.'.join(map(str, OLDEST_WINDOWS))}",
                 f"operating system {'.'.join(map(str, version_of['OperatingSystem']))}, "
                 f"subsystem {'.'.join(map(str, version_of['Subsystem']))}")


# --- Mach-O (macOS) -----------------------------------------------------

MACOS_DEPENDENCIES = ["/usr/lib/libSystem.B.dylib"]
OLDEST_MACOS = (11, 0)  # the first macOS for Apple silicon: every such Mac runs it


def verify_macho(path, expected, report):
    headers = llvm("llvm-objdump", "--macho", "--private-headers", path)
    data = read_file(path)
    commands = macho_load_commands(data)
    check_macho_identity(path, headers, expected, report)
    check_macho_hardening(path, headers, report)
    check_macho_code_signature(data, commands, report)
    check_macho_oldest_macos(commands, report)
    check_macho_stripped(path, report)
    offset, name = macho_install_name(commands)
    check_no_build_paths(data, expected, report,
                         spared=(offset, len(name), "the install name") if name else None)
    check_macho_dylib_versions(headers, expected, report)
    check_macho_uuid(path, report)


def macho_segments(headers):
    return [{"name": m.group(1), "start": int(m.group(2), 16), "size": int(m.group(3), 16),
             "prot": m.group(4)}
            for m in re.finditer(r"cmd LC_SEGMENT_64\n.*?segname (\S+)\n\s+vmaddr (0x[0-9a-f]+)\n"
                                 r"\s+vmsize (0x[0-9a-f]+)\n.*?initprot (\S+)", headers, re.S)]


def check_macho_identity(path, headers, expected, report):
    """An arm64 dylib whose install name is its own path, which exports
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
    install_name = llvm("llvm-objdump", "--macho", "--dylib-id", path).splitlines()[-1].strip()
    report.check(install_name == os.path.abspath(path), "install name", install_name)
    dependencies = [d for d in used if d != install_name]
    report.check(dependencies == MACOS_DEPENDENCIES, "dependencies", ", ".join(dependencies))

    address = exports.get("_velkor_api_version")
    if address is not None:
        home = [s for s in macho_segments(headers) if s["start"] <= address < s["start"] + s["size"]]
        prot = home[0]["prot"] if home else "---"
        report.check("w" in prot and "x" not in prot, "velkor_api_version",
                     f"in {home[0]['name'] if home else 'no segment'} ({prot})")


def check_macho_hardening(path, headers, report):
    """No segment both writable and executable; the stack protector."""
    wx = [s["name"] for s in macho_segments(headers) if "w" in s["prot"] and "x" in s["prot"]]
    report.check(not wx, "no writable and executable segment", ", ".join(wx) or "none")
    undefined = llvm("llvm-nm", "-u", path).split()
    report.check("___stack_chk_fail" in undefined, "stack protector",
                 "___stack_chk_fail " + ("imported" if "___stack_chk_fail" in undefined else "absent"))


# Mach-O load commands read here (<mach-o/loader.h>).
LC_SEGMENT_64, LC_ID_DYLIB, LC_CODE_SIGNATURE = 0x19, 0xD, 0x1D
LC_DYLD_INFO, LC_DYLD_INFO_ONLY, LC_DYLD_CHAINED_FIXUPS = 0x22, 0x80000022, 0x80000034
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION, PLATFORM_MACOS = 0x24, 0x32, 1
S_INIT_FUNC_OFFSETS = 0x16


def macho_load_commands(data):
    """(cmd, offset of the command in the file, its bytes) for each load command."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    commands, offset = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        commands.append((cmd, offset, data[offset:offset + size]))
        offset += size
    return commands


def macho_install_name(commands):
    """(offset in the file, name) of LC_ID_DYLIB's install name."""
    for cmd, offset, body in commands:
        if cmd == LC_ID_DYLIB:
            start = struct.unpack_from("<I", body, 8)[0]
            return offset + start, body[start:].split(b"\0")[0].decode()
    return None, None


def check_macho_code_signature(data, commands, report):
    """arm64 macOS kills a process that maps a page whose hash differs from
    its code signature's: recompute every page hash of the CodeDirectory (and
    of the blobs its special slots name) and compare. Any edit of the file
    after the linker signed it shows here."""
    signature = [struct.unpack_from("<II", body, 8) for cmd, _, body in commands if cmd == LC_CODE_SIGNATURE]
    if not signature:
        report.check(False, "code signature", "no LC_CODE_SIGNATURE")
        return
    dataoff, datasize = signature[0]
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    index = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count)) if magic == 0xFADE0CC0 else {}
    if 0 not in index or struct.unpack_from(">I", blob, index[0])[0] != 0xFADE0C02:
        report.check(False, "code signature", f"no CodeDirectory in the signature blob (magic {magic:#x})")
        return
    at = index[0]
    (_, _, version, flags, hash_offset, _, special_slots, code_slots, code_limit, hash_size, hash_type,
     _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, at)
    if version >= 0x20300 and code_limit == 0:
        code_limit = struct.unpack_from(">Q", blob, at + 56)[0]
    algorithm = {1: "sha1", 2: "sha256", 3: "sha256", 4: "sha384"}.get(hash_type)
    if algorithm is None:
        report.check(False, "code signature", f"hash type {hash_type} unknown")
        return
    page = 1 << page_shift if page_shift else code_limit

    def stored(slot):  # slot >= 0: a page; slot < 0: a special slot
        start = at + hash_offset + slot * hash_size
        return blob[start:start + hash_size]

    bad = [i for i in range(code_slots) if hashlib.new(
        algorithm, data[i * page:min((i + 1) * page, code_limit)]).digest()[:hash_size] != stored(i)]
    # Special slot -k holds the hash of the blob of type k, where the file has it.
    for kind, offset in index.items():
        if 0 < kind <= special_slots:
            length = struct.unpack_from(">I", blob, offset + 4)[0]
            if hashlib.new(algorithm, blob[offset:offset + length]).digest()[:hash_size] != stored(-kind):
                bad.append(f"special slot -{kind}")
    covers = code_limit == dataoff and code_slots == -(-code_limit // page)
    report.check(not bad and covers, "code signature",
                 f"{'ad-hoc' if flags & 0x2 else 'not ad-hoc'}, {algorithm}, {code_slots} pages of {page} bytes "
                 f"up to {code_limit:#x} (the signature at {dataoff:#x}): " +
                 (f"hashes differ for {', '.join(map(str, bad[:8]))}" if bad else "every hash matches"))


def check_macho_oldest_macos(commands, report):
    """The oldest macOS the file claims (minos), and fixups in the format
    that macOS loads: classic dyld opcodes. Chained fixups and
    __init_offsets, which lld writes together, are newer than 11.0."""
    versions = []
    for cmd, _, body in commands:
        if cmd == LC_BUILD_VERSION and struct.unpack_from("<I", body, 8)[0] == PLATFORM_MACOS:
            versions.append(struct.unpack_from("<I", body, 12)[0])
        elif cmd == LC_VERSION_MIN_MACOSX:
            versions.append(struct.unpack_from("<I", body, 8)[0])
    minos = [(v >> 16, v >> 8 & 0xFF) for v in versions]
    report.check(len(minos) == 1 and minos[0] <= OLDEST_MACOS, "oldest macOS",
                 ", ".join(f"minos {major}.{minor}" for major, minor in minos) or "no macOS build version")
    kinds = {cmd for cmd, _, _ in commands}
    init_offsets = [body[:16].rstrip(b"\0").decode() for cmd, _, body in commands if cmd == LC_SEGMENT_64
                    for body in [body[72 + 80 * i:72 + 80 * (i + 1)]
                                 for i in range(struct.unpack_from("<I", body, 64)[0])]
                    if struct.unpack_from("<I", body, 64)[0] & 0xFF == S_INIT_FUNC_OFFSETS]
    classic = bool(kinds & {LC_DYLD_INFO, LC_DYLD_INFO_ONLY}) and LC_DYLD_CHAINED_FIXUPS not in kinds
    report.check(classic and not init_offsets, f"fixups macOS {'.'.join(map(str, OLDEST_MACOS))} loads",
                 ("classic dyld opcodes" if classic else "chained fixups" if LC_DYLD_CHAINED_FIXUPS in kinds
                  else "no dyld fixup information") + (", __init_offsets" if init_offsets else ""))


def check_macho_stripped(path, report):
    """Stripped as the other deliverables are: no local symbols and no debug
    map (stabs naming the object files the library was linked from)."""
    symbols = llvm("llvm-nm", "-a", path).splitlines()
    debug_map = [line for line in symbols if re.match(r"^[0-9a-f]+ - ", line)]
    local = [line.split()[-1] for line in symbols if re.match(r"^[0-9a-f]+ [a-z] ", line)]
    report.check(not debug_map and not local, "stripped",
                 f"{len(local)} local symbols, {len(debug_map)} debug-map entries")


def check_macho_dylib_versions(headers, expected, report):
    """The dylib's current version is the project version; its compatibility
    version the same major version."""
    block = re.search(r"cmd LC_ID_DYLIB\n(.*?)(?:\nLoad command|\Z)", headers, re.S)
    current = re.search(r"current version (\S+)", block.group(1)) if block else None
    compatibility = re.search(r"compatibility version (\S+)", block.group(1)) if block else None
    seen = (current.group(1) if current else "none", compatibility.group(1) if compatibility else "none")
    major = expected.version.split(".")[0]
    report.check(seen == (expected.version, f"{major}.0.0"), "dylib versions",
                 f"current {seen[0]}, compatibility {seen[1]}")


def check_macho_uuid(path, report):
    """A UUID, which the dSYM shares and debuggers match it by."""
    uuids = re.findall(r"^UUID: (\S+)", llvm("llvm-dwarfdump", "--uuid", path), re.M)
    report.check(len(uuids) == 1, "UUID", ", ".join(uuids) or "none")


# --- The command --------------------------------------------------------

VERIFIERS = {"linux-x86_64": verify_elf, "windows-x86_64": verify_pe, "macos-arm64": verify_macho}


def verify(path, expected, report):
    """Runs every check of `expected.platform` on the file at `path`."""
    check_described_exports(expected, report)
    VERIFIERS[expected.platform](path, expected, report)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--expect", required=True,
                        help="what the build expects of the library (verifier_expectations.json)")
    parser.add_argument("--name", help="the library's base name, if not the expected one")
    parser.add_argument("file")
    args = parser.parse_args()
    if not os.path.isfile(args.file):
        sys.exit(f"verify_binaries: no such file: {args.file}")
    expected = Expected(args.expect, args.name)
    if expected.platform not in VERIFIERS:
        sys.exit(f"verify_binaries: {args.expect}: no verifier for the platform {expected.platform}")
    report = Report()
    print(f"{args.file} ({expected.platform})")
    verify(args.file, expected, report)
    print("  verdict:", "FAILED" if report.failed else "as expected")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
