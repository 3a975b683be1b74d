#!/usr/bin/env python3
"""The macOS dylib's own code, run under an arm64 emulator with a stand-in
for dyld and libSystem (dylib_emulator.py and its parts), through the cases
every other platform runs against its library.

usage: dylib_test.py DYLIB TYPED_EXPORTS_DYLIB THROWING_EXPORTS_DYLIB [unittest options]

TYPED_EXPORTS_DYLIB is the test-only library of typed exports, built for
macOS the same way: its join() holds host strings when an allocation fails,
so their cleanup runs while the exception is unwound. THROWING_EXPORTS_DYLIB
is tests/libs/throwing_exports.cpp's, whose exports let a
std::runtime_error and an int out.

Every call also checks Apple's arm64 convention: x19-x29, d8-d15, sp and
x18 (the platform register, which code must never touch) hold after the call
what they held before it.
"""
import array
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_main  # noqa: E402
from test_main import ARGS  # noqa: E402
from velkor_interface import API_VERSION, GUEST_MEMORY_BASE, RECORD_SIZE, field_offset  # noqa: E402

from dylib_emulator import CxxException, Dylib, EmulationError
from libsystem_stub import DATA_IMPORTS, FUNCTIONS

import unicorn

MEMORY_SIZE = 256 << 10
R2, R4 = field_offset("r2"), field_offset("r4")

HIGH_BYTES = bytes(range(0x80, 0x100))
TEXTS = [b"Hello from the guest", b"", "caf\u00e9 \u2713".encode(), HIGH_BYTES, b"one\ntwo\n",
         b"q" * 3000, bytes(i % 255 + 1 for i in range(100_000))]


class Host:
    """Plays the host for the dylib: guest memory in the host's byte-swapped
    layout, `misalignment` bytes past a page (so that, by default, it ends
    where an unmapped page begins), and one register record."""

    def __init__(self, misalignment=0, library=None):
        self.library = Dylib(library or ARGS.dylib)
        self.mapped = self.library.map_scratch(MEMORY_SIZE)
        self.rdram = self.mapped + misalignment
        self.ctx = self.library.map_scratch(RECORD_SIZE)

    def write_text(self, address, text):
        """`text` and its zero byte at guest `address`: the guest byte at A
        lies at host offset (A - GUEST_MEMORY_BASE) XOR 3, so each word's bytes are
        reversed."""
        offset = address - GUEST_MEMORY_BASE
        first, end = offset & ~3, (offset + len(text) + 1 + 3) & ~3
        words = array.array("I", self.library.read(self.rdram + first, end - first))
        words.byteswap()
        guest = bytearray(words.tobytes())
        guest[offset - first:offset - first + len(text) + 1] = text + b"\0"
        words = array.array("I", guest)
        words.byteswap()
        self.library.write(self.rdram + first, words.tobytes())

    def record(self, *arguments, fill=0xA5):
        """A record whose every byte is `fill`, with the arguments in r4 on."""
        registers = struct.pack(f"<{len(arguments)}Q", *arguments)
        return bytes([fill]) * R4 + registers + bytes([fill]) * (RECORD_SIZE - R4 - len(registers))

    def call(self, record, export="_native_lib_test"):
        """Calls the export (native_lib_test) with guest memory read-only (a
        write would stop the run); returns what it wrote to standard output
        and the record after the call."""
        self.library.write(self.ctx, record)
        written = len(self.library.stdout.written)
        self.library.uc.mem_protect(self.mapped, MEMORY_SIZE, unicorn.UC_PROT_READ)
        try:
            self.library.call(self.library.export(export), self.rdram, self.ctx)
        finally:
            self.library.uc.mem_protect(self.mapped, MEMORY_SIZE, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        return self.library.stdout.written[written:], self.library.read(self.ctx, RECORD_SIZE)

    def call_with_text(self, text, address, high_half=0xA5A5A5A5):
        self.write_text(address, text)
        return self.call(self.record(high_half << 32 | address))


def without_r2(record):
    return record[:R2] + record[R2 + 8:]


def r2(record):
    return struct.unpack_from("<Q", record, R2)[0]


class Loading(unittest.TestCase):
    def test_version_is_the_interface_version_and_loading_writes_nothing(self):
        library = Dylib(ARGS.dylib)
        self.assertEqual(library.read(library.export("_velkor_api_version"), 4), struct.pack("<I", API_VERSION))
        self.assertEqual(library.stdout.written + library.stderr.written, b"")

    def test_an_import_without_a_stand_in_stops_the_run_with_its_name(self):
        for table, name, message in ((FUNCTIONS, "_fwrite", "_fwrite called"),
                                     (DATA_IMPORTS, "___stack_chk_guard", "___stack_chk_guard read as data")):
            with self.subTest(name=name):
                stand_in = table.pop(name)
                try:
                    host = Host()
                    with self.assertRaisesRegex(EmulationError, message):
                        host.call_with_text(b"text", GUEST_MEMORY_BASE)
                finally:
                    table[name] = stand_in


class NativeLibTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def test_writes_the_text_and_one_line_feed_and_zeroes_r2(self):
        for text in TEXTS:
            for start in range(4):
                with self.subTest(length=len(text), start=start):
                    address = GUEST_MEMORY_BASE + 0x1000 + start
                    before = self.host.record(0xA5A5A5A5 << 32 | address)
                    output, after = self.host.call_with_text(text, address)
                    self.assertEqual(output, text + b"\n")
                    self.assertEqual(r2(after), 0)
                    self.assertEqual(without_r2(after), without_r2(before), "no other byte of the record changes")

    def test_guest_memory_may_start_at_any_byte(self):
        # rdram 0 to 3 bytes past a multiple of 4: the address rule still holds.
        for misalignment in range(4):
            host = Host(misalignment)
            for text in (b"", b"hello, guest", b"q" * 3000, b"L" * 70_000 + b"end"):
                for start in (0, 1, 2, 3, 4001):
                    with self.subTest(misalignment=misalignment, length=len(text), start=start):
                        output, after = host.call_with_text(text, GUEST_MEMORY_BASE + start)
                        self.assertEqual(output, text + b"\n")
                        self.assertEqual(r2(after), 0)

    def test_only_the_low_half_of_r4_selects_the_text(self):
        for high_half in (0, 0xFFFFFFFF, 0x5A5A5A5A, 0x00000001):
            with self.subTest(high_half=hex(high_half)):
                output, after = self.host.call_with_text(b"record", GUEST_MEMORY_BASE + 7, high_half)
                self.assertEqual(output, b"record\n")
                self.assertEqual(r2(after), 0)

    def test_texts_ending_at_the_last_byte_of_guest_memory(self):
        # The zero byte at the last guest address, and at the last host byte
        # (guest address end - 4); the page after guest memory is unmapped.
        end = GUEST_MEMORY_BASE + MEMORY_SIZE
        for zero_at in (end - 1, end - 4):
            for length in (0, 1, 3, 15, 16, 17, 40, 3000):
                with self.subTest(zero_at=hex(zero_at), length=length):
                    text = bytes(range(65, 91)) * (length // 26 + 1)
                    output, _ = self.host.call_with_text(text[:length], zero_at - length)
                    self.assertEqual(output, text[:length] + b"\n")

    def test_two_calls_write_two_lines_in_order(self):
        self.host.write_text(GUEST_MEMORY_BASE, b"first")
        self.host.write_text(GUEST_MEMORY_BASE + 64, b"second")
        first, _ = self.host.call(self.host.record(GUEST_MEMORY_BASE))
        second, _ = self.host.call(self.host.record(GUEST_MEMORY_BASE + 64))
        self.assertEqual(first + second, b"first\nsecond\n")
        self.assertEqual(self.host.library.stdout.written, b"first\nsecond\n")

    def test_output_recovers_once_standard_output_is_repaired(self):
        stdout = self.host.library.stdout
        self.host.write_text(GUEST_MEMORY_BASE, b"after one")
        self.host.write_text(GUEST_MEMORY_BASE + 64, b"after two")
        stdout.broken = True
        lost, record = self.host.call_with_text(b"lost", GUEST_MEMORY_BASE + 128)
        stdout.broken = False
        self.assertEqual((lost, r2(record)), (b"", 0))
        first, _ = self.host.call(self.host.record(GUEST_MEMORY_BASE))
        second, _ = self.host.call(self.host.record(GUEST_MEMORY_BASE + 64))
        self.assertEqual(first + second, b"after one\nafter two\n")

    def test_does_not_flush_and_exit_handlers_add_nothing(self):
        stdout = self.host.library.stdout
        self.host.call_with_text(b"held in the buffer", GUEST_MEMORY_BASE)
        self.assertEqual(stdout.flushed, 0, "nothing flushed during the call")
        self.assertNotIn("_fflush", self.host.library.calls)
        self.host.library.run_exit_handlers()
        self.assertEqual(stdout.written, b"held in the buffer\n")
        self.assertEqual(stdout.flushed, len(stdout.written), "the exit handlers flush standard output")

    def test_at_most_one_allocation_and_none_left(self):
        heap = self.host.library.heap
        # libc++ keeps up to 22 bytes in the string object itself: a text of
        # 21 and its line feed, which is appended in the room ptr_to_string
        # leaves.
        for length, allocations in ((0, 0), (21, 0), (22, 1), (23, 1), (100, 1), (3000, 1),
                                    (100_000, 1)):
            with self.subTest(length=length):
                before, live = heap.allocations, dict(heap.live)
                output, _ = self.host.call_with_text(b"a" * length, GUEST_MEMORY_BASE + 5)
                self.assertEqual(output, b"a" * length + b"\n")
                self.assertEqual(heap.allocations - before, allocations)
                self.assertEqual(heap.live, live)

    def test_allocation_failure_raises_before_any_output_and_keeps_the_record(self):
        # Memory exhausted for good: the exception's own allocation fails too
        # and libc++abi takes it from its emergency pool. Or only the string's
        # allocation fails, and the exception object comes from the heap.
        for failures, new_blocks in ((None, 0), (1, 1)):
            for length in (23, 100, 3000, 100_000):
                with self.subTest(failures=failures, length=length):
                    host = Host()
                    host.library.heap.fail_from, host.library.heap.failures = 23, failures
                    host.write_text(GUEST_MEMORY_BASE + 1, b"b" * length)
                    before = host.record(GUEST_MEMORY_BASE + 1)
                    live = set(host.library.heap.live)
                    with self.assertRaises(CxxException) as raised:
                        host.call(before)
                    self.assertEqual(raised.exception.type_name, "St9bad_alloc")
                    self.assertEqual(host.library.stdout.written, b"")
                    self.assertEqual(host.library.read(host.ctx, RECORD_SIZE), before, "r2 and the record kept")
                    # Only the exception object, if any, which the host's handler frees.
                    self.assertEqual(len(set(host.library.heap.live) - live), new_blocks)
                    self.assertLessEqual(live, set(host.library.heap.live))

    def test_host_strings_are_released_while_the_exception_is_unwound(self):
        # join(a, b, c) of the typed exports: the allocation of the first,
        # second or third text fails; the texts already copied are freed by
        # the cleanups the unwinding runs.
        texts = [b"a" * 100, b"b" * 200, b"c" * 300]
        addresses = [GUEST_MEMORY_BASE + 0x100, GUEST_MEMORY_BASE + 0x400, GUEST_MEMORY_BASE + 0x800]
        for allowed in range(3):
            with self.subTest(allowed=allowed):
                host = Host(library=ARGS.typed_exports)
                for address, text in zip(addresses, texts):
                    host.write_text(address, text)
                heap = host.library.heap
                heap.fail_from, heap.allowed = 23, allowed
                live, allocations = dict(heap.live), heap.allocations
                before = host.record(*addresses)
                with self.assertRaises(CxxException) as raised:
                    host.call(before, "_join")
                self.assertEqual(raised.exception.type_name, "St9bad_alloc")
                self.assertEqual(host.library.stdout.written, b"")
                self.assertEqual(host.library.read(host.ctx, RECORD_SIZE), before)
                self.assertGreater(heap.allocations - allocations, allowed)
                self.assertEqual(heap.live, live, "every text copied before the failure is freed")
        host = Host(library=ARGS.typed_exports)
        for address, text in zip(addresses, texts):
            host.write_text(address, text)
        output, after = host.call(host.record(*addresses), "_join")
        self.assertEqual(output, b"|".join(texts) + b"\n")
        self.assertEqual(r2(after), 0)


class ExceptionsLeavingExports(unittest.TestCase):
    def test_the_host_reads_the_type_and_what_after_the_frames_unwind(self):
        # divide(7, 0) throws std::runtime_error("division by zero"),
        # throw_int(5) an int; each export's local object writes "unwound"
        # as it is destroyed.
        for export, arguments, type_name, what in [
                ("_divide", (7, 0), "St13runtime_error", "division by zero"),
                ("_throw_int", (5,), "i", None)]:
            with self.subTest(export=export):
                host = Host(library=ARGS.throwing_exports)
                before = host.record(*arguments)
                with self.assertRaises(CxxException) as raised:
                    host.call(before, export)
                self.assertEqual((raised.exception.type_name, raised.exception.what), (type_name, what))
                self.assertEqual(host.library.stdout.written, b"unwound\n")
                self.assertEqual(host.library.read(host.ctx, RECORD_SIZE), before)


def options(parser):
    parser.add_argument("dylib", help="the library")
    parser.add_argument("typed_exports", help="the test-only library of typed exports")
    parser.add_argument("throwing_exports", help="the test-only library of exports that throw")


if __name__ == "__main__":
    test_main.main(options)
