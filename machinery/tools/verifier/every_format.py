"""What the checks of every file format share: LLVM's readers, and the
checks of the export set and of build paths."""
import os

import llvm_tools


def llvm(tool, *args):
    return llvm_tools.run(tool, *args, what=f"verify_binaries: {tool} {' '.join(args)}")


def read_file(path):
    with open(path, "rb") as file:
        return file.read()


# What every extension library exports: the interface version the host
# reads; its description lists the rest.
REQUIRED_EXPORTS = {"velkor_api_version"}


def check_described_exports(expected, report):
    report.check(REQUIRED_EXPORTS <= set(expected.exports), f"exports described in {expected.exports_path}",
                 ", ".join(expected.exports) or "none")


def check_stack_protector(imported, checker, expected, report):
    """The stack protector's check, `checker`, imported (`imported`) where an
    export's code needs it (the description says which)."""
    needed = ", ".join(expected.protected)
    report.check(imported or not needed, "stack protector",
                 f"{checker} {'imported' if imported else 'absent'}"
                 f"{f' (needed by {needed})' if needed else ' (no export needs it)'}")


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
