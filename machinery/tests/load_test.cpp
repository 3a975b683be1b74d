// The built library as a host runs it for hours: threads calling
// native_lib_test at once (each its own record, each call's line whole), and
// a thousand unload and reload cycles with calls in between, measuring the
// process's memory before and after.
//
// usage: load_test LIBRARY [gtest flags]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension_library.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"
#include "library_test_main.h"
#include "stdout_capture.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EXTLIB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EXTLIB_SANITIZED 1
#endif
#endif
#if defined(EXTLIB_SANITIZED)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using velkor_host::ExtensionLibrary;
using velkor_host::GuestMemory;

// A record whose every byte depends on `seed`, so that a write to the wrong
// record shows.
velkor_context patterned_record(int seed) {
    velkor_context ctx;
    auto* bytes = reinterpret_cast<unsigned char*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) {
        bytes[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 1);
    }
    return ctx;
}

// Runs thread(t) on `threads` threads at once, t = 0 to threads - 1; returns
// what they wrote to standard output.
template <typename Thread>
std::string output_of_threads(int threads, Thread thread) {
    StdoutCapture capture;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back(thread, t);
    }
    for (std::thread& each : running) {
        each.join();
    }
    return capture.flushed();
}

// Checks that `output`, what calls from many threads wrote, is whole lines
// only, each line one of `texts` and each text there `times` times: each
// call's text and line feed arrive together, whatever the other threads
// write, and nothing is lost or added.
void expect_whole_lines(const std::string& output, const std::vector<std::string>& texts,
                        int times) {
    const std::string line_end = as_written("\n");
    std::map<std::string, int> lines;
    int broken = 0;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find(line_end, at);
        const std::string line = output.substr(at, end - at);
        if (end != std::string::npos &&
            std::find(texts.begin(), texts.end(), line) != texts.end()) {
            ++lines[line];
        } else {
            ++broken;
        }
        at = end == std::string::npos ? output.size() : end + line_end.size();
    }
    EXPECT_EQ(broken, 0) << "broken lines or stray bytes";
    for (const std::string& text : texts) {
        EXPECT_EQ(lines[text], times) << text.substr(0, 40);
    }
}

TEST(Load, EightThreadsTouchOnlyTheirOwnRecordAndWriteEveryText) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 4000;
    ExtensionLibrary library(library_under_test());
    const velkor_export_function native_lib_test = library.function("native_lib_test");
    GuestMemory memory(size_t{1} << 16);

    // Each thread alternates between a text that fits in the string object
    // and one that needs an allocation; no text occurs inside another.
    struct Work {
        std::string texts[2];
        uint32_t addresses[2];
    };
    std::vector<Work> work(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const char mark = static_cast<char>('A' + t);
        work[t].texts[0] = std::string("<") + mark + ">";
        work[t].texts[1] = std::string("{") + mark + std::string(40 + 13 * t, mark) + "}";
        for (int k = 0; k < 2; ++k) {
            work[t].addresses[k] = velkor_guest_memory_base + 2048 * t + 1024 * k + t % 4;
            memory.write_text(work[t].addresses[k], work[t].texts[k]);
        }
    }
    memory.set_read_only(true);

    // Thread t calls with record 2t; the odd records between are never
    // passed to any call and must stay exactly as they were.
    std::vector<velkor_context> records;
    for (int i = 0; i < 2 * kThreads; ++i) {
        records.push_back(patterned_record(i));
    }
    const std::vector<velkor_context> initial = records;
    std::vector<int> bad_calls(kThreads, 0);
    const std::string output = output_of_threads(kThreads, [&](int t) {
        velkor_context& ctx = records[2 * t];
        for (int i = 0; i < kCallsPerThread; ++i) {
            ctx.r4 = (ctx.r4 & 0xFFFFFFFF00000000ull) | work[t].addresses[i % 2];
            ctx.r2 = 0x5555000000000000ull | static_cast<uint64_t>(i);
            const std::string before = record_bytes_but_r2(ctx);
            native_lib_test(memory.rdram(), &ctx);
            if (ctx.r2 != 0 || record_bytes_but_r2(ctx) != before) {
                ++bad_calls[t];
            }
        }
    });
    memory.set_read_only(false);

    std::vector<std::string> texts;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(bad_calls[t], 0)
            << "thread " << t << ": calls that left r2 nonzero or changed another field";
        velkor_context expected = initial[2 * t];
        expected.r4 =
            (expected.r4 & 0xFFFFFFFF00000000ull) | work[t].addresses[(kCallsPerThread - 1) % 2];
        EXPECT_EQ(record_bytes_but_r2(records[2 * t]), record_bytes_but_r2(expected))
            << "thread " << t;
        EXPECT_EQ(std::memcmp(&records[2 * t + 1], &initial[2 * t + 1], sizeof(velkor_context)), 0)
            << "record " << 2 * t + 1 << ", passed to no call, changed";
        texts.insert(texts.end(), std::begin(work[t].texts), std::end(work[t].texts));
    }
    expect_whole_lines(output, texts, kCallsPerThread / 2);
}

// More threads than the host has cores, with texts short and long (one
// longer than stdio's buffer, which is written past it), each thread its
// own, none holding a line feed.
TEST(Load, CallsFromManyThreadsEachWriteWholeLines) {
    ExtensionLibrary library(library_under_test());
    const velkor_export_function native_lib_test = library.function("native_lib_test");
    GuestMemory memory;
    constexpr int kThreads = 32;
    constexpr int kCalls = 400;
    std::vector<std::string> texts;
    std::vector<uint32_t> addresses;
    uint32_t address = velkor_guest_memory_base + 0x1000;
    for (int t = 0; t < kThreads; ++t) {
        const size_t length = t == 0 ? 20000 : 1 + (size_t{37} * t) % 300;
        std::string text = "T" + std::to_string(t) + ":";
        while (text.size() < length) {
            text += static_cast<char>('a' + (text.size() + t) % 26);
        }
        texts.push_back(text);
        addresses.push_back(address + t % 4);
        memory.write_text(addresses.back(), text);
        address += static_cast<uint32_t>(text.size() + 64) & ~uint32_t{3};
    }
    std::vector<velkor_context> records(kThreads, filled_record());
    const std::string output = output_of_threads(kThreads, [&](int t) {
        for (int i = 0; i < kCalls; ++i) {
            records[t].r4 = guest_pointer(addresses[t]);
            native_lib_test(memory.rdram(), &records[t]);
        }
    });
    expect_whole_lines(output, texts, kCalls);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(records[t].r2, 0u) << "thread " << t;
    }
}

// What the process holds, as the platform counts it; -1 where not known.
struct MemoryUse {
    int64_t heap = -1;      // bytes allocated from the C runtime's heap and not freed
    int64_t mapped = -1;    // address space in use (Linux) or committed private bytes (Windows)
    int64_t resident = -1;  // resident set (Linux) or working set (Windows)
    int64_t peak = -1;      // the peak of `resident`
};

#if defined(__linux__)
int64_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoll(line.substr(std::strlen(field))) * 1024;
        }
    }
    return -1;
}

int64_t mapped_bytes() {
    std::ifstream maps("/proc/self/maps");
    int64_t total = 0;
    std::string line;
    while (std::getline(maps, line)) {
        const size_t dash = line.find('-');
        total += static_cast<int64_t>(std::stoull(line.substr(dash + 1), nullptr, 16) -
                                      std::stoull(line.substr(0, dash), nullptr, 16));
    }
    return total;
}
#endif

MemoryUse memory_use() {
    MemoryUse use;
#if defined(EXTLIB_SANITIZED)
    use.heap = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    use.heap = static_cast<int64_t>(info.uordblks + info.hblkhd);
#elif defined(_WIN32)
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    use.heap = 0;
    for (DWORD h = 0; h < count && h < 64; ++h) {
        PROCESS_HEAP_ENTRY entry{};
        HeapLock(heaps[h]);
        while (HeapWalk(heaps[h], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                use.heap += entry.cbData;
            }
        }
        HeapUnlock(heaps[h]);
    }
#endif
#if defined(_WIN32)
    use.mapped = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            use.mapped += static_cast<int64_t>(region.RegionSize);
        }
    }
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        use.resident = static_cast<int64_t>(counters.WorkingSetSize);
        use.peak = static_cast<int64_t>(counters.PeakWorkingSetSize);
    }
#elif defined(__linux__)
    use.mapped = mapped_bytes();
    use.resident = status_bytes("VmRSS:");
    use.peak = status_bytes("VmHWM:");
#endif
    return use;
}

// Whether the library's file is still mapped into the process.
bool library_is_loaded(const std::string& path) {
#if defined(_WIN32)
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    std::ifstream maps("/proc/self/maps");
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0) {
            return true;
        }
    }
    return false;
#endif
}

// Loads the library, reads its version, makes two calls (a short text and
// one that needs an allocation) and unloads it.
void load_call_unload(GuestMemory& memory) {
    ExtensionLibrary library(library_under_test());
    ASSERT_EQ(library.api_version(), velkor_interface_version);
    const velkor_export_function native_lib_test = library.function("native_lib_test");
    for (uint32_t address : {velkor_guest_memory_base + 1, velkor_guest_memory_base + 256}) {
        velkor_context ctx = patterned_record(3);
        ctx.r4 = guest_pointer(address);
        native_lib_test(memory.rdram(), &ctx);
        ASSERT_EQ(ctx.r2, 0u);
    }
}

// The most the heap may grow per cycle, averaged over the cycles: what the
// allocator's own bookkeeping can account for, far less than any allocation
// the library or its C++ runtime could leave behind at each load.
constexpr int64_t kHeapGrowthPerCycle = 16;

TEST(Reload, AThousandCyclesNeitherCrashNorGrowMemory) {
    constexpr int kWarmUpCycles = 20;
    constexpr int kCycles = 1000;
    GuestMemory memory(size_t{1} << 12);
    const std::string short_text = "reloaded";
    const std::string long_text(200, 'R');
    memory.write_text(velkor_guest_memory_base + 1, short_text);
    memory.write_text(velkor_guest_memory_base + 256, long_text);
    const std::string one_cycle = as_written(short_text + "\n" + long_text + "\n");

    StdoutCapture capture;
    for (int i = 0; i < kWarmUpCycles; ++i) {
        load_call_unload(memory);
    }
    const MemoryUse before = memory_use();
    for (int i = 0; i < kCycles; ++i) {
        load_call_unload(memory);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    const MemoryUse after = memory_use();
    EXPECT_FALSE(library_is_loaded(library_under_test()));
    std::string expected;
    for (int i = 0; i < kWarmUpCycles + kCycles; ++i) {
        expected += one_cycle;
    }
    EXPECT_TRUE(capture.flushed() == expected) << "the output of some cycle is missing or wrong";

    std::fprintf(stderr,
                 "reload: %d cycles after %d to warm up; heap in use %lld -> %lld bytes; "
                 "%s %lld -> %lld KiB; %s %lld -> %lld KiB, peak %lld -> %lld KiB\n",
                 kCycles, kWarmUpCycles, static_cast<long long>(before.heap),
                 static_cast<long long>(after.heap),
#if defined(_WIN32)
                 "private bytes", static_cast<long long>(before.mapped / 1024),
                 static_cast<long long>(after.mapped / 1024), "working set",
#else
                 "mapped", static_cast<long long>(before.mapped / 1024),
                 static_cast<long long>(after.mapped / 1024), "resident",
#endif
                 static_cast<long long>(before.resident / 1024),
                 static_cast<long long>(after.resident / 1024),
                 static_cast<long long>(before.peak / 1024),
                 static_cast<long long>(after.peak / 1024));
#if defined(EXTLIB_SANITIZED)
    // A sanitizer's runtime keeps its own records of every load (some 260
    // bytes a cycle under AddressSanitizer, even for a library it did not
    // instrument), so here the figures are only reported; AddressSanitizer's
    // leak check at exit still catches anything the library leaves behind.
#else
    // A leak of a single small allocation a cycle would show in the heap,
    // and pages left mapped in the address space. (The resident set is only
    // reported: under qemu-user it also holds the emulator's translated code,
    // which grows with every load at a new address.)
    if (before.heap >= 0) {
        EXPECT_LT(after.heap - before.heap, kCycles * kHeapGrowthPerCycle) << "heap grew";
    }
    if (before.mapped >= 0) {
        EXPECT_LT(after.mapped - before.mapped, 1 << 20) << "address space grew";
    }
#endif
}

}  // namespace
