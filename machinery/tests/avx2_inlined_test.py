#!/usr/bin/env python3
"""Reads a built x86-64 library and checks that its AVX2 text kernel is
inlined whole into the one function that runs it.

The kernel is written as small AVX2 functions (load, reverse, store) inside
templates that the AVX2 function (copy_words_avx2) instantiates. When a
compiler leaves any of them out of line, each 32-byte block crosses a call
with its vector passed through memory, and the long-text copy runs at a
third of its speed. In the file that shows as one function using ymm
registers calling another that uses them too, or a loop calling one that
calls nothing itself (a helper).

Function bounds come from the unwind tables, which a stripped library keeps
(.eh_frame on Linux, .pdata on Windows); code from LLVM's llvm-objdump
(tools/llvm_tools.py finds it).

usage: avx2_inlined_test.py LIBRARY
"""
import bisect
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import llvm_tools  # noqa: E402


def objdump(*args):
    return llvm_tools.run("llvm-objdump", *args, what=f"avx2_inlined_test: llvm-objdump {' '.join(args)}")


def function_bounds(path):
    """Sorted (start, end) of every function the unwind tables describe."""
    bounds = [(int(start, 16), int(end, 16)) for start, end in
              re.findall(r"FDE cie=\w+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)", objdump("--dwarf=frames", path))]
    if not bounds:  # a PE file: .pdata's function table
        bounds = [(int(start, 16), int(end, 16)) for start, end in
                  re.findall(r"Start Address: (0x[0-9a-f]+)\n\s*End Address: (0x[0-9a-f]+)",
                             objdump("--unwind-info", path))]
        image_base = re.search(r"ImageBase\s+([0-9a-f]+)", objdump("-p", path))
        base = int(image_base.group(1), 16) if image_base else 0
        bounds = [(start + base, end + base) for start, end in bounds]
    return sorted(set(bounds))


def in_a_loop(code, at):
    """Whether the instruction at `at` lies on a cycle of the control flow of
    `code`, one function's [(address, mnemonic, jump target or None)]."""
    addresses = [address for address, _, _ in code]
    index = {address: i for i, address in enumerate(addresses)}
    # Block leaders: the entry, jump targets, and what follows a jump or return.
    leaders = {0}
    for i, (_, mnemonic, target) in enumerate(code):
        if mnemonic.startswith("j") or mnemonic.startswith("ret"):
            leaders.add(i + 1)
            if target in index:
                leaders.add(index[target])
    leaders = sorted(leader for leader in leaders if leader < len(code))
    block_of = {}
    for number, leader in enumerate(leaders):
        end = leaders[number + 1] if number + 1 < len(leaders) else len(code)
        for i in range(leader, end):
            block_of[i] = number

    def successors(number):
        end = (leaders[number + 1] if number + 1 < len(leaders) else len(code)) - 1
        _, mnemonic, target = code[end]
        following = [] if mnemonic.startswith("jmp") or mnemonic.startswith("ret") else [number + 1]
        jumps = [block_of[index[target]]] if mnemonic.startswith("j") and target in index else []
        return [block for block in following + jumps if block < len(leaders)]

    start = block_of[index[at]]
    seen, pending = set(), successors(start)
    while pending:
        block = pending.pop()
        if block == start:
            return True
        if block not in seen:
            seen.add(block)
            pending.extend(successors(block))
    return False


def main():
    path = sys.argv[1]
    bounds = function_bounds(path)
    if not bounds:
        sys.exit(f"avx2_inlined_test: no unwind table in {path}")
    starts = [start for start, _ in bounds]

    def function_of(address):
        i = bisect.bisect_right(starts, address) - 1
        return i if i >= 0 and address < bounds[i][1] else None

    uses_ymm = set()
    code = {}  # function: [(address, mnemonic, jump or call target)]
    for line in objdump("-d", "--no-show-raw-insn", path).splitlines():
        instruction = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
        if not instruction:
            continue
        address, mnemonic, operands = instruction.groups()
        function = function_of(int(address, 16))
        if function is None:
            continue
        if "%ymm" in operands:
            uses_ymm.add(function)
        target = re.match(r"(?:0x)?([0-9a-f]+)\b", operands)
        code.setdefault(function, []).append(
            (int(address, 16), mnemonic, int(target.group(1), 16) if target else None))

    def name(function):
        return f"the function at {bounds[function][0]:#x}"

    if not uses_ymm:
        print(f"FAIL {path}: no function uses AVX2 registers: the AVX2 kernel is missing")
        return 1
    def leaf(function):
        return not any(mnemonic.startswith("call") for _, mnemonic, _ in code.get(function, []))

    failures = set()
    for caller, instructions in code.items():
        for at, mnemonic, target in instructions:
            # Calls, and jumps out of the function (tail calls).
            callee = function_of(target) if target is not None else None
            if not (mnemonic.startswith("call") or mnemonic.startswith("j")) or \
                    callee not in uses_ymm or callee == caller:
                continue
            if caller in uses_ymm:
                failures.add(f"{name(caller)} calls {name(callee)}; both use AVX2 registers")
            # A loop may call the whole kernel (a host that reads many
            # texts), never one of its helpers, which call nothing.
            if in_a_loop(instructions, at) and leaf(callee):
                failures.add(f"{name(caller)} calls {name(callee)}, a function that uses AVX2 "
                             f"registers and calls nothing, in a loop (at {at:#x})")
    for failure in sorted(failures):
        print(f"FAIL {path}: {failure}: the AVX2 kernel is not inlined")
    if failures:
        return 1
    print(f"ok {path}: {len(uses_ymm)} function(s) use AVX2 registers; none calls another, "
          "and no loop calls one that calls nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
