// The fast guest text reads against their byte-at-a-time definitions
// (reference_text.h), with every block kernel this target and processor
// have: random texts in random surroundings, a zero byte at every position
// of a block, texts that end at the last byte of guest memory (an
// inaccessible page follows it), and the bounded read's three ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counting_new.h"
#include "extlib/lib_velkor.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"
#include "reference_text.h"

#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using extlib::internal::text_address;
using velkor_host::GuestMemory;

// One way of reading a text: a kernel, given the text's address and limit.
struct Reader {
    const char* name;
    std::string (*read)(uintptr_t text, size_t limit);
};

// Every kernel that can run here, short and long paths apart, and the one
// ptr_to_string picks.
std::vector<Reader> readers() {
    namespace internal = extlib::internal;
    using internal::read_text;
    using internal::read_text_rest;
    using internal::word_block;
    // "long": a head of single words, so that short texts take the long path too.
    std::vector<Reader> all = {
        {"native", &internal::read_text_native},
        {"word", &read_text<word_block>},
        {"pair long", &read_text<word_block, read_text_rest<internal::pair_block>>}};
#if defined(__x86_64__) || defined(_M_X64)
    all.push_back({"sse2", &read_text<internal::sse2_block>});
    all.push_back({"sse2 long", &read_text<word_block, read_text_rest<internal::sse2_block>>});
#if defined(EXTLIB_INTERNAL_HAS_AVX2_KERNEL)
    // AVX2 copies 32 bytes of words and more, where the processor has it.
    all.push_back({"x86 long", &read_text<word_block, read_text_rest<internal::x86_block>>});
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
    all.push_back({"neon", &read_text<internal::neon_block>});
    all.push_back({"neon long", &read_text<word_block, read_text_rest<internal::neon_block>>});
#endif
    return all;
}

const std::vector<Reader>& kernels() {
    static const std::vector<Reader> all = readers();
    return all;
}

// Whether ptr_to_string and every kernel read the terminated text at
// `address` as the reference does, and every kernel its first `limit` bytes.
::testing::AssertionResult reads_agree(const GuestMemory& memory, uint32_t address,
                                       size_t limit = SIZE_MAX) {
    uint8_t* rdram = memory.rdram();
    const int32_t str = guest_pointer(address);
    const std::string expected = reference_ptr_to_string(rdram, str);
    const std::string text = ptr_to_string(rdram, str);
    if (text != expected) {
        return ::testing::AssertionFailure() << "ptr_to_string differs at 0x" << std::hex << address
                                             << std::dec << ", length " << expected.size();
    }
    // Room for one more character, as the definition reserves it.
    if (text.capacity() <= text.size()) {
        return ::testing::AssertionFailure() << "no room for a line feed, length " << text.size();
    }
    for (const Reader& reader : kernels()) {
        const std::string whole = reader.read(text_address(rdram, str), SIZE_MAX);
        const std::string cut = reader.read(text_address(rdram, str), limit);
        if (whole != expected || cut != expected.substr(0, limit)) {
            return ::testing::AssertionFailure()
                   << reader.name << " differs at 0x" << std::hex << address << std::dec
                   << ", length " << expected.size() << ", limit " << limit;
        }
        if (whole.capacity() <= whole.size() || cut.capacity() <= cut.size()) {
            return ::testing::AssertionFailure()
                   << reader.name << " leaves no room for a line feed, length " << whole.size();
        }
        // The copies store whole words, past the text: its terminator must
        // be stored after them (c_str() is what a C function reads).
        if (whole.c_str()[whole.size()] != '\0' || cut.c_str()[cut.size()] != '\0') {
            return ::testing::AssertionFailure()
                   << reader.name << " leaves no terminator, length " << whole.size() << ", limit "
                   << limit;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult bounded_reads_agree(const GuestMemory& memory, uint32_t address,
                                               size_t max_length, size_t memory_size) {
    const int32_t str = guest_pointer(address);
    const bounded_text expected =
        reference_ptr_to_string_bounded(memory.rdram(), str, max_length, memory_size);
    const bounded_text actual = ptr_to_string_bounded(memory.rdram(), str, max_length, memory_size);
    if (actual.text != expected.text || actual.end != expected.end) {
        return ::testing::AssertionFailure()
               << "bounded read differs at 0x" << std::hex << address << std::dec << ", max "
               << max_length << ", memory " << memory_size << ": length " << actual.text.size()
               << " end " << static_cast<int>(actual.end) << ", expected length "
               << expected.text.size() << " end " << static_cast<int>(expected.end);
    }
    return ::testing::AssertionSuccess();
}

TEST(GuestText, KernelAddressIsGuestByteAddress) {
    // rdram is 4-aligned; pointers near both ends of the 32-bit range.
    auto* rdram = reinterpret_cast<uint8_t*>(uintptr_t{0x10000000});
    for (uint32_t address : {0x80000000u, 0x80000001u, 0x80000003u, 0x8001234Du, 0xFFFFFFFEu,
                             0xFFFFFFFFu, 0x00000000u, 0x7FFFFFFFu}) {
        for (uint64_t k = 0; k < 9; ++k) {
            const uintptr_t kernel = (text_address(rdram, guest_pointer(address)) + k) ^ 3u;
            EXPECT_EQ(kernel,
                      reinterpret_cast<uintptr_t>(guest_byte(rdram, guest_pointer(address), k)))
                << std::hex << address << " + " << k;
        }
    }
}

TEST(GuestText, KernelsUnderTest) {
    std::string names;
    for (const Reader& reader : kernels()) {
        names += std::string(" ") + reader.name;
    }
    std::printf("kernels:%s\n", names.c_str());
    EXPECT_GE(kernels().size(), 3u);
}

// Random lengths, starts and byte values, among random bytes of which a
// quarter are zero, so zero bytes lie just before and after many texts.
TEST(GuestText, RandomTextsAgreeWithTheReference) {
    GuestMemory memory(size_t{1} << 16);
    std::mt19937 random(20240531);
    std::string surroundings(memory.size(), '\0');
    for (char& byte : surroundings) {
        byte = random() % 4 == 0 ? 0 : static_cast<char>(random());
    }
    memory.write(velkor_guest_memory_base, surroundings);
    auto pick_length = [&random]() -> size_t {
        if (random() % 64 == 0) {
            return random() % 50000;
        }
        switch (random() % 8) {
            case 0:
                return random() % 3000;
            case 1:
                return random() % 300;
            default:
                return random() % 80;
        }
    };
    for (int trial = 0; trial < 20000; ++trial) {
        const size_t length = pick_length();
        const uint32_t start =
            velkor_guest_memory_base + 64 + random() % (memory.size() - length - 128);
        // Fresh random bytes on either side, or earlier texts would crowd out the zeros.
        memory.write(start - 64, surroundings.substr(random() % 1024, 64));
        memory.write(start + static_cast<uint32_t>(length) + 1,
                     surroundings.substr(random() % 1024, 63));
        std::string text(length, '\0');
        for (char& byte : text) {
            byte = static_cast<char>(1 + random() % 255);
        }
        memory.write_text(start, text);
        const size_t limit = random() % 2 ? random() % (length + 8) : length;
        ASSERT_TRUE(reads_agree(memory, start, limit)) << "trial " << trial;

        // Bounded: around the length, and guest memory that ends inside the text.
        const size_t max_length = length < 2 ? random() % 3 : length - 2 + random() % 5;
        const size_t memory_size =
            random() % 2
                ? memory.size()
                : (start - velkor_guest_memory_base + random() % (length + 8)) & ~size_t{3};
        ASSERT_TRUE(bounded_reads_agree(memory, start, max_length, memory_size))
            << "trial " << trial;
        ASSERT_TRUE(bounded_reads_agree(memory, start, random() % 100, memory.size()))
            << "trial " << trial;
    }
}

// Each start position in a 64-byte line, each length up to past four lines:
// the zero byte falls on every position of a word, a vector and a line,
// after every possible start, and every copy loop runs out at every point.
TEST(GuestText, ZeroByteAtEveryPositionOfABlock) {
    GuestMemory memory(4096);
    for (const char filler : {'\0', '\xFF'}) {
        for (uint32_t offset = 0; offset < 64; ++offset) {
            for (size_t length = 0; length <= 300; ++length) {
                memory.write(velkor_guest_memory_base + 64, std::string(length + 128, filler));
                std::string text;
                // Starting with 0x01: a zero byte's borrow must not make it look zero too.
                for (size_t i = 0; i < length; ++i) {
                    text += static_cast<char>(i == 0 ? 1 : 1 + (i * 37 + offset) % 255);
                }
                const uint32_t start = velkor_guest_memory_base + 128 + offset;
                memory.write_text(start, text);
                ASSERT_TRUE(reads_agree(memory, start, length / 2))
                    << "filler " << int(filler) << " offset " << offset << " length " << length;
            }
        }
    }
}

// Texts that end around each change of method: in the head's blocks, the
// blocks searched after them, or the rest (up to 140 bytes); around one
// and two steps of the AVX2 copy loop, so that its loop ends and what is
// left after it takes every way; and around the ends of the stack chunks
// that a C++20 build copies through.
TEST(GuestText, TextsEndingAroundEachChangeOfMethod) {
    const size_t chunk = extlib::internal::chunk_size;
    GuestMemory memory(size_t{1} << 18);
    for (uint32_t offset : {0u, 1u, 2u, 3u, 17u, 31u, 32u, 33u, 63u}) {
        std::vector<size_t> lengths = {2 * chunk - 1, 2 * chunk, 2 * chunk + 1, 3 * chunk + 5,
                                       65535,         65536,     65537,         100003};
        for (size_t length = 0; length <= 140; ++length) {
            lengths.push_back(length);
        }
        for (size_t length = 240; length <= 560; ++length) {
            lengths.push_back(length);
        }
        for (size_t length = chunk - 70; length <= chunk + 70; ++length) {
            lengths.push_back(length);
        }
        for (size_t length : lengths) {
            const uint32_t start = velkor_guest_memory_base + 256 + offset;
            std::string text(length, '\0');
            for (size_t i = 0; i < length; ++i) {
                text[i] = static_cast<char>(1 + (i * 7 + length) % 255);
            }
            memory.write_text(start, text);
            ASSERT_TRUE(reads_agree(memory, start, length - 3))
                << "offset " << offset << " length " << length;
        }
    }
}

// Guest memory ends right before an inaccessible page: a read of one byte
// too many faults. Sizes that leave rdram at each word of a 32-byte block.
TEST(GuestText, TextsEndingAtTheLastByteOfGuestMemory) {
    for (size_t size = 4096; size < 4096 + 32; size += 4) {
        GuestMemory memory(size);
        std::vector<size_t> lengths = {1000, size - 1};
        for (size_t length = 0; length <= 130; ++length) {
            lengths.push_back(length);
        }
        for (size_t length : lengths) {
            const uint32_t start =
                static_cast<uint32_t>(velkor_guest_memory_base + size - 1 - length);
            memory.write_text(start, std::string(length, 'z'));
            ASSERT_TRUE(reads_agree(memory, start, length))
                << "size " << size << " length " << length;

            // Unterminated, up to the last byte: only the bounded read may read it.
            memory.write(start, std::string(length + 1, 'u'));
            const bounded_text read =
                ptr_to_string_bounded(memory.rdram(), guest_pointer(start), SIZE_MAX, size);
            ASSERT_EQ(read.text, std::string(length + 1, 'u'))
                << "size " << size << " length " << length;
            ASSERT_EQ(read.end, text_end::memory_end);
            ASSERT_TRUE(bounded_reads_agree(memory, start, length, size));
            for (const Reader& reader : kernels()) {
                ASSERT_EQ(
                    reader.read(text_address(memory.rdram(), guest_pointer(start)), length + 1),
                    std::string(length + 1, 'u'))
                    << reader.name << " size " << size << " length " << length;
            }
        }
    }
}

// Guest memory in a heap buffer of exactly its size, for each start at a
// word of a 16-byte block and each size modulo 16, with every byte around it
// poisoned in a sanitized build (elsewhere only the results are checked):
// texts that end at its last byte, and that begin at its first, read by
// every kernel, and unterminated ones by the bounded read. No read of the
// byte-at-a-time definition leaves the buffer, so the sanitizer reports
// nothing; the head's aligned blocks may reach outside it, unchecked. The
// bytes around it are zero, as a terminator found outside would be.
class ExactGuestMemory {
 public:
    ExactGuestMemory(size_t offset, size_t size)
        : buffer_(new (std::align_val_t{64}) uint8_t[kSlack + size + kSlack]),
          rdram_(buffer_ + kSlack + offset),
          size_(size) {
        // Zeros around it: a read past the end finds a zero byte there.
        std::fill(buffer_, buffer_ + kSlack + size + kSlack, uint8_t{0});
        poison(buffer_, rdram_ - buffer_);
        poison(rdram_ + size, buffer_ + kSlack + size + kSlack - (rdram_ + size));
    }
    ~ExactGuestMemory() {
        unpoison(buffer_, kSlack + size_ + kSlack);
        ::operator delete[](buffer_, std::align_val_t{64});
    }
    ExactGuestMemory(const ExactGuestMemory&) = delete;
    ExactGuestMemory& operator=(const ExactGuestMemory&) = delete;

    uint8_t* rdram() const { return rdram_; }
    // Writes `bytes` at guest address `address`, each at its host offset.
    void write(uint32_t address, const std::string& bytes) const {
        for (size_t k = 0; k < bytes.size(); ++k) {
            *guest_byte(rdram_, guest_pointer(address), k) = static_cast<uint8_t>(bytes[k]);
        }
    }

 private:
    static constexpr size_t kSlack = 64;
    static void poison(const uint8_t* start, size_t bytes) {
#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
        ASAN_POISON_MEMORY_REGION(start, bytes);
#else
        (void)start;
        (void)bytes;
#endif
    }
    static void unpoison(const uint8_t* start, size_t bytes) {
#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
        ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
        (void)start;
        (void)bytes;
#endif
    }
    uint8_t* buffer_;
    uint8_t* rdram_;
    size_t size_;
};

TEST(GuestText, ReadsNoByteOfTheDefinitionOutsideGuestMemory) {
    for (size_t offset : {0, 4, 8, 12}) {
        for (size_t size = 160; size < 160 + 16; size += 4) {
            const ExactGuestMemory memory(offset, size);
            uint8_t* rdram = memory.rdram();
            for (size_t length = 0; length < 150; ++length) {
                std::string text;
                for (size_t k = 0; k < length; ++k) {
                    text += static_cast<char>('a' + (k + length) % 26);
                }
                const std::string terminated = text + std::string(1, '\0');
                for (uint32_t start :
                     {static_cast<uint32_t>(velkor_guest_memory_base + size - 1 - length),
                      velkor_guest_memory_base}) {
                    memory.write(start, terminated);
                    const int32_t str = guest_pointer(start);
                    ASSERT_EQ(ptr_to_string(rdram, str), text)
                        << "offset " << offset << " size " << size << " length " << length;
                    for (const Reader& reader : kernels()) {
                        ASSERT_EQ(reader.read(text_address(rdram, str), SIZE_MAX), text)
                            << reader.name << " offset " << offset << " size " << size << " length "
                            << length;
                    }
                }
                // No zero byte before the end: only the bounded read may read it.
                const uint32_t last =
                    static_cast<uint32_t>(velkor_guest_memory_base + size - 1 - length);
                memory.write(last, text + "u");
                const bounded_text read =
                    ptr_to_string_bounded(rdram, guest_pointer(last), SIZE_MAX, size);
                ASSERT_EQ(read.text, text + "u") << "offset " << offset << " size " << size;
                ASSERT_EQ(read.end, text_end::memory_end);
            }
        }
    }
}

#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
// What the sanitizer checks in place of the head's blocks: the words the
// byte-at-a-time read reads. A text with no zero byte before the end of
// guest memory runs out of it, short or long, and is reported, though the
// byte after the end is zero.
TEST(GuestTextDeathTest, ATextThatRunsOutOfGuestMemoryIsReported) {
    for (size_t length : {size_t{1}, size_t{5}, size_t{20}, size_t{40}, size_t{3000}}) {
        const ExactGuestMemory memory(4, 4096 + 12);
        const uint32_t start = static_cast<uint32_t>(velkor_guest_memory_base + 4096 + 12 - length);
        memory.write(start, std::string(length, 'r'));
        EXPECT_DEATH((void)ptr_to_string(memory.rdram(), guest_pointer(start)), "AddressSanitizer")
            << "length " << length;
    }
}
#endif

TEST(GuestText, BoundedReadSaysWhichLimitStoppedIt) {
    GuestMemory memory(4096);
    const uint32_t hello = velkor_guest_memory_base + 101;
    memory.write_text(hello, "hello");
    const uint32_t empty = velkor_guest_memory_base + 200;
    memory.write_text(empty, "");
    const uint32_t last3 = velkor_guest_memory_base + 4096 - 3;
    memory.write(last3, "abc");  // no zero byte before the end of memory
    struct Case {
        uint32_t address;
        size_t max_length;
        size_t memory_size;
        std::string text;
        text_end end;
    };
    const Case cases[] = {
        {hello, 10, 4096, "hello", text_end::zero_byte},
        {hello, 5, 4096, "hello", text_end::zero_byte},  // exactly the maximum, then its zero
        {hello, 4, 4096, "hell", text_end::max_length},
        {hello, 0, 4096, "", text_end::max_length},
        {hello, SIZE_MAX, 4096, "hello", text_end::zero_byte},
        {empty, 0, 4096, "", text_end::zero_byte},
        {last3, 10, 4096, "abc", text_end::memory_end},
        {last3, 3, 4096, "abc", text_end::memory_end},  // both limits at once: memory ends
        {last3, 2, 4096, "ab", text_end::max_length},
        {hello, 10, 104, "hel", text_end::memory_end},      // a smaller guest memory
        {hello, 10, 100, "", text_end::memory_end},         // which ends before the text
        {0x00000000u, 10, 4096, "", text_end::memory_end},  // pointers outside guest memory
        {0x7FFFFFFFu, 10, 4096, "", text_end::memory_end},
        {velkor_guest_memory_base + 4096, 10, 4096, "", text_end::memory_end},
        {0xFFFFFFFFu, 10, 4096, "", text_end::memory_end},
    };
    for (const Case& c : cases) {
        const bounded_text read = ptr_to_string_bounded(memory.rdram(), guest_pointer(c.address),
                                                        c.max_length, c.memory_size);
        EXPECT_EQ(read.text, c.text)
            << std::hex << c.address << std::dec << " max " << c.max_length;
        EXPECT_EQ(read.end, c.end) << std::hex << c.address << std::dec << " max " << c.max_length;
        EXPECT_TRUE(bounded_reads_agree(memory, c.address, c.max_length, c.memory_size));
    }
}

// Guest memory whose first byte is not 4-aligned: the kernels' view of it as
// aligned words does not hold, yet the address rule does. Every rdram % 4,
// texts that end in the first block, in the stack chunk and after it, each
// byte placed by hand at host offset (A - velkor_guest_memory_base) XOR 3:
// GuestMemory cannot start off a word, and the formula written out here is
// an independent check of the layout GuestMemory::at keeps.
TEST(GuestText, GuestMemoryAtAnyByteAlignment) {
    constexpr size_t kSize = 80000;
    std::vector<uint8_t> buffer(kSize + 8);
    const size_t lengths[] = {0, 1, 3, 12, 31, 64, 100, 2047, 2048, 3000, 70000};
    for (uintptr_t misalignment = 0; misalignment < 4; ++misalignment) {
        uint8_t* rdram =
            buffer.data() + (4 - reinterpret_cast<uintptr_t>(buffer.data()) % 4) % 4 + misalignment;
        for (size_t length : lengths) {
            for (uint32_t start : {0u, 1u, 2u, 3u, 997u}) {
                std::fill(buffer.begin(), buffer.end(), uint8_t{0x5A});
                std::string text;
                for (size_t k = 0; k < length; ++k) {
                    text += static_cast<char>('a' + k % 26);
                }
                for (size_t k = 0; k <= length; ++k) {
                    rdram[(start + k) ^ 3] = k < length ? static_cast<uint8_t>(text[k]) : 0;
                }
                const int32_t str = guest_pointer(velkor_guest_memory_base + start);
                EXPECT_TRUE(ptr_to_string(rdram, str) == text)
                    << "rdram % 4 = " << misalignment << ", length " << length << " at +" << start;
                const bounded_text whole = ptr_to_string_bounded(rdram, str, SIZE_MAX, kSize);
                const bounded_text cut = ptr_to_string_bounded(rdram, str, length / 2, kSize);
                EXPECT_TRUE(whole.text == text && whole.end == text_end::zero_byte)
                    << "rdram % 4 = " << misalignment << ", length " << length << " at +" << start;
                EXPECT_TRUE(cut.text == text.substr(0, length / 2) &&
                            cut.end == (length == 0 ? text_end::zero_byte : text_end::max_length))
                    << "rdram % 4 = " << misalignment << ", length " << length << " at +" << start;
            }
        }
    }
}

// At most one allocation per text, and none where the reference makes none.
TEST(GuestText, AllocatesOnceAtMostAndNotForShortTexts) {
    if (!kCountsAllocations) {
        GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
    }
    GuestMemory memory(size_t{1} << 20);
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{14}, size_t{15}, size_t{16},
                          size_t{17}, size_t{40}, size_t{1000}, size_t{100000}}) {
        for (uint32_t offset = 0; offset < 4; ++offset) {
            const uint32_t start = velkor_guest_memory_base + 64 + offset;
            memory.write_text(start, std::string(length, 'a'));
            size_t before = g_allocations;
            const std::string expected =
                reference_ptr_to_string(memory.rdram(), guest_pointer(start));
            const size_t reference_allocations = g_allocations - before;
            before = g_allocations;
            const std::string text = ptr_to_string(memory.rdram(), guest_pointer(start));
            const size_t allocations = g_allocations - before;
            EXPECT_EQ(text, expected);
            EXPECT_LE(allocations, 1u) << "length " << length;
            EXPECT_LE(allocations, reference_allocations) << "length " << length;
        }
    }
}

}  // namespace
