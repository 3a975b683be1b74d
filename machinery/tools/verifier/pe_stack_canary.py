"""The stack protector of a stripped DLL, read from its code."""
import re

from .every_format import llvm

SLOT_LOAD = re.compile(r"movq\s+-?0x[0-9a-f]+\(%rip\), %(\w+)\s+# (0x[0-9a-f]+)")


def find_check(path):
    """A stripped DLL names no __stack_chk_fail, so read its code instead: a
    protected function, wherever it lies, loads a canary through a data slot
    on entry, loads it through that slot again after its last call,
    compares, and on a mismatch branches to a call that ends the function.
    Returns (found, what was seen)."""
    listing = llvm("llvm-objdump", "-d", "--no-show-raw-insn", path)
    code = [(int(m.group(1), 16), m.group(2).strip()) for m in
            re.finditer(r"^\s*([0-9a-f]+):\s+(.*)$", listing, re.M)]
    at = {address: i for i, (address, _) in enumerate(code)}
    returns = [i for i, (_, text) in enumerate(code) if text.startswith("ret")]
    for start, (address, text) in enumerate(code):
        entry = SLOT_LOAD.match(text)
        end = next((r for r in returns if r > start), None)
        if not entry or end is None:
            continue
        register, slot = entry.groups()
        body = code[start:end]
        calls = [i for i, (_, line) in enumerate(body) if line.startswith("call")]
        loads = [i for i, (_, line) in enumerate(body)
                 if re.match(rf"movq\s+\(%{register}\), %\w+$", line)]
        later = [i for i in loads if not calls or i > calls[-1]]
        if not calls or len(loads) < 2 or not later:
            continue
        for i in range(later[0], len(body) - 1):
            branch = re.match(r"jne\s+0x([0-9a-f]+)", body[i + 1][1])
            if body[i][1].startswith("cmpq") and branch and int(branch.group(1), 16) in at:
                target = code[at[int(branch.group(1), 16)]][1]
                handler = re.match(r"callq?\s+(0x[0-9a-f]+)", target)
                if handler:
                    return True, (f"the code at {address:#x} checks a canary read through the "
                                  f"slot at {slot} before it returns (a mismatch calls "
                                  f"{handler.group(1)})")
    return False, "no function checks a canary before it returns"
