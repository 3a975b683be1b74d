#!/usr/bin/env python3
"""The arm64 NEON text kernel's steady state, as llvm-mca models it.

Compiles bench/neon_loops.cpp with Zig for the macOS deliverable's target
(--target, which the build passes: aarch64-macos at the macOS floor; the
deliverable's -O3), takes the innermost loop of the
kernel's copy (copy_words with neon_block: each 16 bytes loaded, reversed
word by word with rev32, stored) and of a plain load/store copy loop of the
same shape, and runs llvm-mca on each loop body. Prints the cycles each loop
takes per 64 bytes. There is no arm64 hardware here: the figures are LLVM's
scheduling model's for the processor named (-mcpu), not measurements.

usage: neon_mca.py --target TARGET --includes DIRS [--zig ZIG] [--llvm-mca LLVM_MCA]
                   [--mcpu CPU]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

MACHINERY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(MACHINERY)
sys.path.insert(0, os.path.join(MACHINERY, "tools"))
import llvm_tools  # noqa: E402

LOOPS = {"reversing_copy": "the kernel's copy (ldr q, rev32, str q)",
         "plain_copy": "a plain load/store copy (ldr q, str q)"}


def fail(message):
    sys.exit(f"neon_mca: {message}")


def find_zig():
    found = sorted(glob.glob(os.path.join(ROOT, ".toolchain", "zig-*", "ziglang", "zig")))
    return found[-1] if found else shutil.which("zig")


def innermost_loop(assembly, function):
    """The instructions of `function`'s loop: from the label of a block that a
    later branch in the function jumps back to, up to that branch."""
    body = re.search(rf"^_{function}:(.*?)(?:^_\w+:|\Z)", assembly, re.S | re.M)
    if not body:
        fail(f"no function {function} in the compiled assembly")
    lines = [line.split(";")[0].rstrip() for line in body.group(1).splitlines()]
    labels = {}
    for i, line in enumerate(lines):
        label = re.match(r"^(L\w+):", line)
        if label:
            labels[label.group(1)] = i
        branch = re.match(r"^\s+b(?:\.\w+)?\s+(L\w+)$", line)
        if branch and branch.group(1) in labels and labels[branch.group(1)] < i:
            start = labels[branch.group(1)]
            loop = [l.strip() for l in lines[start + 1:i + 1]
                    if l.strip() and not l.strip().startswith(".")]
            return branch.group(1), loop
    fail(f"no loop in {function}: the kernel no longer compiles to one")


def first_error(stderr):
    """A tool's standard error in one line: its first error, else its last
    line."""
    lines = [line for line in stderr.strip().splitlines() if line.strip()]
    errors = [line for line in lines if "error" in line]
    return (errors or lines or ["no message"])[0 if errors else -1]


def stored_bytes(loop):
    """Bytes each iteration stores: 16 for each str/stur of a q register."""
    stores = [i for i in loop if re.match(r"(str|stur|stp)\s+q", i)]
    pairs = [i for i in stores if i.startswith("stp")]
    return 16 * (len(stores) + len(pairs))


def cycles_per_iteration(llvm_mca, mcpu, label, loop):
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as source:
        source.write(f"{label}:\n" + "\n".join(loop) + "\n")
    try:
        result = subprocess.run([llvm_mca, "-mtriple=aarch64-apple-macos", f"-mcpu={mcpu}",
                                 "-iterations=1000", source.name],
                                capture_output=True, text=True)
    finally:
        os.unlink(source.name)
    if result.returncode != 0:
        fail(f"llvm-mca failed: {first_error(result.stderr)}")
    iterations = int(re.search(r"Iterations:\s+(\d+)", result.stdout).group(1))
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", result.stdout).group(1))
    return cycles / iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zig", default=find_zig())
    parser.add_argument("--llvm-mca", help="default: the llvm-mca of machinery/cmake/llvm.cmake's LLVM")
    parser.add_argument("--mcpu", default="apple-m1")
    parser.add_argument("--target", required=True,
                        help="Zig's target for the macOS deliverable (ctest passes it)")
    parser.add_argument("--includes", required=True,
                        help="extlib_headers' include directories, separated by ; (ctest passes them)")
    args = parser.parse_args()
    if not args.zig:
        fail("no Zig: run machinery/tools/install-zig.sh (machinery/tools/setup-debian.sh runs it), or pass --zig")
    if not args.llvm_mca:
        args.llvm_mca = llvm_tools.find("llvm-mca")
    with tempfile.TemporaryDirectory() as work:
        output = os.path.join(work, "neon_loops.s")
        compiled = subprocess.run(
            [args.zig, "c++", "-target", args.target, "-std=c++23", "-O3", "-DNDEBUG", "-g0",
             "-S", "-o", output, *(f"-I{d}" for d in args.includes.split(";")),
             os.path.join(MACHINERY, "bench", "neon_loops.cpp")],
            capture_output=True, text=True)
        if compiled.returncode != 0:
            fail(f"compiling machinery/bench/neon_loops.cpp failed: {first_error(compiled.stderr)}")
        with open(output) as source:
            assembly = source.read()
    print(f"llvm-mca ({os.path.basename(args.llvm_mca)}, -mcpu={args.mcpu}), steady state, "
          "1000 iterations of each loop:")
    print(f"{'loop':<42} {'bytes/iteration':>15} {'cycles/iteration':>16} {'cycles per 64 B':>15}")
    for function, what in LOOPS.items():
        label, loop = innermost_loop(assembly, function)
        stored = stored_bytes(loop)
        if stored == 0:
            fail(f"the loop of {function} stores no 16-byte registers: {loop}")
        cycles = cycles_per_iteration(args.llvm_mca, args.mcpu, label, loop)
        print(f"{what:<42} {stored:>15} {cycles:>16.2f} {cycles * 64 / stored:>15.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
