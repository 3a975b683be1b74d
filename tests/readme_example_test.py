#!/usr/bin/env python3
"""The README's worked example of a typed export works as written: its
velkor-host command line, given the library built from the README's code,
prints what the README shows."""
import argparse
import os
import re
import shlex
import subprocess
import sys
import unittest

ARGS = None
SECTION = "## Adding your own export"


def blocks(text):
    """The fenced blocks of `text`, in order, each with its indent removed."""
    found = re.findall(r"^( *)```\w*\n(.*?)^ *```", text, re.M | re.S)
    return [re.sub(rf"^{indent}", "", body, flags=re.M) for indent, body in found]


class ReadmeExample(unittest.TestCase):
    def test_the_call_prints_what_the_readme_shows(self):
        with open(ARGS.readme, encoding="utf-8") as readme:
            text = readme.read()
        self.assertIn(SECTION, text)
        section = text[text.index(SECTION):]
        section = section[:section.find("\n## ", 1)]
        sections_blocks = blocks(section)
        at = next(i for i, b in enumerate(sections_blocks) if "velkor-host dist/linux-x86_64/" in b)
        command = shlex.split(sections_blocks[at].replace("\\\n", " "))
        command = command[command.index(next(w for w in command if w.endswith("velkor-host"))):]
        expected = sections_blocks[at + 1].splitlines()

        arguments = command[2:]  # after velkor-host and the library's path
        result = subprocess.run(shlex.split(ARGS.emulator) + [ARGS.host, ARGS.library, *arguments],
                                capture_output=True, env=dict(os.environ, WINEDEBUG="-all"),
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
        self.assertEqual(lines, expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
