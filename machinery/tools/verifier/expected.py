"""What the build expects of a library (verifier_expectations.json)."""
import json
import sys


class Expected:
    """What the build expects of a library: the expectations file it
    writes, and the export description that file names."""

    def __init__(self, path, name=None):
        try:
            with open(path, encoding="utf-8") as expectations:
                expect = json.load(expectations)
            self.platform, self.version = expect["platform"], expect["version"]
            self.name = name or expect["name"]
            self.metadata = {field: expect[field]
                             for field in ("description", "author", "copyright", "homepage")}
            self.exports_path, self.build_paths = expect["exports"], expect["build_paths"]
            # The oldest glibc, macOS and Windows the libraries run on
            # (cmake/platform_floors.cmake), as tuples of numbers.
            self.floors = {system: tuple(int(part) for part in version.split("."))
                           for system, version in expect["floors"].items()}
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
            sys.exit(f"verify_binaries: {path}: not the build's expectations ({error}): reconfigure")
        try:
            with open(self.exports_path, encoding="utf-8") as description:
                described = json.load(description)["exports"]
            self.exports = tuple(sorted(export["name"] for export in described))
            self.functions = tuple(sorted(export["name"] for export in described
                                          if export["kind"] == "function"))
            # The functions whose code checks a stack canary when compiled
            # with the stack protector (the build compiles the description so).
            self.protected = tuple(sorted(export["name"] for export in described
                                          if export.get("stack_protected")))
        except (OSError, ValueError, KeyError, TypeError) as error:
            sys.exit(f"verify_binaries: {self.exports_path} is not an export description ({error}): "
                     "rebuild the library")
