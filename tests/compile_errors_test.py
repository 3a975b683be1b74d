#!/usr/bin/env python3
"""Misuses of the guest call helpers fail to compile, each with a message a
mod author can act on; correct use compiles. Runs the build's own C++
compiler on small sources."""
import argparse
import concurrent.futures
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

ARGS = None

PRELUDE = """
#include <string>
#include <string_view>
#include <vector>
#include "extlib/lib_velkor.h"
"""

# (what, source, the message the compiler must print)
MISUSES = [
    ("a host pointer parameter",
     "int f(int* p) { return *p; }\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<f>(r, c); }",
     "a guest pointer is a guest address, not a host pointer"),
    ("a string_view parameter",
     "int f(std::string_view t) { return int(t.size()); }\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<f>(r, c); }",
     "take a guest text as std::string"),
    ("a struct parameter",
     "struct point { int x, y; };\n"
     "int f(point p) { return p.x; }\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<f>(r, c); }",
     "_call: unsupported parameter type"),
    ("a non-const reference parameter",
     "int f(int& n) { return n; }\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<f>(r, c); }",
     "take each parameter by value or by const reference"),
    ("a text result",
     "std::string f(int n) { return std::to_string(n); }\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<f>(r, c); }",
     "to hand a text back, take a guest buffer"),
    ("a member function",
     "struct s { int f(int n) { return n; } };\n"
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _call<&s::f>(r, c); }",
     "_call: bind a plain function"),
    ("_arg of a float",
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _return(c, _arg<0, float>(r, c)); }",
     "bind the export with _call"),
    ("_arg of a 64-bit value at an odd word",
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _return(c, _arg<1, int64_t>(r, c)); }",
     "its index is even"),
    ("_arg of a vector",
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _arg<0, std::vector<int>>(r, c); }",
     "_arg: T is an integer type"),
    ("_return of a text",
     "EXTLIB_EXPORT void e(uint8_t*, velkor_context* c) { _return(c, std::string(\"no\")); }",
     "_return: a result is an integer type"),
    ("guest_load of a bool",
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context* c) { _return(c, guest_load<bool>(r, 0)); }",
     "guest_load: T is an integer type (not bool)"),
    ("guest_store without its type",
     "EXTLIB_EXPORT void e(uint8_t* r, velkor_context*) { guest_store(r, 0, 5); }",
     "guest_store"),
]

CORRECT = """
namespace mod {
int add_label(std::string name, float scale, int count) { return int(name.size() * scale) * count; }
double mix(uint8_t* rdram, int8_t a, bool b, const std::string& c, uint64_t d, double e, float f) {
    guest_store<uint16_t>(rdram, int32_t(0x80000000u), uint16_t(a));
    return a + b + double(c.size()) + double(d) + e + f;
}
void nothing() noexcept {}
}
EXTLIB_EXPORT void add_label(uint8_t* r, velkor_context* c) { _call<mod::add_label>(r, c); }
EXTLIB_EXPORT void mix(uint8_t* r, velkor_context* c) { _call<mod::mix>(r, c); }
EXTLIB_EXPORT void nothing(uint8_t* r, velkor_context* c) { _call<mod::nothing>(r, c); }
EXTLIB_EXPORT void by_hand(uint8_t* r, velkor_context* c) {
    _return(c, _arg<0, int>(r, c) + _arg<5, int16_t>(r, c) + _arg<6, int64_t>(r, c));
}
"""


def compile_source(body, standard="c++20"):
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "source.cpp")
        with open(source, "w") as out:
            out.write(PRELUDE + body + "\n")
        command = [ARGS.compiler, *shlex.split(ARGS.compiler_args), f"-std={standard}", "-c",
                   "-Wall", "-Wextra", "-Werror", *(f"-I{d}" for d in ARGS.include),
                   source, "-o", os.path.join(scratch, "source.o")]
        return subprocess.run(command, capture_output=True, text=True, timeout=300)


class CompileErrors(unittest.TestCase):
    def test_correct_use_compiles_without_warnings(self):
        result = compile_source(CORRECT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_older_standard_fails_with_the_one_needed(self):
        result = compile_source(CORRECT, standard="c++17")
        self.assertNotEqual(result.returncode, 0, "compiled")
        self.assertIn("lib_velkor.h needs C++20", result.stderr)

    def test_each_misuse_fails_with_its_message(self):
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(compile_source, [body for _, body, _ in MISUSES])
        for (what, _, message), result in zip(MISUSES, results):
            with self.subTest(what):
                self.assertNotEqual(result.returncode, 0, "compiled")
                self.assertIn(message, result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--compiler-args", default="")
    parser.add_argument("--include", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
