"""The emulated process a macOS arm64 library runs in: where each thing lies
in its address space, the registers of Apple's arm64 calling convention,
and the error that stops a run."""
import struct

from unicorn import arm64_const as arm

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


class EmulationError(Exception):
    """The library did something the stand-in does not allow: called or read
    an import it has no stand-in for, touched unmapped memory, failed its
    stack check, left a register it must keep changed, had no unwind
    information where it needed some, or never came back."""
