#!/usr/bin/env python3
"""Misuses of the guest call helpers fail to compile, each with a message a
mod author can act on; correct use compiles. Runs the build's own C++
compiler on small sources."""
import concurrent.futures
import os
import shlex
import subprocess
import tempfile
import unittest

import test_main
from test_main import ARGS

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
    # Types whose width or signedness differs between the platforms. (On
    # Linux long is int64_t itself, and compiles; the Windows and macOS
    # builds refuse it.)
    ("a long double parameter",
     "int f(long double x) { return int(x); }\nEXTLIB_TYPED_EXPORT(e, f);",
     "long double is 64, 80 or 128 bits, by platform: use double"),
    ("a plain char parameter",
     "int f(char c) { return c; }\nEXTLIB_TYPED_EXPORT(e, f);",
     "char is signed on some platforms and unsigned on others: use int8_t or uint8_t"),
    ("a plain char result",
     "char f(int c) { return char(c); }\nEXTLIB_TYPED_EXPORT(e, f);",
     "use int8_t or uint8_t"),
    ("_return of a long double",
     "EXTLIB_EXPORT void e(uint8_t*, velkor_context* c) { _return(c, 1.0L); }",
     "use double"),
    ("a store through a guest_ptr to const",
     "void f(uint8_t* r, guest_ptr<const int16_t> p) { guest_store(r, p, int16_t(1)); }\n"
     "EXTLIB_TYPED_EXPORT(e, f);",
     "guest_store: the guest_ptr points to const"),
    ("a description of a function that is not an export",
     "int f(int n) { return n; }\nEXTLIB_DESCRIBE_EXPORT(int, f, (int n));",
     "EXTLIB_DESCRIBE_EXPORT: f is not an export taking (uint8_t* rdram, velkor_context* ctx)"),
]
# Refused wherever long is not the platform's int64_t: run by every build,
# the message checked where the compiler's target is such a platform.
WIDTH_DEPENDENT = [
    ("a long parameter",
     "int f(long n) { return int(n); }\nEXTLIB_TYPED_EXPORT(e, f);",
     "long is 32 bits on Windows and 64 bits elsewhere: use int32_t or int64_t"),
    ("an unsigned long result",
     "unsigned long f(int n) { return n; }\nEXTLIB_TYPED_EXPORT(e, f);",
     "use uint32_t or uint64_t"),
]

CORRECT = """
namespace mod {
int add_label(std::string name, float scale, int count) { return int(name.size() * scale) * count; }
double mix(uint8_t* rdram, int8_t a, bool b, const std::string& c, uint64_t d, double e, float f,
           guest_ptr<uint16_t> g, guest_ptr<const char> h) {
    guest_store(rdram, g + 1, uint16_t(a));
    return a + b + double(c.size()) + double(d) + e + f + guest_load(rdram, h);
}
void nothing() noexcept {}
}
EXTLIB_TYPED_EXPORT(add_label, mod::add_label);
EXTLIB_TYPED_EXPORT(mix, mod::mix);
EXTLIB_TYPED_EXPORT(nothing, mod::nothing);
EXTLIB_EXPORT void by_hand(uint8_t* r, velkor_context* c) {
    _return(c, _arg<0, int>(r, c) + _arg<5, int16_t>(r, c) + _arg<6, int64_t>(r, c));
}
EXTLIB_DESCRIBE_EXPORT(int64_t, by_hand, (int a, int b, int c, int d, int e, int16_t f, int64_t g));
"""


def compile_source(body, standard="c++20", *defines):
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "source.cpp")
        with open(source, "w") as out:
            out.write(PRELUDE + body + "\n")
        command = [ARGS.compiler, *shlex.split(ARGS.compiler_args), f"-std={standard}", *defines, "-c",
                   "-Wall", "-Wextra", "-Werror", *(f"-I{d}" for d in ARGS.includes.split(";")),
                   source, "-o", os.path.join(scratch, "source.o")]
        return subprocess.run(command, capture_output=True, text=True, timeout=300)


class CompileErrors(unittest.TestCase):
    def test_correct_use_compiles_without_warnings(self):
        for defines in ([], ["-DEXTLIB_DESCRIBE_EXPORTS"]):
            with self.subTest(defines=defines):
                result = compile_source(CORRECT, "c++20", *defines)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_older_standard_fails_with_the_one_needed(self):
        result = compile_source(CORRECT, standard="c++17")
        self.assertNotEqual(result.returncode, 0, "compiled")
        self.assertIn("lib_velkor.h needs C++20", result.stderr)

    def test_platform_width_types_fail_where_long_is_not_int64_t(self):
        long_is_int64 = compile_source("static_assert(std::is_same_v<long, int64_t>);").returncode == 0
        for what, body, message in WIDTH_DEPENDENT:
            with self.subTest(what):
                result = compile_source(body)
                if long_is_int64:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0, "compiled")
                    self.assertIn(message, result.stderr)

    def test_each_misuse_fails_with_its_message(self):
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(compile_source, [body for _, body, _ in MISUSES])
        for (what, _, message), result in zip(MISUSES, results):
            with self.subTest(what):
                self.assertNotEqual(result.returncode, 0, "compiled")
                self.assertIn(message, result.stderr)


def options(parser):
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--compiler-args", default="")
    parser.add_argument("--includes", required=True, help="include directories, separated by ;")


if __name__ == "__main__":
    test_main.main(options)
