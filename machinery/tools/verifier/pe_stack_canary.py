"""The stack protector of a stripped DLL, read from its code."""
import re

from .every_format import llvm


def find_check(path, address, name):
    """A stripped DLL names no __stack_chk_fail, so read the code instead:
    the function `name` at `address` (one the description says needs the
    check) must load a canary through one data slot on entry, load it
    through that slot again after its last call, compare, and on a mismatch
    branch to a call that ends the function. Returns (found, what was
    seen)."""
    listing = llvm("llvm-objdump", "-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                   f"--stop-address={address + 0x1000:#x}", path)
    code = [(int(m.group(1), 16), m.group(2).strip()) for m in
            re.finditer(r"^\s*([0-9a-f]+):\s+(.*)$", listing, re.M)]
    end = next((i for i, (_, text) in enumerate(code) if text.startswith("ret")), None)
    if end is None:
        return False, f"{name}: no return found"
    body = code[:end]
    calls = [i for i, (_, text) in enumerate(body) if text.startswith("call")]
    slot_load = re.compile(r"movq\s+-?0x[0-9a-f]+\(%rip\), %(\w+)\s+# (0x[0-9a-f]+)")
    entry = {m.group(2): m.group(1) for _, text in body[:calls[0] if calls else end]
             for m in [slot_load.match(text)] if m}
    for slot, register in entry.items():
        loads = [i for i, (_, text) in enumerate(body)
                 if re.match(rf"movq\s+\(%{register}\), %\w+$", text)]
        later = [i for i in loads if not calls or i > calls[-1]]
        if len(loads) < 2 or not later:
            continue
        for i in range(later[0], end - 1):
            branch = re.match(r"jne\s+0x([0-9a-f]+)", body[i + 1][1])
            if body[i][1].startswith("cmpq") and branch:
                target = [text for at, text in code if at == int(branch.group(1), 16)]
                handler = re.match(r"callq?\s+(0x[0-9a-f]+)", target[0]) if target else None
                if handler:
                    return True, (f"{name} checks a canary read through the slot at {slot} "
                                  f"before it returns (a mismatch calls {handler.group(1)})")
    return False, f"{name} checks no canary before it returns"
