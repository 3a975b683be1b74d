// Coverage-guided fuzzer (libFuzzer) for the guest text path: the helpers
// guest_byte, _arg, ptr_to_string, _arg_string and _return, and
// native_lib_test in the built library, loaded by the dynamic loader.
//
// Each input is one guest call:
//   byte 0       the byte every field of the record is filled with
//   bytes 1-4    the high-order half of r4 (little-endian)
//   bytes 5-8    where the text starts: an offset into guest memory, taken
//                modulo its size, so the guest pointer is always inside it
//   bytes 9-12   an int for _return
//   the rest     guest memory, in guest order, rounded up to whole words;
//                its last byte is made zero, so every text ends inside it
// Every result is checked against the text as read byte by byte through the
// host's own view of guest memory; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "extlib/lib_velkor.h"
#include "guest_host.h"
#include "stdout_capture.h"

namespace {

using velkor_host::GuestMemory;
using velkor_host::kGuestBase;

constexpr size_t kHeaderSize = 13;

velkor_host::ExportFunction g_native_lib_test = nullptr;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "text_fuzzer: %s\n", what);
        std::abort();
    }
}

uint32_t read_u32(const uint8_t* data) {
    return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
           uint32_t{data[3]} << 24;
}

// The reference form of the guest text at `address`: its bytes, read one at
// a time through GuestMemory::at, up to the first zero byte.
std::string reference_text(const GuestMemory& memory, uint32_t address) {
    std::string text;
    for (uint32_t a = address; memory.at(a) != 0; ++a) {
        text += static_cast<char>(memory.at(a));
    }
    return text;
}

// Every byte of the record but r2, padding included.
std::string bytes_but_r2(const velkor_context& ctx) {
    std::string bytes(reinterpret_cast<const char*>(&ctx), sizeof ctx);
    bytes.replace(offsetof(velkor_context, r2), sizeof ctx.r2, sizeof ctx.r2, '\0');
    return bytes;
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
    const std::string_view image(reinterpret_cast<const char*>(data + kHeaderSize),
                                 size - kHeaderSize);

    GuestMemory memory(image.size() < 4 ? 4 : (image.size() + 3) / 4 * 4);
    memory.write(kGuestBase, image);
    memory.at(static_cast<uint32_t>(kGuestBase + memory.size() - 1)) = 0;
    const uint32_t address = static_cast<uint32_t>(kGuestBase + start % memory.size());
    const std::string expected = reference_text(memory, address);
    const auto str = static_cast<int32_t>(address);

    // The helpers, inlined into this program.
    check(guest_byte(memory.rdram(), str, 0) == &memory.at(address), "guest_byte: wrong host byte");
    check(ptr_to_string(memory.rdram(), str) == expected, "ptr_to_string: wrong text");

    velkor_context ctx;
    std::memset(&ctx, fill, sizeof ctx);
    ctx.r4 = uint64_t{r4_high} << 32 | address;
    const velkor_context before = ctx;
    check(_arg<0, int>(memory.rdram(), &ctx) == str, "_arg<0, int>: not the low half of r4");
    check(_arg_string<0>(memory.rdram(), &ctx) == expected, "_arg_string<0>: wrong text");
    check(std::memcmp(&ctx, &before, sizeof ctx) == 0, "_arg_string<0>: changed the record");

    velkor_context returned = before;
    _return(&returned, result);
    check(returned.r2 == static_cast<uint64_t>(int64_t{result}), "_return: r2 is not the int widened");
    check(bytes_but_r2(returned) == bytes_but_r2(before), "_return: changed more than r2");

    // The export, through the dynamic loader, with guest memory read-only so
    // that any write to it faults.
    memory.set_read_only(true);
    std::string output;
    {
        StdoutCapture capture;
        g_native_lib_test(memory.rdram(), &ctx);
        output = capture.flushed();
    }
    memory.set_read_only(false);
    check(output == expected + "\n", "native_lib_test: wrong output");
    check(ctx.r2 == 0, "native_lib_test: r2 is not 0");
    check(bytes_but_r2(ctx) == bytes_but_r2(before), "native_lib_test: changed more than r2");
    return 0;
}
