// The timed loops of the text copies (text_forms.h). Compiled once per set,
// each time defining TEXT_FORMS as the name of its set.
#include "text_forms.h"

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "extlib/lib_velkor.h"
#include "reference_text.h"

namespace {

// The reader is a template argument rather than a pointer passed at run time, so the compiler can
// inline it into the timed loop.
template <std::string (*read)(uint8_t*, int32_t)>
void copy(size_t iterations, const TextCase& text) {
    for (size_t i = 0; i < iterations; ++i) {
        std::string copy = read(text.rdram, text.guest);
        benchmark::DoNotOptimize(copy);
    }
}

void floor_copy(size_t iterations, const TextCase& text) {
    for (size_t i = 0; i < iterations; ++i) {
        const char* source = text.host;
        // Hides the pointer's value from the optimiser, so strlen runs on every pass instead of
        // once before the loop.
        benchmark::DoNotOptimize(source);
        const size_t n = std::strlen(source);
        std::memcpy(text.floor_destination, source, n);
        // Makes the copied bytes count as read; stores that the next pass overwrites could
        // otherwise be dropped.
        benchmark::ClobberMemory();
    }
}

void string_copy(size_t iterations, const TextCase& text) {
    for (size_t i = 0; i < iterations; ++i) {
        const char* source = text.host;
        benchmark::DoNotOptimize(source);
        std::string copy(source, std::strlen(source));
        benchmark::DoNotOptimize(copy);
    }
}

}  // namespace

// Positional, in the order of TextForms' fields: all four have one type, so a swap would still
// compile.
extern const TextForms TEXT_FORMS = {copy<ptr_to_string>, copy<reference_ptr_to_string>, floor_copy,
                                     string_copy};
