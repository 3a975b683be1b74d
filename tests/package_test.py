#!/usr/bin/env python3
"""The archives CPack makes for one platform: their names, exactly the files
each holds, and the library, its guest headers and its symbols in them byte
for byte the ones built; and the same archives, byte for byte, when CPack
runs again on files of other times.

usage: package_test.py --cpack CPACK --build BUILD_DIR --version VERSION
           --platform PLATFORM --guest-header velkor_guest.h LIBRARY SYMBOLS

SYMBOLS is the library's symbol file, or folder (a macOS dSYM).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--guest-header", required=True, help="guest/velkor_guest.h")
    parser.add_argument("--metadata", action="append", default=[],
                        help="what the players' README must say (description, author, ...)")
    parser.add_argument("library")
    parser.add_argument("symbols")
    args = parser.parse_args()
    library = os.path.basename(args.library)
    package = f"{os.path.splitext(library)[0]}-{args.version}-{args.platform}"
    failed = False

    def check(ok, what):
        nonlocal failed
        failed |= not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}")

    def make_archives(out):
        subprocess.run([args.cpack, "--config", os.path.join(args.build, "CPackConfig.cmake"),
                        "-B", out], check=True, stdout=subprocess.DEVNULL)
        return sorted(f for f in os.listdir(out) if f.endswith(".zip"))

    with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as again:
        archives = make_archives(out)
        expected = [f"{package}-symbols.zip", f"{package}.zip"]
        check(archives == expected, f"archives: {', '.join(archives)}")
        if archives != expected:
            return 1

        # Packaged again, from inputs of another time: the same bytes.
        readme_in = os.path.join(args.build, "package", "README.txt")
        times = os.stat(readme_in)
        os.utime(readme_in, (times.st_atime + 3600, times.st_mtime + 3600))
        try:
            make_archives(again)
        finally:
            os.utime(readme_in, ns=(times.st_atime_ns, times.st_mtime_ns))
        for name in archives:
            with open(os.path.join(out, name), "rb") as first, open(os.path.join(again, name), "rb") as second:
                check(first.read() == second.read(), f"{name} made twice is the same, byte for byte")
            with zipfile.ZipFile(os.path.join(out, name)) as archive:
                names = archive.namelist()
                dates = {info.date_time for info in archive.infolist()}
                check(names == sorted(names) and len(dates) == 1,
                      f"{name}: entries sorted, one date ({', '.join(map(str, dates))})")

        with zipfile.ZipFile(os.path.join(out, f"{package}.zip")) as archive:
            members = sorted(archive.namelist())
            headers = {"extlib_imports.h": os.path.join(os.path.dirname(args.library), "extlib_imports.h"),
                       "velkor_guest.h": args.guest_header}
            check(members == sorted(f"{package}/{f}" for f in (library, "README.txt", *headers)),
                  f"{package}.zip holds {', '.join(members)}")
            for name, path in [(library, args.library), *headers.items()]:
                with open(path, "rb") as built:
                    check(archive.read(f"{package}/{name}") == built.read(),
                          f"{name} in the archive is the built file")
            mode = archive.getinfo(f"{package}/{library}").external_attr >> 16
            check(mode & 0o111 != 0, f"{library} in the archive is executable ({mode & 0o777:o})")
            readme = archive.read(f"{package}/README.txt").decode()
            check(library in readme and args.version in readme and args.platform in readme,
                  "README.txt names the file, the version and the platform")
            check(all(value in readme for value in args.metadata),
                  f"README.txt says {' and '.join(repr(v) for v in args.metadata)}")

        # Every file of the symbols, at the same place under the archive's folder.
        root = os.path.dirname(args.symbols)
        files = [args.symbols] if os.path.isfile(args.symbols) else \
            [os.path.join(folder, f) for folder, _, names in os.walk(args.symbols) for f in names]
        with zipfile.ZipFile(os.path.join(out, f"{package}-symbols.zip")) as archive:
            members = sorted(m for m in archive.namelist() if not m.endswith("/"))
            want = sorted(f"{package}/{os.path.relpath(f, root)}" for f in files)
            check(members == want, f"{package}-symbols.zip holds {', '.join(members)}")
            same = []
            for file in files:
                with open(file, "rb") as built:
                    same.append(archive.read(f"{package}/{os.path.relpath(file, root)}") == built.read())
            check(members == want and all(same), "the symbols in the archive are the built ones")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
