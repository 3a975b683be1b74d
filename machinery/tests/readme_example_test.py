#!/usr/bin/env python3
"""The README's worked example of a typed export works as written: its
velkor-host command line, given the library built from the README's code,
prints what the README shows. The build takes both blocks from README.md
(readme_example.cmake)."""
import os
import shlex
import subprocess
import unittest

import test_main
from test_main import ARGS


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


class ReadmeExample(unittest.TestCase):
    def test_the_call_prints_what_the_readme_shows(self):
        command = shlex.split(read(ARGS.command).replace("\\\n", " "))
        expected = read(ARGS.printed).splitlines()
        host = [word for word in command if word.endswith("velkor-host")]
        self.assertTrue(host and expected, "README.md shows no velkor-host command line and its "
                        "output for the typed export example: restore them or remove the example")
        arguments = command[command.index(host[0]) + 2:]  # after velkor-host and the library's path
        result = subprocess.run(shlex.split(ARGS.emulator) + [ARGS.host, ARGS.library, *arguments],
                                capture_output=True, env=dict(os.environ, WINEDEBUG="-all"),
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
        self.assertEqual(lines, expected)


def options(parser):
    parser.add_argument("--command", required=True, help="the README's command line, as a file")
    parser.add_argument("--printed", required=True, help="what the README says it prints, as a file")
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="")


if __name__ == "__main__":
    test_main.main(options)
