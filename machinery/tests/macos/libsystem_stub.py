"""The stand-in for the part of libSystem the library calls: its streams,
its heap, the data it imports and the functions it calls, each a Python
body run when the library calls the function's stub."""
import struct

import unicorn

import unwinder
from arm64_process import HEAP, HEAP_SIZE, PAGE, EmulationError


class Stream:
    """A FILE of the stand-in: what was written, and how much of it a flush
    has handed on. While `broken`, every write fails, writing nothing, as it
    does when the stream's descriptor is closed."""

    def __init__(self, name):
        self.name = name
        self.written = b""
        self.flushed = 0
        self.broken = False

    def flush(self):
        self.flushed = len(self.written)


class Heap:
    """malloc and free over one mapped region, counting what each call does.
    `fail_from` makes allocations of at least that many bytes fail, as
    exhausted memory would: after `allowed` of them have succeeded, all of
    them, or the next `failures` of them."""

    def __init__(self):
        self.next = HEAP
        self.live = {}          # address -> size
        self.allocations = 0
        self.fail_from = None
        self.allowed = 0
        self.failures = None

    def allocate(self, size, alignment=16):
        self.allocations += 1
        if self.fail_from is not None and size >= self.fail_from:
            if self.allowed > 0:
                self.allowed -= 1
            elif self.failures != 0:
                if self.failures is not None:
                    self.failures -= 1
                return 0
        address = (self.next + alignment - 1) & ~(alignment - 1)
        if address + size > HEAP + HEAP_SIZE:
            return 0
        self.next = address + max(size, 1)
        self.live[address] = size
        return address

    def free(self, address):
        if address == 0:
            return
        if address not in self.live:
            raise EmulationError(f"free({address:#x}): not an allocated block (double free?)")
        del self.live[address]


class LibSystemStub:
    """The stand-in's part of Dylib, which gives it `uc`, `call` and the
    memory accessors: the heap, the standard streams and the exit handlers,
    which the tests inspect."""

    def _init_libsystem(self):
        self.uc.mem_map(HEAP, HEAP_SIZE, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self.heap = Heap()
        self.stdout, self.stderr, self.stdin = Stream("stdout"), Stream("stderr"), Stream("stdin")
        self.exit_handlers = []
        self._stream_addresses = {}  # stream name -> its FILE
        self._thread = None
        self._errno = None

    def stream(self, address):
        streams = {self._stream_addresses[s.name]: s for s in (self.stdout, self.stderr, self.stdin)}
        if address not in streams:
            raise EmulationError(f"stdio call on {address:#x}, which is no FILE of the stand-in")
        return streams[address]

    def run_exit_handlers(self):
        """What exit() does for the library: its __cxa_atexit handlers, last
        registered first."""
        while self.exit_handlers:
            function, argument = self.exit_handlers.pop()
            self.call(function, argument)


def _file_pointer(stream_name):
    def make(library):
        file = library.allocate_data(152)  # sizeof(FILE) on Darwin
        library._stream_addresses[stream_name] = file
        cell = library.allocate_data(8)
        library.write_u64(cell, file)
        return cell
    return make


def _stack_guard(library):
    cell = library.allocate_data(8)
    library.write_u64(cell, 0x2F8E_61D4_C0A3_5B17)
    return cell


def _default_rune_locale(library):
    """_RuneLocale for the "C" locale: magic, encoding, then the character
    classes and case maps of the 256 byte values (ASCII only)."""
    classes = {"alpha": 0x100, "cntrl": 0x200, "digit": 0x400, "graph": 0x800, "lower": 0x1000,
               "punct": 0x2000, "space": 0x4000, "upper": 0x8000, "xdigit": 0x10000,
               "blank": 0x20000, "print": 0x40000}
    runetype, lower, upper = [], [], []
    for c in range(256):
        ch = chr(c) if c < 128 else ""
        bits = 0
        bits |= classes["alpha"] if ch.isalpha() else 0
        bits |= classes["cntrl"] if c < 32 or c == 127 else 0
        bits |= classes["digit"] if ch.isdigit() else 0
        bits |= classes["graph"] if 32 < c < 127 else 0
        bits |= classes["lower"] if ch.islower() else 0
        bits |= classes["punct"] if 32 < c < 127 and not ch.isalnum() else 0
        bits |= classes["space"] if ch in " \t\n\v\f\r" and ch else 0
        bits |= classes["upper"] if ch.isupper() else 0
        bits |= classes["xdigit"] if ch and ch in "0123456789abcdefABCDEF" else 0
        bits |= classes["blank"] if ch in (" ", "\t") else 0
        bits |= classes["print"] if 32 <= c < 127 else 0
        runetype.append(bits | (int(ch, 16) if bits & classes["xdigit"] else 0))
        lower.append(ord(ch.lower()) if ch else c)
        upper.append(ord(ch.upper()) if ch else c)
    layout = (b"RuneMagA" + b"NONE".ljust(32, b"\0") + bytes(16) + struct.pack("<iI", 0xFFFD, 0) +
              struct.pack("<256I", *runetype) + struct.pack("<256i", *lower) + struct.pack("<256i", *upper))
    address = library.allocate_data(len(layout) + 0x100)
    library.write(address, layout)
    return address


DATA_IMPORTS = {
    "___stdoutp": _file_pointer("stdout"),
    "___stderrp": _file_pointer("stderr"),
    "___stdinp": _file_pointer("stdin"),
    "___stack_chk_guard": _stack_guard,
    "__DefaultRuneLocale": _default_rune_locale,
}


def _memcpy(library, destination, source, count, *_):
    library.write(destination, library.read(source, count))
    return destination


def _memset(library, destination, value, count, *_):
    library.write(destination, bytes([value & 0xFF]) * count)
    return destination


def _memchr(library, address, value, count, *_):
    # Page by page, as far as the byte or `count`: callers may pass a count
    # larger than the memory there (up to SIZE_MAX) when the byte is known to come.
    offset = 0
    while offset < count:
        step = min(count - offset, PAGE - (address + offset) % PAGE)
        found = library.read(address + offset, step).find(bytes([value & 0xFF]))
        if found >= 0:
            return address + offset + found
        offset += step
    return 0


def _memcmp(library, a, b, count, *_):
    x, y = library.read(a, count), library.read(b, count)
    return next(((p - q) for p, q in zip(x, y) if p != q), 0)


def _fwrite(library, data, size, count, file, *_):
    stream = library.stream(file)
    if stream.broken:
        return 0
    stream.written += library.read(data, size * count)
    return count


def _fputc(library, character, file, *_):
    stream = library.stream(file)
    if stream.broken:
        return -1
    stream.written += bytes([character & 0xFF])
    return character & 0xFF


def _fflush(library, file, *_):
    for stream in ([library.stdout, library.stderr] if file == 0 else [library.stream(file)]):
        stream.flush()
    return 0


def _mbtowc_l(library, wide, text, count, _locale, *_):
    # The "C" locale: one byte, one character; no shift states.
    if text == 0:
        return 0
    if count == 0:
        return -1
    byte = library.read(text, 1)[0]
    if wide:
        library.write(wide, struct.pack("<I", byte))
    return 0 if byte == 0 else 1


def _wcrtomb_l(library, text, wide, _state, _locale, *_):
    # The "C" locale: characters up to 0xFF are one byte; nothing else converts.
    if text == 0:
        return 1
    if wide > 0xFF:
        return -1
    library.write(text, bytes([wide]))
    return 1


def _cxa_atexit(library, function, argument, _dso, *_):
    library.exit_handlers.append((function, argument))
    return 0


def _aligned_alloc(library, alignment, size, *_):
    return library.heap.allocate(size, max(alignment, 16))


def _realloc(library, address, size, *_):
    new = library.heap.allocate(size)
    if new and address:
        library.write(new, library.read(address, min(size, library.heap.live[address])))
        library.heap.free(address)
    return new


class ProcessAborted(EmulationError):
    """The library called what ends the process with SIGABRT on macOS."""


def _stop(message, error=EmulationError):
    def stop(library, *_):
        raise error(message)
    return stop


def _errno_cell(library, *_):
    # errno: one thread, one int.
    if library._errno is None:
        library._errno = library.allocate_data(4)
    return library._errno


ERANGE = 34  # Darwin's


def _strtol(library, text, end, base, *_):
    """strtol in the "C" locale: spaces, a sign, digits of `base` (0: by
    the prefix), clamped to the 64-bit range with errno ERANGE; *end is the
    first byte not read (`text` itself when there is no number)."""
    data = library.read_text(text, 1 << 16)
    at = len(data) - len(data.lstrip(b" \t\n\v\f\r"))
    negative = data[at:at + 1] == b"-"
    at += data[at:at + 1] in (b"-", b"+")
    if base in (0, 16) and data[at:at + 2].lower() == b"0x" and data[at + 2:at + 3].isalnum():
        base, at = 16, at + 2
    elif base == 0:
        base = 8 if data[at:at + 1] == b"0" else 10
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"[:base]
    start, value = at, 0
    while at < len(data) and chr(data[at]).lower() in digits:
        value = value * base + digits.index(chr(data[at]).lower())
        at += 1
    value = -value if negative else value
    if at == start:
        at, value = 0, 0
    elif not -(1 << 63) <= value < (1 << 63):
        value = (1 << 63) - 1 if value > 0 else -(1 << 63)
        library.write(_errno_cell(library), struct.pack("<i", ERANGE))
    if end:
        library.write_u64(end, text + at)
    return value


def _pthread_self(library, *_):
    if library._thread is None:
        library._thread = library.allocate_data(8192)
    return library._thread


FUNCTIONS = {
    "___cxa_atexit": _cxa_atexit,
    "_bzero": lambda library, destination, count, *_: _memset(library, destination, 0, count) and None,
    "_memset": _memset,
    "_memcpy": _memcpy,
    "_memmove": _memcpy,  # reads the source whole before writing
    "_memchr": _memchr,
    "_memcmp": _memcmp,
    "_strlen": lambda library, text, *_: len(library.read_text(text)),
    "_malloc": lambda library, size, *_: library.heap.allocate(size),
    "_aligned_alloc": _aligned_alloc,
    "_realloc": _realloc,
    "_free": lambda library, address, *_: library.heap.free(address),
    "_fwrite": _fwrite,
    "_fputc": _fputc,
    "_fflush": _fflush,
    "_mbtowc_l": _mbtowc_l,
    "_wcrtomb_l": _wcrtomb_l,
    "____mb_cur_max_l": lambda library, *_: 1,
    "_pthread_mutex_lock": lambda library, *_: 0,
    "_pthread_mutex_unlock": lambda library, *_: 0,
    "_pthread_cond_broadcast": lambda library, *_: 0,
    "_pthread_cond_wait": _stop("pthread_cond_wait: the one thread would wait forever"),
    "_pthread_self": _pthread_self,
    "___error": _errno_cell,
    "_strtol": _strtol,
    # libc++'s std::logic_error asks whether Apple's old libstdc++ is loaded
    # (dlopen with RTLD_NOLOAD), to share its empty string: it is not.
    "_dlopen": lambda library, *_: 0,
    "_dlsym": lambda library, *_: 0,
    "_pthread_mach_thread_np": lambda library, *_: 0x103,
    "__tlv_bootstrap": lambda library, descriptor, *_: library.thread_variable(descriptor),
    **unwinder.FUNCTIONS,
    "___stack_chk_fail": _stop("___stack_chk_fail: the stack protector found its canary changed",
                               ProcessAborted),
    "_abort": _stop("abort() called", ProcessAborted),
}
