#!/usr/bin/env python3
"""Guest code against a library's generated extlib_imports.h: a call with
the wrong types does not compile, with either guest compiler, and neither
does a guest program whose export changed its types in C++ alone; clang's
MIPS III code is refused a call with 64-bit integers, saying what to do.
Runs the guest build's own compile commands on small sources."""
import concurrent.futures
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_main  # noqa: E402
from test_main import ARGS  # noqa: E402

# (what, the body of main, text the compiler's messages hold)
WRONG_CALLS = [
    ("a number for a text", 'return label_width(3, 1.5f, 3);', "label"),
    ("a text for an int", 'return label_width("a", 1.5f, "3");', "count"),
    ("a fraction for an int", 'return label_width("a", 1.5f, 2.5);', "2.5"),
    ("too few arguments", 'return label_width("a", 1.5f);', "label_width"),
    ("a read-only text for a buffer", 'return (int)greet("fixed", 6, "x");', "buffer"),
    ("a pointer of another type", 'static int v[2]; negate_all(v, 2); return 0;', "values"),
    ("a pointer for a number", 'static char b[4]; return (int)greet(b, b, "x");', "capacity"),
]


def commands():
    found = {"clang": ARGS.clang, "gcc": ARGS.gcc}
    return {compiler: shlex.split(command) for compiler, command in found.items() if command}


def compile_guest(compiler, source_text, imports, *include):
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "program.c")
        with open(source, "w") as out:
            out.write(source_text)
        command = [*commands()[compiler], f"-I{imports}", *(f"-I{d}" for d in include), "-c", source,
                   "-o", os.path.join(scratch, "program.o")]
        return subprocess.run(command, capture_output=True, text=True, timeout=120)


def program(body):
    return '#include "extlib_imports.h"\n\nint main(void) {\n    ' + body + "\n}\n"


class GuestCompileErrors(unittest.TestCase):
    def assert_fails(self, result, *fragments):
        self.assertNotEqual(result.returncode, 0, "compiled")
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)

    def test_a_call_with_the_wrong_types_does_not_compile(self):
        jobs = [(compiler, what, body, fragment) for compiler in commands()
                for what, body, fragment in WRONG_CALLS]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(lambda job: compile_guest(job[0], program(job[2]), ARGS.imports), jobs)
        for (compiler, what, _, fragment), result in zip(jobs, results):
            with self.subTest(what, compiler=compiler):
                self.assert_fails(result, "error", fragment)

    def test_the_right_call_compiles(self):
        for compiler in commands():
            with self.subTest(compiler=compiler):
                result = compile_guest(compiler, program('return label_width("a", 1.5f, 3);'),
                                       ARGS.imports)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_import_declared_again_by_hand_with_other_types(self):
        source = ('#include "extlib_imports.h"\n'
                  "EXTLIB_IMPORT(int, label_width, (const char* label, int scale, int count));\n"
                  'int main(void) { return label_width("a", 1, 3); }\n')
        for compiler in commands():
            with self.subTest(compiler=compiler):
                self.assert_fails(compile_guest(compiler, source, ARGS.imports), "label_width")

    def test_a_type_changed_in_cplusplus_alone(self):
        # The planted library's label_width takes an int scale: the guest
        # program written for the float one no longer compiles.
        with open(os.path.join(ARGS.planted_imports, "extlib_imports.h")) as header:
            self.assertIn("int scale", header.read(), "the plant did not take")
        with open(ARGS.program) as source:
            text = source.read()
        folder = os.path.dirname(os.path.abspath(ARGS.program))
        for compiler in commands():
            with self.subTest(compiler=compiler):
                result = compile_guest(compiler, text, ARGS.imports, folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_fails(compile_guest(compiler, text, ARGS.planted_imports, folder), "1.5")

    def test_64_bit_integers_from_clang_mips3_code(self):
        source = program("return wide_sum(1, 2, 3) == 6 ? 0 : 1;")
        result = compile_guest("clang", source, ARGS.imports)
        self.assert_fails(result, "'wide_sum' is unavailable", "COMPILER gcc", "ARCH mips2")
        self.assertEqual(compile_guest("gcc", source, ARGS.imports).returncode, 0)


def options(parser):
    parser.add_argument("--clang", required=True, help="clang's guest compile command")
    parser.add_argument("--gcc", required=True, help="GCC's guest compile command")
    parser.add_argument("--imports", required=True, help="the typed library's header folder")
    parser.add_argument("--planted-imports", required=True,
                        help="the header folder of the typed library with label_width's scale an int")
    parser.add_argument("--program", required=True, help="label_width.c")


if __name__ == "__main__":
    test_main.main(options)
