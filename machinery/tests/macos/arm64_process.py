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
X = [getattr(arm, f"UC_ARM64_REG_X{n}") for n in range(31)]  # x30 is lr
D = [getattr(arm, f"UC_ARM64_REG_D{n}") for n in range(32)]
CALLEE_SAVED = X[19:30]             # x19-x28 and x29, the frame pointer
CALLEE_SAVED_FP = D[8:16]
REGISTER_NAMES = {**{r: f"x{n}" for n, r in enumerate(X)}, **{r: f"d{n}" for n, r in enumerate(D)}}
INSTRUCTION_LIMIT = 50_000_000      # a run that takes longer has gone astray


def whole_pages(size):
    """`size` rounded up to whole pages, as memory is mapped."""
    return -(-size // PAGE) * PAGE


class EmulationError(Exception):
    """The library did something the stand-in does not allow: called or read
    an import it has no stand-in for, touched unmapped memory, failed its
    stack check, left a register it must keep changed, had no unwind
    information where it needed some, or never came back."""
