// Allocation failure while native_lib_test builds its host string, in a test
// library whose operator new fails on demand (failing_allocator.cpp): the
// exception leaves the export with r2 unchanged, nothing written to standard
// output and nothing leaked.
//
// usage: fault_test LIBRARY [gtest flags]   (LIBRARY: the failing-allocator library)
#include <cstdio>
#include <cstring>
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

class FailingAllocator : public ::testing::Test {
 protected:
    FailingAllocator()
        : library_(library_under_test()),
          native_lib_test_(library_.function("native_lib_test")),
          native_lib_test_catching_(library_.function("native_lib_test_catching")) {}
    ~FailingAllocator() override { fail_after(-1); }

    // A record whose every byte is set, with r4 pointing at `text`.
    velkor_context call_record(const std::string& text) {
        memory_.write_text(velkor_guest_memory_base + 1, text);
        velkor_context ctx;
        std::memset(&ctx, 0xA5, sizeof ctx);
        ctx.r4 = 0xA5A5A5A500000000ull | (velkor_guest_memory_base + 1);
        return ctx;
    }

    // The r2 a test-only export leaves.
    int64_t ask(const char* name) {
        velkor_context ctx{};
        library_.function(name)(memory_.rdram(), &ctx);
        return static_cast<int64_t>(ctx.r2);
    }

    void fail_after(int allocations) {
        velkor_context ctx{};
        ctx.r4 = static_cast<uint32_t>(allocations);
        library_.function("fail_allocations_after")(memory_.rdram(), &ctx);
    }

    ExtensionLibrary library_;
    velkor_export_function native_lib_test_;
    velkor_export_function native_lib_test_catching_;
    GuestMemory memory_{size_t{4} << 20};
};

const std::string kLongTexts[] = {std::string(100, 'L'), std::string(5000, 'M'),
                                  std::string(3 << 20, 'N')};

// One allocation for a text, and none for one that fits the string's own
// buffer with its line feed (this library's C++ runtime says how much that
// holds): the line feed goes into room the string already has.
TEST_F(FailingAllocator, CountsOneAllocationForALongTextAndNoneForAShortOne) {
    const auto buffer = static_cast<size_t>(ask("string_buffer_capacity"));
    ASSERT_GE(buffer, 7u);
    std::vector<std::string> texts = {"", "short", std::string(buffer - 1, 'b'),
                                      std::string(buffer, 'c'), std::string(buffer + 1, 'd')};
    texts.insert(texts.end(), std::begin(kLongTexts), std::end(kLongTexts));
    for (const std::string& text : texts) {
        velkor_context ctx = call_record(text);
        const int64_t made = ask("allocations_made");
        const int64_t live = ask("allocations_live");
        StdoutCapture capture;
        native_lib_test_(memory_.rdram(), &ctx);
        EXPECT_EQ(capture.flushed(), as_written(text + "\n"));
        EXPECT_EQ(ask("allocations_made") - made, text.size() < buffer ? 0 : 1)
            << text.size() << " bytes, a string buffer of " << buffer;
        EXPECT_EQ(ask("allocations_live"), live) << text.size() << " bytes";
    }
}

TEST_F(FailingAllocator, FailureLeavesTheRecordOutputAndHeapAsTheyWere) {
    for (const std::string& text : kLongTexts) {
        velkor_context ctx = call_record(text);
        const std::string before = record_bytes(ctx);
        const int64_t failed = ask("allocations_failed");
        const int64_t live = ask("allocations_live");
        fail_after(0);
        std::string output;
        {
            StdoutCapture capture;
            native_lib_test_catching_(memory_.rdram(), &ctx);
            output = capture.flushed();
        }
        fail_after(-1);
        EXPECT_EQ(ask("caught_exception"), 1) << "std::bad_alloc, for " << text.size() << " bytes";
        EXPECT_EQ(ask("allocations_failed") - failed, 1);
        EXPECT_EQ(ask("allocations_live"), live);
        EXPECT_EQ(output, "");
        EXPECT_TRUE(record_bytes(ctx) == before) << "the record changed, r2 included";

        // And the library goes on working.
        StdoutCapture capture;
        native_lib_test_(memory_.rdram(), &ctx);
        EXPECT_EQ(capture.flushed(), as_written(text + "\n"));
        EXPECT_EQ(ctx.r2, 0u);
    }
}

}  // namespace
