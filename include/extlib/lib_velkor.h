// Guest call helpers: the view an exported function has of one guest call.
//
// Every export receives `rdram`, the first byte of guest memory, and `ctx`,
// the guest register record. These helpers read the call's arguments out of
// the record and guest memory and store its result back into the record.
// They are header-only and keep no state, so every export carries its own
// inlined copy and nothing beyond the export itself crosses the library's
// boundary.
#pragma once

#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "lib_velkor.h needs C++20: compile with -std=c++20 (CMake: extlib_headers asks for it)"
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "extlib/internal/guest_text.h"
#include "mod_velkor.h"

// Marks a function or variable as one of the library's exports: plain C name,
// default visibility, the platform's standard calling convention.
#if defined(_WIN32)
#define EXTLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define EXTLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Defines the library's `velkor_api_version` export, a plain writable
// `uint32_t` holding velkor_interface_version, which the host reads when it
// loads the library. Write `EXTLIB_EXPORT_API_VERSION;` once, in one source
// file. (Declared, then defined: GCC warns on an initialised `extern "C"`.)
#define EXTLIB_EXPORT_API_VERSION                   \
    EXTLIB_EXPORT uint32_t velkor_api_version;      \
    uint32_t velkor_api_version = velkor_interface_version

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

namespace extlib::internal {

template <typename T>
inline constexpr bool always_false = false;

// Integers the guest passes in one 32-bit word, and in a pair of words.
template <typename T>
inline constexpr bool is_word_integer = std::is_integral_v<T> && sizeof(T) <= 4;
template <typename T>
inline constexpr bool is_pair_integer = std::is_integral_v<T> && sizeof(T) == 8;

// Values guest memory holds at an address that is a multiple of their size.
template <typename T>
inline constexpr bool is_memory_value =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, float> ||
    std::is_same_v<T, double>;

// A 32-bit guest value as the guest's 64-bit registers hold it.
inline gpr sign_extend(uint32_t word) {
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(word)));
}

// The host address of the aligned 1-, 2- or 4-byte guest value `offset`
// bytes past guest pointer `address`. Such a value lies inside one host
// word, in host byte order, so its lowest host byte holds its last guest byte.
inline uint8_t* value_bytes(uint8_t* rdram, int32_t address, uint64_t offset, size_t size) {
    return guest_byte(rdram, address, offset + size - 1);
}

// Reads and writes a guest value (see guest_load) `offset` bytes past guest
// pointer `address`. A 64-bit value is two words, the high word first.
template <typename T>
T load(uint8_t* rdram, int32_t address, uint64_t offset) {
    static_assert(is_memory_value<T>, "guest_load: T is an integer type (not bool), float or double");
    if constexpr (sizeof(T) == 8) {
        return std::bit_cast<T>(uint64_t{load<uint32_t>(rdram, address, offset)} << 32 |
                                load<uint32_t>(rdram, address, offset + 4));
    } else {
        T value;
        std::memcpy(&value, value_bytes(rdram, address, offset, sizeof value), sizeof value);
        return value;
    }
}

template <typename T>
void store(uint8_t* rdram, int32_t address, uint64_t offset, T value) {
    static_assert(is_memory_value<T>, "guest_store: T is an integer type (not bool), float or double");
    if constexpr (sizeof(T) == 8) {
        const auto bits = std::bit_cast<uint64_t>(value);
        store<uint32_t>(rdram, address, offset, static_cast<uint32_t>(bits >> 32));
        store<uint32_t>(rdram, address, offset + 4, static_cast<uint32_t>(bits));
    } else {
        std::memcpy(value_bytes(rdram, address, offset, sizeof value), &value, sizeof value);
    }
}

}  // namespace extlib::internal

// Guest memory by guest address. `address` is a guest pointer; nothing is
// checked, neither range nor alignment. Values are aligned as the guest's
// own loads and stores require: the address is a multiple of the value's
// size (1, 2, 4 or 8 bytes). Byte copies and texts may start anywhere.

// Returns the guest value of type `T` at `address`: an integer type of 8 to
// 64 bits (not bool), float or double, read as the big-endian guest holds it.
template <typename T>
T guest_load(uint8_t* rdram, int32_t address) {
    return extlib::internal::load<T>(rdram, address, 0);
}

// Stores `value` as the guest value of type `T` at `address`. `T` is always
// named at the call (`guest_store<uint16_t>(...)`), so the width written
// is visible there (std::type_identity_t keeps it from being deduced); it is
// one of guest_load's types.
template <typename T>
void guest_store(uint8_t* rdram, int32_t address, std::type_identity_t<T> value) {
    extlib::internal::store<T>(rdram, address, 0, value);
}

// Copies the `length` guest bytes from `address` on into `destination`, in
// guest order.
inline void guest_read_bytes(uint8_t* rdram, int32_t address, void* destination, size_t length) {
    auto* out = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i) {
        out[i] = *guest_byte(rdram, address, i);
    }
}

// Copies `length` bytes from `source` into guest memory from `address` on,
// in guest order.
inline void guest_write_bytes(uint8_t* rdram, int32_t address, const void* source, size_t length) {
    const auto* in = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < length; ++i) {
        *guest_byte(rdram, address, i) = in[i];
    }
}

// Writes `text` and a zero byte into the guest buffer of `capacity` bytes at
// `address`, cutting the text to `capacity - 1` bytes when it is longer (a
// cut may split a multi-byte character). Returns how many bytes of `text`
// were written: less than `text.size()` when it was cut. Writes nothing
// beyond the text's zero byte, and nothing at all when `capacity` is 0.
inline size_t guest_write_text(uint8_t* rdram, int32_t address, size_t capacity,
                               std::string_view text) {
    if (capacity == 0) {
        return 0;
    }
    const size_t written = text.size() < capacity ? text.size() : capacity - 1;
    guest_write_bytes(rdram, address, text.data(), written);
    *guest_byte(rdram, address, written) = 0;
    return written;
}

// Returns the guest argument in argument word `index` as a `T`, by the
// guest's (o32) calling convention. Words 0-3 are the low-order 32 bits of
// r4-r7, the high-order half playing no part (`rdram` is not used); word
// k >= 4 is the 32-bit guest word at sp + 4k, sp being the guest pointer in
// r29 (the caller reserves the 16 bytes below word 4 for words 0-3).
//
// `T` is `int` or another integer type of up to 32 bits (the word's low-order
// bits), bool (false only for a zero word) or a 64-bit integer, which takes
// the aligned pair of words `index` (high word) and `index + 1` (low word). A
// guest pointer is an `int32_t` (or `uint32_t`): it stays a guest address.
// Floating-point arguments are not read here: whether one travels in f12/f14
// or in words depends on the whole signature, which `_call` knows.
template <int index, typename T>
T _arg(uint8_t* rdram, velkor_context* ctx) {
    static_assert(index >= 0, "_arg: argument words are numbered from 0");
    static_assert(!std::is_floating_point_v<T>,
                  "_arg: a float or double argument travels in f12/f14 or in argument words "
                  "depending on the whole signature: bind the export with _call");
    static_assert(extlib::internal::is_word_integer<T> || extlib::internal::is_pair_integer<T>,
                  "_arg: T is an integer type of up to 64 bits or bool (a guest pointer is an "
                  "int32_t)");
    if constexpr (extlib::internal::is_pair_integer<T>) {
        static_assert(index % 2 == 0,
                      "_arg: a 64-bit argument takes an aligned pair of words: its index is even");
        const uint64_t high = _arg<index, uint32_t>(rdram, ctx);
        const uint64_t low = _arg<index + 1, uint32_t>(rdram, ctx);
        return static_cast<T>(high << 32 | low);
    } else {
        gpr raw_arg;
        if constexpr (index < 4) {
            (void)rdram;
            constexpr gpr velkor_context::*registers[] = {
                &velkor_context::r4, &velkor_context::r5, &velkor_context::r6, &velkor_context::r7};
            raw_arg = ctx->*registers[index];
        } else {
            const auto sp = static_cast<int32_t>(static_cast<uint32_t>(ctx->r29));
            raw_arg = extlib::internal::load<uint32_t>(rdram, sp, uint64_t{4} * index);
        }
        return static_cast<T>(static_cast<uint32_t>(raw_arg));
    }
}

namespace extlib::internal {

// The host address from which guest_text.h's kernels see the guest text at
// `str`: its byte k lies at host address (text + k) ^ 3, which is
// guest_byte's address when `rdram` is 4-aligned, as an array of 32-bit
// words is.
inline uintptr_t text_address(const uint8_t* rdram, int32_t str) {
    return reinterpret_cast<uintptr_t>(rdram) + guest_memory_base +
           static_cast<uint64_t>(static_cast<int64_t>(str));
}

// The guest text at `str` up to its first zero byte, or its first `limit`
// bytes when none of them is zero, a byte at a time (see read_guest_text).
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
inline std::string read_guest_bytes(uint8_t* rdram, int32_t str, size_t limit) {
    size_t length = 0;
    while (length < limit && *guest_byte(rdram, str, length) != 0) {
        ++length;
    }
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(*guest_byte(rdram, str, i));
    }
    return text;
}

// The guest text at `str` up to its first zero byte, or its first `limit`
// bytes when none of them is zero. The kernels read guest memory as aligned
// words in host order; guest memory that does not start at a multiple of 4
// holds no such words, and its text is read a byte at a time.
EXTLIB_KERNEL_INLINE std::string read_guest_text(uint8_t* rdram, int32_t str, size_t limit) {
    if (reinterpret_cast<uintptr_t>(rdram) % 4 != 0) {
        return read_guest_bytes(rdram, str, limit);
    }
    return read_text_native(text_address(rdram, str), limit);
}

}  // namespace extlib::internal

// Returns a copy of the NUL-terminated guest text at guest pointer `str`,
// without its terminating zero byte. Bytes are copied unchanged. Makes at
// most one allocation, sized before the copy, and none for a text short
// enough for the string's own buffer; throws std::length_error or
// std::bad_alloc when the text cannot be held. Guest memory is read in
// whole aligned blocks and through strlen (see guest_text.h), so no read
// can fault where a byte-by-byte read up to the zero byte would not.
EXTLIB_KERNEL_INLINE std::string ptr_to_string(uint8_t* rdram, int32_t str) {
    return extlib::internal::read_guest_text(rdram, str, SIZE_MAX);
}

// Why ptr_to_string_bounded stopped reading.
enum class text_end {
    zero_byte,   // at the text's zero byte: the text is whole
    max_length,  // after the maximum length, with more of the text after it
    memory_end,  // at the end of guest memory, before any zero byte (also for
                 // a text that starts outside guest memory)
};

// A text read by ptr_to_string_bounded, and why the read stopped.
struct bounded_text {
    std::string text;
    text_end end;
};

// Returns a copy of the guest text at guest pointer `str`, as ptr_to_string
// does, for a text that may be unterminated or a pointer that may be wild:
// reads at most `max_length` bytes of the text, and nothing past the end of
// guest memory, which holds `memory_size` bytes (a multiple of 4) from guest
// address 0x80000000. A text of exactly `max_length` bytes whose zero byte
// follows is whole.
inline bounded_text ptr_to_string_bounded(uint8_t* rdram, int32_t str, size_t max_length,
                                          size_t memory_size) {
    // Guest bytes from the text's first to the end of guest memory.
    const uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(str)) + guest_memory_base;
    const size_t in_memory = offset < memory_size ? memory_size - offset : 0;
    const size_t limit = max_length < in_memory ? max_length : in_memory;
    bounded_text result{extlib::internal::read_guest_text(rdram, str, limit), text_end::zero_byte};
    if (result.text.size() == limit) {
        if (limit == in_memory) {
            result.end = text_end::memory_end;
        } else if (*guest_byte(rdram, str, limit) != 0) {
            result.end = text_end::max_length;
        }
    }
    return result;
}

// Returns a copy of the guest text whose guest pointer is argument
// `arg_index`.
template <int arg_index>
std::string _arg_string(uint8_t* rdram, velkor_context* ctx) {
    const int32_t str = _arg<arg_index, int>(rdram, ctx);
    return ptr_to_string(rdram, str);
}

// Stores `val` as the guest call's result, as the guest's (o32) calling
// convention returns it. An integer of up to 32 bits, signed or unsigned, or
// a bool goes into all 64 bits of r2, its 32-bit value sign-extended as the
// guest holds 32-bit values (0 leaves r2 zero, -1 sets every bit). A 64-bit
// integer goes into r2 (high word) and r3 (low word), each sign-extended. A
// float goes into f0.fl (f0.fh is left as it is), a double into f0.d.
template <typename T>
void _return(velkor_context* ctx, T val) {
    if constexpr (std::is_same_v<T, float>) {
        ctx->f0.fl = val;
    } else if constexpr (std::is_same_v<T, double>) {
        ctx->f0.d = val;
    } else if constexpr (extlib::internal::is_word_integer<T>) {
        ctx->r2 = extlib::internal::sign_extend(static_cast<uint32_t>(val));
    } else if constexpr (extlib::internal::is_pair_integer<T>) {
        const auto bits = static_cast<uint64_t>(val);
        ctx->r2 = extlib::internal::sign_extend(static_cast<uint32_t>(bits >> 32));
        ctx->r3 = extlib::internal::sign_extend(static_cast<uint32_t>(bits));
    } else {
        static_assert(extlib::internal::always_false<T>,
                      "_return: a result is an integer type of up to 64 bits, bool, float or "
                      "double");
    }
}

// The typed binding, `_call`, built on the helpers above.
#include "extlib/internal/guest_call.h"
