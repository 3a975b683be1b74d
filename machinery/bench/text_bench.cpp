// Benchmarks of the guest text copy, of whole calls and of typed calls,
// every form side by side in one process.
//
// text/<form>/<set>/<length>/<alignment>: one text of `length` bytes whose
// guest address is `alignment` past a word boundary, copied by one of the
// forms of text_forms.h (shipped: ptr_to_string; reference: the
// byte-at-a-time definition; floor: strlen plus memcpy from host memory
// into a preallocated buffer; string: std::string(p, strlen(p))), as each
// set builds it: `gcc` (this build's compiler and C++ runtime), `zig` (Zig's
// clang and libc++, as the deliverables are built), and `gcc-before` and
// `zig-before`, the same against the headers before a change (when
// bench/before.sh has built them).
//
// call/<form>/<sink>/<length>/<alignment>: whole calls, with standard
// output sent to <sink>: `null`, /dev/null, where the kernel drops the bytes
// unread; or `pipe`, a pipe that another process drains with read():
//   shipped  native_lib_test of the linux-x86_64 preset's Zig-built sample
//            library, built as the deliverables are, loaded by the dynamic
//            loader, called as the host calls it;
//   before   the same library before a change, likewise;
//   native   native_lib_test of this build's own library, likewise;
//   host     the same work without a library: ptr_to_string compiled into
//            this program, then the text and its line feed written with
//            one insertion into std::cout;
//   write    that insertion of a prepared string: the write alone.
//
// clock/cycle: a chain of dependent adds, a cycle each: the clock the other
// figures were taken at.
//
// typed/<export>/<form>: one call of a typed export of the test-only
// typed_exports library (tests/libs/): label_width("banana", 1.5f, 3), a
// short text and two numbers, and wide_sum(-1, 2^32, 2^63), numbers only,
// two of them in guest stack words; <form> is `shipped` (the linux-x86_64
// preset's Zig build), `native` (this build's), `before`, or `host`: the
// host doing the same work itself, a short string and a call.
//
// Each run reports bytes per second and allocations per call (allocations
// inside a loaded library, or a Zig set, are its own and not counted).
//
// --instructions=N: instead of timing, copies each text N times with each
// set's shipped and string forms, after one copy to warm up, and asks
// Valgrind's callgrind (when it runs the program) to count each case's
// instructions apart: bench/instructions.py runs it so and prints the
// counts per call.
// After the runs, a summary gives for each length the median time per call
// over the alignments and the ratios between forms. Run with
// --benchmark_repetitions for medians.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include "counting_new.h"
#include "extension_library.h"
#include "extlib/lib_velkor.h"
#include "guest_arguments.h"
#include "guest_memory.h"
#include "host_error.h"
#include "reference_text.h"
#include "stdout_capture.h"
#include "summary_reporter.h"
#include "text_forms.h"

namespace {

using velkor_host::GuestArguments;
using velkor_host::GuestMemory;

constexpr uint32_t kTextOffset = 4096;  // from the start of guest memory, 4096-aligned

#if defined(EXTLIB_BENCH_BEFORE_NAME)
constexpr const char* kBefore = EXTLIB_BENCH_BEFORE_NAME;
#else
constexpr const char* kBefore = nullptr;
#endif

// The sets of text forms this program has, by name.
struct FormSet {
    std::string name;
    const TextForms* forms;
};

std::vector<FormSet> form_sets() {
    const std::string system = EXTLIB_BENCH_SYSTEM_COMPILER;
    std::vector<FormSet> sets = {{system, &system_forms}};
#if defined(EXTLIB_BENCH_ZIG)
    sets.push_back({"zig", &zig_forms});
#endif
#if defined(EXTLIB_BENCH_BEFORE_NAME)
    sets.push_back({system + "-before", &system_forms_before});
#if defined(EXTLIB_BENCH_ZIG)
    sets.push_back({"zig-before", &zig_forms_before});
#endif
#endif
    return sets;
}

struct Text {
    size_t length;
    TextCase where;
};

class Texts {
 public:
    Texts() : memory_(kTextOffset + (size_t{2} << 20)) {
        const size_t longest = *std::max_element(std::begin(kLengths), std::end(kLengths));
        host_.assign(longest + 256, '\0');
        destination_.assign(longest + 256, '\0');
        std::string bytes(longest, '\0');
        for (size_t i = 0; i < longest; ++i) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
        bytes_ = bytes;
    }

    // Writes the text of `length` bytes at `alignment` and returns it.
    Text place(size_t length, uint32_t alignment) {
        const uint32_t address = velkor_guest_memory_base + kTextOffset + alignment;
        memory_.write_text(address, std::string_view(bytes_).substr(0, length));
        char* host = aligned(host_.data()) + alignment;
        std::memcpy(host, bytes_.data(), length);
        host[length] = '\0';
        return Text{length, TextCase{memory_.rdram(), static_cast<int32_t>(address), host,
                                     aligned(destination_.data())}};
    }

 private:
    static char* aligned(char* p) { return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64; }
    GuestMemory memory_;
    std::string bytes_;
    std::vector<char> host_;
    std::vector<char> destination_;
};

Texts& texts() {
    static Texts all;
    return all;
}

void report(benchmark::State& state, size_t bytes, size_t allocations) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void text_copy(benchmark::State& state, TextLoop loop, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    // Copies in batches, so that a loop that cannot see the benchmark's
    // state costs it one check per batch.
    const size_t batch = std::clamp<size_t>((size_t{1} << 16) / (length + 64), 1, 256);
    const size_t before = g_allocations;
    while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(batch))) {
        loop(batch, text.where);
    }
    report(state, length, g_allocations - before);
}

// The descriptor that each sink's output goes to.
struct Sinks {
    int null = -1;
    int pipe = -1;  // the write end; a child process reads the other
    pid_t drain = -1;
};
Sinks g_sinks;

// A pipe, and a child process that reads it to its end.
void open_sinks() {
    g_sinks.null = open("/dev/null", O_WRONLY);
    int ends[2];
    if (g_sinks.null < 0 || pipe(ends) != 0) {
        std::perror("text_bench: sinks");
        std::exit(1);
    }
    std::fflush(nullptr);
    g_sinks.drain = fork();
    if (g_sinks.drain == 0) {
        close(ends[1]);
        std::vector<char> buffer(size_t{1} << 20);
        while (read(ends[0], buffer.data(), buffer.size()) > 0) {
        }
        _exit(0);
    }
    close(ends[0]);
    g_sinks.pipe = ends[1];
}

void close_sinks() {
    close(g_sinks.pipe);
    close(g_sinks.null);
    waitpid(g_sinks.drain, nullptr, 0);
}

// A library this program times, and the exports it calls.
struct Library {
    std::unique_ptr<velkor_host::ExtensionLibrary> library;
    velkor_export_function native_lib_test = nullptr;
    velkor_export_function label_width = nullptr;
    velkor_export_function wide_sum = nullptr;
};

// The export `name` of `library`, or nullptr when it has none.
velkor_export_function export_of(const Library& library, const char* name) {
    return reinterpret_cast<velkor_export_function>(library.library->find(name));
}

// The library at `path`, or none (and a note).
Library load(const char* path, const char* what) {
    Library loaded;
    try {
        loaded.library = std::make_unique<velkor_host::ExtensionLibrary>(path);
    } catch (const velkor_host::HostError& error) {
        std::cerr << "text_bench: " << what << ": " << error.what() << "; not timed\n";
        return loaded;
    }
    loaded.native_lib_test = export_of(loaded, "native_lib_test");
    loaded.label_width = export_of(loaded, "label_width");
    loaded.wide_sum = export_of(loaded, "wide_sum");
    return loaded;
}

void call_library(benchmark::State& state, velkor_export_function native_lib_test, int sink,
                  const Text& text) {
    velkor_context ctx{};
    ctx.r4 = static_cast<gpr>(static_cast<int64_t>(text.where.guest));
    StdoutCapture redirect(sink);
    for (auto _ : state) {
        native_lib_test(text.where.rdram, &ctx);
    }
}

void call_host(benchmark::State& state, int sink, const Text& text) {
    StdoutCapture redirect(sink);
    for (auto _ : state) {
        std::string line = ptr_to_string(text.where.rdram, text.where.guest);
        line += '\n';
        std::cout << line;
    }
}

void call_write(benchmark::State& state, int sink, const Text& text) {
    const std::string prepared = std::string(text.where.host, text.length) + "\n";
    StdoutCapture redirect(sink);
    for (auto _ : state) {
        std::cout << prepared;
    }
}

// The typed exports' arguments, placed in guest memory and a record.
constexpr uint32_t kTypedText = velkor_guest_memory_base + 0x100;
constexpr uint32_t kTypedStack = velkor_guest_memory_base + 0x1000;
constexpr const char kLabel[] = "banana";
constexpr float kScale = 1.5f;
constexpr int kCount = 3;
constexpr int32_t kWideA = -1;
constexpr int64_t kWideB = int64_t{1} << 32;
constexpr int64_t kWideC = INT64_MIN;

struct TypedCall {
    GuestMemory memory{size_t{1} << 16};
    velkor_context label_width{};
    velkor_context wide_sum{};

    TypedCall() {
        memory.write_text(kTypedText, kLabel);
        GuestArguments label;
        label.add_word(kTypedText).add_float(kScale).add_word(kCount);
        label.place(label_width, memory, kTypedStack);
        GuestArguments wide;
        wide.add_word(static_cast<uint32_t>(kWideA))
            .add_int64(static_cast<uint64_t>(kWideB))
            .add_int64(static_cast<uint64_t>(kWideC));
        wide.place(wide_sum, memory, kTypedStack);
    }
};

TypedCall& typed_call() {
    static TypedCall call;
    return call;
}

void typed_library(benchmark::State& state, velkor_export_function function,
                   velkor_context TypedCall::*record) {
    TypedCall& call = typed_call();
    velkor_context ctx = call.*record;
    for (auto _ : state) {
        function(call.memory.rdram(), &ctx);
    }
    benchmark::DoNotOptimize(ctx.r2);
}

// The host's own forms of the typed exports' work (tests/libs/typed_exports.cpp).
__attribute__((noinline)) int host_label_width(std::string label, float scale, int count) {
    return static_cast<int>(static_cast<float>(label.size()) * scale) * count;
}
__attribute__((noinline)) int64_t host_wide_sum(int32_t a, int64_t b, int64_t c) {
    return a + b + c;
}

void typed_host_label_width(benchmark::State& state) {
    for (auto _ : state) {
        const char* label = kLabel;
        float scale = kScale;
        int count = kCount;
        benchmark::DoNotOptimize(label);
        benchmark::DoNotOptimize(scale);
        benchmark::DoNotOptimize(count);
        int width = host_label_width(std::string(label), scale, count);
        benchmark::DoNotOptimize(width);
    }
}

void typed_host_wide_sum(benchmark::State& state) {
    for (auto _ : state) {
        int32_t a = kWideA;
        int64_t b = kWideB;
        int64_t c = kWideC;
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
        int64_t sum = host_wide_sum(a, b, c);
        benchmark::DoNotOptimize(sum);
    }
}

// The machine's effective cycle, for figures that only mean something in
// cycles on a shared machine whose clock varies: a chain of dependent adds,
// each a cycle on every processor this runs on. Unrolled, so that the
// loop's own jump never limits it: with a jump per add, the same chain ran
// at one add per cycle or per two, by where the loop lay and by the run.
void clock_cycle(benchmark::State& state) {
    uint64_t value = 0;
    for (auto _ : state) {
#pragma GCC unroll 16
        for (int i = 0; i < kChainedAdds; ++i) {
            value += 1;
            __asm__ volatile("" : "+r"(value));
        }
    }
    benchmark::DoNotOptimize(value);
    state.SetItemsProcessed(state.iterations() * kChainedAdds);
}

// Every form must return the reference's text before any is timed.
bool forms_agree() {
    for (size_t length : kLengths) {
        for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
            const Text text = texts().place(length, alignment);
            const TextCase& where = text.where;
            const std::string expected = reference_ptr_to_string(where.rdram, where.guest);
            if (expected != std::string(where.host, text.length) ||
                ptr_to_string(where.rdram, where.guest) != expected) {
                std::cerr << "text_bench: ptr_to_string differs from the reference at length "
                          << length << ", alignment " << alignment << "\n";
                return false;
            }
        }
    }
    return true;
}

// The --instructions=N mode: each text up to 4 KiB copied `calls` times
// per form, its instructions counted apart by callgrind (a dump per case,
// named as the case's benchmark). Longer texts are left out: Valgrind
// counts each byte that a `rep movsb` moves, so their counts do not compare.
void count_instructions(const std::vector<FormSet>& sets, size_t calls) {
    for (const FormSet& set : sets) {
        for (const auto& [name, loop] : {std::pair{"shipped", set.forms->shipped},
                                         std::pair{"string", set.forms->string}}) {
            for (size_t length : kLengths) {
                if (length > 4096) {
                    continue;
                }
                for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
                    const Text text = texts().place(length, alignment);
                    loop(1, text.where);
                    CALLGRIND_ZERO_STATS;
                    loop(calls, text.where);
                    const std::string full = text_form(name, set.name) + "/" +
                                             std::to_string(length) + "/" +
                                             std::to_string(alignment);
                    CALLGRIND_DUMP_STATS_AT(full.c_str());
                }
            }
        }
    }
}

// The libraries whose calls are timed.
struct Libraries {
    Library shipped, before, native, typed_shipped, typed_native, typed_before;
};

void register_benchmarks(const std::vector<FormSet>& sets, const Libraries& libraries) {
    auto add = [](const std::string& name, auto&& run) {
        for (size_t length : kLengths) {
            for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
                const std::string full =
                    name + "/" + std::to_string(length) + "/" + std::to_string(alignment);
                benchmark::RegisterBenchmark(full.c_str(), run, length, alignment)->UseRealTime();
            }
        }
    };
    for (const FormSet& set : sets) {
        const std::pair<const char*, TextLoop> loops[] = {{"shipped", set.forms->shipped},
                                                          {"reference", set.forms->reference},
                                                          {"floor", set.forms->floor},
                                                          {"string", set.forms->string}};
        for (const auto& [name, loop] : loops) {
            if (loop == set.forms->reference && set.forms != &system_forms) {
                continue;  // the byte-at-a-time form once is enough
            }
            if (loop == set.forms->floor && set.forms != &system_forms) {
                continue;  // and the floor
            }
            add(text_form(name, set.name),
                [loop = loop](benchmark::State& state, size_t length, uint32_t alignment) {
                    text_copy(state, loop, length, alignment);
                });
        }
    }
    using CallLoop = std::function<void(benchmark::State&, int, const Text&)>;
    auto library_call = [](velkor_export_function function) -> CallLoop {
        if (function == nullptr) {
            return nullptr;
        }
        return [function](benchmark::State& state, int sink, const Text& text) {
            call_library(state, function, sink, text);
        };
    };
    const std::pair<const char*, CallLoop> calls[] = {
        {"shipped", library_call(libraries.shipped.native_lib_test)},
        {"before", library_call(libraries.before.native_lib_test)},
        {"native", library_call(libraries.native.native_lib_test)},
        {"host", call_host},
        {"write", call_write}};
    for (const auto& [name, loop] : calls) {
        if (!loop) {
            continue;
        }
        for (const auto& [sink_name, sink] :
             {std::pair{"null", g_sinks.null}, std::pair{"pipe", g_sinks.pipe}}) {
            add(std::string("call/") + name + "/" + sink_name,
                [loop = loop, sink = sink](benchmark::State& state, size_t length,
                                           uint32_t alignment) {
                    const Text text = texts().place(length, alignment);
                    const size_t before = g_allocations;
                    loop(state, sink, text);
                    report(state, length, g_allocations - before);
                });
        }
    }
    const std::pair<const char*, const Library*> typed[] = {{"shipped", &libraries.typed_shipped},
                                                            {"native", &libraries.typed_native},
                                                            {"before", &libraries.typed_before}};
    for (const auto& [form, library] : typed) {
        if (library->label_width != nullptr) {
            benchmark::RegisterBenchmark((std::string("typed/label_width/") + form).c_str(),
                                         typed_library, library->label_width,
                                         &TypedCall::label_width);
        }
        if (library->wide_sum != nullptr) {
            benchmark::RegisterBenchmark((std::string("typed/wide_sum/") + form).c_str(),
                                         typed_library, library->wide_sum, &TypedCall::wide_sum);
        }
    }
    benchmark::RegisterBenchmark("typed/label_width/host", typed_host_label_width);
    benchmark::RegisterBenchmark("typed/wide_sum/host", typed_host_wide_sum);
    benchmark::RegisterBenchmark("clock/cycle", clock_cycle);
}

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered, wherever standard output goes, so that a call's cost
    // is the stream's work and not one write per line.
    std::setvbuf(stdout, nullptr, _IOFBF, size_t{1} << 16);
    benchmark::Initialize(&argc, argv);

    Libraries libraries;
    libraries.shipped =
        load(EXTLIB_SHIPPED_LIBRARY, "the Zig-built sample library (machinery/self-check.sh builds it)");
    libraries.native = load(EXTLIB_LIBRARY, "this build's library");
    libraries.typed_shipped =
        load(EXTLIB_TYPED_ZIG_LIBRARY, "the Zig build's typed exports (build linux-x86_64)");
#if defined(EXTLIB_TYPED_NATIVE_LIBRARY)
    libraries.typed_native = load(EXTLIB_TYPED_NATIVE_LIBRARY, "this build's typed exports");
#endif
#if defined(EXTLIB_BENCH_BEFORE_NAME)
    libraries.before = load(EXTLIB_BEFORE_LIBRARY, "the library before the change");
    libraries.typed_before = load(EXTLIB_TYPED_BEFORE_LIBRARY, "the typed exports before");
#endif
    if (!forms_agree()) {
        return 1;
    }
    const std::vector<FormSet> sets = form_sets();
    constexpr std::string_view instructions = "--instructions=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(instructions)) {
        count_instructions(sets, std::stoul(std::string(argv[1] + instructions.size())));
        return 0;
    }
    open_sinks();
    register_benchmarks(sets, libraries);
    std::vector<std::string> set_names;
    for (const FormSet& set : sets) {
        set_names.push_back(set.name);
    }
    SummaryReporter reporter(set_names, kBefore);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    close_sinks();
    return reporter.failed() ? 1 : 0;
}
