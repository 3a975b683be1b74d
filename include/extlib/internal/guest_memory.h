// Guest memory as the host lays it out: the one address formula, and aligned
// guest values read and written in the guest's byte order.
//
// The host keeps guest memory as 32-bit words in its own (little-endian)
// byte order from `rdram` on, so the guest byte at address A lies at host
// offset (A - velkor_guest_memory_base) XOR 3 from `rdram`. Included by
// lib_velkor.h; an export includes that instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mod_velkor.h"

namespace extlib::internal {

// The offset from `rdram` at which guest address `str` + `k` would lie
// without the word swap. The pointer is sign-extended and the sum taken at
// 64 bits, so it never wraps at 32 bits; no range is checked. Swapping the
// low two bits of the offset is the same as swapping them in the address,
// velkor_guest_memory_base being a multiple of 4.
inline uint64_t unswapped_offset(int32_t str, uint64_t k) {
    return static_cast<uint64_t>(static_cast<int64_t>(str)) + k + velkor_guest_memory_base;
}

// The host address from which the text kernels see the guest text at `str`:
// its byte k lies at host address (text + k) ^ 3, which is host_byte's
// address when `rdram` is 4-aligned, as an array of 32-bit words is.
inline uintptr_t text_address(const uint8_t* rdram, int32_t str) {
    return reinterpret_cast<uintptr_t>(rdram) + unswapped_offset(str, 0);
}

// The host address of byte `k` of the guest object at guest pointer `str`
// (the public guest_byte); no range is checked.
inline uint8_t* host_byte(uint8_t* rdram, int32_t str, uint64_t k) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(rdram) +
                                      (unswapped_offset(str, k) ^ 3u));
}

template <typename T>
inline constexpr bool always_false = false;

// Integers the guest passes in one 32-bit word, and in a pair of words.
template <typename T>
inline constexpr bool is_word_integer = std::is_integral_v<T> && sizeof(T) <= 4;
template <typename T>
inline constexpr bool is_pair_integer = std::is_integral_v<T> && sizeof(T) == 8;

// Values guest memory holds at an address that is a multiple of their size.
template <typename T>
inline constexpr bool is_memory_value = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                        std::is_same_v<T, float> || std::is_same_v<T, double>;

// A 32-bit guest value as the guest's 64-bit registers hold it.
inline gpr sign_extend(uint32_t word) {
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(word)));
}

// The host address of the aligned 1-, 2- or 4-byte guest value `offset`
// bytes past guest pointer `address`. Such a value lies inside one host
// word, in host byte order, so its lowest host byte holds its last guest byte.
inline uint8_t* value_bytes(uint8_t* rdram, int32_t address, uint64_t offset, size_t size) {
    return host_byte(rdram, address, offset + size - 1);
}

// Reads and writes a guest value (see guest_load) `offset` bytes past guest
// pointer `address`. A 64-bit value is two words, the high word first.
template <typename T>
T load(uint8_t* rdram, int32_t address, uint64_t offset) {
    static_assert(is_memory_value<T>,
                  "guest_load: T is an integer type (not bool), float or double");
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
    static_assert(is_memory_value<T>,
                  "guest_store: T is an integer type (not bool), float or double");
    if constexpr (sizeof(T) == 8) {
        const auto bits = std::bit_cast<uint64_t>(value);
        store<uint32_t>(rdram, address, offset, static_cast<uint32_t>(bits >> 32));
        store<uint32_t>(rdram, address, offset + 4, static_cast<uint32_t>(bits));
    } else {
        std::memcpy(value_bytes(rdram, address, offset, sizeof value), &value, sizeof value);
    }
}

}  // namespace extlib::internal
