#!/usr/bin/env python3
"""Rewrites zip archives so that the same files always give the same bytes:
entries sorted by name, each dated the time of the source tree's last
commit (SOURCE_DATE_EPOCH when set, the zip format's earliest date when
neither is known), with fixed permissions (0755 for folders and for files
that were executable, else 0644) and no other metadata.

usage: reproducible_zip.py [--source DIR] ARCHIVE...
"""
import argparse
import os
import subprocess
import sys
import time
import zipfile

EARLIEST = 315532800  # 1980-01-01, the first time a zip entry can hold


def epoch(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        try:
            return int(os.environ["SOURCE_DATE_EPOCH"])
        except ValueError:
            sys.exit(f"reproducible_zip: SOURCE_DATE_EPOCH is {os.environ['SOURCE_DATE_EPOCH']!r}, "
                     "not a number of seconds: set it to one, or unset it")
    result = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True)
    return int(result.stdout) if result.returncode == 0 and result.stdout.strip() else EARLIEST


def rewrite(path, when):
    date_time = time.gmtime(max(when, EARLIEST))[:6]
    with zipfile.ZipFile(path) as archive:
        entries = sorted(archive.infolist(), key=lambda entry: entry.filename)
        contents = {entry.filename: archive.read(entry) for entry in entries}
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w") as out:
        for entry in entries:
            folder = entry.is_dir()
            executable = (entry.external_attr >> 16) & 0o111
            mode = 0o040755 if folder else 0o100755 if executable else 0o100644
            info = zipfile.ZipInfo(entry.filename, date_time)
            info.create_system = 3  # Unix, whose permissions external_attr holds
            info.external_attr = mode << 16 | (0x10 if folder else 0)
            info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
            out.writestr(info, contents[entry.filename], compresslevel=9)
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=".", help="the source tree, for its last commit's time")
    parser.add_argument("archives", nargs="+")
    args = parser.parse_args()
    when = epoch(args.source)
    for path in args.archives:
        try:
            rewrite(path, when)
        except (OSError, zipfile.BadZipFile) as error:
            sys.exit(f"reproducible_zip: {path}: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
