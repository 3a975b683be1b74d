#!/usr/bin/env python3
"""The archives CPack makes for one platform: their names, exactly the files
each holds, and the library, its guest headers and its symbols in them byte
for byte the ones built; and the same archives, byte for byte, when CPack
runs again on files of other times.

usage: package_test.py --cpack CPACK --build BUILD_DIR --version VERSION
           --platform PLATFORM --guest-header extlib_guest.h LIBRARY SYMBOLS

SYMBOLS is the library's symbol file, or folder (a macOS dSYM).
"""
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

import test_main
from test_main import ARGS


def make_archives(out):
    subprocess.run([ARGS.cpack, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", out],
                   check=True, stdout=subprocess.DEVNULL)
    return sorted(f for f in os.listdir(out) if f.endswith(".zip"))


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Archives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = os.path.basename(ARGS.library)
        cls.package = f"{os.path.splitext(cls.library)[0]}-{ARGS.version}-{ARGS.platform}"
        cls.scratch = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.scratch.name, "first")
        cls.archives = make_archives(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def archive(self, name):
        self.assertIn(name, self.archives)
        return zipfile.ZipFile(os.path.join(self.out, name))

    def test_one_archive_of_the_library_and_one_of_its_symbols(self):
        self.assertEqual(self.archives, [f"{self.package}-symbols.zip", f"{self.package}.zip"])

    def test_made_again_from_inputs_of_another_time_the_same_bytes(self):
        readme_in = os.path.join(ARGS.build, "package", "README.txt")
        times = os.stat(readme_in)
        os.utime(readme_in, (times.st_atime + 3600, times.st_mtime + 3600))
        again = os.path.join(self.scratch.name, "again")
        try:
            make_archives(again)
        finally:
            os.utime(readme_in, ns=(times.st_atime_ns, times.st_mtime_ns))
        for name in self.archives:
            with self.subTest(name):
                self.assertTrue(read(os.path.join(self.out, name)) == read(os.path.join(again, name)),
                                "made twice, not the same byte for byte")
                with self.archive(name) as archive:
                    names = archive.namelist()
                    self.assertEqual(names, sorted(names))
                    self.assertEqual(len({info.date_time for info in archive.infolist()}), 1,
                                     "entries of more than one date")

    def test_the_library_archive_holds_the_built_files_and_a_readme(self):
        package, library = self.package, self.library
        with self.archive(f"{package}.zip") as archive:
            headers = {"extlib_imports.h": os.path.join(os.path.dirname(ARGS.library), "extlib_imports.h"),
                       "extlib_guest.h": ARGS.guest_header}
            self.assertEqual(sorted(archive.namelist()),
                             sorted(f"{package}/{f}" for f in (library, "README.txt", *headers)))
            for name, path in [(library, ARGS.library), *headers.items()]:
                self.assertTrue(archive.read(f"{package}/{name}") == read(path),
                                f"{name} in the archive is not the built file")
            mode = archive.getinfo(f"{package}/{library}").external_attr >> 16
            self.assertNotEqual(mode & 0o111, 0, f"{library} in the archive is not executable ({mode:o})")
            readme = archive.read(f"{package}/README.txt").decode()
            for value in (library, ARGS.version, ARGS.platform, *ARGS.metadata):
                self.assertIn(value, readme, "README.txt")

    def test_the_symbols_archive_holds_every_symbol_file_where_the_build_put_it(self):
        root = os.path.dirname(ARGS.symbols)
        files = [ARGS.symbols] if os.path.isfile(ARGS.symbols) else \
            [os.path.join(folder, f) for folder, _, names in os.walk(ARGS.symbols) for f in names]
        with self.archive(f"{self.package}-symbols.zip") as archive:
            members = sorted(m for m in archive.namelist() if not m.endswith("/"))
            self.assertEqual(members, sorted(f"{self.package}/{os.path.relpath(f, root)}" for f in files))
            for file in files:
                self.assertTrue(archive.read(f"{self.package}/{os.path.relpath(file, root)}") == read(file),
                                f"{file} in the archive is not the built one")


class ReproducibleZip(unittest.TestCase):
    # CPack writes its entries in order already, so the archives above
    # cannot show that the tool sorts them: an archive in reverse order can.
    def test_entries_are_sorted_dated_alike_with_fixed_modes(self):
        tool = os.path.join(os.path.dirname(__file__), "..", "tools", "reproducible_zip.py")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "unsorted.zip")
            with zipfile.ZipFile(path, "w") as archive:
                for name, date, mode in [("z.txt", (2020, 5, 6, 7, 8, 10), 0o100600),
                                         ("b/run", (2021, 1, 1, 0, 0, 0), 0o100700),
                                         ("b/", (2019, 1, 1, 0, 0, 0), 0o040700),
                                         ("a.txt", (1999, 12, 31, 23, 59, 58), 0o100666)]:
                    info = zipfile.ZipInfo(name, date)
                    info.create_system = 3
                    info.external_attr = mode << 16
                    archive.writestr(info, b"" if name.endswith("/") else name.encode())
            subprocess.run([sys.executable, tool, path], check=True,
                           env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
            with zipfile.ZipFile(path) as archive:
                infos = archive.infolist()
                self.assertEqual([info.filename for info in infos],
                                 ["a.txt", "b/", "b/run", "z.txt"])
                self.assertEqual({info.date_time for info in infos}, {(2023, 11, 14, 22, 13, 20)})
                self.assertEqual([info.external_attr >> 16 for info in infos],
                                 [0o100644, 0o040755, 0o100755, 0o100644])
                self.assertEqual(archive.read("z.txt"), b"z.txt")


def options(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--guest-header", required=True, help="guest/extlib_guest.h")
    parser.add_argument("--metadata", action="append", default=[],
                        help="what the players' README must say (description, author, ...)")
    parser.add_argument("library")
    parser.add_argument("symbols")


if __name__ == "__main__":
    test_main.main(options)
