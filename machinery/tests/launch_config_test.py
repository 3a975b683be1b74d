#!/usr/bin/env python3
"""The VS Code launch configuration (.vscode/launch.json) does what it says:
gdb, given its program, arguments and set-up commands the way VS Code's
C/C++ debugger gives them (gdb's machine interface), with the prompts
answered by a library that exports native_lib_test, stops in that export at
a line of its source read from the library's debug symbols, and the host
then runs to a normal exit, having printed the text.

usage: launch_config_test.py --workspace SOURCE_DIR --library LIBRARY --source SOURCE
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


class LaunchConfig(unittest.TestCase):
    def test_gdb_stops_in_the_export_then_the_host_prints_the_text_and_exits(self):
        workspace = os.path.abspath(ARGS.workspace)
        with open(os.path.join(workspace, ".vscode", "launch.json"), encoding="utf-8") as file:
            config = json.load(file)["configurations"][0]

        # What the author answers to the configuration's prompts.
        answers = {"library": os.path.abspath(ARGS.library), "export": "native_lib_test",
                   "argument": "Hello from the guest"}

        def expand(text):
            text = text.replace("${workspaceFolder}", workspace)
            return re.sub(r"\$\{input:(\w+)\}", lambda m: answers[m.group(1)], text)

        gdb = Gdb(expand(config["cwd"]))
        self.addCleanup(gdb.process.kill)
        for setup in config.get("setupCommands", []):
            gdb.command(expand(setup["text"]), setup.get("ignoreFailures", False))
        gdb.command(f'-file-exec-and-symbols "{expand(config["program"])}"')
        # As VS Code passes them: an argument with a space in double quotes, the
        # rest as they stand (gdb's shell expands the library's file pattern).
        gdb.command("-exec-arguments " + " ".join(f'"{a}"' if " " in a else a
                                                  for a in map(expand, config["args"])))
        gdb.command("-exec-run")
        stop = gdb.wait_for(r'^\*stopped,reason="([^"]*)"(.*)')
        frame = dict(re.findall(r'(\w+)="([^"]*)"', stop.group(2)))
        where = f"stopped ({stop.group(1)}) in {frame.get('func')} at {frame.get('file')}:{frame.get('line')}"
        self.assertEqual(stop.group(1), "breakpoint-hit", where)
        self.assertEqual(frame.get("func"), "native_lib_test", where)
        self.assertEqual(os.path.basename(frame.get("file", "")), os.path.basename(ARGS.source), where)
        self.assertGreater(int(frame.get("line", 0)), 0, where)
        gdb.command("-exec-continue")
        end = gdb.wait_for(r'^\*stopped,reason="([^"]*)"')
        self.assertEqual(end.group(1), "exited-normally")
        self.assertTrue(any("Hello from the guest" in line for line in gdb.seen
                            if not line.startswith(("~", "=", "^", "*"))), "the text was not printed")
        gdb.send("-gdb-exit")
        gdb.process.wait(timeout=TIMEOUT)


def options(parser):
    parser.add_argument("--workspace", required=True)
    parser.add_argument("--library", required=True, help="a library that exports native_lib_test")
    parser.add_argument("--source", required=True, help="the source file that defines it")


if __name__ == "__main__":
    test_main.main(options)
