// Guest memory by guest address: values, byte copies and bounded text
// writes, checked byte for byte against the host stand-in's own view of the
// byte-swapped layout, at every alignment and at the very end of memory.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "extlib/lib_velkor.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"

namespace {

using velkor_host::GuestMemory;

constexpr uint32_t kMemorySize = 4096;  // the guard page follows at once
constexpr char kFill = '\xEE';

// The guest's big-endian bytes of `value`.
template <typename T>
std::string big_endian(T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    std::string bytes(sizeof value, '\0');
    for (size_t i = 0; i < sizeof value; ++i) {
        bytes[i] = static_cast<char>(bits >> (8 * (sizeof value - 1 - i)));
    }
    return bytes;
}

class GuestMemoryAccess : public ::testing::Test {
 protected:
    GuestMemoryAccess() : memory_(kMemorySize) { fill(); }

    void fill() { memory_.write(velkor_guest_memory_base, std::string(kMemorySize, kFill)); }

    // Where the guest bytes around [address, address + length) start and
    // end: the range itself, then 4 bytes either side where memory has them.
    static std::pair<uint32_t, uint64_t> window(uint32_t address, size_t length) {
        const uint32_t start =
            address - velkor_guest_memory_base >= 4 ? address - 4 : velkor_guest_memory_base;
        const uint64_t end = std::min<uint64_t>(uint64_t{address} + length + 4,
                                                velkor_guest_memory_base + kMemorySize);
        return {start, end};
    }

    // The guest bytes of window(address, length).
    std::string around(uint32_t address, size_t length) const {
        const auto [start, end] = window(address, length);
        return memory_.read(start, static_cast<size_t>(end - start));
    }

    // `bytes` written at `address` over the fill, as around(address, length)
    // shows it.
    std::string filled_with(uint32_t address, const std::string& bytes, size_t length) const {
        const auto [start, end] = window(address, length);
        std::string expected(static_cast<size_t>(end - start), kFill);
        expected.replace(address - start, bytes.size(), bytes);
        return expected;
    }

    // Stores `value` at every address a `T` may have in [first, first + 16),
    // and loads it back from the stand-in's bytes.
    template <typename T>
    void round_trip(uint32_t first, T value) {
        for (uint32_t address = first; address < first + 16; address += sizeof(T)) {
            SCOPED_TRACE(::testing::Message()
                         << sizeof(T) << " bytes at 0x" << std::hex << address);
            fill();
            guest_store<T>(memory_.rdram(), guest_pointer(address), value);
            EXPECT_EQ(around(address, sizeof(T)),
                      filled_with(address, big_endian(value), sizeof(T)));
            EXPECT_EQ(guest_load<T>(memory_.rdram(), guest_pointer(address)), value);
            fill();
            memory_.write(address, big_endian(value));
            EXPECT_EQ(guest_load<T>(memory_.rdram(), guest_pointer(address)), value);
        }
    }

    GuestMemory memory_;
};

TEST_F(GuestMemoryAccess, ValuesRoundTripAtEveryAlignedAddress) {
    for (uint32_t first : {velkor_guest_memory_base, velkor_guest_memory_base + 0x230,
                           velkor_guest_memory_base + uint32_t{kMemorySize} - 16}) {
        round_trip<uint8_t>(first, 0xC5);
        round_trip<int8_t>(first, -2);
        round_trip<uint16_t>(first, 0xBEEF);
        round_trip<int16_t>(first, -12345);
        round_trip<uint32_t>(first, 0xDEADBEEFu);
        round_trip<int32_t>(first, INT32_MIN + 7);
        round_trip<uint64_t>(first, 0x0123456789ABCDEFull);
        round_trip<int64_t>(first, -2);
        round_trip<float>(first, -1.5f);
        round_trip<double>(first, 1.0 / 3.0);
    }
}

TEST_F(GuestMemoryAccess, LoadsReadTheBigEndianLayoutByteForByte) {
    memory_.write(velkor_guest_memory_base + 8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    uint8_t* rdram = memory_.rdram();
    EXPECT_EQ(guest_load<uint8_t>(rdram, guest_pointer(velkor_guest_memory_base + 9)), 0x02);
    EXPECT_EQ(guest_load<uint16_t>(rdram, guest_pointer(velkor_guest_memory_base + 10)), 0x0304);
    EXPECT_EQ(guest_load<uint32_t>(rdram, guest_pointer(velkor_guest_memory_base + 12)),
              0x05060708u);
    EXPECT_EQ(guest_load<uint64_t>(rdram, guest_pointer(velkor_guest_memory_base + 8)),
              0x0102030405060708ull);
    // The host keeps each word in its own byte order.
    EXPECT_EQ(rdram[8], 0x04);
    EXPECT_EQ(rdram[11], 0x01);
}

TEST_F(GuestMemoryAccess, ByteCopiesMatchTheLayoutFromEveryStart) {
    std::string bytes;
    for (int b = 0; b < 300; ++b) {
        bytes += static_cast<char>(b * 7 + 1);
    }
    for (uint32_t start = 0; start < 8; ++start) {
        for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 300}) {
            SCOPED_TRACE(::testing::Message() << length << " bytes at +" << start);
            const uint32_t address = velkor_guest_memory_base + 0x100 + start;
            const std::string piece = bytes.substr(0, length);
            fill();
            guest_write_bytes(memory_.rdram(), guest_pointer(address), piece.data(), length);
            EXPECT_EQ(around(address, length), filled_with(address, piece, length));
            std::string out(length + 1, '#');
            guest_read_bytes(memory_.rdram(), guest_pointer(address), out.data(), length);
            EXPECT_EQ(out, piece + "#");
        }
    }
}

TEST_F(GuestMemoryAccess, ByteCopiesReachTheLastByteOfMemory) {
    for (size_t length = 1; length < 10; ++length) {
        const auto address = static_cast<uint32_t>(velkor_guest_memory_base + kMemorySize - length);
        const std::string piece(length, 'z');
        guest_write_bytes(memory_.rdram(), guest_pointer(address), piece.data(), length);
        std::string out(length, '\0');
        guest_read_bytes(memory_.rdram(), guest_pointer(address), out.data(), length);
        EXPECT_EQ(out, piece);
        EXPECT_EQ(memory_.read(address, length), piece);
    }
}

TEST_F(GuestMemoryAccess, WriteTextCutsToTheCapacityAndAlwaysEndsWithZero) {
    struct Case {
        size_t capacity;
        std::string text;
        std::string written;  // what lands in guest memory, zero byte included
    };
    const Case cases[] = {
        {0, "hello", ""},  // no room even for the zero byte: nothing written
        {1, "hello", std::string("\0", 1)},
        {2, "hello", std::string("h\0", 2)},
        {5, "hello", std::string("hell\0", 5)},
        {6, "hello", std::string("hello\0", 6)},    // exactly fits
        {100, "hello", std::string("hello\0", 6)},  // nothing beyond the zero byte
        {1, "", std::string("\0", 1)},
        {9, "caf\xC3\xA9!", std::string("caf\xC3\xA9!\0", 7)},
        {5, "caf\xC3\xA9!", std::string("caf\xC3\0", 5)},       // bytes: a character may be split
        {4, std::string("a\0b", 3), std::string("a\0b\0", 4)},  // a zero byte is just a byte
    };
    for (const Case& c : cases) {
        for (uint32_t start = 0; start < 4; ++start) {
            SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " text \"" << c.text
                                              << "\" at +" << start);
            const uint32_t address = velkor_guest_memory_base + 0x40 + start;
            fill();
            const size_t fitted =
                guest_write_text(memory_.rdram(), guest_pointer(address), c.capacity, c.text);
            EXPECT_EQ(fitted, c.written.empty() ? 0 : c.written.size() - 1);
            EXPECT_EQ(around(address, c.capacity), filled_with(address, c.written, c.capacity));
        }
    }
}

TEST_F(GuestMemoryAccess, WriteTextFillsABufferEndingAtTheLastByteOfMemory) {
    const auto address = static_cast<uint32_t>(velkor_guest_memory_base + kMemorySize - 7);
    EXPECT_EQ(guest_write_text(memory_.rdram(), guest_pointer(address), 7, "a longer text"), 6u);
    EXPECT_EQ(memory_.read(address, 7), std::string("a long\0", 7));
}

}  // namespace
