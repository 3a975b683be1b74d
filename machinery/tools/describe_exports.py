#!/usr/bin/env python3
"""Writes an extension library's export description and guest header from
its sources compiled with EXTLIB_DESCRIBE_EXPORTS.

usage: describe_exports.py --library FILE_NAME --json OUT --header OUT OBJECT...

Each OBJECT holds, in its section .extlib_exports (__DATA,__extlib_exports
on macOS), one JSON text per export that the compiler derived from the
export's declaration (include/extlib/internal/export_description.h): its
name and kind, and for a function its guest parameters' and result's types,
each with its guest C spelling, register class, size and range. Whether each
function's code checks a stack canary comes from the same objects, which
are compiled with the stack protector.
Parameter names come from the same objects' debug information, where the
source names them. Writes:

- OUT.json: {"library": FILE_NAME, "exports": [...]}, sorted by name, which
  velkor-host reads to type a call's arguments and the verifier reads as the
  export set;
- the guest header: one EXTLIB_IMPORT per exported function, in the guest's
  C types, for guest code to include instead of declaring imports by hand.

Either file is rewritten only when its content changes.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llvm_tools  # noqa: E402

# The description section's name, for llvm-objcopy: Mach-O's names its
# segment too.
SECTION = ".extlib_exports"
MACHO_SECTION = "__DATA,__extlib_exports"

def fail(message):
    sys.exit(f"describe_exports: {message}")


def is_macho(path):
    return re.search(r"file format mach-o",
                     llvm_tools.run("llvm-objdump", "--section-headers", path, what=path)) is not None


def section_bytes(path):
    """The description section of the object at `path`, or b"" when it has
    none (a source without exports)."""
    headers = llvm_tools.run("llvm-objdump", "--section-headers", path, what=path)
    section = MACHO_SECTION if re.search(r"file format mach-o", headers) else SECTION
    if not re.search(rf"\s{re.escape(section.split(',')[-1])}\s", headers):
        return b""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "section")
        llvm_tools.run("llvm-objcopy", f"--dump-section={section}={out}", path,
                       os.path.join(scratch, "copy"), what=path)
        with open(out, "rb") as data:
            return data.read()


def descriptions(path):
    """The export descriptions in the object at `path`."""
    found = []
    for text in section_bytes(path).split(b"\0"):
        if text.strip(b"\0"):
            try:
                found.append(json.loads(text))
            except ValueError as error:
                fail(f"{path}: an export description is not JSON ({error}): {text[:80]!r}")
    return found


def stack_protected(paths, functions):
    """The names among `functions` (exported functions) whose code in the
    objects at `paths` calls the stack protector's check: compiled, as these
    objects are, with -fstack-protector-strong whatever the library's own
    flags, so that the verifier can require the check of the same functions
    in the library."""
    found = set()
    for path in paths:
        prefix = "_" if is_macho(path) else ""
        symbols = ",".join(prefix + name for name in functions)
        listing = subprocess.run([llvm_tools.find("llvm-objdump"), "-dr", "--no-show-raw-insn",
                                  f"--disassemble-symbols={symbols}", path],
                                 capture_output=True, text=True).stdout
        for block in re.split(r"^[0-9a-f]+ <", listing, flags=re.M)[1:]:
            name = block.split(">:", 1)[0].removeprefix(prefix)
            if re.search(r"\b_{0,3}stack_chk_fail\b", block):
                found.add(name)
    return found


class Die:
    def __init__(self, offset, tag, parent):
        self.offset, self.tag, self.parent = offset, tag, parent
        self.attributes, self.children = {}, []


def debug_info(path):
    """The DIEs of the object at `path` by offset, from llvm-dwarfdump's text."""
    dies, stack = {}, []  # stack: (indent, die) of the open DIEs
    current = None
    for line in llvm_tools.run("llvm-dwarfdump", "--debug-info", path, what=path).splitlines():
        start = re.match(r"^0x([0-9a-f]+):( +)(\w+)", line)
        if start:
            indent = len(start.group(2))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            parent = stack[-1][1] if stack else None
            if start.group(3) == "NULL":
                current = None
                continue
            current = Die(int(start.group(1), 16), start.group(3), parent)
            dies[current.offset] = current
            if parent:
                parent.children.append(current)
            stack.append((indent, current))
            continue
        attribute = re.match(r"^\s+(DW_AT_\w+)\s+\((.*)\)$", line)
        if attribute and current is not None:
            current.attributes[attribute.group(1)] = attribute.group(2)
    return dies


def quoted(value):
    match = re.search(r'"(.*)"', value or "")
    return match.group(1) if match else None


def referenced(dies, die, attribute):
    match = re.match(r"0x([0-9a-f]+)", die.attributes.get(attribute, ""))
    return dies.get(int(match.group(1), 16)) if match else None


def declaration_of(dies, die):
    """The DIE that names `die`: itself, or the declaration that its
    out-of-line definition or inlined copy refers to."""
    seen = set()
    while "DW_AT_name" not in die.attributes and die.offset not in seen:
        seen.add(die.offset)
        origin = referenced(dies, die, "DW_AT_specification") or \
            referenced(dies, die, "DW_AT_abstract_origin")
        if origin is None:
            break
        die = origin
    return die


def qualified_name(dies, die):
    die = declaration_of(dies, die)
    parts = [quoted(die.attributes.get("DW_AT_name")) or "(unnamed)"]
    scope = die.parent
    while scope is not None and scope.tag != "DW_TAG_compile_unit":
        if scope.tag in ("DW_TAG_namespace", "DW_TAG_class_type", "DW_TAG_structure_type"):
            parts.append(quoted(scope.attributes.get("DW_AT_name")) or "(anonymous namespace)")
        scope = scope.parent
    return "::".join(reversed(parts))


def parameter_names(dies, die):
    """The names of `die`'s formal parameters (None where unnamed), from the
    DIE or from the declaration it refers to."""
    candidates = [die, declaration_of(dies, die)]
    lists = []
    for candidate in candidates:
        parameters = [p for p in candidate.children if p.tag == "DW_TAG_formal_parameter"]
        names = [quoted(p.attributes.get("DW_AT_name")) or
                 quoted(declaration_of(dies, p).attributes.get("DW_AT_name")) for p in parameters]
        lists.append(names)
    return max(lists, key=lambda names: sum(name is not None for name in names))


def names_for(function, count, dies_of_objects):
    """The parameter names of the C++ function the source text `function`
    names ("mod::label_width", "&mod::label_width"), with `count` parameters,
    or None when the debug information does not name it unambiguously (an
    overload set, a lambda)."""
    name = re.sub(r"\s+", "", function).lstrip("&").removeprefix("::")
    if not re.fullmatch(r"[A-Za-z_]\w*(::[A-Za-z_]\w*)*", name):
        return None
    found = set()
    for dies in dies_of_objects:
        for die in dies.values():
            if die.tag == "DW_TAG_subprogram" and qualified_name(dies, die) == name:
                names = parameter_names(dies, die)
                if len(names) == count and any(names):
                    found.add(tuple(names))
    return list(found.pop()) if len(found) == 1 else None


def public_export(raw, dies_of_objects):
    """An export as the description file has it: the guest's parameters
    only (rdram is none of them), each named where the source names it."""
    if raw["kind"] != "function":
        return raw
    parameters = raw["parameters"]
    names = names_for(raw["function"], len(parameters), dies_of_objects)
    guest = []
    for position, parameter in enumerate(parameters):
        if parameter["class"] == "none":
            continue  # rdram, which the export receives from the host, not the guest
        entry = dict(parameter)
        if names and names[position]:
            entry = {"name": names[position], **entry}
        guest.append(entry)
    # A record export's "function" is only the declaration of its signature.
    public = {key: value for key, value in raw.items()
              if not (key == "function" and raw.get("form") == "record")}
    return {**public, "parameters": guest}


def c_parameters(export):
    parameters = export["parameters"]
    if not parameters:
        return "void"
    return ", ".join(f"{p['c']} {p['name']}" if "name" in p else p["c"] for p in parameters)


def header(library, exports):
    lines = [
        f"/* The imports of {library}: one per exported function, in the guest's",
        " * C types. Generated by the build from the library's declarations of its",
        " * exports: do not edit it, change the export and rebuild. Include it in",
        " * any number of the guest program's source files. */",
        "#ifndef EXTLIB_IMPORTS_H",
        "#define EXTLIB_IMPORTS_H",
        "",
        '#include "extlib_guest.h"',
    ]
    for export in exports:
        if export["kind"] != "function":
            continue
        wide = any(value["class"] == "pair" for value in [export["result"], *export["parameters"]])
        source = f", from {export['function']}" if export.get("function") else ""
        lines += ["", f"/* {export['name']}{source} */",
                  f"EXTLIB_IMPORT({export['result']['c']}, {export['name']}, "
                  f"({c_parameters(export)})){' EXTLIB_64_BIT_INTEGERS' if wide else ''};"]
    lines += ["", "#endif", ""]
    return "\n".join(lines)


def write_if_changed(path, content):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as old:
            if old.read() == content:
                return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="the library's file name")
    parser.add_argument("--json", required=True, help="the export description to write")
    parser.add_argument("--header", required=True, help="the guest header to write")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    raw = [(path, d) for path in args.objects for d in descriptions(path)]
    by_name = {}
    for path, description in raw:
        if description["name"] in by_name:
            fail(f"{description['name']} is declared an export twice (once in {path}): "
                 "declare each export once")
        by_name[description["name"]] = description
    needs_names = any(d.get("function") for _, d in raw)
    dies_of_objects = [debug_info(path) for path in args.objects] if needs_names else []
    exports = [public_export(by_name[name], dies_of_objects) for name in sorted(by_name)]
    functions = [export["name"] for export in exports if export["kind"] == "function"]
    protected = stack_protected(args.objects, functions) if functions else set()
    for export in exports:
        if export["kind"] == "function":
            export["stack_protected"] = export["name"] in protected

    write_if_changed(args.json, json.dumps({"library": args.library, "exports": exports},
                                           indent=2) + "\n")
    write_if_changed(args.header, header(args.library, exports))
    return 0


if __name__ == "__main__":
    sys.exit(main())
