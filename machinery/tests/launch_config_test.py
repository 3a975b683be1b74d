#!/usr/bin/env python3
"""The VS Code launch configurations (.vscode/launch.json) do what they say,
driven the way VS Code's C/C++ debugger drives gdb (its machine interface),
with the debug preset's velkor-host they name and the prompts answered: a
call stops in the export at a line of its source, read from the library's
debug symbols, and the host then runs to a normal exit, having printed the
text; a guest run lets velkor-host take the faults of an export's first
writes to guest memory, and stops where an export faults outside it, with
the export's frame below.

usage: launch_config_test.py --workspace SOURCE_DIR --library LIBRARY --source SOURCE
           --typed-library LIBRARY --writing-program ELF --faulting-program ELF
"""
import json
import os
import queue
import re
import subprocess
import threading
import unittest

import test_main
from test_main import ARGS

TIMEOUT = 120


class Gdb:
    def __init__(self, cwd):
        self.process = subprocess.Popen(["gdb", "--interpreter=mi2", "--nx", "--quiet"], cwd=cwd,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def close(self):
        self.process.kill()
        self.process.wait(timeout=TIMEOUT)
        self.process.stdin.close()
        self.process.stdout.close()

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def wait_for(self, pattern):
        """The first line from now on that matches `pattern`."""
        while True:
            try:
                line = self.lines.get(timeout=TIMEOUT)
            except queue.Empty:
                raise AssertionError(f"no {pattern!r} within {TIMEOUT} s:\n" + "\n".join(self.seen))
            if line is None:
                raise AssertionError(f"gdb ended before {pattern!r}:\n" + "\n".join(self.seen))
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def command(self, command, ignore_failure=False):
        self.send(command)
        result = self.wait_for(r"^\^(done|running|error)(.*)")
        if result.group(1) == "error" and not ignore_failure:
            raise AssertionError(f"{command}: {result.group(2)}")


def stop_of(gdb):
    """(reason, frame fields) of gdb's next stop."""
    stop = gdb.wait_for(r'^\*stopped,reason="([^"]*)"(.*)')
    return stop.group(1), dict(re.findall(r'(\w+)="([^"]*)"', stop.group(2)))


class LaunchConfig(unittest.TestCase):
    """Each configuration, with its prompts answered as an author would."""

    def start(self, name, answers):
        """gdb set up and started as VS Code's C/C++ debugger does it for the
        configuration `name`: its set-up commands, program, arguments (one
        with a space in double quotes, the rest as they stand: gdb's shell
        expands a file pattern) and run."""
        workspace = os.path.abspath(ARGS.workspace)
        with open(os.path.join(workspace, ".vscode", "launch.json"), encoding="utf-8") as file:
            launch = json.load(file)
        config = next(c for c in launch["configurations"] if c["name"].startswith(name))
        prompts = {i["id"] for i in launch["inputs"]}
        self.assertLessEqual(set(re.findall(r"\$\{input:(\w+)\}", json.dumps(config))), prompts)

        def expand(text):
            text = text.replace("${workspaceFolder}", workspace)
            return re.sub(r"\$\{input:(\w+)\}", lambda m: answers[m.group(1)], text)

        gdb = Gdb(expand(config["cwd"]))
        self.addCleanup(gdb.close)
        for setup in config.get("setupCommands", []):
            gdb.command(expand(setup["text"]), setup.get("ignoreFailures", False))
        gdb.command(f'-file-exec-and-symbols "{expand(config["program"])}"')
        gdb.command("-exec-arguments " + " ".join(f'"{a}"' if " " in a else a
                                                  for a in map(expand, config["args"])))
        gdb.command("-exec-run")
        return gdb

    def assert_stops_in(self, gdb, function, source):
        reason, frame = stop_of(gdb)
        where = f"stopped ({reason}) in {frame.get('func')} at {frame.get('file')}:{frame.get('line')}"
        self.assertEqual(reason, "breakpoint-hit", where)
        self.assertEqual(frame.get("func"), function, where)
        self.assertEqual(os.path.basename(frame.get("file", "")), os.path.basename(source), where)
        self.assertGreater(int(frame.get("line", 0)), 0, where)

    def assert_exits(self, gdb, how):
        gdb.command("-exec-continue")
        reason, frame = stop_of(gdb)
        self.assertEqual(reason, how, frame)
        gdb.send("-gdb-exit")
        gdb.process.wait(timeout=TIMEOUT)

    def test_a_call_stops_in_the_export_then_the_host_prints_the_text_and_exits(self):
        gdb = self.start("An export", {"library": os.path.abspath(ARGS.library),
                                       "export": "native_lib_test", "argument": "Hello from the guest"})
        self.assert_stops_in(gdb, "native_lib_test", ARGS.source)
        self.assert_exits(gdb, "exited-normally")
        self.assertTrue(any("Hello from the guest" in line for line in gdb.seen
                            if not line.startswith(("~", "=", "^", "*"))), "the text was not printed")

    def test_a_guest_run_passes_an_exports_first_writes_to_guest_memory(self):
        # greet writes the guest's buffer: faults velkor-host takes, unseen.
        gdb = self.start("A guest program", {"library": os.path.abspath(ARGS.typed_library),
                                             "export": "greet", "program": ARGS.writing_program})
        reason, frame = stop_of(gdb)
        self.assertEqual((reason, frame.get("func")), ("breakpoint-hit", "greet"), frame)
        gdb.command("-break-delete")  # its later calls too
        self.assert_exits(gdb, "exited-normally")

    def test_a_guest_run_stops_where_an_export_faults_outside_guest_memory(self):
        gdb = self.start("A guest program", {"library": os.path.abspath(ARGS.library),
                                             "export": "no_such_function",
                                             "program": ARGS.faulting_program})
        reason, frame = stop_of(gdb)
        self.assertEqual((reason, frame.get("func")),
                         ("breakpoint-hit", "velkor_host::on_export_fault"), frame)
        gdb.send("-stack-list-frames")
        frames = gdb.wait_for(r"^\^done,stack=(.*)").group(1)
        self.assertIn('func="native_lib_test"', frames, "the export's frame is not below the stop")
        self.assert_exits(gdb, "exited")  # velkor-host's one line and status 1


def options(parser):
    parser.add_argument("--workspace", required=True)
    parser.add_argument("--library", required=True, help="a library that exports native_lib_test")
    parser.add_argument("--source", required=True, help="the source file that defines it")
    parser.add_argument("--typed-library", required=True, help="the typed test library (greet)")
    parser.add_argument("--writing-program", required=True,
                        help="a guest program whose call of greet writes guest memory")
    parser.add_argument("--faulting-program", required=True,
                        help="a guest program whose native_lib_test reads outside guest memory")


if __name__ == "__main__":
    test_main.main(options)
