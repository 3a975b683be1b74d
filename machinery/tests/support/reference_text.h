// The byte-at-a-time forms of the guest text reads, written step by step as
// their definitions give them. The fast forms in lib_velkor.h must return
// exactly what these return; the tests and the benchmark compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extlib/lib_velkor.h"

// ptr_to_string's definition: measure up to the first zero byte, reserve
// room for the text and its zero byte once, then append byte by byte.
inline std::string reference_ptr_to_string(uint8_t* rdram, int32_t str) {
    size_t len = 0;
    while (*guest_byte(rdram, str, len) != 0) {
        ++len;
    }
    std::string ret;
    ret.reserve(len + 1);
    for (size_t i = 0; i < len; ++i) {
        ret += static_cast<char>(*guest_byte(rdram, str, i));
    }
    return ret;
}

// ptr_to_string_bounded's definition, one byte at a time: stop at the end of
// guest memory, then at a zero byte, then after `max_length` bytes.
inline bounded_text reference_ptr_to_string_bounded(uint8_t* rdram, int32_t str, size_t max_length,
                                                    size_t memory_size) {
    const uint64_t first =
        static_cast<uint64_t>(static_cast<int64_t>(str)) + velkor_guest_memory_base;
    bounded_text result{std::string(), text_end::zero_byte};
    for (size_t k = 0;; ++k) {
        if (first >= memory_size || k >= memory_size - first) {
            result.end = text_end::memory_end;
            return result;
        }
        const char byte = static_cast<char>(*guest_byte(rdram, str, k));
        if (byte == 0) {
            return result;
        }
        if (k == max_length) {
            result.end = text_end::max_length;
            return result;
        }
        result.text += byte;
    }
}
