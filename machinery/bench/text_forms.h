// The timed loops of the text copies, one set per build: text_forms.cpp is
// compiled by the build's own compiler with its C++ runtime, and again by
// Zig's clang with Zig's libc++ as the deliverables are (and each of them
// again against the headers before a change, when bench/before.sh has
// built them), so that one run times the same header as each build makes it.
// A loop takes only plain types: the sets do not share a C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

// One text, both in guest memory and as ordinary NUL-terminated host bytes
// at the same alignment; and a destination for the floor's copy.
struct TextCase {
    uint8_t* rdram;
    int32_t guest;     // guest pointer
    const char* host;  // NUL-terminated host copy
    char* floor_destination;
};

// Runs `iterations` copies of the text, in one of these ways:
using TextLoop = void (*)(size_t iterations, const TextCase& text);
struct TextForms {
    TextLoop shipped;    // ptr_to_string, as the library ships it
    TextLoop reference;  // the byte-at-a-time form of its definition
    TextLoop floor;      // strlen plus memcpy from host memory into a preallocated buffer
    TextLoop string;  // std::string(p, strlen(p)) of the host bytes: the same allocation and copy
};

// text_forms.cpp as each build compiles it, TEXT_FORMS naming the set.
#define TEXT_FORMS_EXPORT __attribute__((visibility("default")))
TEXT_FORMS_EXPORT extern const TextForms system_forms;
TEXT_FORMS_EXPORT extern const TextForms zig_forms;
TEXT_FORMS_EXPORT extern const TextForms system_forms_before;
TEXT_FORMS_EXPORT extern const TextForms zig_forms_before;
