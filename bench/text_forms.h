// The timed loops of the text copies, one set per compiler: text_forms.cpp
// is compiled by the build's own compiler and again by a second one, so that
// one run times the same header as each compiles it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

// One text, both in guest memory and as ordinary NUL-terminated host bytes
// at the same alignment; and a destination for the floor's copy.
struct TextCase {
    uint8_t* rdram;
    int32_t guest;     // guest pointer
    const char* host;  // NUL-terminated host copy
    char* floor_destination;
};

using TextLoop = void (*)(benchmark::State&, const TextCase&);

// Each runs `state`'s iterations of one way of copying the text:
struct TextForms {
    TextLoop shipped;    // ptr_to_string, as the library ships it
    TextLoop reference;  // the byte-at-a-time form of its definition
    TextLoop floor;      // strlen plus memcpy from host memory into a preallocated buffer
    TextLoop string;  // std::string(p, strlen(p)) of the host bytes: the same allocation and copy
};

// text_forms.cpp as compiled by the build's compiler, and (when the build
// has it, EXTLIB_BENCH_SECOND_COMPILER) by the second compiler.
#define TEXT_FORMS_EXPORT __attribute__((visibility("default")))
TEXT_FORMS_EXPORT extern const TextForms first_compiler_forms;
TEXT_FORMS_EXPORT extern const TextForms second_compiler_forms;
