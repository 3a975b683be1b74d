#!/usr/bin/env python3
"""Guest programs, compiled for the guest CPU, run by `velkor-host --guest`
against the built libraries: what each writes to standard output and the
status it exits with. The programs check their calls' results themselves
with EXTLIB_CHECK: a failed check names its file, line and expression on
standard error and makes the status 1.

One table for every platform: each preset runs it with its own velkor-host
and libraries, the Windows build under Wine (--emulator), the macOS dylib's
code under the arm64 emulator (the build machine's velkor-host, given
--host-option for the test-only emulated library). Standard output is
compared as the platform writes it (CR LF on Windows), standard error by
its lines."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_main  # noqa: E402
from elf32 import PT_LOAD, STB_GLOBAL, STT_OBJECT, Elf32  # noqa: E402
from host_exceptions_test import HINT  # noqa: E402
from host_runner import API_VERSION_LINE  # noqa: E402
from test_main import ARGS  # noqa: E402
# How each program is built: clang for MIPS III and for MIPS II, GCC.
BUILDS = ("mips3", "mips2", "gcc")

# Program, what it writes to standard output, for each typed export.
TYPED = [
    ("label_width", b""),
    ("weighted_sum", b""),
    ("mean", b""),
    ("greet", b""),
    ("negate_all", b""),
    ("join", b"one|two|three\nx||z\nstack|line\nfeed|\xc3\xa9\n"),
    ("wide_sum", b""),
    ("halve", b""),
]


def host_command(*options):
    """velkor-host as this platform runs it, with `options`."""
    return [*shlex.split(ARGS.emulator), ARGS.host, *ARGS.host_option, *options]


def host_environment():
    return dict(os.environ, WINEDEBUG="-all")


def run_guest(program, library, *options, **run_options):
    run_options.setdefault("capture_output", True)
    return subprocess.run(host_command(*options, "--guest", program, library),
                          env=host_environment(), timeout=120, **run_options)


def as_written(text):
    """Standard output as the platform writes it: CR LF on Windows."""
    return text.replace(b"\n", b"\r\n") if ARGS.platform == "Windows" else text


def stderr_text(result):
    return result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


def stderr_lines(result):
    return stderr_text(result).splitlines()


def program_path(name):
    return os.path.join(ARGS.programs, name + ".elf")


class GuestPrograms(unittest.TestCase):
    def assert_run(self, result, status, stdout):
        stderr = stderr_text(result)
        self.assertEqual(result.returncode, status,
                         f"exit status; stderr (a failed check's file and line): {stderr}")
        self.assertEqual(result.stdout, as_written(stdout))
        self.assertEqual(stderr, API_VERSION_LINE + "\n")

    def test_typed_exports(self):
        for name, stdout in TYPED:
            for build in BUILDS:
                path = program_path(f"guest_{name}_{build}")
                if name == "wide_sum" and build == "mips3":
                    continue  # does not compile: see test_64_bit_integers_refused_...
                with self.subTest(program=name, build=build):
                    result = run_guest(path, ARGS.typed_library)
                    self.assert_run(result, 0, stdout)

    def test_the_examples_mod_test(self):
        result = run_guest(program_path("guest_example_label_width_test"), ARGS.typed_library)
        self.assert_run(result, 0, b"")

    def test_odd_fprs_through_f_odd_in_both_fpu_modes(self):
        # What the guest put into an odd FPR, read by the export through the
        # record's f_odd, with mips3_float_mode 0 (16 pairs) and 1 (32 FPRs).
        for name in ("guest_odd_fpr", "guest_odd_fpr_fr64"):
            with self.subTest(program=name):
                self.assert_run(run_guest(program_path(name), ARGS.typed_library), 0, b"")

    def test_doubles_with_64_bit_fprs(self):
        result = run_guest(program_path("guest_weighted_sum_fr64"), ARGS.typed_library)
        self.assert_run(result, 0, b"")

    def test_the_examples_export_that_catches_its_exceptions(self):
        result = run_guest(program_path("guest_parse_number"), ARGS.typed_library)
        self.assert_run(result, 0, b"")

    def test_example_program(self):
        result = run_guest(ARGS.example, ARGS.library)
        self.assert_run(result, 0, b"Hello from guest code\non the stack\nbuilt in a buffer\n")

    def test_each_failed_check_is_named_and_fails_the_program(self):
        source = "machinery/tests/guest/failed_check.c"  # as the source tree names it
        for build in ("clang", "gcc"):
            with self.subTest(build=build):
                result = run_guest(program_path(f"guest_failed_check_{build}"), ARGS.library)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, as_written(b"first\nsecond\nthird\nfourth\nfifth\n"))
                self.assertEqual(stderr_lines(result), [
                    API_VERSION_LINE,
                    f'{source}:8: check failed: native_lib_test("first") == 1',
                    f'{source}:10: check failed: same_text("a", "b")',
                    f'{source}:11: check failed: native_lib_test("third") - 5 == 0 (-5 is not 0)',
                    f'{source}:12: check failed: native_lib_test("fourth") + 0x7fffffffffffffffLL'
                    " == 7u (9223372036854775807 is not 7)",
                    f'{source}:15: check failed: "tab\\there \\"\\xc3\\xa9\\"" == "tab here"'
                    ' ("tab\\x09here \\"\\xc3\\xa9\\"" is not "tab here")'])

    def test_exit_status_is_the_guests(self):
        result = run_guest(program_path("guest_exit_status"), ARGS.library)
        self.assert_run(result, 42, b"exiting\n")

    def test_long_straight_line_code(self):
        path = program_path("guest_straight_line")
        # The program is what it says: its main has 400 instructions and more
        # with no branch or jump between them.
        elf = Elf32(path)
        main = elf.symbol("main")
        longest = run = 0
        for address in range(main.value, main.value + main.size, 4):
            word = elf.word_at(address)
            opcode = word >> 26
            branch = (opcode in (1, 2, 3, 4, 5, 6, 7, 0x14, 0x15, 0x16, 0x17)
                      or is_register_jump(word) or (opcode == 0x11 and (word >> 21) & 31 == 8))
            run = 0 if branch else run + 1
            longest = max(longest, run)
        self.assertGreaterEqual(longest, 400)
        self.assert_run(run_guest(path, ARGS.library), 0, b"before\nafter\n")

    def test_hand_written_import_stub(self):
        # A global label in .extlib_imports with no type is an import too.
        result = run_guest(program_path("guest_untyped_import"), ARGS.library)
        self.assert_run(result, 7, b"by hand\n")

    def test_both_sides_changes_to_guest_memory_arrive(self):
        for size in ("65536", "8388608", "67108864"):
            with self.subTest(memory=size):
                result = run_guest(program_path("guest_memory_sync"), ARGS.typed_library,
                                   "--memory", size)
                self.assert_run(result, 0, b"Hello, pages!|abc|z\n")

    def test_loads_and_stores_in_delay_slots_run_once(self):
        # Each the first access to its page, in memory of every size.
        for build in ("mips3", "gcc"):
            for size in ("1048576", "8388608", "67108864"):
                with self.subTest(build=build, memory=size):
                    result = run_guest(program_path(f"guest_delay_slots_{build}"),
                                       ARGS.typed_library, "--memory", size)
                    self.assert_run(result, 0, b"")

    def test_output_that_cannot_be_written_names_why(self):
        def closed():
            os.close(1)

        cases = [
            ("standard output closed", dict(stdout=subprocess.DEVNULL, preexec_fn=closed),
             ": Bad file descriptor"),
            ("a full device", dict(stdout=open(os.devnull.replace("null", "full"), "wb")),
             ": No space left on device"),
        ]
        for what, options, reason in cases:
            if ARGS.platform == "Windows" and what == "a full device":
                reason = ""  # Wine's C library sets no errno for it
            with self.subTest(what):
                result = run_guest(ARGS.example, ARGS.library, capture_output=False,
                                   stderr=subprocess.PIPE, **options)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(stderr_lines(result), [
                    API_VERSION_LINE, "velkor-host: cannot write standard output" + reason])

    def test_smaller_and_larger_memory(self):
        for size in ("65536", "67108864"):
            with self.subTest(memory=size):
                result = run_guest(ARGS.example, ARGS.library, "--memory", size)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count(b"\n"), 3)


def assert_error(test, result, *fragments, status=1):
    """Checks that the run failed with `status` and one last line naming
    each of `fragments`; returns that line."""
    stderr = stderr_text(result)
    test.assertEqual(result.returncode, status, stderr)
    last = stderr.strip().splitlines()[-1]
    test.assertTrue(last.startswith("velkor-host: "), stderr)
    for fragment in fragments:
        test.assertIn(fragment, last)
    return last


def is_register_jump(word):
    return word & 0xFC00003E == 0x08  # jr, jalr


def opcode_is(*opcodes):
    return lambda word: word >> 26 in opcodes


def special_is(funct):
    return lambda word: word & 0xFC00003F == funct


LOAD = opcode_is(0x23)
STORE = opcode_is(0x29, 0x2B)
MEMORY = "outside guest memory (0x80000000 to 0x807fffff)"

# tests/guest/fault.c's cases: what the one line says, how it names the
# place, and what instruction lies there.
FAULTS = [
    (1, ["TLB miss on load from 0x90000000", MEMORY], "at", LOAD),
    (2, ["TLB miss on store to 0x0", MEMORY], "at", STORE),
    (3, ["TLB miss on load from 0x400000", MEMORY], "at", LOAD),
    (4, ["address error on load from 0x80100001"], "at", LOAD),
    (5, ["address error on store to 0x80100003"], "at", STORE),
    (6, ["TLB miss on fetch from 0x0", MEMORY], "jumped to from", is_register_jump),
    (7, ["address error on fetch from 0x80100002"], "jumped to from", is_register_jump),
    (8, ["stopped: break"], "at", special_is(0x0D)),
    (9, ["stopped: syscall"], "at", special_is(0x0C)),
    (10, ["stopped: trap"], "at", special_is(0x34)),
    (11, ["stopped: integer overflow"], "at", special_is(0x20)),
    (12, ["stopped: reserved instruction"], "at", lambda word: word == 0x7C000000),
    (13, ["native_lib_test accessed guest address 0x90000000", MEMORY], "called at",
     opcode_is(0x03)),
    (14, ["TLB miss on load from 0xa0000400", MEMORY], "at", LOAD),
    (15, ["TLB miss on store to 0xa0000400", MEMORY], "at", STORE),
    (16, ["TLB miss on fetch from 0xa0000400", MEMORY], "jumped to from", is_register_jump),
    (17, ["stopped: a branch in the delay slot of the branch", "which the emulator cannot run"],
     "branch at", is_register_jump),
    (18, ["native_lib_test accessed guest address 0x80014000",
          "outside guest memory (0x80000000 to 0x80013fff)"], "called at", opcode_is(0x03)),
]
# The guest memory a case runs with, where it is not the default.
FAULT_MEMORY = {18: ["--memory", "81920"]}


class GuestFaults(unittest.TestCase):
    def test_each_fault_is_named_with_its_instruction(self):
        for case, fragments, where, instruction in FAULTS:
            with self.subTest(fault=case):
                path = program_path(f"guest_fault_{case}")
                result = run_guest(path, ARGS.library, *FAULT_MEMORY.get(case, []))
                last = assert_error(self, result, *fragments)
                self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])
                found = re.search(where + r" pc 0x([0-9a-f]+) in cause_fault", last)
                self.assertTrue(found, last)
                word = Elf32(path).word_at(int(found.group(1), 16))
                self.assertTrue(instruction(word), f"{word:#010x} at {found.group(1)}: {last}")
                self.assertEqual(result.stdout, as_written(b"before the fault\n"))


class ExceptionsFromExports(unittest.TestCase):
    def test_each_ends_the_run_in_one_line_after_unwinding(self):
        cases = [
            ("guest_throwing", "divide let an exception out, std::runtime_error: division by zero"),
            ("guest_throwing_int", "throw_int let an exception out, int"),
        ]
        for name, message in cases:
            with self.subTest(program=name):
                result = run_guest(program_path(name), ARGS.throwing_library)
                last = assert_error(self, result, message + HINT + "; called at pc 0x",
                                    " in main")
                self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])
                self.assertEqual(result.stdout, as_written(b"unwound\n"))

    def test_an_export_that_aborts_ends_the_run_in_one_line(self):
        result = run_guest(program_path("guest_aborting"), ARGS.throwing_library)
        last = assert_error(self, result, "abort_now ended the process (abort(), or an exception it "
                            "let out that velkor-host cannot catch); called at pc 0x", " in main")
        self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])
        self.assertEqual(result.stdout, as_written(b"aborting\n"))

    def test_an_allocation_failure_in_an_export(self):
        result = run_guest(program_path("guest_bad_alloc"), ARGS.failing_allocator_library)
        last = assert_error(self, result, "native_lib_test let an exception out, std::bad_alloc: ",
                            HINT + "; called at pc 0x", " in main")
        self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])
        self.assertEqual(result.stdout, b"")


class AbandonedFrames(unittest.TestCase):
    def test_a_fault_in_an_export_that_allocated_ends_at_its_line(self):
        # join's frames hold two copied texts when it faults; the run ends
        # without exit-time work, so a leak checker (the asan preset's) has
        # nothing to add.
        result = run_guest(program_path("guest_abandoned_frames"), ARGS.typed_library)
        last = assert_error(self, result, "join accessed guest address 0x90000000", MEMORY,
                            "; called at pc 0x", " in main")
        self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])
        self.assertEqual(result.stdout, b"")


def run_with_signal(number):
    """Runs the looping program and sends it signal `number` once it has
    started and had time to reach its loop."""
    process = subprocess.Popen(host_command("--guest", program_path("guest_loop"), ARGS.library),
                               env=host_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    first_line = process.stderr.readline()  # the library is loaded: the program is next
    time.sleep(0.5)
    process.send_signal(number)
    stdout, stderr = process.communicate(timeout=60)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout,
                                       first_line + stderr)


class GuestLimits(unittest.TestCase):
    def test_time_limit(self):
        start = time.monotonic()
        result = run_guest(program_path("guest_loop"), ARGS.library, "--timeout", "2")
        self.assertLess(time.monotonic() - start, 30)
        assert_error(self, result, "ran out of time (--timeout 2 s) at pc 0x", " in spin",
                     status=124)
        self.assertEqual(result.stdout, as_written(b"looping\n"))

    def test_instruction_limit(self):
        result = run_guest(program_path("guest_loop"), ARGS.library,
                           "--max-instructions", "1000000")
        assert_error(self, result, "ran out of instructions (--max-instructions 1000000) at pc 0x",
                     " in spin", status=125)
        self.assertEqual(result.stdout, as_written(b"looping\n"))
        # A program that ends within its limit ends as it would have.
        result = run_guest(ARGS.example, ARGS.library, "--max-instructions", "100000",
                           "--timeout", "60")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_stopping_signals_keep_the_output(self):
        # Windows has no SIGTERM (Wine ends the process at one): there SIGINT
        # is Ctrl-C's.
        signals = [(signal.SIGINT, "SIGINT")]
        if ARGS.platform != "Windows":
            signals.append((signal.SIGTERM, "SIGTERM"))
        for number, name in signals:
            with self.subTest(signal=name):
                result = run_with_signal(number)
                assert_error(self, result, f"stopped by {name} at pc 0x", " in spin",
                             status=128 + number)
                self.assertEqual(result.stdout, as_written(b"looping\n"))

    def test_bad_limits(self):
        # Each a usage error: its line, then where the usage is.
        cases = [(["--timeout", value], "invalid timeout: " + value)
                 for value in ("soon", "-1", "nan", "inf", "1e10", "")]
        cases += [(["--max-instructions", value], "invalid instruction limit: " + value)
                  for value in ("many", "-1", "18446744073709551616")]
        cases += [(["--memory", value], "invalid memory: " + value) for value in ("abc", "-4")]
        for options, message in cases:
            with self.subTest(options=options):
                result = run_guest(ARGS.example, ARGS.library, *options)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = stderr_lines(result)
                self.assertEqual(lines[1:], ["see velkor-host --help"], lines)
                self.assertIn(message, lines[0])


# Damage done to tests/guest/exit_status.c's program, and what the refusal
# names. The program imports native_lib_test and guest_exit.
def set_symbol(symbol, field, value):
    return lambda elf: setattr(elf.symbol(symbol), field, value)


def set_section(name, field, value):
    return lambda elf: setattr(elf.section(name), field, value)


def no_loadable_segment(elf):
    for segment in elf.segments:
        segment.type = 0


def imports_section_named_past_names(elf):
    elf.section(".extlib_imports").name = 0x7FFFFFFF


def loaded(elf, index):
    return [segment for segment in elf.segments if segment.type == PT_LOAD][index]


def set_data_segment(field, change):
    return lambda elf: setattr(loaded(elf, 1), field, change(getattr(loaded(elf, 1), field)))


def entry_in_zero_tail(elf):
    # The data segment gains zeros after its contents, and the entry point
    # goes there: memory, but nothing the file loads.
    data = loaded(elf, 1)
    data.memsz = data.filesz + 0x100
    elf.header.entry = data.vaddr + data.filesz


def overlapping_segments(elf):
    loaded(elf, 1).vaddr = loaded(elf, 0).vaddr + 0x10


DAMAGE = [
    ("no loadable segment", no_loadable_segment, "no loadable segment"),
    ("an entry in no segment", lambda elf: setattr(elf.header, "entry", 0x80100000),
     "entry point 0x80100000 lies in no loadable segment"),
    ("a data object among the imports",
     set_symbol("native_lib_test", "info", STB_GLOBAL << 4 | STT_OBJECT),
     "native_lib_test in .extlib_imports is not a function"),
    ("a stub outside its section",
     lambda elf: setattr(elf.symbol("native_lib_test"), "value", elf.section(".text").addr),
     "the import stub native_lib_test at 0x80000400 lies outside .extlib_imports"),
    ("a misaligned stub",
     lambda elf: setattr(elf.symbol("native_lib_test"), "value",
                         elf.symbol("native_lib_test").value + 2),
     "lies outside .extlib_imports or is misaligned"),
    ("a symbol's name outside the string table", set_symbol("guest_exit", "name", 0x7FFFFFFF),
     "lies outside its string table"),
    ("a section's name outside the section names", imports_section_named_past_names,
     "lies outside the section-name table"),
    ("a bad section-name index", lambda elf: setattr(elf.header, "shstrndx", 200),
     "section-name table"),
    ("a symbol table linked to code", lambda elf: setattr(
        elf.section(".symtab"), "link", elf.index_of(".text")), "is not a string table"),
    ("a symbol table of part of a symbol", lambda elf: setattr(
        elf.section(".symtab"), "size", elf.section(".symtab").size - 3), "whole number"),
    ("a symbol table past the end of the file", lambda elf: setattr(
        elf.section(".symtab"), "offset", len(elf.data) - 16), "symbol table is cut short"),
    ("imports outside the segments", set_section(".extlib_imports", "addr", 0x80100000),
     "section .extlib_imports (0x80100000, 16 bytes) is not where a loadable segment loads it"),
    ("an entry in a segment's zeros", entry_in_zero_tail, "lies in no loadable segment's contents"),
    ("an import's section index past the sections", set_symbol("native_lib_test", "shndx", 99),
     "symbol native_lib_test's section index 99 names no section"),
    ("an extended section index", set_symbol("native_lib_test", "shndx", 0xFFFF),
     "symbol native_lib_test's section index 65535 names no section"),
    ("overlapping segments", overlapping_segments, "overlap"),
    ("program headers past the end of the file",
     lambda elf: setattr(elf.header, "phoff", len(elf.data) - 8),
     "its program headers (2 at "),
    ("section headers past the end of the file",
     lambda elf: setattr(elf.header, "shoff", len(elf.data) - 8), "its section headers ("),
    ("a section-name table that holds code",
     lambda elf: setattr(elf.header, "shstrndx", elf.index_of(".text")),
     "is not a string table inside the file"),
    # The data segment's header damaged: its sections are no longer where
    # it loads them.
    ("the data segment's file offset moved", set_data_segment("offset", lambda v: v + 4),
     "is not where a loadable segment loads it from the file"),
    ("the data segment's contents cut", set_data_segment("filesz", lambda v: v - 4),
     "is not where a loadable segment loads it from the file"),
    ("the data segment moved", set_data_segment("vaddr", lambda v: v + 0x1000),
     "is not where a loadable segment loads it from the file"),
]


class GuestRefusals(unittest.TestCase):
    def test_damaged_programs_are_refused_before_running(self):
        base = program_path("guest_exit_status")
        with tempfile.TemporaryDirectory() as folder:
            for what, damage, message in DAMAGE:
                with self.subTest(what):
                    elf = Elf32(base)
                    damage(elf)
                    path = os.path.join(folder, "damaged.elf")
                    elf.write(path)
                    result = run_guest(path, ARGS.library)
                    assert_error(self, result, "guest program " + path + ": ", message)
                    self.assertEqual(result.stdout, b"")

    def test_a_name_with_control_characters_is_shown_escaped(self):
        with tempfile.TemporaryDirectory() as folder:
            elf = Elf32(program_path("guest_exit_status"))
            symbol = elf.symbol("native_lib_test")
            at = elf.sections[elf.section(".symtab").link].offset + symbol.name
            elf.data[at:at + 15] = b"bad\n\x1b[31mname!!"
            path = os.path.join(folder, "escaped.elf")
            elf.write(path)
            result = run_guest(path, ARGS.library)
        last = assert_error(self, result, "has no export named bad\\x0a\\x1b[31mname!!")
        self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])

    def test_an_entry_point_that_returns_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            elf = Elf32(program_path("guest_exit_status"))
            elf.header.entry = elf.symbol("main").value  # main returns, to no caller
            path = os.path.join(folder, "returning.elf")
            elf.write(path)
            result = run_guest(path, ARGS.library)
        assert_error(self, result, "the guest program returned from its entry point instead of "
                     "calling guest_exit, jumped to from pc 0x", " in main")
        self.assertEqual(result.stdout, as_written(b"exiting\n"))

    def test_an_import_of_the_c_library_is_refused(self):
        result = run_guest(program_path("guest_system_import"), ARGS.library)
        assert_error(self, result, "has no export named system")
        self.assertEqual(result.stdout, b"")
        self.assertNotIn(b"escaped", result.stderr)

    def test_missing_export_is_named(self):
        result = run_guest(program_path("guest_missing_export"), ARGS.library)
        assert_error(self, result, "no_such_export")
        self.assertEqual(result.stdout, b"")

    def test_not_a_guest_program(self):
        # A program may take guest memory (8 MiB here) and 64 MiB more.
        limit = (8 << 20) + (64 << 20)
        with tempfile.TemporaryDirectory() as folder:
            too_large = os.path.join(folder, "large.elf")
            with open(too_large, "wb") as file:
                file.truncate(limit + 1)  # sparse: refused by its size, unread
            cases = [
                ("a text file", __file__, "not an ELF file"),
                ("an x86-64 program", os.path.realpath(sys.executable),
                 "not a 32-bit big-endian MIPS ELF file"),
                ("no such file", os.path.join(ARGS.programs, "missing.elf"), "cannot open"),
                ("a folder", folder, f"guest program {folder} is a directory"),
                ("a file too large", too_large,
                 f"is {limit + 1} bytes, larger than the {limit} bytes a program may take"),
                ("a device without end", "/dev/zero",
                 f"/dev/zero is larger than the {limit} bytes a program may take"),
            ]
            for what, path, message in cases:
                with self.subTest(what):
                    result = run_guest(path, ARGS.library)
                    last = assert_error(self, result, message)
                    self.assertEqual(stderr_lines(result), [API_VERSION_LINE, last])

    def test_reading_a_program_stops_at_sigint(self):
        # A pipe that is fed slowly, far from the size limit.
        if ARGS.platform == "Windows":
            self.skipTest("a Unix fifo: Wine takes a pause in it for its end, and Windows has none")
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "program.elf")
            os.mkfifo(fifo)
            process = subprocess.Popen(host_command("--guest", fifo, ARGS.library),
                                       env=host_environment(), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            with open(fifo, "wb", buffering=0) as feed:
                started = time.monotonic()
                signalled = False
                while process.poll() is None and time.monotonic() - started < 30:
                    try:
                        feed.write(bytes(1 << 16))
                    except BrokenPipeError:
                        break
                    time.sleep(0.01)
                    if not signalled and time.monotonic() - started > 0.5:
                        process.send_signal(signal.SIGINT)
                        signalled = True
            stdout, stderr = process.communicate(timeout=60)
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
        assert_error(self, result, "the guest program was stopped by SIGINT while it was read",
                     status=128 + signal.SIGINT)

    def test_memory_size_is_whole_pages(self):
        result = run_guest(ARGS.example, ARGS.library, "--memory", "1000")
        assert_error(self, result, "multiple of 4096")

    def test_usage(self):
        for args in (["--guest", ARGS.example],
                     ["--guest", "--result", "int", ARGS.example, ARGS.library],
                     # The test-only option serves guest runs alone.
                     ["--test-only-library-server", sys.executable, ARGS.library,
                      "native_lib_test"]):
            with self.subTest(args=args):
                result = subprocess.run(host_command(*args), env=host_environment(),
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(stderr_lines(result)[-1], "see velkor-host --help")


def options(parser):
    parser.add_argument("--host", required=True)
    parser.add_argument("--emulator", default="", help="what runs the host (Wine), as one text")
    parser.add_argument("--host-option", action="append", default=[],
                        help="an option velkor-host is always given (the emulated library's)")
    parser.add_argument("--platform", default="Linux", help="the library's: Linux, Windows, Darwin")
    parser.add_argument("--programs", required=True, help="folder of the test programs' .elf files")
    parser.add_argument("--example", required=True, help="guest/'s example program")
    parser.add_argument("--library", required=True, help="the sample library (native_lib_test)")
    parser.add_argument("--typed-library", required=True)
    parser.add_argument("--throwing-library", required=True,
                        help="tests/libs/throwing_exports.cpp's library")
    parser.add_argument("--failing-allocator-library", required=True,
                        help="the library with tests/libs/failing_allocator.cpp")


if __name__ == "__main__":
    test_main.main(options)
