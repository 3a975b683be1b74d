"""Runs a macOS arm64 dynamic library's own code on this machine: an arm64
CPU emulator (Unicorn), a loader that does what Apple's dyld does for one
library, and a stand-in for the part of libSystem the library calls.

The loader maps the segments at a non-zero slide with their protections,
applies the fixups (classic rebase and bind opcodes, or chained fixups), runs
the initialisers (__mod_init_func or __init_offsets) and finds exports
through the exports trie. Each import the library binds points into the
stand-in: a function import at a stub whose Python body does the call, a data
import at a cell the stand-in owns. An import without a stand-in stops the
run with its name, whether it is called or read.

A C++ exception is unwound as libSystem's unwinder would: two phases over
the library's unwind tables (unwind_tables.py), its personality routine run
for each frame, its cleanups run, up to the host's frame, where the host
catches it (CxxException) with the callee-saved registers restored.

    library = Dylib("lib.dylib")
    library.heap, library.stdout.written  # what the stand-in saw
    library.call(library.export("_native_lib_test"), rdram, ctx)
"""
import struct

import lief
import unicorn
from unicorn import arm64_const as arm

from unwind_tables import UnwindError, UnwindTables

PAGE = 0x4000                       # Apple silicon's page size
SLIDE = 0x1_0000_0000               # where the image is mapped: never at its link address
STUBS = 0x2_0000_0000               # one 4-byte `ret` per function import, execute-only
RETURN_ADDRESS = STUBS + 0x0FFF_0000  # the host's side of a call: the run stops here
DATA = 0x2_1000_0000                # the stand-in's data: FILE objects, globals, thread data
HEAP = 0x3_0000_0000
HEAP_SIZE = 256 << 20
STACK = 0x4_0000_0000
STACK_SIZE = 1 << 20
SCRATCH = 0x6_0000_0000             # memory the caller asks for (guest memory, records)

RET = struct.pack("<I", 0xD65F03C0)
CALLEE_SAVED = [getattr(arm, f"UC_ARM64_REG_X{n}") for n in range(19, 29)] + [arm.UC_ARM64_REG_X29]
CALLEE_SAVED_FP = [getattr(arm, f"UC_ARM64_REG_D{n}") for n in range(8, 16)]
X = [getattr(arm, f"UC_ARM64_REG_X{n}") for n in range(31)]
REGISTER_NAMES = {getattr(arm, f"UC_ARM64_REG_{r}"): r.lower() for r in
                  [f"X{n}" for n in range(31)] + [f"D{n}" for n in range(32)]}
INSTRUCTION_LIMIT = 50_000_000      # a run that takes longer has gone astray
EXCEPTION_CLASS_CXX = int.from_bytes(b"CLNGC++\0", "big")  # libc++abi's C++ exceptions
UNWIND_HEADER_IN_CXA_EXCEPTION = 96  # offset of _Unwind_Exception in libc++abi's __cxa_exception (64-bit)
UA_SEARCH_PHASE, UA_CLEANUP_PHASE, UA_HANDLER_FRAME = 1, 2, 4  # <unwind.h>
URC_HANDLER_FOUND, URC_INSTALL_CONTEXT, URC_CONTINUE_UNWIND = 6, 7, 8


class EmulationError(Exception):
    """The library did something the stand-in does not allow: called or read
    an import it has no stand-in for, touched unmapped memory, failed its
    stack check, left a register it must keep changed, had no unwind
    information where it needed some, or never came back."""


class CxxException(Exception):
    """A C++ exception left the library: the host caught it, after the
    library's frames were unwound and their cleanups run. `type_name` is the
    exception's type (e.g. "St9bad_alloc")."""

    def __init__(self, type_name):
        super().__init__(type_name)
        self.type_name = type_name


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


class Dylib:
    def __init__(self, path):
        binary = lief.MachO.parse(path)
        if binary is None:
            raise EmulationError(f"{path}: not a Mach-O file")
        self.binary = binary.at(0)
        if self.binary.header.cpu_type != lief.MachO.Header.CPU_TYPE.ARM64:
            raise EmulationError(f"{path}: not an arm64 library")
        self.uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
        # Apple's arm64 code uses LSE atomics and LDAPR: the "max" CPU has them.
        self.uc.ctl_set_cpu_model(arm.UC_CPU_ARM64_MAX)
        self.heap = Heap()
        self.stdout, self.stderr, self.stdin = Stream("stdout"), Stream("stderr"), Stream("stdin")
        self.exit_handlers = []
        self.calls = []             # names of the imports called, in order
        self._failure = None
        self._unwinding = None      # (exception, resuming) once the library asks to unwind
        self._first_frame = None    # its caller's registers then
        self._frame = None          # the frame the personality routine is asked about
        self._handlers = {}         # exception -> the frame that catches it ("host", or its sp)
        self._unwind_tables = UnwindTables(self.binary, self.read_u64, SLIDE)
        self._scratch = SCRATCH
        self._data = DATA
        self._thread_block = None
        self._thread = None
        self._data_cells = {}       # data import -> its cell
        self._stream_addresses = {}  # stream name -> its FILE
        self.uc.mem_map(DATA, 16 << 20, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self.uc.mem_map(HEAP, HEAP_SIZE, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self.uc.mem_map(STACK, STACK_SIZE, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self._unwind_context = self.allocate_data(16)  # what the personality routine hands back to us
        self._map_segments()
        self._rebase()
        self._bind_imports()
        self.uc.hook_add(unicorn.UC_HOOK_MEM_INVALID, self._on_bad_access)
        self._run_initialisers()

    # -- loading -------------------------------------------------------------

    def _map_segments(self):
        for segment in self.binary.segments:
            if segment.virtual_size == 0:
                continue
            size = -(-segment.virtual_size // PAGE) * PAGE
            self.uc.mem_map(SLIDE + segment.virtual_address, size, _protection(segment.init_protection))
            self.uc.mem_write(SLIDE + segment.virtual_address, bytes(segment.content))

    def _rebase(self):
        for fixup in self.binary.relocations:
            if isinstance(fixup, lief.MachO.RelocationFixup):
                # A chained rebase: the file holds the chain, the fixup its target.
                self.write_u64(SLIDE + fixup.address, SLIDE + fixup.target)
            elif isinstance(fixup, lief.MachO.RelocationDyld):
                if fixup.type != lief.MachO.DyldInfo.REBASE_TYPE.POINTER or fixup.size != 64:
                    raise EmulationError(f"rebase at {fixup.address:#x}: type {fixup.type} not supported")
                self.write_u64(SLIDE + fixup.address, self.read_u64(SLIDE + fixup.address) + SLIDE)
            else:
                raise EmulationError(f"fixup {fixup} of an unknown kind")

    def _bind_imports(self):
        stubs = {}
        for binding in self.binary.bindings:
            name = binding.symbol.name
            if binding.has_library and binding.library.name != "/usr/lib/libSystem.B.dylib":
                raise EmulationError(f"{name} is bound to {binding.library.name}, not libSystem")
            if name in DATA_IMPORTS:
                if name not in self._data_cells:
                    self._data_cells[name] = DATA_IMPORTS[name](self)
                target = self._data_cells[name]
            else:
                # A function, or data with no stand-in: its stub cannot be
                # read, so a read of it as data names it.
                target = stubs.setdefault(name, STUBS + 4 * len(stubs))
            self.write_u64(SLIDE + binding.address, target + binding.addend)
        self._stub_names = {address: name for name, address in stubs.items()}
        self.uc.mem_map(STUBS, 0x1000_0000, unicorn.UC_PROT_EXEC)
        self.uc.mem_write(STUBS, RET * len(stubs))
        self.uc.mem_write(RETURN_ADDRESS, RET)
        self.uc.hook_add(unicorn.UC_HOOK_CODE, self._on_stub, begin=STUBS, end=STUBS + 4 * len(stubs))
        for segment in self.binary.segments:
            # What dyld makes read-only once the fixups are in (SG_READ_ONLY).
            if segment.flags & 0x10:
                self.uc.mem_protect(SLIDE + segment.virtual_address,
                                    -(-segment.virtual_size // PAGE) * PAGE, unicorn.UC_PROT_READ)

    def _run_initialisers(self):
        argv = self.allocate_data(8 * 4)  # argv, envp, apple: each an empty list
        program_vars = self.allocate_data(8 * 5)
        for section in self.binary.sections:
            if section.type == lief.MachO.Section.TYPE.MOD_INIT_FUNC_POINTERS:
                count = section.size // 8
                addresses = [self.read_u64(SLIDE + section.virtual_address + 8 * i) for i in range(count)]
            elif section.type == lief.MachO.Section.TYPE.INIT_FUNC_OFFSETS:
                count = section.size // 4
                addresses = [SLIDE + struct.unpack_from("<I", self.uc.mem_read(
                    SLIDE + section.virtual_address + 4 * i, 4))[0] for i in range(count)]
            else:
                continue
            for address in addresses:
                self.call(address, 0, argv, argv + 8, argv + 16, program_vars)

    def export(self, name):
        """The slid address of `name` (with its leading underscore), found
        through the exports trie as dyld finds it."""
        trie = self.binary.dyld_exports_trie if self.binary.has_dyld_exports_trie else self.binary.dyld_info
        for info in trie.exports:
            if info.symbol.name == name:
                if info.flags & 0x18:  # re-exports and stub-and-resolver entries
                    raise EmulationError(f"{name}: export kind {info.flags:#x} not supported")
                return SLIDE + info.address
        raise EmulationError(f"{name}: not in the exports trie")

    # -- calling -------------------------------------------------------------

    def call(self, address, *arguments, registers=None, sp=STACK + STACK_SIZE - 0x100):
        """Calls the function at `address` with Apple's arm64 convention
        (integer arguments in x0-x7) and returns x0. `registers` (register
        id -> value) are set before the call; the callee-saved registers and
        x18 must hold the same values after it, as must sp, whether it
        returns or an exception leaves it (CxxException)."""
        if len(arguments) > 8:
            raise ValueError("at most 8 integer arguments")
        for register, value in zip(X, arguments):
            self.uc.reg_write(register, value)
        preserved = {r: 0x5A5A_0000_0000_0000 | (r << 8) for r in CALLEE_SAVED + CALLEE_SAVED_FP}
        preserved[arm.UC_ARM64_REG_X18] = 0x1818_1818_1818_1818
        preserved.update(registers or {})
        for register, value in preserved.items():
            self.uc.reg_write(register, value)
        self.uc.reg_write(arm.UC_ARM64_REG_SP, sp)
        self.uc.reg_write(arm.UC_ARM64_REG_LR, RETURN_ADDRESS)
        caught = None
        while address is not None:
            self._run(address)
            address = None
            if self._unwinding is not None:
                exception, resuming = self._unwinding
                self._unwinding = None
                address = self._unwind(exception, resuming)
                if address is None:
                    caught = exception
        if caught is None and self.uc.reg_read(arm.UC_ARM64_REG_PC) != RETURN_ADDRESS:
            pc = self.uc.reg_read(arm.UC_ARM64_REG_PC)
            raise EmulationError(f"no return after {INSTRUCTION_LIMIT} instructions; at {self.describe(pc)}")
        changed = [f"{REGISTER_NAMES[r]} {v:#x} -> {self.uc.reg_read(r):#x}" for r, v in preserved.items()
                   if self.uc.reg_read(r) != v]
        if self.uc.reg_read(arm.UC_ARM64_REG_SP) != sp:
            changed.append(f"sp {sp:#x} -> {self.uc.reg_read(arm.UC_ARM64_REG_SP):#x}")
        if changed:
            raise EmulationError("registers not preserved across the call"
                                 f"{' and its unwinding' if caught else ''}: " + ", ".join(changed))
        if caught is not None:
            raise CxxException(self.exception_type(caught))
        return self.uc.reg_read(arm.UC_ARM64_REG_X0)

    def _run(self, address):
        self._failure = None
        try:
            self.uc.emu_start(address, RETURN_ADDRESS, count=INSTRUCTION_LIMIT)
        except unicorn.UcError as error:
            if self._failure is None:
                pc = self.uc.reg_read(arm.UC_ARM64_REG_PC)
                raise EmulationError(f"{error} at {self.describe(pc)}") from None
        if self._failure is not None:
            raise self._failure

    def run_exit_handlers(self):
        """What exit() does for the library: its __cxa_atexit handlers, last
        registered first."""
        while self.exit_handlers:
            function, argument = self.exit_handlers.pop()
            self.call(function, argument)

    def describe(self, address):
        if SLIDE <= address < SLIDE + 0x1_0000_0000:
            return f"image offset {address - SLIDE:#x}"
        return f"{address:#x}"

    # -- the stand-in's side -------------------------------------------------

    def _on_stub(self, uc, address, size, _):
        name = self._stub_names.get(address)
        try:
            function = FUNCTIONS.get(name)
            if function is None:
                raise EmulationError(f"{name} called: the libSystem stand-in has none")
            self.calls.append(name)
            result = function(self, *(uc.reg_read(r) for r in X[:8]))
            if result is not None:
                uc.reg_write(arm.UC_ARM64_REG_X0, result & 0xFFFF_FFFF_FFFF_FFFF)
        except EmulationError as failure:
            self._failure = failure
            uc.emu_stop()
        except unicorn.UcError as error:
            self._failure = EmulationError(f"{name}: {error}")
            uc.emu_stop()

    def _on_bad_access(self, uc, access, address, size, value, _):
        if STUBS <= address < STUBS + 0x1000_0000:
            stub = self._stub_names.get(address & ~3, "?")
            self._failure = EmulationError(f"{stub} read as data: the libSystem stand-in has no data for it")
        else:
            pc = uc.reg_read(arm.UC_ARM64_REG_PC)
            kind = {unicorn.UC_MEM_WRITE_UNMAPPED: "write to unmapped", unicorn.UC_MEM_READ_UNMAPPED:
                    "read of unmapped", unicorn.UC_MEM_FETCH_UNMAPPED: "fetch from unmapped",
                    unicorn.UC_MEM_WRITE_PROT: "write to protected", unicorn.UC_MEM_READ_PROT:
                    "read of protected", unicorn.UC_MEM_FETCH_PROT: "fetch from protected"}.get(access, "bad")
            self._failure = EmulationError(f"{kind} memory at {address:#x} ({size} bytes) "
                                           f"from {self.describe(pc)}")
        return False

    def thread_variable(self, descriptor):
        """Apple's thread-local variables: each descriptor in __thread_vars
        holds a thunk (bound to _tlv_bootstrap), a key and the variable's
        offset in the image's thread-local template. One thread here: one
        copy of the template, made at first use."""
        if self._thread_block is None:
            sections = [s for s in self.binary.sections if s.type in (
                lief.MachO.Section.TYPE.THREAD_LOCAL_REGULAR, lief.MachO.Section.TYPE.THREAD_LOCAL_ZEROFILL)]
            start = min(s.virtual_address for s in sections)
            end = max(s.virtual_address + s.size for s in sections)
            self._thread_block = self.allocate_data(end - start)
            for s in sections:
                if s.type == lief.MachO.Section.TYPE.THREAD_LOCAL_REGULAR:
                    self.uc.mem_write(self._thread_block + s.virtual_address - start, bytes(s.content))
        return self._thread_block + self.read_u64(descriptor + 16)

    # -- unwinding (libSystem's unwinder, for what this library needs) --------

    def start_unwinding(self, exception, resuming):
        """_Unwind_RaiseException or _Unwind_Resume: stop here, take the
        caller's registers as the first frame, and unwind once the emulator
        has stopped (the personality routine runs under it)."""
        if self.read_u64(exception) != EXCEPTION_CLASS_CXX:
            raise EmulationError(f"unwinding a foreign exception ({self.read_u64(exception):#x})")
        self._unwinding = (exception, resuming)
        self._first_frame = {r: self.uc.reg_read(r) for r in X + CALLEE_SAVED_FP + [arm.UC_ARM64_REG_SP]}
        self._first_frame["pc"] = self._first_frame[arm.UC_ARM64_REG_X30]
        self.uc.emu_stop()

    def _unwind(self, exception, resuming):
        """Phase 1 (unless resuming after a cleanup) finds the frame that
        catches; phase 2 runs each frame's cleanup up to it. Returns the
        landing pad to run next, or None once the host's frame is reached,
        its registers in the CPU."""
        if not resuming:
            self._handlers[exception] = self._walk(exception, dict(self._first_frame), search=True)
        return self._walk(exception, dict(self._first_frame), search=False)

    def _walk(self, exception, frame, search):
        handler = self._handlers.get(exception)
        # The personality routine runs on the stack below every frame in use.
        below = (self._first_frame[arm.UC_ARM64_REG_SP] - 0x800) & ~0xF
        while frame["pc"] != RETURN_ADDRESS:
            try:
                entry = self._unwind_tables.entry(frame["pc"] - 1)  # a return address: look up the call
            except UnwindError as error:
                raise EmulationError(f"unwinding from {self.describe(frame['pc'])}: {error}") from None
            if entry["personality"]:
                actions = UA_SEARCH_PHASE if search else UA_CLEANUP_PHASE | (
                    UA_HANDLER_FRAME if handler == frame[arm.UC_ARM64_REG_SP] else 0)
                self._frame = dict(frame, start=entry["start"], lsda=entry["lsda"])
                reason = self.call(entry["personality"], 1, actions, EXCEPTION_CLASS_CXX, exception,
                                   self._unwind_context, sp=below)
                if search and reason == URC_HANDLER_FOUND:
                    return frame[arm.UC_ARM64_REG_SP]
                if not search and reason == URC_INSTALL_CONTEXT:
                    for register, value in self._frame.items():
                        if not isinstance(register, str):
                            self.uc.reg_write(register, value)
                    return self._frame["pc"]
                if reason != URC_CONTINUE_UNWIND:
                    raise EmulationError(f"personality routine at {self.describe(frame['pc'])}: reason {reason}")
            try:
                frame = self._unwind_tables.caller(frame, entry)
            except UnwindError as error:
                raise EmulationError(f"unwinding from {self.describe(frame['pc'])}: {error}") from None
        if search:
            return "host"
        for register in CALLEE_SAVED + CALLEE_SAVED_FP + [arm.UC_ARM64_REG_SP]:
            self.uc.reg_write(register, frame[register])
        return None

    def exception_type(self, exception):
        type_info = self.read_u64(exception - UNWIND_HEADER_IN_CXA_EXCEPTION + 16)
        # The name pointer's top bit marks a type name that is not unique.
        return self.read_text(self.read_u64(type_info + 8) & ~(1 << 63)).decode()

    def stream(self, address):
        streams = {self._stream_addresses[s.name]: s for s in (self.stdout, self.stderr, self.stdin)}
        if address not in streams:
            raise EmulationError(f"stdio call on {address:#x}, which is no FILE of the stand-in")
        return streams[address]

    # -- memory --------------------------------------------------------------

    def allocate_data(self, size, alignment=16):
        """Zeroed memory for the stand-in's own data."""
        address = (self._data + alignment - 1) & ~(alignment - 1)
        self._data = address + size
        return address

    def map_scratch(self, size, protection=unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE):
        """Maps `size` bytes (whole pages) for the caller, with an unmapped
        page after them, and returns the address."""
        size = -(-size // PAGE) * PAGE
        address = self._scratch
        self.uc.mem_map(address, size, protection)
        self._scratch += size + PAGE
        return address

    def read(self, address, size):
        return bytes(self.uc.mem_read(address, size))

    def write(self, address, data):
        self.uc.mem_write(address, bytes(data))

    def read_u64(self, address):
        return struct.unpack("<Q", self.uc.mem_read(address, 8))[0]

    def write_u64(self, address, value):
        self.uc.mem_write(address, struct.pack("<Q", value & 0xFFFF_FFFF_FFFF_FFFF))

    def read_text(self, address, limit=1 << 24):
        """The zero-terminated bytes at `address`, without the zero."""
        text = b""
        while len(text) < limit:
            chunk = self.read(address + len(text), PAGE - (address + len(text)) % PAGE)
            end = chunk.find(b"\0")
            if end >= 0:
                return text + chunk[:end]
            text += chunk
        raise EmulationError(f"no zero byte within {limit} bytes of {address:#x}")


def _protection(vm_prot):
    return ((unicorn.UC_PROT_READ if vm_prot & 1 else 0) | (unicorn.UC_PROT_WRITE if vm_prot & 2 else 0) |
            (unicorn.UC_PROT_EXEC if vm_prot & 4 else 0))


# -- the libSystem stand-in ------------------------------------------------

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


def _stop(message):
    def stop(library, *_):
        raise EmulationError(message)
    return stop


def _unwind_set_gr(library, _context, register, value, *_):
    library._frame[X[register]] = value


def _unwind_set_ip(library, _context, value, *_):
    library._frame["pc"] = value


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
    "_pthread_mach_thread_np": lambda library, *_: 0x103,
    "__tlv_bootstrap": lambda library, descriptor, *_: library.thread_variable(descriptor),
    "__Unwind_RaiseException": lambda library, exception, *_: library.start_unwinding(exception, False),
    "__Unwind_Resume": lambda library, exception, *_: library.start_unwinding(exception, True),
    "__Unwind_GetIP": lambda library, _context, *_: library._frame["pc"],
    "__Unwind_GetRegionStart": lambda library, _context, *_: library._frame["start"],
    "__Unwind_GetLanguageSpecificData": lambda library, _context, *_: library._frame["lsda"],
    "__Unwind_SetGR": _unwind_set_gr,
    "__Unwind_SetIP": _unwind_set_ip,
    "___stack_chk_fail": _stop("___stack_chk_fail: the stack protector found its canary changed"),
    "_abort": _stop("abort() called"),
}
