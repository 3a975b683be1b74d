#!/usr/bin/env python3
"""The verifier fails each of its rules on a library that breaks that rule
and no other. A fixture is either built (--fixture NAME=FILE: a test-only
library, built as the deliverable is, one change away from it) or made here,
by an edit of a copy of the deliverable (--deliverable), where no build
makes the fault. Each is verified against the deliverable's expectations;
FIXTURES says which rule each one must fail, and what that rule must have
seen. Every rule the verifier applies to the deliverable has a fixture."""
import functools
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from collections import namedtuple

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_main  # noqa: E402
from test_main import ARGS  # noqa: E402
import llvm_tools  # noqa: E402
import verifier  # noqa: E402
from verifier import macho_commands  # noqa: E402
from verifier.expected import Expected  # noqa: E402
from verifier.report import Report  # noqa: E402

# A fixture: its name, the check it must fail alone (a regular expression
# for the check's name) and what that check's detail must show; `edit` makes
# it from a copy of the deliverable, where it is not built.
Fixture = namedtuple("Fixture", "name rule detail edit", defaults=[None])


def edits_bytes(edit):
    """`edit`, of a file's bytes, as an edit of the file at a path."""
    def on_path(path, expected):
        with open(path, "rb") as file:
            data = bytearray(file.read())
        edit(data, expected)
        with open(path, "wb") as file:
            file.write(data)
    on_path.__doc__ = edit.__doc__
    return on_path


# --- Edits of an ELF file (Linux) ---------------------------------------

def elf_sections(data):
    """{name: (offset, size, offset of the name)} of each section."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entsize, count, names = struct.unpack_from("<HHH", data, 0x3A)
    headers = [shoff + i * entsize for i in range(count)]
    strings = struct.unpack_from("<Q", data, headers[names] + 24)[0]
    sections = {}
    for at in headers:
        name = strings + struct.unpack_from("<I", data, at)[0]
        sections[data[name:data.index(b"\0", name)].decode()] = (*struct.unpack_from("<QQ", data, at + 24), name)
    return sections


@edits_bytes
def elf_executable(data, expected):
    """The file type an executable's (ET_EXEC), not a shared object's."""
    struct.pack_into("<H", data, 16, 2)


@edits_bytes
def elf_protected_function(data, expected):
    """native_lib_test of protected visibility, not default."""
    sections = elf_sections(data)
    (dynsym, size, _), (dynstr, _, _) = sections[".dynsym"], sections[".dynstr"]
    for entry in range(dynsym, dynsym + size, 24):
        name, = struct.unpack_from("<I", data, entry)
        if data[dynstr + name:].startswith(b"native_lib_test\0"):
            data[entry + 5] = 3  # st_other: STV_PROTECTED
            return
    raise AssertionError("the deliverable defines no native_lib_test")


@edits_bytes
def elf_newer_glibc(data, expected):
    """The newest glibc version the file needs renamed one newer than the
    floor, as one call of a newer glibc function would make it."""
    major, minor = expected.floors["glibc"]
    newer = f"GLIBC_{major}.{minor + 1}".encode()
    dynstr, size, _ = elf_sections(data)[".dynstr"]
    names = [m for m in re.finditer(rb"GLIBC_(\d+)\.(\d+)\0", data[dynstr:dynstr + size])
             if len(m.group(0)) == len(newer) + 1]
    assert names, f"the deliverable needs no glibc version as long as {newer.decode()}"
    newest = max(names, key=lambda m: (int(m.group(1)), int(m.group(2))))
    data[dynstr + newest.start():dynstr + newest.start() + len(newer)] = newer


@edits_bytes
def elf_executable_stack(data, expected):
    """PT_GNU_STACK executable (what -z execstack writes)."""
    phoff, = struct.unpack_from("<Q", data, 0x20)
    entsize, count = struct.unpack_from("<HH", data, 0x36)
    for at in range(phoff, phoff + count * entsize, entsize):
        kind, flags = struct.unpack_from("<II", data, at)
        if kind == 0x6474E551:  # PT_GNU_STACK
            struct.pack_into("<I", data, at + 4, flags | 1)  # PF_X
            return
    raise AssertionError("the deliverable has no PT_GNU_STACK")


@edits_bytes
def elf_without_debug_link(data, expected):
    """No .gnu_debuglink: its section renamed."""
    _, _, name = elf_sections(data)[".gnu_debuglink"]
    data[name:name + 14] = b".gnu_debugname"


def with_debug_information(path, expected):
    """A .debug_info section inside the file."""
    contents = path + ".debug_info"
    with open(contents, "wb") as section:
        section.write(b"\0" * 16)
    llvm_tools.run("llvm-objcopy", f"--add-section=.debug_info={contents}", path)
    os.remove(contents)


# --- Edits of a PE file (Windows) ---------------------------------------

def pe_optional_header(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 24


@edits_bytes
def pe_exe(data, expected):
    """The COFF header's IMAGE_FILE_DLL cleared: an executable's."""
    at = struct.unpack_from("<I", data, 0x3C)[0] + 4 + 18
    struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] & ~0x2000)


def pe_without(flag):
    @edits_bytes
    def edit(data, expected):
        at = pe_optional_header(data) + 70  # DllCharacteristics (PE32+)
        struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] & ~flag)
    edit.__doc__ = f"DllCharacteristics without {flag:#x}."
    return edit


def replace_once(data, old, new):
    """`old`, which the file holds once, replaced by `new` of its length."""
    assert len(old) == len(new) and data.count(old) == 1, (old, data.count(old))
    at = data.index(old)
    data[at:at + len(old)] = new


@edits_bytes
def pe_other_dll_name(data, expected):
    """The export table names another DLL."""
    replace_once(data, f"lib{expected.name}.dll\0".encode(), f"old{expected.name}.dll\0".encode())


@edits_bytes
def pe_other_file_version(data, expected):
    """VS_FIXEDFILEINFO's file version 9.0.0.0."""
    at = data.index(struct.pack("<I", 0xFEEF04BD))
    struct.pack_into("<II", data, at + 8, 9 << 16, 0)


@edits_bytes
def pe_other_product_name(data, expected):
    """The version resource's first name of the library another."""
    old = f"lib{expected.name}".encode("utf-16-le")
    at = data.index(old)
    data[at:at + len(old)] = f"old{expected.name}".encode("utf-16-le")


@edits_bytes
def pe_other_pdb_name(data, expected):
    """The debug directory names another PDB."""
    replace_once(data, f"lib{expected.name}.pdb\0".encode(), f"old{expected.name}.pdb\0".encode())


# --- Edits of a Mach-O file (macOS), signed again after -----------------


def signed_for_its_path(path):
    """The copy's install name set to its own path, which signs it again
    (llvm-install-name-tool does)."""
    llvm_tools.run("llvm-install-name-tool", "-id", os.path.abspath(path), path)


def signed_again(edit):
    """A Mach-O edit, the file signed again after it."""
    def on_path(path, expected):
        edit(path, expected)
        signed_for_its_path(path)
    on_path.__doc__ = edit.__doc__
    return on_path


@signed_again
@edits_bytes
def macho_x86_64(data, expected):
    """A dylib for x86-64 (CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL)."""
    struct.pack_into("<II", data, 4, 0x01000007, 3)


@signed_again
@edits_bytes
def macho_writable_text(data, expected):
    """__TEXT mapped writable too."""
    for cmd, at, _ in macho_commands.load_commands(data):
        if cmd == macho_commands.LC_SEGMENT_64 and data[at + 8:at + 24].rstrip(b"\0") == b"__TEXT":
            struct.pack_into("<II", data, at + 56, 7, 7)  # maxprot, initprot: rwx
            return
    raise AssertionError("the deliverable has no __TEXT segment")


@signed_again
@edits_bytes
def macho_newer_macos(data, expected):
    """LC_BUILD_VERSION's minos one major version above the floor."""
    major, _ = expected.floors["macos"]
    for cmd, at, _ in macho_commands.load_commands(data):
        if cmd == macho_commands.LC_BUILD_VERSION:
            struct.pack_into("<I", data, at + 12, (major + 1) << 16)
            return
    raise AssertionError("the deliverable has no LC_BUILD_VERSION")


def without_command(data, kind):
    """The load command `kind` removed, the later ones moved up in its place."""
    for cmd, at, _ in macho_commands.load_commands(data):
        if cmd == kind:
            count, size = struct.unpack_from("<II", data, 16)
            length, = struct.unpack_from("<I", data, at + 4)
            end = 32 + size
            data[at:end] = data[at + length:end] + bytes(length)
            struct.pack_into("<II", data, 16, count - 1, size - length)
            return
    raise AssertionError(f"the deliverable has no load command {kind:#x}")


@signed_again
@edits_bytes
def macho_without_uuid(data, expected):
    """No LC_UUID."""
    without_command(data, macho_commands.LC_UUID)


@edits_bytes
def without_signature(data, expected):
    """No LC_CODE_SIGNATURE."""
    without_command(data, macho_commands.LC_CODE_SIGNATURE)


def macho_unsigned(path, expected):
    """The file signed, then its LC_CODE_SIGNATURE removed."""
    signed_for_its_path(path)
    without_signature(path, expected)


@edits_bytes
def macho_padding_changed(data, expected):
    """One byte of the header's padding, after the load commands, changed."""
    data[32 + struct.unpack_from("<I", data, 20)[0] + 16] ^= 0xFF


def macho_edited_after_signing(path, expected):
    """The file signed, then one byte of it changed."""
    signed_for_its_path(path)
    macho_padding_changed(path, expected)


# --- The fixtures -------------------------------------------------------

BUILD_PATH = r"\(utf-8\) \d+ times.*\(utf-16-le\) \d+ times"
FIXTURES = {
    "linux-x86_64": [
        Fixture("executable", "format", r"Executable", elf_executable),
        Fixture("no_soname", "SONAME", r"none"),
        Fixture("extra_needed", "NEEDED", r"libm\.so\.6"),
        Fixture("protected_function", "native_lib_test, a function", r"visibility 3", elf_protected_function),
        Fixture("read_only_api_version", "velkor_api_version", r"in \.rodata"),
        Fixture("newer_glibc", "newest glibc symbol version", r"GLIBC_\d+\.\d+ \(the floor", elf_newer_glibc),
        Fixture("lazy_binding", "full RELRO", r"BIND_NOW missing"),
        Fixture("executable_stack", "non-executable stack", r"PF_X", elf_executable_stack),
        Fixture("text_relocation", "no text relocations", r"TEXTREL present"),
        Fixture("no_stack_protector", "stack protector", r"__stack_chk_fail absent"),
        Fixture("writable_code", "no writable and executable segment", r"PT_LOAD"),
        Fixture("build_path", "no build paths", BUILD_PATH),
        Fixture("no_build_id", "GNU build-id", r"none"),
        Fixture("no_debug_link", r"\.gnu_debuglink", r"none", elf_without_debug_link),
        Fixture("debug_information", "no debug information inside", r"\.debug_info", with_debug_information),
    ],
    "windows-x86_64": [
        Fixture("exe", "format", r"DLL False", pe_exe),
        Fixture("other_dll_name", "export table's DLL name", r"^old", pe_other_dll_name),
        Fixture("read_only_api_version", "velkor_api_version", r"in \.rdata"),
        Fixture("extra_import", "imports", r"USER32\.dll"),
        Fixture("no_dynamic_base", "dynamic base", r"missing", pe_without(0x40)),
        Fixture("no_high_entropy_va", "high-entropy ASLR", r"missing", pe_without(0x20)),
        Fixture("no_nx_compat", "NX compatible", r"missing", pe_without(0x100)),
        Fixture("writable_code", "no writable and executable section", r"\.wxcode"),
        Fixture("no_stack_protector", "stack protector", r"checks no canary"),
        Fixture("build_path", "no build paths", BUILD_PATH),
        Fixture("no_version_resource", "version resource", r"0 VERSIONINFO"),
        Fixture("other_file_version", "version resource's numbers", r"file 9\.0\.0\.0", pe_other_file_version),
        Fixture("other_product_name", "version resource's strings", r"'old", pe_other_product_name),
        Fixture("other_pdb_name", "PDB named in the debug directory", r"^old", pe_other_pdb_name),
        Fixture("debug_information", "no debug information inside", r"\.debug_info", with_debug_information),
        Fixture("windows_vista", r"oldest Windows [\d.]+", r"subsystem 6\.0"),
    ],
    "macos-arm64": [
        Fixture("x86_64", "format", r"X86_64 DYLIB", macho_x86_64),
        Fixture("rpath_install_name", "install name", r"^@rpath/"),
        Fixture("extra_dylib", "dependencies", r"libverifier_dependency\.dylib"),
        Fixture("read_only_api_version", "velkor_api_version", r"in __TEXT"),
        Fixture("writable_text", "no writable and executable segment", r"__TEXT", macho_writable_text),
        Fixture("no_stack_protector", "stack protector", r"___stack_chk_fail absent"),
        Fixture("edited_after_signing", "code signature", r"hashes differ for 0$", macho_edited_after_signing),
        Fixture("unsigned", "code signature", r"no LC_CODE_SIGNATURE", macho_unsigned),
        Fixture("newer_macos", "oldest macOS", r"minos \d+\.0 \(the floor", macho_newer_macos),
        Fixture("chained_fixups", r"fixups macOS [\d.]+ loads", r"chained fixups, __init_offsets"),
        Fixture("local_symbols", "stripped", r"[1-9]\d* local symbols, 0 debug-map"),
        Fixture("build_path", "no build paths", BUILD_PATH),
        Fixture("other_dylib_version", "dylib versions", r"current 9\.9\.9"),
        Fixture("no_uuid", "UUID", r"none", macho_without_uuid),
    ],
}
# Every platform's: the description itself must have the exports every
# library has (the missing-export fixture against its own description).
DESCRIBED = Fixture("missing_export", r"exports described in .*", r"^(?!.*velkor_api_version)")
EXPORTS = r"defined dynamic symbols|exports|exports \(by name, ordinals in name order\)"


def verify(path, expect=None):
    """Runs the verifier's checks on `path`, as the deliverable's are run
    (against `expect`, default the deliverable's expectations); returns
    (every check's name, [(name, detail) of each failed check], output)."""
    base = re.sub(r"^lib|\.(so|dll|dylib)$", "", os.path.basename(path))
    report = Report(out=io.StringIO())
    verifier.verify(path, Expected(expect or ARGS.expect, base), report)
    failed = [(what, detail) for ok, what, detail in report.results if not ok]
    return [what for _, what, _ in report.results], failed, report.out.getvalue()


@functools.cache
def expected():
    """The deliverable's expectations, read once."""
    return Expected(ARGS.expect)


class VerifierFailsEachRule(unittest.TestCase):
    def fixture_file(self, fixture, scratch):
        """The fixture's file: built, or the deliverable's copy, edited."""
        if fixture.edit is None:
            self.assertIn(fixture.name, ARGS.fixture, f"the build made no fixture {fixture.name}")
            return ARGS.fixture[fixture.name]
        self.assertNotIn(fixture.name, ARGS.fixture, f"{fixture.name} is both built and edited")
        path = os.path.join(scratch, fixture.name, os.path.basename(ARGS.deliverable))
        os.makedirs(os.path.dirname(path))
        shutil.copyfile(ARGS.deliverable, path)
        fixture.edit(path, expected())
        return path

    def assert_fails_alone(self, path, fixture, expect=None):
        _, failed, output = verify(path, expect)
        self.assertEqual(len(failed), 1, output)
        what, detail = failed[0]
        self.assertRegex(what, f"^(?:{fixture.rule})$", output)
        self.assertRegex(detail, fixture.detail, output)

    def test_each_fixture_fails_its_rule_alone(self):
        with tempfile.TemporaryDirectory() as scratch:
            for fixture in FIXTURES[expected().platform]:
                with self.subTest(fixture=fixture.name):
                    self.assert_fails_alone(self.fixture_file(fixture, scratch), fixture)

    def test_a_description_without_an_export_every_library_has(self):
        path = ARGS.fixture[DESCRIBED.name]
        with open(ARGS.expect, encoding="utf-8") as file:
            expect = dict(json.load(file), exports=os.path.join(os.path.dirname(path), "extlib_exports.json"))
        with tempfile.TemporaryDirectory() as scratch:
            own = os.path.join(scratch, "verifier_expectations.json")
            with open(own, "w", encoding="utf-8") as file:
                json.dump(expect, file)
            self.assert_fails_alone(path, DESCRIBED, own)

    def test_every_rule_has_a_fixture(self):
        checks, failed, output = verify(ARGS.deliverable)
        self.assertEqual(failed, [], output)
        rules = [fixture.rule for fixture in FIXTURES[expected().platform]] + [DESCRIBED.rule, EXPORTS]
        self.assertEqual([what for what in checks if not any(re.fullmatch(rule, what) for rule in rules)], [])
        built = {fixture.name for fixture in FIXTURES[expected().platform] if fixture.edit is None}
        self.assertEqual(set(ARGS.fixture) - built - {"extra_export", DESCRIBED.name}, set(),
                         "fixtures built that FIXTURES does not name")


def described():
    """The export names of the deliverable's description."""
    return set(expected().exports)


def exported_names(detail):
    """The names an export check's detail lists, without the platform's
    leading underscore (macOS) or ordinals (Windows)."""
    names = {name.split(" @")[0].strip() for name in detail.split(",")}
    return {name[1:] if expected().platform == "macos-arm64" else name for name in names}


class VerifierReportsExports(unittest.TestCase):
    def assert_reported(self, path, file_exports):
        """The verifier fails `path` on its exports, which it lists as
        `file_exports`, and on nothing else: the library is built as the
        deliverable is."""
        _, failed, output = verify(path)
        self.assertEqual(len(failed), 1, output)
        what, detail = failed[0]
        self.assertRegex(what, f"^(?:{EXPORTS})$", output)
        self.assertEqual(exported_names(detail), file_exports, output)

    def test_an_export_the_description_lacks(self):
        self.assert_reported(ARGS.fixture["extra_export"], described() | {"stray_export"})

    def test_an_export_the_description_has_missing(self):
        self.assert_reported(ARGS.fixture["missing_export"], described() - {"velkor_api_version"})

    def test_the_command_fails_such_a_library(self):
        """The command line: the findings on standard output, the verdict,
        exit status 1."""
        path = ARGS.fixture["extra_export"]
        base = re.sub(r"^lib|\.(so|dll|dylib)$", "", os.path.basename(path))
        result = subprocess.run([sys.executable, ARGS.verifier, "--expect", ARGS.expect, "--name", base, path],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(re.findall(r"^  FAIL ([^:]+):", result.stdout, re.M),
                         [re.search(r"^  FAIL ([^:]+):", verify(path)[2], re.M).group(1)])
        self.assertTrue(result.stdout.rstrip().endswith("verdict: FAILED"), result.stdout)


def options(parser):
    parser.add_argument("--verifier", required=True, help="tools/verify_binaries.py")
    parser.add_argument("--expect", required=True, help="the deliverable's verifier expectations")
    parser.add_argument("--deliverable", required=True, help="the deliverable, which the edits copy")
    parser.add_argument("--fixture", action="append", default=[], metavar="NAME=FILE",
                        help="a built fixture")


def setUpModule():
    # The built fixtures by name.
    ARGS.fixture = dict(item.split("=", 1) for item in ARGS.fixture)


if __name__ == "__main__":
    test_main.main(options)
