"""The unwinder: a C++ exception unwound as libSystem's unwinder would, in
two phases over the library's unwind tables (unwind_tables.py), its
personality routine run for each frame and its cleanups run, up to the
host's frame, with the callee-saved registers restored."""
from unicorn import arm64_const as arm

from arm64_process import CALLEE_SAVED, CALLEE_SAVED_FP, RETURN_ADDRESS, SLIDE, X, EmulationError
from unwind_tables import UnwindError, UnwindTables

EXCEPTION_CLASS_CXX = int.from_bytes(b"CLNGC++\0", "big")  # libc++abi's C++ exceptions
UNWIND_HEADER_IN_CXA_EXCEPTION = 96  # offset of _Unwind_Exception in libc++abi's __cxa_exception (64-bit)
UNWIND_EXCEPTION_SIZE = 32  # the thrown object follows the _Unwind_Exception (64-bit, 16-aligned)
# The Itanium ABI's type_info classes for a class with one base, and with
# several (their bases at +24, each a type_info and its offset and flags).
SI_CLASS_TYPE_INFO = "N10__cxxabiv120__si_class_type_infoE"
VMI_CLASS_TYPE_INFO = "N10__cxxabiv121__vmi_class_type_infoE"
PUBLIC_BASE = 2
UA_SEARCH_PHASE, UA_CLEANUP_PHASE, UA_HANDLER_FRAME = 1, 2, 4  # <unwind.h>
URC_HANDLER_FOUND, URC_INSTALL_CONTEXT, URC_CONTINUE_UNWIND = 6, 7, 8


class Unwinder:
    """The unwinder's part of Dylib, which gives it `uc`, `call`, `describe`
    and the memory accessors."""

    def _init_unwinder(self):
        self._unwinding = None      # (exception, resuming) once the library asks to unwind
        self._first_frame = None    # its caller's registers then
        self._frame = None          # the frame the personality routine is asked about
        self._handlers = {}         # exception -> the frame that catches it ("host", or its sp)
        self._unwind_tables = UnwindTables(self.binary, self.read_u64, SLIDE)
        self._unwind_context = self.allocate_data(16)  # what the personality routine hands back to us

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
        return self._type_name(self._exception_type_info(exception))

    def exception_what(self, exception):
        """The exception's what(), called in the library as a host would call
        it, when its type is a std::exception (a public base at offset 0, as
        every standard exception has it); else None."""
        if not self._derives_from_exception(self._exception_type_info(exception)):
            return None
        thrown = exception + UNWIND_EXCEPTION_SIZE
        what = self.read_u64(self.read_u64(thrown) + 16)  # after the two destructors
        return self.read_text(self.call(what, thrown)).decode("utf-8", "replace")

    def _exception_type_info(self, exception):
        return self.read_u64(exception - UNWIND_HEADER_IN_CXA_EXCEPTION + 16)

    def _type_name(self, type_info):
        # The name pointer's top bit marks a type name that is not unique.
        return self.read_text(self.read_u64(type_info + 8) & ~(1 << 63)).decode()

    def _derives_from_exception(self, type_info):
        if self._type_name(type_info) == "St9exception":
            return True
        kind = self._type_name(self.read_u64(self.read_u64(type_info) - 8))  # its vtable's type
        if kind == SI_CLASS_TYPE_INFO:
            return self._derives_from_exception(self.read_u64(type_info + 16))
        if kind == VMI_CLASS_TYPE_INFO:
            count = int.from_bytes(self.read(type_info + 20, 4), "little")
            for at in range(type_info + 24, type_info + 24 + 16 * count, 16):
                offset_flags = self.read_u64(at + 8)
                if offset_flags == PUBLIC_BASE and self._derives_from_exception(self.read_u64(at)):
                    return True
        return False


def _set_register(library, _context, register, value, *_):
    library._frame[X[register]] = value


def _set_ip(library, _context, value, *_):
    library._frame["pc"] = value


# The unwinder's entry points: the library raises and resumes through them,
# its personality routine reads and sets the frame it is asked about.
FUNCTIONS = {
    "__Unwind_RaiseException": lambda library, exception, *_: library.start_unwinding(exception, False),
    "__Unwind_Resume": lambda library, exception, *_: library.start_unwinding(exception, True),
    "__Unwind_GetIP": lambda library, _context, *_: library._frame["pc"],
    "__Unwind_GetRegionStart": lambda library, _context, *_: library._frame["start"],
    "__Unwind_GetLanguageSpecificData": lambda library, _context, *_: library._frame["lsda"],
    "__Unwind_SetGR": _set_register,
    "__Unwind_SetIP": _set_ip,
}
