"""Runs a macOS arm64 dynamic library's own code on this machine: an arm64
CPU emulator (Unicorn) with the library loaded as Apple's dyld would load it
(macho_loader.py), its imports served by a stand-in for the part of
libSystem it calls (libsystem_stub.py), and its C++ exceptions unwound as
libSystem's unwinder would (unwinder.py, over the tables unwind_tables.py
reads). arm64_process.py holds the address map and registers they share.

Here: the CPU, calls with Apple's arm64 convention and their checks, the
hooks that hand a call of an import to its stand-in, and memory access. An
import without a stand-in stops the run with its name, whether it is called
or read; an exception that leaves the library reaches the host as
CxxException.

    library = Dylib("lib.dylib")
    library.heap, library.stdout.written  # what the stand-in saw
    library.call(library.export("_native_lib_test"), rdram, ctx)
"""
import struct

import unicorn
from unicorn import arm64_const as arm

from arm64_process import (CALLEE_SAVED, CALLEE_SAVED_FP, DATA, INSTRUCTION_LIMIT, PAGE, REGISTER_NAMES,
                           RETURN_ADDRESS, SCRATCH, SLIDE, STACK, STACK_SIZE, STUBS, X, EmulationError,
                           whole_pages)
from libsystem_stub import FUNCTIONS, LibSystemStub
from macho_loader import MachOLoader
from unwinder import Unwinder


class CxxException(Exception):
    """A C++ exception left the library: the host caught it, after the
    library's frames were unwound and their cleanups run. `type_name` is the
    exception's type (e.g. "St9bad_alloc"), `what` its what() for a
    std::exception (else None), read while the library is loaded."""

    def __init__(self, type_name, what):
        super().__init__(type_name if what is None else f"{type_name}: {what}")
        self.type_name = type_name
        self.what = what


class Dylib(MachOLoader, LibSystemStub, Unwinder):
    """One library in its own emulated process; each part keeps its state here."""

    def __init__(self, path):
        self.uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
        # Apple's arm64 code uses LSE atomics and LDAPR: the "max" CPU has them.
        self.uc.ctl_set_cpu_model(arm.UC_CPU_ARM64_MAX)
        self.uc.mem_map(DATA, 16 << 20, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self.uc.mem_map(STACK, STACK_SIZE, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self._data = DATA
        self._scratch = SCRATCH
        self.calls = []             # names of the imports called, in order
        self._failure = None
        self._init_libsystem()
        self._load(path)
        self._init_unwinder()
        self.uc.hook_add(unicorn.UC_HOOK_MEM_INVALID, self._on_bad_access)
        self._run_initialisers()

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
            raise CxxException(self.exception_type(caught), self.exception_what(caught))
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

    # -- memory --------------------------------------------------------------

    def allocate_data(self, size, alignment=16):
        """Zeroed memory for the stand-in's own data."""
        address = (self._data + alignment - 1) & ~(alignment - 1)
        self._data = address + size
        return address

    def map_scratch(self, size, protection=unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE):
        """Maps `size` bytes (whole pages) for the caller, with an unmapped
        page after them, and returns the address."""
        size = whole_pages(size)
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
