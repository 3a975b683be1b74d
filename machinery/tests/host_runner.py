"""Runs velkor-host as a mod author does, for the command-line tests: the
same program, library and emulator (Wine, qemu-user) on every platform."""
import atexit
import os
import shlex
import shutil
import subprocess
import tempfile

import test_main
from test_main import ARGS
from velkor_interface import API_VERSION

# What velkor-host reports first: the library's velkor_api_version, which is
# the interface version the record's header names.
API_VERSION_LINE = f"velkor_api_version: {API_VERSION}"


def run_host(*args, host=None, **options):
    """Runs velkor-host (or `host`, a copy of it) with `args`, and
    subprocess.run's `options`; returns the completed process."""
    command = shlex.split(ARGS.emulator) + [host or ARGS.host, *args]
    options.setdefault("env", os.environ)
    options["env"] = dict(options["env"], WINEDEBUG="-all")
    if "stdout" not in options:
        options["capture_output"] = True
    else:
        options.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, timeout=120, **options)


def as_written(text: bytes) -> bytes:
    """Standard output in the platform's default mode: CR LF on Windows."""
    return text.replace(b"\n", b"\r\n") if ARGS.platform == "Windows" else text


def stderr_lines(result):
    return result.stderr.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


def assert_fails(test, args, status, message):
    """Checks that velkor-host with `args` exits with `status`, writes nothing
    to standard output and says `message` on its first line of standard
    error, prefixed "velkor-host: ". An error (status 1) is that one line; a
    usage error (status 2) is followed by one saying where the usage is."""
    result = run_host(*args)
    test.assertEqual(result.returncode, status, result)
    test.assertEqual(result.stdout, b"")
    lines = stderr_lines(result)
    test.assertIn(message, lines[0])
    test.assertTrue(lines[0].startswith("velkor-host: "), lines)
    test.assertEqual(lines[1:], ["see velkor-host --help"] if status == 2 else [], lines)


def assert_each_fails(test, cases):
    """assert_fails for each (args, status, message) of `cases`, each a
    subtest."""
    for args, status, message in cases:
        with test.subTest(args=args):
            assert_fails(test, args, status, message)


def build_path(path):
    """A path the test program was given (under Wine, Z:/...), as this
    script reaches it."""
    return path[2:] if path.startswith("Z:") else path


def copy_without_description(library):
    """A copy of the library at `library` (as velkor-host sees the path:
    under Wine, Z:/...) in a folder of its own, without the export
    description the build writes beside it; removed when the tests end."""
    drive = "Z:" if library.startswith("Z:") else ""
    original = build_path(library)
    folder = tempfile.mkdtemp(prefix="undescribed-", dir=os.path.dirname(os.path.dirname(original)))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    copy = os.path.join(folder, os.path.basename(original))
    shutil.copy2(original, copy)
    return drive + copy


def main(library_help="the library to call"):
    """Runs the calling script's unittest cases, given --host, --library,
    --emulator and --platform."""
    def declare(parser):
        parser.add_argument("--host", required=True)
        parser.add_argument("--library", required=True, help=library_help)
        parser.add_argument("--emulator", default="")
        parser.add_argument("--platform", default="Linux")
        parser.add_argument("--other-version-library", default="",
                            help="a library of another interface version")
    test_main.main(declare)
