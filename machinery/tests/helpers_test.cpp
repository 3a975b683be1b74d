// The guest call helpers on their own: address translation, text copies and
// the register types. (_arg's conversions and _return's stores:
// call_convention_test.cpp.)
#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extlib/lib_velkor.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"

namespace {

using velkor_host::GuestMemory;

// Turns a host pointer into its distance from the start of rdram, so the expected tables hold
// wherever the buffer was allocated. The byte must not lie before rdram: a negative difference
// would become a huge size_t.
size_t host_offset(const GuestMemory& memory, const uint8_t* byte) {
    return static_cast<size_t>(byte - memory.rdram());
}

TEST(GuestByte, FollowsTheByteSwappedLayoutFromEveryStartAlignment) {
    GuestMemory memory(64);
    struct Case {
        uint32_t address;
        std::vector<size_t> offsets;  // host offset of byte k, k = 0, 1, ...
    };
    // Each offset is (address - velkor_guest_memory_base + k) XOR 3. For base + 17, byte 0 gives
    // 17 XOR 3 = 18, and byte 3 gives 20 XOR 3 = 23, in the next word. The nine-byte rows touch
    // three words, so both crossings are checked for each start alignment.
    const Case cases[] = {
        {velkor_guest_memory_base + 0, {3, 2, 1, 0, 7, 6, 5, 4, 11}},
        {velkor_guest_memory_base + 1, {2, 1, 0, 7, 6, 5, 4, 11, 10}},
        {velkor_guest_memory_base + 2, {1, 0, 7, 6, 5, 4, 11, 10, 9}},
        {velkor_guest_memory_base + 3, {0, 7, 6, 5, 4, 11, 10, 9, 8}},
        {velkor_guest_memory_base + 17, {18, 17, 16, 23, 22}},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.offsets.size(); ++k) {
            EXPECT_EQ(host_offset(memory, guest_byte(memory.rdram(), guest_pointer(c.address), k)),
                      c.offsets[k])
                << std::hex << "address 0x" << c.address << " byte " << k;
        }
    }
}

TEST(GuestByte, AddsAt64BitsWithoutWrappingAt32) {
    // 0xFFFFFFFF + 1 must reach the next byte, not wrap to address 0.
    uint8_t* rdram = nullptr;
    // With a null rdram the result is the bare offset, and nothing is read through it. Byte 0 lies
    // at 0x7FFFFFFF XOR 3 = 0x7FFFFFFC, byte 1 at 0x80000000 XOR 3 = 0x80000003.
    const auto* last = guest_byte(rdram, guest_pointer(0xFFFFFFFFu), 0);
    const auto* next = guest_byte(rdram, guest_pointer(0xFFFFFFFFu), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(last), 0x7FFFFFFCu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next), 0x80000003u);
}

// Every byte value but zero, so 0x80..0xFF are covered too.
std::string all_nonzero_bytes() {
    std::string bytes;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    // Zero is left out since it would terminate the text early.
    for (int b = 1; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

TEST(PtrToString, CopiesTextsUnchangedAtEveryAlignment) {
    const std::string texts[] = {"",
                                 "a",
                                 "abc",
                                 "abcd",
                                 "Hello, guest!",
                                 "line\nfeeds\n",
                                 all_nonzero_bytes(),
                                 std::string(5000, 'x')};
    GuestMemory memory(16384);
    for (const std::string& text : texts) {
        for (uint32_t start = 0; start < 8; ++start) {
            const uint32_t address = velkor_guest_memory_base + 100 + start;
            memory.write_text(address, text);
            EXPECT_EQ(ptr_to_string(memory.rdram(), guest_pointer(address)), text)
                << "length " << text.size() << " at +" << start;
        }
    }
}

TEST(PtrToString, StopsAtTheFirstZeroByte) {
    GuestMemory memory(64);
    // The explicit length 6 keeps both zero bytes; without it the string would end at "ab" and no
    // bytes would follow the first terminator to tempt the reader.
    memory.write(velkor_guest_memory_base + 5, std::string("ab\0cd\0", 6));
    EXPECT_EQ(ptr_to_string(memory.rdram(), guest_pointer(velkor_guest_memory_base + 5)), "ab");
}

TEST(PtrToString, ReadsATextEndingAtTheLastByteOfGuestMemory) {
    // The page after guest memory is inaccessible: a read past it faults.
    GuestMemory memory(4096);
    for (uint32_t length = 0; length < 9; ++length) {
        // The extra 1 leaves room for the terminator, which lands on guest offset 4095 for each
        // length. Length 8 starts at offset 4087, length 0 on the terminator itself.
        const uint32_t address = velkor_guest_memory_base + 4096 - 1 - length;
        memory.write_text(address, std::string(length, 'z'));
        EXPECT_EQ(ptr_to_string(memory.rdram(), guest_pointer(address)), std::string(length, 'z'));
    }
}

TEST(ArgString, UsesOnlyTheLowHalfOfR4) {
    GuestMemory memory(256);
    memory.write_text(velkor_guest_memory_base + 9, "same text");
    for (uint64_t high : {0x00000000ull, 0xFFFFFFFFull, 0x12345678ull}) {
        velkor_context ctx{};
        ctx.r4 = (high << 32) | (velkor_guest_memory_base + 9);
        // The inner parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((_arg<0, int>(memory.rdram(), &ctx)),
                  guest_pointer(velkor_guest_memory_base + 9));
        EXPECT_EQ(_arg_string<0>(memory.rdram(), &ctx), "same text");
    }
}

TEST(Fpr, MembersOverlayOneRegister) {
    fpr reg{};
    reg.d = 1.0;
    EXPECT_EQ(reg.u64, 0x3FF0000000000000ull);
    EXPECT_EQ(reg.u32h, 0x3FF00000u);
    EXPECT_EQ(reg.u32l, 0u);

    reg.u64 = 0x1111111122222222ull;
    // The checks from here on build on what earlier stores left in the register, so their order
    // matters. This store must leave the upper 0x11111111 alone.
    reg.u32l = 0xAABBCCDDu;
    EXPECT_EQ(reg.u64, 0x11111111AABBCCDDull);

    float one = 1.0f;
    // These bits are 0x3F800000, unlike the 0x3FF00000 that tops the double 1.0, so a float
    // widened on storing would show.
    const auto one_bits = std::bit_cast<uint32_t>(one);
    reg.fh = 1.0f;
    EXPECT_EQ(reg.u64, (uint64_t{one_bits} << 32) | 0xAABBCCDDull);
    reg.fl = 1.0f;
    EXPECT_EQ(reg.u32l, one_bits);
    // The upper half still holds the earlier fh store, which shows that writing fl did not disturb
    // it.
    EXPECT_EQ(reg.u32h, one_bits);
}

}  // namespace
