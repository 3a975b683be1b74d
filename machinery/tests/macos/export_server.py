#!/usr/bin/env python3
"""Serves velkor-host's guest runs with a macOS dylib's exports, run as the
dylib's own arm64 code under the emulator (dylib_emulator.py), for the
macos-arm64 preset's guest programs on a machine that cannot load a dylib.
velkor-host (--test-only-library-server) starts it and keeps the MIPS
program; this keeps the dylib loaded with its own copy of guest memory, in
the host's layout, a 4 GiB window after it unmapped as velkor-host's is.

usage: export_server.py LIBRARY   (standard input: requests; standard output: replies)

The protocol, little-endian; a text is its u32 length and its bytes:
  on start      u8 1, or u8 0 and the text of why the library cannot load
  "V"           u8 kind (0 no export, 1 function, 2 data) and, for data,
                the u32 at the export: velkor_api_version
  "E" NAME      u8 kind of the export NAME
  "C" NAME PAGES PAGE_SIZE RECORD N (INDEX BYTES)*N
                a call of NAME: guest memory of PAGES pages of PAGE_SIZE
                bytes, the record, and the N pages the host changed since the
                last call. Reply: u8 outcome (OUTCOMES), the record after
                the call, the texts the export wrote to standard output and
                standard error, the pages it wrote (u32 N, then each index
                and bytes), then for a fault the u64 offset from rdram of the
                access, for an exception the text of its mangled type, u8 1
                and the text of its what() (or u8 0 and an empty text), for
                an emulation error its text.
The export's output goes back to velkor-host, which writes it as its own:
its buffering, ordering and errors are then velkor-host's, as they are when
the library is loaded into it.
"""
import os
import struct
import signal
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, ".."),
                os.path.join(here, "..", "..", "..", ".toolchain", "python")]

import unicorn  # noqa: E402

from arm64_process import SLIDE, EmulationError  # noqa: E402
from dylib_emulator import CxxException, Dylib  # noqa: E402
from libsystem_stub import ProcessAborted  # noqa: E402
from velkor_interface import RECORD_SIZE, field_offset  # noqa: E402

OUTCOMES = {"returned": 0, "fault": 1, "exception": 2, "aborted": 3, "emulation error": 4}
NO_EXPORT, FUNCTION, DATA = 0, 1, 2
F_ODD = field_offset("f_odd")  # a pointer into the record: on the channel, its offset there
RDRAM = 0x10_0000_0000     # guest memory, then nothing for 4 GiB and more
WINDOW = (1 << 32) + 0x4000  # what a guest pointer reaches from rdram, as velkor-host reserves


class GuestFault(EmulationError):
    """An access of the export outside guest memory, at `offset` from rdram."""

    def __init__(self, offset):
        super().__init__(f"access at rdram + {offset:#x}")
        self.offset = offset


class ServedDylib(Dylib):
    """The dylib with guest memory at RDRAM and a record, noting each page of
    guest memory written, by its code or by the stand-in's functions."""

    def __init__(self, path):
        self.size = 0  # no guest memory until the first call says its size
        self.page_size = 0x1000
        self.written = set()
        self._exports = {}
        self._hook = None
        super().__init__(path)
        self.ctx = self.map_scratch(RECORD_SIZE)

    def map_memory(self, pages, page_size):
        if pages * page_size == self.size and page_size == self.page_size:
            return
        if self.size:
            self.uc.mem_unmap(RDRAM, self.size)
            self.uc.hook_del(self._hook)
        self.size, self.page_size = pages * page_size, page_size
        self.uc.mem_map(RDRAM, self.size, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self._hook = self.uc.hook_add(unicorn.UC_HOOK_MEM_WRITE, self._on_write,
                                      begin=RDRAM, end=RDRAM + self.size - 1)

    def _note(self, address, size):
        first = max(address, RDRAM)
        last = min(address + size, RDRAM + self.size) - 1
        for page in range((first - RDRAM) // self.page_size, (last - RDRAM) // self.page_size + 1):
            self.written.add(page)

    def _check(self, address, size):
        """A fault where [address, address + size) leaves guest memory
        inside the window, as the host's reservation would give."""
        end = RDRAM + self.size
        if address < RDRAM + WINDOW and address + size > end and address + size > RDRAM:
            raise GuestFault(max(address, end) - RDRAM)

    def _on_write(self, uc, access, address, size, value, _):
        self._note(address, size)

    def _on_bad_access(self, uc, access, address, size, value, user):
        if RDRAM <= address < RDRAM + WINDOW:
            self._failure = GuestFault(address - RDRAM)
            return False
        return super()._on_bad_access(uc, access, address, size, value, user)

    def read(self, address, size):
        self._check(address, size)
        return super().read(address, size)

    def write(self, address, data):
        self._check(address, len(data))
        if RDRAM <= address < RDRAM + self.size:
            self._note(address, len(data))
        super().write(address, data)

    def kind(self, name):
        """What the library exports as `name` (without the underscore)."""
        if name not in self._exports:
            try:
                address = self.export("_" + name)
            except EmulationError:
                self._exports[name] = (NO_EXPORT, 0)
            else:
                code = any(s.init_protection & 4 and s.virtual_address <= address - SLIDE <
                           s.virtual_address + s.virtual_size for s in self.binary.segments)
                self._exports[name] = (FUNCTION if code else DATA, address)
        return self._exports[name]


class Channel:
    def __init__(self):
        self.requests = sys.stdin.buffer
        self.replies = sys.stdout.buffer

    def read(self, size):
        data = self.requests.read(size)
        if len(data) != size:
            raise EOFError
        return data

    def word(self):
        return struct.unpack("<I", self.read(4))[0]

    def text(self):
        return self.read(self.word())

    def reply(self, *parts):
        self.replies.write(b"".join(parts))
        self.replies.flush()


def text(data):
    return struct.pack("<I", len(data)) + data


def serve_call(library, channel):
    name = channel.text().decode()
    pages, page_size = channel.word(), channel.word()
    record = channel.read(RECORD_SIZE)
    library.map_memory(pages, page_size)
    for _ in range(channel.word()):
        index = channel.word()
        super(ServedDylib, library).write(RDRAM + index * page_size, channel.read(page_size))
    library.written = set()
    library.write(library.ctx, record)
    library.write_u64(library.ctx + F_ODD, library.ctx + library.read_u64(library.ctx + F_ODD))
    stdout, stderr = len(library.stdout.written), len(library.stderr.written)
    outcome, detail = "returned", b""
    try:
        library.call(library.kind(name)[1], RDRAM, library.ctx)
    except GuestFault as fault:
        outcome, detail = "fault", struct.pack("<Q", fault.offset)
    except CxxException as exception:
        what = exception.what
        detail = text(exception.type_name.encode()) + (
            b"\1" + text(what.encode()) if what is not None else b"\0" + text(b""))
        outcome = "exception"
    except ProcessAborted:
        outcome = "aborted"
    except EmulationError as error:
        outcome, detail = "emulation error", text(str(error).encode())
    written = sorted(library.written)
    library.write_u64(library.ctx + F_ODD, library.read_u64(library.ctx + F_ODD) - library.ctx)
    channel.reply(
        bytes([OUTCOMES[outcome]]), library.read(library.ctx, RECORD_SIZE),
        text(library.stdout.written[stdout:]), text(library.stderr.written[stderr:]),
        struct.pack("<I", len(written)),
        *(struct.pack("<I", page) + bytes(library.uc.mem_read(RDRAM + page * page_size, page_size))
          for page in written), detail)


def main():
    # Ctrl-C is velkor-host's to handle: it stops the program and ends this.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    channel = Channel()
    sys.stdout = sys.stderr  # nothing but replies on the channel
    try:
        library = ServedDylib(sys.argv[1])
    except (EmulationError, unicorn.UcError, OSError) as error:
        channel.reply(b"\0", text(str(error).encode()))
        return 0
    channel.reply(b"\1")
    while True:
        try:
            request = channel.read(1)
        except EOFError:
            return 0
        if request == b"V":
            kind, address = library.kind("velkor_api_version")
            channel.reply(bytes([kind]), library.read(address, 4) if kind == DATA else b"")
        elif request == b"E":
            channel.reply(bytes([library.kind(channel.text().decode())[0]]))
        elif request == b"C":
            serve_call(library, channel)
        else:
            print(f"export_server: unknown request {request!r}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (EOFError, BrokenPipeError):
        sys.exit(0)
