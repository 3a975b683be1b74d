// Guest text kernels and CPU detection: the fast copy behind ptr_to_string.
// Included by lib_velkor.h; an export includes that instead.
//
// Guest memory holds 32-bit words in host (little-endian) byte order, so a
// guest text is contiguous in host memory with each aligned word's bytes
// reversed: byte k of a text lies at host address (text + k) ^ 3, where
// `text` is the host address the text would start at without the swap. A
// text is read as std::string(p, strlen(p)) reads host bytes: measured a
// block at a time, allocated once, copied a block at a time, each word
// reversed in registers, in aligned blocks, which never straddle a page:
// no read can fault where the byte-at-a-time read would not.
// machinery/docs/design.md ("The text copy") says how, and what is read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "extlib/internal/compiler.h"
#include "extlib/internal/guest_memory.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#if defined(EXTLIB_INTERNAL_HAS_AVX2_KERNEL)
#include <cpuid.h>
#include <immintrin.h>
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#endif

// GCC notes that the AVX2 kernel's functions pass 256-bit vectors; they are
// only ever inlined into copy_words_avx2, an AVX2 function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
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

// A block type copies `size` bytes of whole guest words (a power of two, 4
// or more), each word reversed into guest order:
//   copy(from, out)    reads the words at host address `from`, a multiple
//                      of 4, and stores their bytes in guest order at `out`;
//                      neither need be aligned any further;
//   half               the block type of half the size (none for a word),
//                      which copies what is left when less than a block is;
//   step               the blocks copy_words copies in each step of its loop.
// A head block type (word_block, and the vector one of each target) also
// gives read_text its view of `size` bytes held in a `value`:
//   load(address)      the bytes at host address `address`, a multiple of
//                      `size`, as they lie;
//   reversed(value)    its bytes in guest order (each word reversed);
//   store(out, value)  stores it at `out` in one store;
//   shifted(low, high, skip)  the `size` bytes from byte `skip` (below
//                      `size`) of `low` followed by `high`;
//   zero_mask(value)   a mask in which the group of `bits_per_byte` bits of
//                      byte i is nonzero exactly when that byte is zero, so
//                      the lowest set bit marks the first zero byte.

// One word, on any target; also the kernels' view of a single word.
struct word_block {
    using value = uint32_t;
    static constexpr size_t size = 4;
    static constexpr size_t step = 4;
    static constexpr unsigned bits_per_byte = 8;

    static value load(uintptr_t address) {
        value word;
        std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof word);
        return word;
    }
    static value reversed(value word) {
#if defined(__GNUC__)
        return __builtin_bswap32(word);
#else
        return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
#endif
    }
    static void store(char* out, value word) { std::memcpy(out, &word, sizeof word); }
    static value shifted(value low, value high, size_t skip) {
        return static_cast<value>((uint64_t{high} << 32 | low) >> (8 * skip));
    }
    // Bit 7 of each zero byte, exactly: no carry crosses from byte to byte.
    static uint64_t zero_mask(value word) {
        return ~(((word & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | word | 0x7F7F7F7Fu);
    }
    // Bit 7 of the lowest zero byte, and perhaps of bytes above it (where
    // its borrow reaches): fewer operations, where only the first counts.
    static uint32_t first_zero_mask(value word) {
        return (word - 0x01010101u) & ~word & 0x80808080u;
    }
    static void copy(uintptr_t from, char* out) { store(out, reversed(load(from))); }
};

// Two words in one 64-bit register, on any target.
struct pair_block {
    static constexpr size_t size = 8;
    static constexpr size_t step = 4;
    using half = word_block;

    // Both words reversed: all eight bytes reversed, then the words swapped back.
    static uint64_t reversed(uint64_t words) {
#if defined(__GNUC__)
        words = __builtin_bswap64(words);
#else
        words = uint64_t{word_block::reversed(static_cast<uint32_t>(words))} << 32 |
                word_block::reversed(static_cast<uint32_t>(words >> 32));
#endif
        return words >> 32 | words << 32;
    }
    static void copy(uintptr_t from, char* out) {
        uint64_t words;
        std::memcpy(&words, reinterpret_cast<const void*>(from), sizeof words);
        words = reversed(words);
        std::memcpy(out, &words, sizeof words);
    }
};

#if defined(__x86_64__) || defined(_M_X64)

// 16 bytes with SSE2, which every x86-64 processor has.
struct sse2_block {
    using value = __m128i;
    static constexpr size_t size = 16;
    static constexpr size_t step = 4;
    static constexpr unsigned bits_per_byte = 1;
    using half = pair_block;

    EXTLIB_INTERNAL_HEAD_LOAD static value load(uintptr_t address) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(address));
    }
    // SSE2 has no byte shuffle: swap the bytes of each 16-bit half, then the
    // halves of each word.
    static value reversed(value v) {
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    }
    static void store(char* out, value v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
    // SSE2 shifts bytes only by a constant: by whole halves, then each
    // half by bits, with what the next half shifts in.
    static value shifted(value low, value high, size_t skip) {
        const value middle = _mm_unpacklo_epi64(_mm_unpackhi_epi64(low, low), high);
        const value from = skip < 8 ? low : middle;
        const value next = skip < 8 ? middle : high;
        const int bits = static_cast<int>(8 * (skip % 8));
        return _mm_or_si128(_mm_srl_epi64(from, _mm_cvtsi32_si128(bits)),
                            _mm_sll_epi64(next, _mm_cvtsi32_si128(64 - bits)));
    }
    static uint64_t zero_mask(value v) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    }
    static void copy(uintptr_t from, char* out) {
        store(out, reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))));
    }
};
using head_block = sse2_block;

#if defined(EXTLIB_INTERNAL_HAS_AVX2_KERNEL)

// 32 bytes with AVX2; used only where cpu_has_avx2() says so, inside
// copy_words_avx2.
struct avx2_block {
    static constexpr size_t size = 32;
    static constexpr size_t step = 8;
    using half = sse2_block;

    __attribute__((target("avx2"))) static void copy(uintptr_t from, char* out) {
        const __m256i word_reversal =
            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(v, word_reversal));
    }
};

// What cpu_has_avx2 has learned of this processor: 0 not asked yet, 1 no,
// 2 yes. A race between threads only asks twice.
inline std::atomic<int> avx2_answer{0};

// Asks the processor whether it runs AVX2 code and the system saves its
// registers, and keeps the answer.
EXTLIB_INTERNAL_COLD inline bool ask_cpu_for_avx2() {
    unsigned eax, ebx, ecx, edx;
    bool yes = false;
    // AVX, and XSAVE enabled by the system (CPUID 1, ECX bits 28 and 27).
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (3u << 27)) == (3u << 27)) {
        unsigned xcr0_low, xcr0_high;
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        // The system saves SSE and AVX state (XCR0 bits 1 and 2), and the
        // processor has AVX2 (CPUID 7, EBX bit 5).
        yes = (xcr0_low & 6u) == 6u && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
              (ebx & (1u << 5)) != 0;
    }
    avx2_answer.store(yes ? 2 : 1, std::memory_order_relaxed);
    return yes;
}

// Whether this processor runs AVX2 code and the system saves its registers;
// a known yes is tested first, as the copy asks on every long text.
inline bool cpu_has_avx2() {
    const int answer = avx2_answer.load(std::memory_order_relaxed);
    if (answer == 2) {
        return true;
    }
    return answer == 0 && ask_cpu_for_avx2();
}
#endif  // EXTLIB_INTERNAL_HAS_AVX2_KERNEL

#elif defined(__aarch64__) || defined(_M_ARM64)

// 16 bytes with NEON, which every arm64 processor has.
struct neon_block {
    using value = uint8x16_t;
    static constexpr size_t size = 16;
    static constexpr size_t step = 4;
    static constexpr unsigned bits_per_byte = 4;
    using half = pair_block;

    EXTLIB_INTERNAL_HEAD_LOAD static value load(uintptr_t address) {
        return vld1q_u8(reinterpret_cast<const uint8_t*>(address));
    }
    static value reversed(value v) { return vrev32q_u8(v); }
    static void store(char* out, value v) { vst1q_u8(reinterpret_cast<uint8_t*>(out), v); }
    static value shifted(value low, value high, size_t skip) {
        static constexpr uint8_t positions[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const uint8x16_t from = vaddq_u8(vld1q_u8(positions), vdupq_n_u8(static_cast<uint8_t>(skip)));
        return vqtbl2q_u8(uint8x16x2_t{{low, high}}, from);
    }
    // NEON has no byte mask: narrow each 16-bit lane of the compare by 4 bits.
    static uint64_t zero_mask(value v) {
        const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(vceqzq_u8(v)), 4);
        return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
    }
    static void copy(uintptr_t from, char* out) {
        store(out, reversed(vld1q_u8(reinterpret_cast<const uint8_t*>(from))));
    }
};
using head_block = neon_block;

#else
using head_block = word_block;
#endif

// Copies `count` blocks from `from` to `out`.
template <typename Block, size_t count>
EXTLIB_INTERNAL_INLINE void copy_blocks(uintptr_t from, char* out) {
    Block::copy(from, out);
    if constexpr (count > 1) {
        copy_blocks<Block, count - 1>(from + Block::size, out + Block::size);
    }
}

// Copies the blocks of whole words from `from` up to `end`, less the last,
// which is stored already: at most twice `count` blocks are left, of which
// `count` are copied when more than that are, then half as many, down to one.
template <typename Block, size_t count>
EXTLIB_INTERNAL_INLINE void copy_rest(uintptr_t from, uintptr_t end, uintptr_t to) {
    if (end - from > count * Block::size) {
        copy_blocks<Block, count>(from, reinterpret_cast<char*>(from + to));
        from += count * Block::size;
    }
    if constexpr (count > 1) {
        copy_rest<Block, count / 2>(from, end, to);
    }
}

// Copies the `bytes` bytes of whole words at `from` (a multiple of 4, and 4
// or more) to `out`, each word reversed: the last block first, moved back
// to end where the words do, then `Block::step` blocks at a time from the
// start, then half as many, down to one, overlapping bytes already stored
// where they meet. Less than a block is copied by the half-size blocks. Of
// two blocks or fewer the first is stored last: a load soon after from
// inside it is served from that one store (a load that spans two stores
// waits until both have reached the cache), and a string's first bytes are
// read at once (glibc's free() checks a key in bytes 8 to 15).
template <typename Block>
EXTLIB_INTERNAL_INLINE void copy_words(uintptr_t from, size_t bytes, char* out) {
    constexpr size_t size = Block::size;
    if constexpr (size > word_block::size) {
        if (bytes < size) {
            copy_words<typename Block::half>(from, bytes, out);
            return;
        }
    }
    const uintptr_t end = from + bytes;
    Block::copy(end - size, out + bytes - size);
    // The destination as an offset from the source, so that the loop keeps
    // one pointer.
    const uintptr_t to = reinterpret_cast<uintptr_t>(out) - from;
    constexpr size_t step = Block::step * size;
    if (bytes > step) {
        const uintptr_t last_step = end - step;  // where the last whole step would start
        do {
            copy_blocks<Block, Block::step>(from, reinterpret_cast<char*>(from + to));
            from += step;
        } while (from < last_step);
    }
    copy_rest<Block, Block::step / 2>(from, end, to);
}

#if defined(EXTLIB_INTERNAL_HAS_AVX2_KERNEL)
// copy_words with AVX2, all inlined into one AVX2 function that calls
// nothing, so that it needs no more of a frame than its loop.
__attribute__((target("avx2"), flatten)) inline void copy_words_avx2(uintptr_t from, size_t bytes,
                                                                     char* out) {
    copy_words<avx2_block>(from, bytes, out);
}

// The x86 copy: whole words in AVX2 blocks where the processor has AVX2 and
// there are enough of them to pay for the call, else in SSE2 blocks.
struct x86_block {
    static constexpr size_t avx2_from = 32;  // bytes

    EXTLIB_INTERNAL_INLINE static void copy_whole_words(uintptr_t from, size_t bytes, char* out) {
        if (bytes >= avx2_from && cpu_has_avx2()) {
            copy_words_avx2(from, bytes, out);
        } else {
            copy_words<sse2_block>(from, bytes, out);
        }
    }
};
#endif

// Copies positions [0, length) (1 or more) of the text at `text` to `out`,
// reading only the words that hold them, and storing nothing outside
// out[0, length): the first word's bytes from the text's start (and zeros
// after them, which the next stores overwrite), the last four positions
// (taken from the last two words), then the whole words after the first. A
// block type may copy the whole words its own way (copy_whole_words:
// x86_block). (Storing whole words past the text instead, into the
// string's room, saves the last four positions' few instructions but took
// a 64-byte text a fifth longer.)
template <typename Block>
EXTLIB_INTERNAL_INLINE void copy_text(uintptr_t text, size_t length, char* out) {
    if (length < word_block::size) {
        for (size_t i = 0; i < length; ++i) {
            out[i] = *reinterpret_cast<const char*>((text + i) ^ 3);
        }
        return;
    }
    const uintptr_t first = text & ~uintptr_t{3};
    const unsigned skip = static_cast<unsigned>(text - first);
    const uintptr_t end = text + length;
    const uintptr_t words_end = end & ~uintptr_t{3};
    word_block::store(out, word_block::reversed(word_block::load(first)) >> (8 * skip));
    if (const unsigned rest = static_cast<unsigned>(end - words_end); rest != 0) {
        const uint32_t before = word_block::reversed(word_block::load(words_end - 4));
        const uint32_t last = word_block::reversed(word_block::load(words_end));
        word_block::store(out + length - 4, before >> (8 * rest) | last << (32 - 8 * rest));
    }
    const size_t words = words_end - first - 4;  // bytes of whole words after the first
    if (words != 0) {
        if constexpr (requires { Block::copy_whole_words(uintptr_t{}, size_t{}, out); }) {
            Block::copy_whole_words(first + 4, words, out + 4 - skip);
        } else {
            copy_words<Block>(first + 4, words, out + 4 - skip);
        }
    }
}

// Where the text's zero byte is, as the measuring finds it: the host
// address of the word that holds it, or 0 when none of the positions below
// the limit, `bytes_to_limit` bytes from `words`, is zero. An unbounded
// search is strlen's; a bounded one is memchr's over the whole words that
// hold positions below the limit, a range that must lie in memory: a C
// library may form `words + bytes` (several vectorised memchr versions
// have, and broke where it wrapped). A limit that reaches the end of the
// address space bounds nothing. `words`, a multiple of 4, is where the
// search starts.
EXTLIB_INTERNAL_INLINE uintptr_t zero_word(uintptr_t words, size_t bytes_to_limit) {
    const char* start = reinterpret_cast<const char*>(words);
    const char* zero = nullptr;
    if (bytes_to_limit == SIZE_MAX || bytes_to_limit >= UINTPTR_MAX - words - 3) {
        zero = start + std::strlen(start);
    } else {
        zero = static_cast<const char*>(std::memchr(start, 0, (bytes_to_limit + 3) & ~size_t{3}));
    }
    return reinterpret_cast<uintptr_t>(zero) & ~uintptr_t{3};
}

// The position of the first zero byte in the word at `word`, counted from
// the start of the text at `text`; the word holds no byte before the text.
inline size_t zero_position(uintptr_t text, uintptr_t word) {
    const uint32_t zeros =
        word_block::first_zero_mask(word_block::reversed(word_block::load(word)));
    return word - text + lowest_set_bit(zeros) / 8;
}

// In a sanitized build, reads the words the byte-at-a-time read of the text
// reads (positions 0 to `last`) with checked loads, so that a text that
// runs out of guest memory is reported there, as that read would be. Does
// nothing in other builds.
inline void check_text_words(uintptr_t text, size_t last) {
#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
    for (uintptr_t word = text & ~uintptr_t{3}; word <= ((text + last) & ~uintptr_t{3});
         word += 4) {
        (void)*reinterpret_cast<const volatile uint32_t*>(word);
    }
#else
    (void)text;
    (void)last;
#endif
}

// The stack buffer through which, before C++23, a long text is copied into
// its string a piece at a time.
inline constexpr size_t chunk_size = 2048;

// How many characters a string holds in its own buffer, without allocating.
// (A function the compiler folds to a constant: not every compiler and C++
// library pair can evaluate std::string at compile time.)
inline size_t string_buffer_capacity() { return std::string().capacity(); }

// A length not measured yet.
inline constexpr size_t unmeasured = SIZE_MAX;

// The length below which a text's string is zero-filled before the copy:
// with libc++, filling a short string costs less than resize_and_overwrite's
// setting of its length without filling (a general growth path there, some
// 80 instructions), and a long one more. libstdc++ sets the length for less
// than it fills.
#if defined(_LIBCPP_VERSION)
inline constexpr size_t filled_below = 256;
#else
inline constexpr size_t filled_below = 0;
#endif

// Blocks of head_block that read_text_rest searches itself, after the head,
// before it leaves the rest of a text to strlen (or memchr): a few blocks
// cost less than the call and finding the zero byte in its word after it.
inline constexpr size_t searched_blocks = 3;

// The length of the text at `text`, when one of the `searched_blocks`
// aligned head blocks from `blocks` (a multiple of head_block::size, past
// the text's start, at a position below `limit`) holds its zero byte or its
// limit; else `unmeasured`. The blocks before `blocks` hold no zero byte of
// the text. Each block is read only once the one before it has been seen
// not to end the text: the head's reads, continued.
EXTLIB_INTERNAL_INLINE size_t search_blocks(uintptr_t text, size_t limit, uintptr_t blocks) {
    constexpr size_t size = head_block::size;
    constexpr unsigned bits = head_block::bits_per_byte;
    for (size_t i = 0; i < searched_blocks; ++i, blocks += size) {
        const size_t before = blocks - text;  // positions before the block, below `limit`
        const typename head_block::value raw = head_block::load(blocks);
        if (head_block::zero_mask(raw) != 0) {
            const uint64_t zeros = head_block::zero_mask(head_block::reversed(raw));
            return std::min<size_t>(before + lowest_set_bit(zeros) / bits, limit);
        }
        if (limit != SIZE_MAX && limit - before <= size) {
            return limit;
        }
    }
    return unmeasured;
}

// The `length` positions of the text at `text`, copied into a string
// allocated once, with room for `capacity` characters (one more than the
// text, or up to four more). Its length is set without filling it
// (resize_and_overwrite, C++23) and the text copied straight into it.
// Before C++23, the string is reserved and the text copied a piece at a
// time into a stack buffer, which stays in the first-level cache, and
// appended from there. Either way the string is neither zero-filled first
// (but a short one with libc++, see filled_below) nor grown.
template <typename Block>
EXTLIB_INTERNAL_INLINE std::string filled_text(uintptr_t text, size_t length) {
    std::string copy(length + 1, '\0');
    copy.pop_back();
    copy_text<Block>(text, length, copy.data());
    return copy;
}

template <typename Block>
EXTLIB_INTERNAL_INLINE std::string copied_text(uintptr_t text, size_t length, size_t capacity) {
    if constexpr (filled_below != 0) {
        if (length < filled_below) {
            return filled_text<Block>(text, length);
        }
    }
    std::string copy;
#if defined(__cpp_lib_string_resize_and_overwrite)
    // Sized without being filled, then copied straight into (outside the
    // callback, which the compilers do not all inline).
    copy.resize_and_overwrite(capacity, [length](char*, size_t) { return length; });
    copy_text<Block>(text, length, copy.data());
#else
    copy.reserve(capacity);
    alignas(64) char chunk[chunk_size];
    for (size_t done = 0; done < length; done += chunk_size) {
        const size_t bytes = std::min(chunk_size, length - done);
        copy_text<Block>(text + done, bytes, chunk);
        copy.append(chunk, bytes);
    }
#endif
    return copy;
}

// The `length` positions of the text at `text`, a byte at a time, into a
// string that holds them in its own buffer with a character to spare.
inline std::string bytewise_text(uintptr_t text, size_t length) {
    std::string copy(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        copy[i] = *reinterpret_cast<const char*>((text + i) ^ 3);
    }
    return copy;
}

// The text at `text` up to its first zero byte, or its first `limit` bytes
// when none of them is zero, copied into a string allocated once, with room
// for one more character (copied_text), after measuring it from `rest` on: the words
// before `rest` (a multiple of 4, past the text's start) hold no zero byte
// of the text, and only positions below `limit`. When `rest` starts a head
// block (read_text's head ended there), the next few head blocks are
// searched first; strlen or memchr search the rest.
template <typename Block>
EXTLIB_INTERNAL_INLINE std::string measured_text(uintptr_t text, size_t limit, uintptr_t rest) {
    size_t length = unmeasured;
    if (rest % head_block::size == 0) {
        length = search_blocks(text, limit, rest);
        rest += searched_blocks * head_block::size;
    }
    size_t capacity = length + 1;
    if (length == unmeasured) {
        const uintptr_t word = limit == SIZE_MAX ? zero_word(rest, SIZE_MAX)
                                                 : zero_word(rest, limit - (rest - text));
        length = word != 0 ? std::min(zero_position(text, word), limit) : limit;
        // Sized by the word that holds the zero byte, so that the allocation
        // waits only for the search, not for finding the byte in its word.
        // (So it may have up to three characters more room.)
        capacity = word != 0 ? word + 4 - text : limit + 1;
    }
    check_text_words(text, length < limit ? length : length - 1);
    if (length < string_buffer_capacity()) {
        // It fits the string's own buffer: past a head of 16-byte blocks,
        // only with libc++ (whose buffer holds 22), too short to pay for blocks.
        return bytewise_text(text, length);
    }
    return copied_text<Block>(text, length, capacity);
}

// measured_text, out of line (the export keeps only the call); an unbounded
// read (ptr_to_string's) takes a copy of it without the limit's tests.
template <typename Block>
EXTLIB_INTERNAL_NOINLINE std::string read_text_rest(uintptr_t text, size_t limit, uintptr_t rest) {
    if (limit == SIZE_MAX) {
        return measured_text<Block>(text, SIZE_MAX, rest);
    }
    return measured_text<Block>(text, limit, rest);
}

// A string of the `length` bytes at `bytes`, which fit the string's own
// buffer with a character to spare: the first `copied` bytes (a constant
// no larger than the buffer, and `length` or more) are copied whole, which
// the compiler does in a few moves without a call, and the string then cut
// to `length`.
EXTLIB_INTERNAL_INLINE std::string short_string(const char* bytes, size_t length, size_t copied) {
    std::string text(bytes, copied);
    text.resize(length);
    return text;
}

// A string of the `length` bytes at `bytes`, with room for one more
// character: the bytes and the one after them (which must be readable) are
// copied, and the last dropped.
EXTLIB_INTERNAL_INLINE std::string string_with_room(const char* bytes, size_t length) {
    std::string text(bytes, length + 1);
    text.pop_back();
    return text;
}

// The string of the `length` positions (`Block::size` or fewer, and fewer
// than the string buffer's capacity) from byte `skip` of the reversed
// blocks `low` and `high`, moved into place in registers: stored at once,
// they are copied by loads that one store serves (a load of bytes from two
// recent stores waits for both to reach the cache, which costs a short
// text as much as all the rest).
template <typename Block>
EXTLIB_INTERNAL_INLINE std::string shifted_string(typename Block::value low,
                                                  typename Block::value high, size_t skip,
                                                  size_t length) {
    alignas(16) char bytes[Block::size];
    Block::store(bytes, Block::shifted(low, high, skip));
    return short_string(bytes, length, std::min(Block::size, string_buffer_capacity()));
}

// The string, with room for one more character, of the `length` positions
// (more than fit the string's own buffer, and at most 2 * Block::size -
// skip) from byte `skip` of the reversed blocks `low` and `high`.
// Where the string's length can be set without filling it, they are moved
// into place in registers and stored straight into it, as shifted_string
// does for a shorter text; else they are copied from the blocks stored side
// by side, with the byte after them, and that byte dropped.
template <typename Block>
EXTLIB_INTERNAL_INLINE std::string shifted_string_with_room(typename Block::value low,
                                                            typename Block::value high,
                                                            size_t skip, size_t length) {
    constexpr size_t size = Block::size;
#if defined(__cpp_lib_string_resize_and_overwrite) && !defined(_LIBCPP_VERSION)
    std::string copy;  // (libc++'s setting of a length costs more than this saves)
    // Room for one more character, and for the stores: one block, or two.
    const bool two = length > size;
    copy.resize_and_overwrite(two ? std::max(2 * size - 1, length + 1) : length + 1,
                              [length](char*, size_t) { return length; });
    Block::store(copy.data(), Block::shifted(low, high, skip));
    if (two) {
        Block::store(copy.data() + size, Block::shifted(high, high, skip));
    }
    copy.data()[length] = '\0';  // stored over by the blocks
    return copy;
#else
    alignas(16) char blocks[2 * size + 1];
    Block::store(blocks, low);
    Block::store(blocks + size, high);
    blocks[2 * size] = 0;  // read and dropped when the text fills the blocks
    return string_with_room(blocks + skip, length);
#endif
}

// The text at `text` up to its first zero byte, or its first `limit` bytes
// when none of them is zero. The two aligned blocks of `Block` where the
// text begins are searched here, inline in the export, each reversed, the
// second only when the first holds no zero byte of the text: a text that
// ends there is made from them, one that fits the string's own buffer
// without a call. `rest_of_text` (read_text_rest with some block type)
// measures and copies any other. Short texts take only this inline path:
// no call, no allocation.
template <typename Block,
          std::string (*rest_of_text)(uintptr_t, size_t, uintptr_t) = read_text_rest<Block>>
EXTLIB_INTERNAL_INLINE std::string read_text(uintptr_t text, size_t limit) {
    constexpr size_t size = Block::size;
    constexpr unsigned bits = Block::bits_per_byte;
    if (limit == 0) {
        return std::string();
    }
    if (*reinterpret_cast<const char*>(text ^ 3) == 0) {
        check_text_words(text, 0);
        return std::string();
    }
    const uintptr_t first = text & ~uintptr_t{size - 1};
    const size_t skip = text & (size - 1);  // bytes of the first block before the text
    // The blocks, and what is copied past them: a string buffer from `skip`
    // on (short_string), or the byte after a text that ends the first block
    // (string_with_room).
    constexpr size_t head_end = std::max(size + 1, size - 1 + sizeof(std::string));
    alignas(16) char head[(head_end + size - 1) / size * size];
    const typename Block::value block = Block::reversed(Block::load(first));
    if (const uint64_t zeros = Block::zero_mask(block) >> (skip * bits);
        zeros != 0 || limit <= size - skip) {
        const size_t length =
            std::min<size_t>(zeros != 0 ? lowest_set_bit(zeros) / bits : size - skip, limit);
        check_text_words(text, length < limit ? length : length - 1);
        if (length < string_buffer_capacity()) {
            return shifted_string<Block>(block, block, skip, length);
        }
        Block::store(head, block);
        head[size] = 0;  // read and dropped when the text fills the block
        return string_with_room(head + skip, length);
    }
    const typename Block::value second = Block::reversed(Block::load(first + size));
    if (const uint64_t zeros = Block::zero_mask(second); zeros != 0 || limit <= 2 * size - skip) {
        const size_t length = std::min<size_t>(
            zeros != 0 ? size - skip + lowest_set_bit(zeros) / bits : 2 * size - skip, limit);
        check_text_words(text, length < limit ? length : length - 1);
        if (length <= size && length < string_buffer_capacity()) {
            return shifted_string<Block>(block, second, skip, length);
        }
        if (length >= string_buffer_capacity()) {
            return shifted_string_with_room<Block>(block, second, skip, length);
        }
        // More than a block that fits the string's buffer (libc++'s holds
        // 22): from the blocks side by side, and zeros past them.
        Block::store(head, block);
        Block::store(head + size, second);
        std::memset(head + 2 * size, 0, sizeof head - 2 * size);
        return short_string(head + skip, length, string_buffer_capacity());
    }
    return rest_of_text(text, limit, first + 2 * size);
}

// read_text with the widest blocks this target and processor have.
EXTLIB_INTERNAL_INLINE std::string read_text_native(uintptr_t text, size_t limit) {
#if defined(EXTLIB_INTERNAL_HAS_AVX2_KERNEL)
    return read_text<head_block, read_text_rest<x86_block>>(text, limit);
#else
    return read_text<head_block>(text, limit);
#endif
}

// The guest text at `str` up to its first zero byte, or its first `limit`
// bytes when none of them is zero, a byte at a time (see read_guest_text),
// with room for one more character.
EXTLIB_INTERNAL_COLD inline std::string read_text_bytewise(uint8_t* rdram, int32_t str,
                                                           size_t limit) {
    size_t length = 0;
    while (length < limit && *host_byte(rdram, str, length) != 0) {
        ++length;
    }
    std::string text;
    text.reserve(length + 1);
    text.resize(length);
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(*host_byte(rdram, str, i));
    }
    return text;
}

// The guest text at `str` up to its first zero byte, or its first `limit`
// bytes when none of them is zero. The kernels read guest memory as aligned
// words in host order; guest memory that does not start at a multiple of 4
// holds no such words, and its text is read a byte at a time.
EXTLIB_INTERNAL_INLINE std::string read_guest_text(uint8_t* rdram, int32_t str, size_t limit) {
    if (reinterpret_cast<uintptr_t>(rdram) % 4 != 0) {
        return read_text_bytewise(rdram, str, limit);
    }
    return read_text_native(text_address(rdram, str), limit);
}

}  // namespace extlib::internal

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
