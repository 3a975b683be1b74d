// Coverage-guided fuzzer (libFuzzer) for the guest text path: the helpers
// guest_byte, _arg, ptr_to_string, ptr_to_string_bounded, _arg_string and
// _return, and native_lib_test in the built library, loaded by the dynamic
// loader.
//
// Each input is one guest call (numbers little-endian):
//   byte 0       the byte every field of the record is filled with
//   bytes 1-4    the high-order half of r4; also, as a guest pointer that
//                may lie anywhere, where a bounded read starts
//   bytes 5-8    where the text starts: an offset into guest memory, taken
//                modulo its size, so the guest pointer is always inside it
//   bytes 9-12   an int for _return
//   bytes 13-14  the maximum length for ptr_to_string_bounded
//   the rest     guest memory, in guest order, rounded up to whole words
// The bounded reads see guest memory as it is, perhaps with no zero byte at
// all (also copied into a heap block of exactly its size, where the
// sanitizer sees a read past its end); then its last byte is made zero, so
// that every text ends inside it, for the others. Every result is checked
// against the byte-at-a-time reference forms (tests/support/reference_text.h),
// and those against the host's own view of guest memory; any difference
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "extension_library.h"
#include "fuzz_check.h"
#include "extlib/lib_velkor.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"
#include "reference_text.h"
#include "stdout_capture.h"

namespace {

using velkor_host::GuestMemory;

constexpr size_t kHeaderSize = 15;

velkor_export_function g_native_lib_test = nullptr;

uint32_t read_u32(const uint8_t* data) {
    return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
           uint32_t{data[3]} << 24;
}

// The guest text at `address` as the host sees it: its bytes, read one at a
// time through GuestMemory::at, up to the first zero byte.
std::string host_view_text(const GuestMemory& memory, uint32_t address) {
    std::string text;
    for (uint32_t a = address; memory.at(a) != 0; ++a) {
        text += static_cast<char>(memory.at(a));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loaded once, as a host loads it, and kept for the whole run.
    static velkor_host::ExtensionLibrary library(EXTLIB_FUZZ_LIBRARY);
    g_native_lib_test = library.function("native_lib_test");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) {
        return -1;  // not a call: keep it out of the corpus
    }
    const uint8_t fill = data[0];
    const uint32_t r4_high = read_u32(data + 1);
    const uint32_t start = read_u32(data + 5);
    const auto result = static_cast<int32_t>(read_u32(data + 9));
    const size_t max_length = size_t{data[13]} | size_t{data[14]} << 8;
    const std::string_view image(reinterpret_cast<const char*>(data + kHeaderSize),
                                 size - kHeaderSize);

    GuestMemory memory(image.size() < 4 ? 4 : (image.size() + 3) / 4 * 4);
    memory.write(velkor_guest_memory_base, image);
    uint8_t* const rdram = memory.rdram();
    const uint32_t address =
        static_cast<uint32_t>(velkor_guest_memory_base + start % memory.size());
    const auto str = static_cast<int32_t>(address);

    // Bounded reads, from inside guest memory and from anywhere, of texts
    // that may run to its end.
    for (const int32_t from : {str, static_cast<int32_t>(r4_high)}) {
        for (const size_t limit : {max_length, SIZE_MAX}) {
            const bounded_text got = ptr_to_string_bounded(rdram, from, limit, memory.size());
            const bounded_text want =
                reference_ptr_to_string_bounded(rdram, from, limit, memory.size());
            check(got.text == want.text && got.end == want.end,
                  "ptr_to_string_bounded: wrong text or end");
        }
    }

    // The same bounded reads of a copy of guest memory in a heap block of
    // exactly its size, past whose end the sanitizer sees every byte.
    std::vector<uint8_t> exact(rdram, rdram + memory.size());
    uint8_t* const exact_rdram = exact.data();
    for (const size_t limit : {max_length, SIZE_MAX}) {
        const bounded_text got = ptr_to_string_bounded(exact_rdram, str, limit, exact.size());
        const bounded_text want = reference_ptr_to_string_bounded(rdram, str, limit, memory.size());
        check(got.text == want.text && got.end == want.end,
              "ptr_to_string_bounded: wrong text or end in an exact heap block");
    }

    memory.at(static_cast<uint32_t>(velkor_guest_memory_base + memory.size() - 1)) = 0;
    const std::string expected = reference_ptr_to_string(rdram, str);
    check(expected == host_view_text(memory, address),
          "reference_ptr_to_string: not the host's view");

    // The helpers, inlined into this program.
    check(guest_byte(rdram, str, 0) == &memory.at(address), "guest_byte: wrong host byte");
    check(ptr_to_string(rdram, str) == expected, "ptr_to_string: wrong text");

    velkor_context ctx;
    std::memset(&ctx, fill, sizeof ctx);
    ctx.r4 = uint64_t{r4_high} << 32 | address;
    const velkor_context before = ctx;
    check(_arg<0, int>(rdram, &ctx) == str, "_arg<0, int>: not the low half of r4");
    check(_arg_string<0>(rdram, &ctx) == expected, "_arg_string<0>: wrong text");
    check(std::memcmp(&ctx, &before, sizeof ctx) == 0, "_arg_string<0>: changed the record");

    velkor_context returned = before;
    _return(&returned, result);
    check(returned.r2 == static_cast<uint64_t>(int64_t{result}),
          "_return: r2 is not the int widened");
    check(record_bytes_but_r2(returned) == record_bytes_but_r2(before),
          "_return: changed more than r2");

    // The export, through the dynamic loader, with guest memory read-only so
    // that any write to it faults.
    memory.set_read_only(true);
    std::string output;
    {
        StdoutCapture capture;
        g_native_lib_test(rdram, &ctx);
        output = capture.flushed();
    }
    memory.set_read_only(false);
    check(output == expected + "\n", "native_lib_test: wrong output");
    check(ctx.r2 == 0, "native_lib_test: r2 is not 0");
    check(record_bytes_but_r2(ctx) == record_bytes_but_r2(before),
          "native_lib_test: changed more than r2");
    return 0;
}
