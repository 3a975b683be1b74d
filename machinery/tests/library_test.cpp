// The built library, loaded by the platform's dynamic loader as the host
// loads it, and called through its exports.
//
// usage: library_test LIBRARY [gtest flags]
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension_library.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"
#include "library_test_main.h"
#include "stdout_capture.h"

namespace {

using velkor_host::ExtensionLibrary;
using velkor_host::GuestMemory;

class Library : public ::testing::Test {
 protected:
    Library()
        : library_(library_under_test()), native_lib_test_(library_.function("native_lib_test")) {}

    // Calls native_lib_test on `text` at `address`, which replaces the low
    // half of r4 (the high half is left as the record has it); returns
    // what reached standard output.
    std::string call_with_text(const std::string& text, uint32_t address, velkor_context& ctx) {
        memory_.write_text(address, text);
        ctx.r4 = (ctx.r4 & 0xFFFFFFFF00000000ull) | address;
        StdoutCapture capture;
        native_lib_test_(memory_.rdram(), &ctx);
        return capture.flushed();
    }

    ExtensionLibrary library_;
    velkor_export_function native_lib_test_;
    GuestMemory memory_;
};

TEST(LibraryLoad, VersionIsOneWithoutAnyCall) {
    ExtensionLibrary library(library_under_test());
    EXPECT_EQ(library.api_version(), velkor_interface_version);
    EXPECT_NE(library.find("native_lib_test"), nullptr);
    EXPECT_EQ(library.find("ptr_to_string"), nullptr);
}

TEST_F(Library, WritesTheTextAndOneLineFeed) {
    std::string high_bytes;
    for (int b = 0x80; b < 0x100; ++b) {
        high_bytes += static_cast<char>(b);
    }
    const std::string texts[] = {
        "Hello from the guest", "", "caf\xC3\xA9 \xE2\x9C\x93", high_bytes, "one\ntwo\n",
        std::string(3000, 'q')};
    for (const std::string& text : texts) {
        for (uint32_t start = 0; start < 4; ++start) {
            velkor_context ctx = filled_record();
            EXPECT_EQ(call_with_text(text, velkor_guest_memory_base + 0x1000 + start, ctx),
                      as_written(text + "\n"))
                << "length " << text.size() << " at +" << start;
            EXPECT_EQ(ctx.r2, 0u);
        }
    }
}

// The address rule holds for guest memory at any host address: here rdram
// is 0 to 3 bytes past a multiple of 4, each guest byte placed by hand at
// host offset (A - velkor_guest_memory_base) XOR 3. GuestMemory always
// starts on a word, so this test writes the formula out on purpose: an
// independent check of the layout GuestMemory::at keeps.
TEST_F(Library, ReadsGuestMemoryThatStartsAtAnyByte) {
    const std::string long_text = std::string(70000, 'L') + "end";
    const std::string texts[] = {"", "hello, guest", "caf\xC3\xA9", std::string(3000, 'q'),
                                 long_text};
    std::vector<uint8_t> buffer(long_text.size() + 4096);
    for (uintptr_t misalignment = 0; misalignment < 4; ++misalignment) {
        uint8_t* rdram =
            buffer.data() + (4 - reinterpret_cast<uintptr_t>(buffer.data()) % 4) % 4 + misalignment;
        for (const std::string& text : texts) {
            for (uint32_t start : {0u, 1u, 2u, 3u, 4001u}) {
                std::fill(buffer.begin(), buffer.end(), uint8_t{0x5A});
                for (size_t k = 0; k <= text.size(); ++k) {
                    rdram[(start + k) ^ 3] = k < text.size() ? static_cast<uint8_t>(text[k]) : 0;
                }
                velkor_context ctx = filled_record();
                ctx.r4 = guest_pointer(velkor_guest_memory_base + start);
                std::string output;
                {
                    StdoutCapture capture;
                    native_lib_test_(rdram, &ctx);
                    output = capture.flushed();
                }
                EXPECT_TRUE(output == as_written(text + "\n"))
                    << "rdram % 4 = " << misalignment << ", length " << text.size() << " at +"
                    << start << ": " << output.size() << " bytes written";
                EXPECT_EQ(ctx.r2, 0u);
            }
        }
    }
}

TEST_F(Library, DoesNotFlushStandardOutput) {
    memory_.write_text(velkor_guest_memory_base, "held in the buffer");
    velkor_context ctx{};
    ctx.r4 = guest_pointer(velkor_guest_memory_base);
    StdoutCapture capture;
    native_lib_test_(memory_.rdram(), &ctx);
    EXPECT_EQ(capture.unflushed(), "");
    EXPECT_EQ(capture.flushed(), as_written("held in the buffer\n"));
}

// A write that fails loses only the bytes of its own call: once the host has
// repaired standard output, every later call's text arrives. (The library's
// std::cout is its own; nothing outside the library can reset its state.)
TEST_F(Library, OutputRecoversOnceStandardOutputIsRepaired) {
    const std::string lost(100000, 'x');  // more than stdio buffers: the call itself writes
    memory_.write_text(velkor_guest_memory_base + 0x1000, lost);
    memory_.write_text(velkor_guest_memory_base + 1, "after one");
    memory_.write_text(velkor_guest_memory_base + 64, "after two");
    const std::string after = as_written("after one\nafter two\n");
    for (OutputFault fault : output_faults_here()) {
        SCOPED_TRACE(name_of(fault));
        bool write_failed = false;
        std::vector<gpr> results;
        std::string output;
        {
            StdoutCapture capture;
            velkor_context ctx = filled_record();
            {
                BrokenStdout broken(fault);
                ctx.r4 = guest_pointer(velkor_guest_memory_base + 0x1000);
                native_lib_test_(memory_.rdram(), &ctx);
                write_failed = std::ferror(stdout) != 0;
            }
            results.push_back(ctx.r2);
            for (uint32_t address : {velkor_guest_memory_base + 1, velkor_guest_memory_base + 64}) {
                ctx = filled_record();
                ctx.r4 = guest_pointer(address);
                native_lib_test_(memory_.rdram(), &ctx);
                results.push_back(ctx.r2);
            }
            output = capture.flushed();
        }
        EXPECT_TRUE(write_failed) << "the write did not fail";
        EXPECT_EQ(results, std::vector<gpr>(3, 0));
        // What stdio kept of the failed call may come first; nothing else.
        const size_t kept = output.size() > after.size() ? output.size() - after.size() : 0;
        EXPECT_EQ(output.substr(kept), after) << "the calls after the repair did not all arrive";
        EXPECT_EQ(output.find_first_not_of('x'), kept);
    }
}

TEST_F(Library, TwoCallsWriteTwoLinesInOrder) {
    memory_.write_text(velkor_guest_memory_base + 0, "first");
    memory_.write_text(velkor_guest_memory_base + 64, "second");
    velkor_context ctx{};
    StdoutCapture capture;
    ctx.r4 = guest_pointer(velkor_guest_memory_base + 0);
    native_lib_test_(memory_.rdram(), &ctx);
    ctx.r4 = guest_pointer(velkor_guest_memory_base + 64);
    native_lib_test_(memory_.rdram(), &ctx);
    EXPECT_EQ(capture.flushed(), as_written("first\nsecond\n"));
}

TEST_F(Library, ChangesNoRecordFieldButR2) {
    for (uint64_t high : {0x00000000ull, 0xFFFFFFFFull, 0x5A5A5A5Aull}) {
        velkor_context ctx = filled_record();
        ctx.r4 = (high << 32) | (velkor_guest_memory_base + 7);  // the high half plays no part
        const std::string before = record_bytes_but_r2(ctx);
        EXPECT_EQ(call_with_text("record", velkor_guest_memory_base + 7, ctx),
                  as_written("record\n"));
        EXPECT_EQ(ctx.r2, 0u);
        EXPECT_EQ(record_bytes_but_r2(ctx), before);
    }
}

TEST_F(Library, NeverWritesGuestMemory) {
    memory_.write_text(velkor_guest_memory_base + 3, "read only");
    const std::string before = memory_.read(velkor_guest_memory_base, memory_.size());
    velkor_context ctx{};
    ctx.r4 = guest_pointer(velkor_guest_memory_base + 3);
    memory_.set_read_only(true);  // a write would fault
    {
        StdoutCapture capture;
        native_lib_test_(memory_.rdram(), &ctx);
        EXPECT_EQ(capture.flushed(), as_written("read only\n"));
    }
    memory_.set_read_only(false);
    EXPECT_TRUE(memory_.read(velkor_guest_memory_base, memory_.size()) == before);
}

}  // namespace
