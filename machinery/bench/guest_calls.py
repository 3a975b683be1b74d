#!/usr/bin/env python3
"""Calls of an import per second in velkor-host's guest mode, at each size
of guest memory: native_lib_test("x") from guest code, standard output to
/dev/null, in the processor time velkor-host takes. Two programs differ only in how many calls they make; the time of
the smaller one (start-up, loading, the first copy of guest memory) is taken
from the larger one's, so what is left is the calls alone.

  bench/guest_calls.py --host build/linux-x86_64/host/velkor-host \\
      --library dist/linux-x86_64/libpelm_velkor_mod_template_extlib.so \\
      --programs build/native/bench

Prints one line per memory size: the median over the repetitions, and the
slowest and fastest; then how far apart the sizes' medians are."""
import argparse
import os
import statistics
import subprocess
import sys

# The two programs' calls, as bench/CMakeLists.txt builds them.
FEW, MANY = 1000, 101000


def run_time(host, program, library, memory):
    """The processor time (user and system) velkor-host takes to run
    `program`: unlike the time on the clock, the machine's other work hardly
    changes it."""
    process = subprocess.Popen([host, "--memory", str(memory), "--guest", program, library],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        lines = stderr.decode(errors="replace").strip().splitlines()
        sys.exit(f"guest_calls: {program} failed: {lines[-1] if lines else 'no message'}")
    return usage.ru_utime + usage.ru_stime


def size(memory):
    """A guest memory size as the figures name it: MiB, or KiB below one."""
    return f"{memory >> 20} MiB" if memory >= 1 << 20 else f"{memory >> 10} KiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="velkor-host")
    parser.add_argument("--library", required=True)
    parser.add_argument("--programs", required=True, help="folder of guest_calls_*.elf")
    parser.add_argument("--memory", type=int, nargs="+", default=[8 << 20, 64 << 20],
                        help="guest memory sizes in bytes")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    few = os.path.join(args.programs, f"guest_calls_{FEW}.elf")
    many = os.path.join(args.programs, f"guest_calls_{MANY}.elf")
    # The sizes take turns, so that a change in the machine's load falls on
    # all of them alike.
    rates = {memory: [] for memory in args.memory}
    for _ in range(args.repetitions):
        for memory in args.memory:
            calls_time = (run_time(args.host, many, args.library, memory) -
                          run_time(args.host, few, args.library, memory))
            if calls_time <= 0:
                sys.exit(f"guest_calls: {MANY - FEW} calls took no measurable processor time "
                         f"with {size(memory)} of guest memory: run again on a quieter machine")
            rates[memory].append((MANY - FEW) / calls_time)
    for memory, found in rates.items():
        print(f"{size(memory)}: {statistics.median(found):,.0f} calls/s "
              f"(slowest {min(found):,.0f}, fastest {max(found):,.0f}, "
              f"{args.repetitions} repetitions)")
    if len(args.memory) > 1:
        medians = [statistics.median(found) for found in rates.values()]
        print(f"fastest median / slowest median: {max(medians) / min(medians):.2f}")

if __name__ == "__main__":
    main()
