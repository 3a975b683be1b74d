// Typed exports end to end: the test-only library built from
// typed_exports.cpp, loaded by the platform's dynamic loader, called with
// arguments the host stand-in places by the guest's calling convention.
//
// usage: typed_exports_test LIBRARY [gtest flags]
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "extension_library.h"
#include "guest_arguments.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"
#include "library_test_main.h"
#include "stdout_capture.h"

namespace {

using velkor_host::ExtensionLibrary;
using velkor_host::GuestArguments;
using velkor_host::GuestMemory;

constexpr size_t kMemorySize = 0x10000;

class TypedExports : public ::testing::Test {
 protected:
    TypedExports() : library_(library_under_test()), memory_(kMemorySize), ctx_(filled_record()) {}

    // Places `arguments` with a stack frame at the top of guest memory and
    // calls `name`; checks that the call changed no byte of the record
    // outside [first_changed, end_changed).
    void call(const char* name, const GuestArguments& arguments, size_t first_changed,
              size_t end_changed) {
        arguments.place_at_top(ctx_, memory_);
        velkor_context before = ctx_;
        library_.function(name)(memory_.rdram(), &ctx_);
        velkor_context after = ctx_;
        std::memset(reinterpret_cast<char*>(&before) + first_changed, 0,
                    end_changed - first_changed);
        std::memset(reinterpret_cast<char*>(&after) + first_changed, 0,
                    end_changed - first_changed);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << name << " changed the record";
    }

    uint32_t text_at(uint32_t address, const std::string& text) {
        memory_.write_text(address, text);
        return address;
    }

    static constexpr size_t kR2 = offsetof(velkor_context, r2);
    static constexpr size_t kR3End = offsetof(velkor_context, r4);
    static constexpr size_t kF0 = offsetof(velkor_context, f0);
    static constexpr size_t kF0End = offsetof(velkor_context, f1);
    static constexpr size_t kF0LowEnd = kF0 + 4;

    ExtensionLibrary library_;
    GuestMemory memory_;
    velkor_context ctx_;
};

TEST_F(TypedExports, TextFloatAndIntInRegisterWords) {
    for (uint32_t start = 0; start < 4; ++start) {
        GuestArguments arguments;
        arguments.add_word(text_at(velkor_guest_memory_base + 0x10 + start, "banana"))
            .add_float(1.5f)
            .add_word(3);
        call("label_width", arguments, kR2, kR2 + 8);
        EXPECT_EQ(ctx_.r2, 27u);  // 6 * 1.5 = 9, times 3
    }
    GuestArguments negative;
    negative.add_word(text_at(velkor_guest_memory_base, "ab"))
        .add_float(2.0f)
        .add_word(static_cast<uint32_t>(-5));
    call("label_width", negative, kR2, kR2 + 8);
    EXPECT_EQ(ctx_.r2, static_cast<uint64_t>(-20));  // sign-extended
}

TEST_F(TypedExports, DoublesInF12AndF14AndAFloatOnTheStack) {
    GuestArguments arguments;
    arguments.add_double(1.25).add_double(-3.0).add_float(0.5f);
    EXPECT_EQ(arguments.word_count(), 5);
    call("weighted_sum", arguments, kF0, kF0End);
    EXPECT_EQ(ctx_.f0.d, -0.25);
}

TEST_F(TypedExports, SixtyFourBitArgumentsInPairsAndResultInR2R3) {
    GuestArguments arguments;
    arguments.add_word(static_cast<uint32_t>(-1))
        .add_int64(0x0000000100000000ull)
        .add_int64(0x8000000000000000ull);
    EXPECT_EQ(arguments.word_count(), 6);  // word 1 is padding
    call("wide_sum", arguments, kR2, kR3End);
    // -1 + 0x1'00000000 + INT64_MIN = 0x80000000'FFFFFFFF
    EXPECT_EQ(ctx_.r2, 0xFFFFFFFF80000000ull);
    EXPECT_EQ(ctx_.r3, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(TypedExports, FloatsInWordsNarrowIntegersOnTheStackAndAFloatResult) {
    GuestArguments arguments;
    arguments.add_word(5)
        .add_float(1.0f)
        .add_float(2.0f)
        .add_float(3.0f)
        .add_word(static_cast<uint32_t>(-4))
        .add_word(200);
    call("mean", arguments, kF0, kF0LowEnd);  // f0.fh is left as it is
    EXPECT_EQ(ctx_.f0.fl, 40.4f);             // (1 + 2 + 3 - 4 + 200) / 5
}

TEST_F(TypedExports, WritesATextIntoAGuestBufferCuttingItToFit) {
    struct Case {
        uint32_t capacity;
        std::string buffer;  // the buffer's bytes afterwards
        uint64_t fitted;
    };
    const Case cases[] = {
        {32, std::string("Hello, Ada!\0\xEE", 13), 11},
        {12, std::string("Hello, Ada!\0\xEE", 13), 11},
        {6, std::string("Hello\0\xEE", 7), 5},
        {0, std::string("\xEE", 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        const uint32_t buffer = velkor_guest_memory_base + 0x203;
        memory_.write(buffer, std::string(40, '\xEE'));
        GuestArguments arguments;
        arguments.add_word(buffer)
            .add_word(c.capacity)
            .add_word(text_at(velkor_guest_memory_base + 0x101, "Ada"));
        call("greet", arguments, kR2, kR2 + 8);
        EXPECT_EQ(ctx_.r2, c.fitted);
        EXPECT_EQ(memory_.read(buffer, c.buffer.size()), c.buffer);
    }
}

TEST_F(TypedExports, AVoidExportChangesGuestMemoryAndNoRegister) {
    const uint32_t values = velkor_guest_memory_base + 0x302;  // 16-bit aligned, not word aligned
    memory_.write(values, std::string("\x00\x01\xFF\xFE\x80\x00\x12\x34", 8));
    GuestArguments arguments;
    arguments.add_word(values).add_word(3);
    call("negate_all", arguments, 0, 0);
    EXPECT_EQ(memory_.read(values, 8), std::string("\xFF\xFF\x00\x02\x80\x00\x12\x34", 8));
}

TEST_F(TypedExports, ThreeTextsAndABoolResult) {
    GuestArguments arguments;
    arguments.add_word(text_at(velkor_guest_memory_base + 1, "one"))
        .add_word(text_at(velkor_guest_memory_base + 6, ""))
        .add_word(text_at(velkor_guest_memory_base + 11, "three"));
    StdoutCapture capture;
    call("join", arguments, kR2, kR2 + 8);
    EXPECT_EQ(capture.flushed(), as_written("one||three\n"));
    EXPECT_EQ(ctx_.r2, 1u);
}

TEST(TypedLibrary, ExportsEachTypedExportAndTheVersion) {
    ExtensionLibrary library(library_under_test());
    EXPECT_EQ(library.api_version(), velkor_interface_version);
    for (const char* name :
         {"label_width", "weighted_sum", "wide_sum", "mean", "greet", "negate_all", "join",
          "halve"}) {
        EXPECT_NE(library.find(name), nullptr) << name;
    }
    EXPECT_EQ(library.find("_call"), nullptr);
    EXPECT_EQ(library.find("guest_write_text"), nullptr);
}

}  // namespace
