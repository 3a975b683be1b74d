// Guest text kernels and CPU detection: the fast copy behind ptr_to_string.
// Included by lib_velkor.h; an export includes that instead.
//
// Guest memory holds 32-bit words in host (little-endian) byte order, so a
// guest text is contiguous in host memory with each aligned word's bytes
// reversed: byte k of a text lies at host address (text + k) ^ 3, where
// `text` is the host address the text would start at without the swap.
//
// A text is read a block at a time (a word, a 16-byte vector or a 64-byte
// pair of vectors), each word reversed in registers: its first 2 KiB are
// reversed into a stack chunk as the zero byte is searched for, so most
// texts are read once. Of a longer text, the rest is measured first:
// reversing bytes within words never moves a zero byte to another word, so
// the word that holds the text's zero byte is the first word that holds any
// zero byte, which the C library's strlen (or, for a bounded read, memchr
// over the memory left), tuned for each platform, finds in host memory. Then
// the rest is copied.
//
// Apart from strlen and memchr, which read host memory as they are allowed
// to, the kernels read only whole aligned blocks that hold a byte of the text
// or its zero byte, and whole aligned words of the text. Neither straddles a
// page or lies past the zero byte's, so no read can fault where the
// byte-at-a-time copy would not.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "extlib/internal/guest_memory.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#if defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#endif

// GCC notes that the AVX2 kernel's functions pass 256-bit vectors; they are
// only ever inlined into read_long_text_avx2, an AVX2 function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Forces a kernel function inline into its caller. The AVX2 kernel's
// templates must end up inside read_long_text_avx2, the one function with
// the AVX2 target, so that the AVX2 helpers can inline into them too:
// `flatten` alone inlines only one level in clang, which then calls the
// helpers for every block, passing vectors through memory. (The AVX2 helpers
// themselves cannot be forced: clang rejects a forced AVX2 function in a
// caller without the AVX2 target, as each template is before it is inlined.)
// The short-text path is forced inline too: clang leaves it out of line,
// which costs a call and a returned string's copy on every text.
#if defined(__GNUC__)
#define EXTLIB_KERNEL_INLINE __attribute__((always_inline)) inline
#else
#define EXTLIB_KERNEL_INLINE inline
#endif

namespace extlib::internal {

static_assert(sizeof(uintptr_t) == 8, "guest addresses are computed at 64 bits");

// The index of the lowest set bit of `bits`, which is not zero.
inline unsigned lowest_set_bit(uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return index;
#else
    return static_cast<unsigned>(__builtin_ctzll(bits));
#endif
}

// A block type gives the kernels their view of `size` bytes of guest
// memory (a multiple of 4 and a power of two) held in a `value`:
//   load(address)      the bytes at host address `address`, a multiple of 4,
//                      as they lie;
//   reversed(value)    its bytes in guest order (each word reversed);
//   store(out, value)  stores it at `out`, which need not be aligned;
//   has_zero(value)    whether one of its bytes is zero;
//   zero_mask(value)   a mask in which the group of `bits_per_byte` bits of
//                      byte i is nonzero exactly when that byte is zero, so
//                      the lowest set bit marks the first zero byte.

// One word at a time, on any target.
struct word_block {
    using value = uint32_t;
    static constexpr size_t size = 4;
    static constexpr unsigned bits_per_byte = 8;

    static value load(uintptr_t address) {
        value word;
        std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof word);
        return word;
    }
    static value reversed(value word) {
        return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
    }
    static void store(char* out, value word) { std::memcpy(out, &word, sizeof word); }
    // Bit 7 of each zero byte, exactly: no carry crosses from byte to byte.
    static uint64_t zero_mask(value word) {
        return ~(((word & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | word | 0x7F7F7F7Fu);
    }
    static bool has_zero(value word) { return zero_mask(word) != 0; }
};

#if defined(__x86_64__) || defined(_M_X64)

// 16 bytes at a time with SSE2, which every x86-64 processor has.
struct sse2_block {
    using value = __m128i;
    static constexpr size_t size = 16;
    static constexpr unsigned bits_per_byte = 1;

    static value load(uintptr_t address) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(address));
    }
    // SSE2 has no byte shuffle: swap the bytes of each 16-bit half, then the
    // halves of each word.
    static value reversed(value v) {
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        v = _mm_shufflelo_epi16(v, 0xB1);
        return _mm_shufflehi_epi16(v, 0xB1);
    }
    static void store(char* out, value v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
    static uint64_t zero_mask(value v) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    }
    static bool has_zero(value v) { return zero_mask(v) != 0; }
};

#if defined(__GNUC__)
#define EXTLIB_HAS_AVX2_KERNEL 1

// 64 bytes at a time, as two 32-byte AVX2 vectors; used only where
// cpu_has_avx2() says so. (A pair, not a single vector, is passed between
// functions in memory, as every target expects it.)
struct avx2_line {
    struct value {
        __m256i low, high;
    };
    static constexpr size_t size = 64;
    static constexpr unsigned bits_per_byte = 1;

    __attribute__((target("avx2"))) static value load(uintptr_t address) {
        const auto* vectors = reinterpret_cast<const __m256i*>(address);
        return {_mm256_loadu_si256(vectors), _mm256_loadu_si256(vectors + 1)};
    }
    __attribute__((target("avx2"))) static value reversed(value v) {
        const __m256i word_reversal =
            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return {_mm256_shuffle_epi8(v.low, word_reversal),
                _mm256_shuffle_epi8(v.high, word_reversal)};
    }
    __attribute__((target("avx2"))) static void store(char* out, value v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v.low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), v.high);
    }
    __attribute__((target("avx2"))) static uint32_t zeros(__m256i v) {
        return static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    }
    __attribute__((target("avx2"))) static uint64_t zero_mask(value v) {
        return zeros(v.low) | uint64_t{zeros(v.high)} << 32;
    }
    // A zero byte in either vector is a zero byte of their bytewise minimum.
    __attribute__((target("avx2"))) static bool has_zero(value v) {
        return zeros(_mm256_min_epu8(v.low, v.high)) != 0;
    }
};

// Whether this processor runs AVX2 code and the system saves its registers.
// Asked of the processor once; a race between threads only asks twice.
inline bool cpu_has_avx2() {
    static std::atomic<int> known{0};  // 0: not asked yet, 1: no, 2: yes
    int answer = known.load(std::memory_order_relaxed);
    if (answer == 0) {
        unsigned eax, ebx, ecx, edx;
        bool yes = false;
        // AVX, and XSAVE enabled by the system (CPUID 1, ECX bits 28 and 27).
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (3u << 27)) == (3u << 27)) {
            unsigned xcr0_low, xcr0_high;
            __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
            // The system saves SSE and AVX state (XCR0 bits 1 and 2), and
            // the processor has AVX2 (CPUID 7, EBX bit 5).
            yes = (xcr0_low & 6u) == 6u && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
                  (ebx & (1u << 5)) != 0;
        }
        answer = yes ? 2 : 1;
        known.store(answer, std::memory_order_relaxed);
    }
    return answer == 2;
}
#endif  // __GNUC__

#elif defined(__aarch64__) || defined(_M_ARM64)

// 16 bytes at a time with NEON, which every arm64 processor has.
struct neon_block {
    using value = uint8x16_t;
    static constexpr size_t size = 16;
    static constexpr unsigned bits_per_byte = 4;

    static value load(uintptr_t address) {
        return vld1q_u8(reinterpret_cast<const uint8_t*>(address));
    }
    static value reversed(value v) { return vrev32q_u8(v); }
    static void store(char* out, value v) { vst1q_u8(reinterpret_cast<uint8_t*>(out), v); }
    // NEON has no byte mask: narrow each 16-bit lane of the compare by 4 bits.
    static uint64_t zero_mask(value v) {
        const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(vceqzq_u8(v)), 4);
        return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
    }
    static bool has_zero(value v) { return zero_mask(v) != 0; }
};

#endif

// The position of the first zero byte of the text at `text`, a multiple of
// 4, or `limit` when none of its first `limit` bytes is zero. The first zero
// byte in host order lies in the word with the text's zero byte. An unbounded
// search is strlen's; a bounded one is memchr's over the whole words that
// hold positions below `limit`, a range that must lie in memory: a C library
// may form `text + bytes` (several vectorised memchr versions have, and broke
// where it wrapped). A limit that reaches the end of the address space bounds
// nothing.
inline size_t measure_text(uintptr_t text, size_t limit) {
    if (limit == 0) {
        return 0;
    }
    const char* words = reinterpret_cast<const char*>(text);
    const char* zero = nullptr;
    if (limit >= UINTPTR_MAX - text - 3) {
        zero = words + std::strlen(words);
    } else {
        zero = static_cast<const char*>(std::memchr(words, 0, (limit + 3) & ~size_t{3}));
        if (zero == nullptr) {
            return limit;
        }
    }
    const uintptr_t word = reinterpret_cast<uintptr_t>(zero) & ~uintptr_t{3};
    const uint64_t zeros = word_block::zero_mask(word_block::reversed(word_block::load(word)));
    return std::min<size_t>(word - text + lowest_set_bit(zeros) / 8, limit);
}

// Copies positions [0, length) of the text at `text`, a multiple of 4, to
// `out`: its whole words a block at a time (the last block moved back to
// end at the last whole word, overlapping bytes already stored), then the
// last word's bytes up to the text's end.
template <typename Block>
EXTLIB_KERNEL_INLINE void copy_text(uintptr_t text, size_t length, char* out) {
    constexpr size_t size = Block::size;
    uintptr_t from = text;
    char* to = out;
    const uintptr_t end = text + length;
    const uintptr_t words_end = end & ~uintptr_t{3};
    if (words_end - from >= size) {
        for (; words_end - from >= 2 * size; from += 2 * size, to += 2 * size) {
            const typename Block::value low = Block::reversed(Block::load(from));
            const typename Block::value high = Block::reversed(Block::load(from + size));
            Block::store(to, low);
            Block::store(to + size, high);
        }
        if (words_end - from >= size) {
            Block::store(to, Block::reversed(Block::load(from)));
            from += size;
            to += size;
        }
        if (from != words_end) {
            const size_t back = size - (words_end - from);
            Block::store(to - back, Block::reversed(Block::load(from - back)));
            to += words_end - from;
            from = words_end;
        }
    } else {
        for (; from != words_end; from += 4, to += 4) {
            const uint32_t word = word_block::reversed(word_block::load(from));
            std::memcpy(to, &word, 4);
        }
    }
    // The last word's first bytes, lowest first.
    const uint32_t last = end != words_end ? word_block::reversed(word_block::load(words_end)) : 0;
    for (size_t i = 0; i < end - words_end; ++i) {
        to[i] = static_cast<char>(last >> (8 * i));
    }
}

// The stack buffer a text is first copied into as it is searched, and then
// copied through into its string.
inline constexpr size_t chunk_size = 2048;

// The text at `text` up to its first zero byte, or its first `limit` bytes
// when none of them is zero. Each block is reversed into a stack chunk as it
// is searched, so a text that ends within the chunk is read once and its
// string made from the chunk. Of a longer one, the rest is measured by
// measure_text; then the string is sized at the text's length without
// being filled (resize_and_overwrite, C++23) and the chunk's bytes and the
// rest copied straight into it. Before C++23, the string is reserved, the
// chunk's bytes appended, and the rest copied a chunk at a time, each chunk
// reversed into the stack buffer, which stays in the first-level cache, and
// appended from there. Either way the string is neither zero-filled first
// nor grown. One allocation at most, and none for a text that fits the
// string's own buffer.
template <typename Block>
std::string read_long_text(uintptr_t text, size_t limit) {
    constexpr size_t size = Block::size;
    constexpr unsigned bits = Block::bits_per_byte;
    if (limit == 0) {
        return std::string();
    }
    alignas(64) char chunk[chunk_size];
    const uintptr_t first = text & ~uintptr_t{size - 1};
    const size_t skip = text - first;  // bytes of the first block before the text
    typename Block::value block = Block::reversed(Block::load(first));
    Block::store(chunk, block);
    if (const uint64_t zeros = Block::zero_mask(block) >> (skip * bits); zeros != 0) {
        return std::string(chunk + skip, std::min<size_t>(lowest_set_bit(zeros) / bits, limit));
    }
    // Blocks at offsets below `stop` from `first` hold positions below `limit`.
    const size_t stop = limit < chunk_size ? std::min(chunk_size, skip + limit) : chunk_size;
    for (size_t offset = size; offset < stop; offset += size) {
        block = Block::reversed(Block::load(first + offset));
        Block::store(chunk + offset, block);
        if (Block::has_zero(block)) {
            const size_t zero = offset - skip + lowest_set_bit(Block::zero_mask(block)) / bits;
            return std::string(chunk + skip, std::min(zero, limit));
        }
    }
    const size_t in_chunk = chunk_size - skip;
    if (in_chunk >= limit) {
        return std::string(chunk + skip, limit);
    }
    const size_t length = in_chunk + measure_text(first + chunk_size,
                                                  limit == SIZE_MAX ? SIZE_MAX : limit - in_chunk);
    std::string copy;
#if defined(__cpp_lib_string_resize_and_overwrite)
    // Sized without being filled, then copied straight into.
    copy.resize_and_overwrite(length, [](char*, size_t size) { return size; });
    std::memcpy(copy.data(), chunk + skip, in_chunk);
    copy_text<Block>(text + in_chunk, length - in_chunk, copy.data() + in_chunk);
#else
    copy.reserve(length);
    copy.append(chunk + skip, in_chunk);
    for (size_t done = in_chunk; done < length; done += chunk_size) {
        const size_t bytes = std::min(chunk_size, length - done);
        copy_text<Block>(text + done, bytes, chunk);
        copy.append(chunk, bytes);
    }
#endif
    return copy;
}

// The text at `text` up to its first zero byte, or its first `limit` bytes
// when none of them is zero; read_long_text reads any text that does not end
// within its first two blocks. Short texts take only this inline path: no
// call, no stack buffer beyond two blocks.
template <typename Block, std::string (*long_text)(uintptr_t, size_t) = read_long_text<Block>>
EXTLIB_KERNEL_INLINE std::string read_text(uintptr_t text, size_t limit) {
    constexpr size_t size = Block::size;
    constexpr unsigned bits = Block::bits_per_byte;
    if (limit == 0 || *reinterpret_cast<const char*>(text ^ 3) == 0) {
        return std::string();
    }
    const uintptr_t first = text & ~uintptr_t{size - 1};
    const size_t skip = text - first;
    alignas(16) char head[2 * size];
    typename Block::value block = Block::reversed(Block::load(first));
    Block::store(head, block);
    if (const uint64_t zeros = Block::zero_mask(block) >> (skip * bits);
        zeros != 0 || limit <= size - skip) {
        const size_t zero = zeros != 0 ? lowest_set_bit(zeros) / bits : size - skip;
        return std::string(head + skip, std::min(zero, limit));
    }
    block = Block::reversed(Block::load(first + size));
    Block::store(head + size, block);
    if (const uint64_t zeros = Block::zero_mask(block); zeros != 0 || limit <= 2 * size - skip) {
        const size_t zero =
            zeros != 0 ? size - skip + lowest_set_bit(zeros) / bits : 2 * size - skip;
        return std::string(head + skip, std::min(zero, limit));
    }
    return long_text(text, limit);
}

#if defined(EXTLIB_HAS_AVX2_KERNEL)
// read_long_text copying with AVX2 lines, all inlined into one AVX2 function.
__attribute__((target("avx2"), flatten)) inline std::string read_long_text_avx2(uintptr_t text,
                                                                                size_t limit) {
    return read_long_text<avx2_line>(text, limit);
}

// read_long_text with AVX2 where the processor has it, else with SSE2.
inline std::string read_long_text_x86(uintptr_t text, size_t limit) {
    return cpu_has_avx2() ? read_long_text_avx2(text, limit)
                          : read_long_text<sse2_block>(text, limit);
}
#endif

// read_text with the widest blocks this target and processor have.
EXTLIB_KERNEL_INLINE std::string read_text_native(uintptr_t text, size_t limit) {
#if defined(EXTLIB_HAS_AVX2_KERNEL)
    return read_text<sse2_block, read_long_text_x86>(text, limit);
#elif defined(__x86_64__) || defined(_M_X64)
    return read_text<sse2_block>(text, limit);
#elif defined(__aarch64__) || defined(_M_ARM64)
    return read_text<neon_block>(text, limit);
#else
    return read_text<word_block>(text, limit);
#endif
}

// The guest text at `str` up to its first zero byte, or its first `limit`
// bytes when none of them is zero, a byte at a time (see read_guest_text).
// (Not formatted: clang-format splits the declaration after the attribute.)
// clang-format off
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
inline std::string read_guest_bytes(uint8_t* rdram, int32_t str, size_t limit) {
    // clang-format on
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
