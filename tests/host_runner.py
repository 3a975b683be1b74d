"""Runs velkor-host as a mod author does, for the command-line tests: the
same program, library and emulator (Wine, qemu-user) on every platform."""
import argparse
import atexit
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# What velkor-host reports first: the library's velkor_api_version, which is
# the interface version the record's header names.
_RECORD_HEADER = os.path.join(os.path.dirname(__file__), "..", "offline_build", "mod_velkor.h")
with open(_RECORD_HEADER, encoding="utf-8") as _header:
    API_VERSION = int(re.search(r"velkor_interface_version = (\d+);", _header.read()).group(1))
API_VERSION_LINE = f"velkor_api_version: {API_VERSION}"


def run_host(*args):
    """Runs velkor-host with `args`; returns the completed process."""
    command = shlex.split(ARGS.emulator) + [ARGS.host, *args]
    env = dict(os.environ, WINEDEBUG="-all")
    return subprocess.run(command, capture_output=True, env=env, timeout=120)


def as_written(text: bytes) -> bytes:
    """Standard output in the platform's default mode: CR LF on Windows."""
    return text.replace(b"\n", b"\r\n") if ARGS.platform == "Windows" else text


def stderr_lines(result):
    return result.stderr.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


def assert_fails(test, args, status, message):
    """Checks that velkor-host with `args` exits with `status`, writes nothing
    to standard output and says `message` on its first line of standard
    error; an error (status 1) is that one line, prefixed "velkor-host: "."""
    result = run_host(*args)
    test.assertEqual(result.returncode, status, result)
    test.assertEqual(result.stdout, b"")
    lines = stderr_lines(result)
    test.assertIn(message, lines[0])
    if status == 1:
        test.assertEqual(len(lines), 1, lines)  # one clear line
        test.assertTrue(lines[0].startswith("velkor-host: "), lines)


def copy_without_description(library):
    """A copy of the library at `library` (as velkor-host sees the path:
    under Wine, Z:/...) in a folder of its own, without the export
    description the build writes beside it; removed when the tests end."""
    drive = "Z:" if library.startswith("Z:") else ""
    original = library[len(drive):]
    folder = tempfile.mkdtemp(prefix="undescribed-", dir=os.path.dirname(os.path.dirname(original)))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    copy = os.path.join(folder, os.path.basename(original))
    shutil.copy2(original, copy)
    return drive + copy


def main(library_help="the library to call"):
    """Parses --host, --library, --emulator and --platform, then runs the
    calling module's unittest cases with the remaining arguments."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True, help=library_help)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--platform", default="Linux")
    ARGS, rest = parser.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
