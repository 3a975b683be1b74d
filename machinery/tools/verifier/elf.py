"""The checks of a Linux shared object (ELF)."""
import json
import re

from .every_format import (check_export_names, check_no_build_paths, check_stack_protector, llvm,
                           read_file)


def verify(path, expected, report):
    """Runs every check of a Linux shared object on the file at `path`."""
    elf = json.loads(llvm("llvm-readobj", "--elf-output-style=JSON", "--file-headers",
                          "--dyn-syms", "--dynamic-table", "--program-headers",
                          "--section-headers", path))[0]
    symbols = [entry["Symbol"] for entry in elf["DynamicSymbols"]]
    undefined = {s["Name"]["Name"].split("@")[0] for s in symbols
                 if s["Section"]["Name"] == "Undefined" and s["Name"]["Name"]}
    check_identity(elf, undefined, expected, report)
    check_exports(elf, symbols, expected, report)
    check_glibc_floor(symbols, expected, report)
    check_hardening(elf, undefined, expected, report)
    check_no_build_paths(read_file(path), expected, report)
    check_debug_link(path, elf, expected, report)


def check_identity(elf, undefined, expected, report):
    """A 64-bit x86-64 shared object named lib<base>.so, which needs no
    library but the C library (nothing at all when it calls none)."""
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
    report.check(set(needed) <= allowed, "NEEDED",
                 (", ".join(needed) or "none") + (" (the loader for __tls_get_addr)"
                                                  if "ld-linux-x86-64.so.2" in needed else ""))


def check_exports(elf, symbols, expected, report):
    """Exactly the described dynamic symbols; each described function a
    global function and velkor_api_version a global, writable 4-byte object,
    all of default visibility."""
    sections = {s["Section"]["Index"]: s["Section"] for s in elf["Sections"]}
    defined = {s["Name"]["Name"]: s for s in symbols if s["Section"]["Name"] != "Undefined"
               and s["Name"]["Name"]}
    check_export_names(defined, expected, report, "defined dynamic symbols")
    for name in expected.functions:
        function = defined.get(name)
        if function:
            report.check(function["Type"]["Name"] == "Function" and
                         function["Binding"]["Name"] == "Global" and function["Other"]["Value"] == 0,
                         f"{name}, a function", f"{function['Type']['Name']}, "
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


def check_glibc_floor(symbols, expected, report):
    """No symbol of a glibc newer than the oldest one the library runs on."""
    glibc = sorted({tuple(int(p) for p in m.group(1).split("."))
                    for s in symbols for m in [re.search(r"@GLIBC_([\d.]+)", s["Name"]["Name"])] if m})
    newest = glibc[-1] if glibc else (0,)
    report.check(newest <= expected.floors["glibc"], "newest glibc symbol version",
                 f"{'GLIBC_' + '.'.join(map(str, newest)) if glibc else 'none'} (the floor: "
                 f"GLIBC_{'.'.join(map(str, expected.floors['glibc']))})")


def check_hardening(elf, undefined, expected, report):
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
    check_stack_protector("__stack_chk_fail" in undefined, "__stack_chk_fail", expected, report)
    # Of the segments that map the file: the stack's (PT_GNU_STACK) is the
    # rule above's.
    wx = [f"PT_LOAD at {h['VirtualAddress']:#x}" for h in headers if h["Type"]["Name"] == "PT_LOAD" and
          {"PF_W", "PF_X"} <= {f["Name"] for f in h["Flags"]["Flags"]}]
    report.check(not wx, "no writable and executable segment", ", ".join(wx) or "none")


def check_debug_link(path, elf, expected, report):
    """Debug information beside the file, not in it: a GNU build-id note,
    which the .debug file shares, and a .gnu_debuglink naming that file."""
    notes = llvm("llvm-readobj", "--notes", path)
    build_id = re.search(r"Type: NT_GNU_BUILD_ID .*\n\s+Build ID: ([0-9a-f]+)", notes)
    report.check(build_id is not None and len(build_id.group(1)) == 40, "GNU build-id",
                 build_id.group(1) if build_id else "none")
    sections = [s["Section"]["Name"]["Name"] for s in elf["Sections"]]
    link = re.search(r"\]\s+(\S+)", llvm("llvm-readobj", "--string-dump=.gnu_debuglink", path)) \
        if ".gnu_debuglink" in sections else None
    report.check(link is not None and link.group(1) == f"lib{expected.name}.so.debug", ".gnu_debuglink",
                 link.group(1) if link else "none")
    debug = [name for name in sections if name.startswith((".debug_", ".zdebug_")) or name == ".symtab"]
    report.check(not debug, "no debug information inside", ", ".join(debug) or "none")
