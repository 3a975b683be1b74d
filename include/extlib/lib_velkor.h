// Guest call helpers: the view an exported function has of one guest call.
//
// Every export receives `rdram`, the first byte of guest memory, and `ctx`,
// the guest register record. These helpers read the call's arguments out of
// the record and guest memory and store its result back into the record.
// They are header-only and keep no state, so every export carries its own
// inlined copy and nothing beyond the export itself crosses the library's
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "mod_velkor.h"

// Marks a function or variable as one of the library's exports: plain C name,
// default visibility, the platform's standard calling convention.
#if defined(_WIN32)
#define EXTLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define EXTLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Guest address of the first byte of guest memory (the directly mapped
// segment). The guest byte at address A lies at host offset
// (A - guest_memory_base) XOR 3 from `rdram`: the host keeps guest memory as
// 32-bit words in its own (little-endian) byte order.
inline constexpr uint32_t guest_memory_base = 0x80000000u;

// Returns the host address of byte `k` of the guest object at guest pointer
// `str`. The pointer is sign-extended and the sum taken at 64 bits, so it
// never wraps at 32 bits; no range is checked.
inline uint8_t* guest_byte(uint8_t* rdram, int32_t str, uint64_t k) {
    const uint64_t guest = static_cast<uint64_t>(static_cast<int64_t>(str)) + k;
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(rdram) +
                                      ((guest ^ 3u) + guest_memory_base));
}

// Returns the guest argument at position `index` as a `T`. Argument 0 is in
// `r4`; an `int` is the register's low-order 32 bits read as signed, the
// high-order half plays no part. `rdram` is not used for argument 0.
template <int index, typename T>
T _arg(uint8_t* rdram, velkor_context* ctx) {
    static_assert(index == 0, "_arg: only argument 0 (r4) is supported");
    static_assert(std::is_same_v<T, int>, "_arg: only int arguments are supported");
    (void)rdram;
    const gpr raw_arg = ctx->r4;
    return static_cast<int32_t>(static_cast<uint32_t>(raw_arg));
}

// Returns a copy of the NUL-terminated guest text at guest pointer `str`,
// without its terminating zero byte. Bytes are copied unchanged. Makes one
// allocation, sized before the copy; throws std::length_error or
// std::bad_alloc when the text cannot be held.
inline std::string ptr_to_string(uint8_t* rdram, int32_t str) {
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

// Returns a copy of the guest text whose guest pointer is argument
// `arg_index`.
template <int arg_index>
std::string _arg_string(uint8_t* rdram, velkor_context* ctx) {
    const int32_t str = _arg<arg_index, int>(rdram, ctx);
    return ptr_to_string(rdram, str);
}

// Stores `val` as the guest call's result. An `int` goes into all 64 bits
// of `r2`, sign-extended as the guest holds 32-bit values.
template <typename T>
void _return(velkor_context* ctx, T val) {
    static_assert(std::is_same_v<T, int>, "_return: only int results are supported");
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(val));
}
