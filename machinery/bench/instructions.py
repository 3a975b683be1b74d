#!/usr/bin/env python3
"""Instructions per call of the text copies, counted by Valgrind's callgrind.

Runs text_bench --instructions=N under callgrind, which counts each case
(each set's shipped and string forms, each length up to 4 KiB, each start
alignment) apart, and prints for each length the median over the
alignments of the instructions per call, and the ratio shipped/string
(its median over the alignments, the worst alignment in brackets).
Deterministic: the same binaries count the same on a loaded machine.

usage: bench/instructions.py [--bench build/native/bench/text_bench] [--calls 1000]
"""
import argparse
import collections
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile


def counts(bench, calls):
    """{(form, set, length): {alignment: instructions per call}}."""
    with tempfile.TemporaryDirectory() as directory:
        out = pathlib.Path(directory) / "callgrind.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                   str(bench), f"--instructions={calls}"]
        run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            sys.exit(f"instructions.py: {' '.join(command)} failed: {run.stderr[-2000:]}")
        result = collections.defaultdict(dict)
        for dump in pathlib.Path(directory).glob("callgrind.out.*"):
            text = dump.read_text()
            name = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
            total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
            if not name or not total:
                continue
            _, form, set_name, length, alignment = name.group(1).split("/")
            result[(form, set_name, int(length))][int(alignment)] = int(total.group(1)) / calls
        if not result:
            sys.exit("instructions.py: callgrind dumped no case: is text_bench built with <valgrind/callgrind.h>?")
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build/native/bench/text_bench", type=pathlib.Path)
    parser.add_argument("--calls", default=1000, type=int, help="copies of each text per case")
    args = parser.parse_args()
    result = counts(args.bench, args.calls)
    sets = sorted({key[1] for key in result}, key=lambda name: (name.endswith("-before"), name))
    lengths = sorted({key[2] for key in result})
    header = ["length"]
    for set_name in sets:
        header += [f"string {set_name}", f"shipped {set_name}", f"{set_name} shipped/string"]
    print("Instructions per call (callgrind; median over the alignments; ratio: median, worst in brackets)")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---:" for _ in header) + "|")
    for length in lengths:
        row = [str(length)]
        for set_name in sets:
            string = result[("string", set_name, length)]
            shipped = result[("shipped", set_name, length)]
            ratios = [shipped[a] / string[a] for a in sorted(string)]
            row += [f"{statistics.median(string.values()):.0f}",
                    f"{statistics.median(shipped.values()):.0f}",
                    f"{statistics.median(ratios):.2f} ({max(ratios):.2f})"]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
