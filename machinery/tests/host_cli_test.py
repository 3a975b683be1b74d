#!/usr/bin/env python3
"""The velkor-host command as a mod author runs it: exact standard output,
its report on standard error, and one clear line for every error."""
import os
import shutil
import subprocess
import tempfile
import unittest

import host_runner
from host_runner import API_VERSION, as_written, assert_each_fails, assert_fails, run_host, stderr_lines


class Calls(unittest.TestCase):
    def test_writes_the_text_and_reports_version_and_r2(self):
        cases = [
            ([""], b"\n"),
            (["Hello from the guest"], b"Hello from the guest\n"),
            (["--address", "0x80000001", "odd start"], b"odd start\n"),
            (["--address", "0x80000003", "--memory", "64", "end"], b"end\n"),
            (["--", "--not-an-option"], b"--not-an-option\n"),
        ]
        if host_runner.ARGS.platform != "Windows":  # Windows hands main() its ANSI code page
            cases.append((["caf\u00e9 \u2713"], "caf\u00e9 \u2713\n".encode()))
        for extra, stdout in cases:
            with self.subTest(extra=extra):
                result = run_host(host_runner.ARGS.library, "native_lib_test", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, as_written(stdout))
                self.assertEqual(stderr_lines(result),
                                 [host_runner.API_VERSION_LINE, "r2: 0x0000000000000000 (0)"])

    def test_help(self):
        result = run_host("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"usage: velkor-host"), result.stdout)
        self.assertEqual(result.stderr, b"")


class Errors(unittest.TestCase):
    def test_errors(self):
        with tempfile.NamedTemporaryFile(suffix=".so", dir=os.path.dirname(host_runner.ARGS.host),
                                         delete=False) as not_a_library:
            not_a_library.write(b"this is not a library\n")
        self.addCleanup(os.remove, not_a_library.name)
        missing = host_runner.ARGS.library + ".missing"
        cases = [
            ([missing, "native_lib_test", "x"], 1, "no such file: " + missing),
            ([not_a_library.name, "native_lib_test", "x"], 1, "as a library"),
            ([host_runner.ARGS.library, "no_such_export", "x"], 1, "has no export named no_such_export"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x7fffffff", "x"], 1,
             "is outside guest memory"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x807ffffe", "xy"], 1,
             "do not fit in guest memory"),
            ([host_runner.ARGS.library, "native_lib_test", "--address", "0x1ffffffff", "x"], 2,
             "wider than 32 bits"),
            ([host_runner.ARGS.library, "native_lib_test", "--memory", "6", "x"], 1, "multiple of 4"),
            ([], 2, "expected LIBRARY EXPORT [ARG...]"),
            ([host_runner.ARGS.library], 2, "expected LIBRARY EXPORT [ARG...]"),
            ([host_runner.ARGS.library, "native_lib_test"], 2,
             "native_lib_test takes 1 argument, not 0: native_lib_test(text text)"),
            ([host_runner.ARGS.library, "native_lib_test", "a", "b"], 2, "takes 1 argument, not 2"),
            ([host_runner.ARGS.library, "native_lib_test", "x", "--frobnicate"], 2,
             "unknown option --frobnicate"),
            (["--frobnicate", host_runner.ARGS.library, "native_lib_test"], 2, "unknown option --frobnicate"),
            ([host_runner.ARGS.library, "native_lib_test", "--address"], 2, "--address needs a value"),
            (["--timeout", "1", host_runner.ARGS.library, "native_lib_test"], 2,
             "--timeout and --max-instructions limit a program run with --guest"),
            # Every option value that cannot be read is a usage error.
            *[([option, value, host_runner.ARGS.library, "native_lib_test", "x"], 2,
               f"invalid {name}: {value} (")
              for option, name, values in [
                  ("--memory", "memory", ["abc", "-4", "", "18446744073709551616"]),
                  ("--address", "address", ["-1", "xyz", "banana"]),
                  ("--api-version", "interface version", ["abc", "-1"]),
              ] for value in values],
            (["--api-version", "4294967296", host_runner.ARGS.library, "native_lib_test"], 2,
             "interface version 4294967296 is wider than 32 bits"),
            # Only a path with nothing there is "no such file".
            (["/", "native_lib_test"], 1, "/ is a directory, not a library"),
            # Only the library's own exports are exports, and only functions
            # can be called.
            ([host_runner.ARGS.library, "velkor_api_version"], 1,
             "'s export velkor_api_version is data, not a function"),
            ([host_runner.ARGS.library, "system", "text:echo escaped"], 1,
             "has no export named system"),
            ([host_runner.ARGS.library, "malloc", "int:16"], 1, "has no export named malloc"),
            ([host_runner.ARGS.library, "free", "int:0"], 1, "has no export named free"),
        ]
        if host_runner.ARGS.platform != "Windows":
            cases.append(([os.devnull, "native_lib_test"], 1,
                          os.devnull + " is not a library: not a regular file"))
        assert_each_fails(self, cases)


def copy_host(folder):
    """A copy of velkor-host in `folder`, with the libraries beside it that
    it finds there (Unicorn's, where guest mode is built)."""
    beside = os.path.dirname(host_runner.ARGS.host)
    for name in os.listdir(beside):
        if name.startswith(("libunicorn.so", "libunicorn.2.dylib", "unicorn.dll")):
            shutil.copy(os.path.join(beside, name), folder)
    return shutil.copy(host_runner.ARGS.host, folder)


class Checks(unittest.TestCase):
    def test_libraries_are_found_without_a_build_path(self):
        # Where velkor-host's loader looks for its libraries (DT_RUNPATH):
        # beside it, never in a folder of the build machine's.
        if host_runner.ARGS.platform != "Linux":
            self.skipTest("an ELF program's search path")
        dynamic = subprocess.run(["readelf", "-d", host_runner.ARGS.host], capture_output=True,
                                 text=True, check=True).stdout
        paths = [line.split("[", 1)[1].rstrip("]")
                 for line in dynamic.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]
        for path in ":".join(paths).split(":") if paths else []:
            self.assertTrue(path.startswith("$ORIGIN"), dynamic)

    def test_wild_guest_pointers_are_one_line(self):
        # Anywhere a guest pointer can lead outside guest memory: just past
        # it, far past it, null, and high in the 4 GiB it can name.
        # A guest pointer as a number: the library without its description,
        # which would read the argument as a text.
        library = host_runner.copy_without_description(host_runner.ARGS.library)
        for address in ("0x80800000", "0x80900000", "0x0", "0x7fff0000"):
            with self.subTest(address=address):
                result = run_host(library, "native_lib_test", "int:" + address)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(stderr_lines(result), [
                    host_runner.API_VERSION_LINE,
                    f"velkor-host: native_lib_test accessed guest address {address}, outside "
                    "guest memory (0x80000000 to 0x807fffff)"])

    def test_another_interface_version_is_refused_unless_accepted(self):
        library = host_runner.ARGS.other_version_library
        other = API_VERSION + 1
        assert_fails(self, [library, "native_lib_test"], 1,
                     f"{library} exports velkor_api_version {other}, but this host speaks "
                     f"interface version {API_VERSION} (--api-version {other} calls it anyway)")
        result = run_host("--api-version", str(other), library, "native_lib_test")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stderr_lines(result),
                         [f"velkor_api_version: {other}", "r2: 0x0000000000000007 (7)"])

    def test_a_library_named_without_a_folder_is_the_one_in_the_current_folder(self):
        name = os.path.basename(host_runner.ARGS.library)
        with tempfile.TemporaryDirectory() as root:
            here = os.path.join(root, "here")
            elsewhere = os.path.join(root, "elsewhere")
            os.makedirs(here)
            os.makedirs(elsewhere)
            shutil.copy(host_runner.build_path(host_runner.ARGS.library), os.path.join(here, name))
            # Another library of that name where the loader looks first: on
            # LD_LIBRARY_PATH, and beside the program on Windows.
            shutil.copy(host_runner.build_path(host_runner.ARGS.other_version_library),
                        os.path.join(elsewhere, name))
            host = copy_host(elsewhere)
            env = dict(os.environ, LD_LIBRARY_PATH=elsewhere)
            result = run_host(name, "native_lib_test", "from here", host=host, cwd=here, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, as_written(b"from here\n"))

    def test_output_that_cannot_be_written_is_an_error(self):
        def closed():
            os.close(1)

        def broken_pipe():
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        cases = [
            ("standard output closed", dict(stdout=subprocess.DEVNULL, preexec_fn=closed)),
            ("a full device", dict(stdout=os.open("/dev/full", os.O_WRONLY))),
            ("a pipe with no reader", dict(stdout=broken_pipe())),
        ]
        for what, options in cases:
            with self.subTest(what):
                result = run_host(host_runner.ARGS.library, "native_lib_test", "lost", **options)
                if isinstance(options["stdout"], int) and options["stdout"] > 2:
                    os.close(options["stdout"])
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = stderr_lines(result)
                self.assertTrue(lines[-1].startswith("velkor-host: cannot write standard output"),
                                lines)


if __name__ == "__main__":
    host_runner.main()
