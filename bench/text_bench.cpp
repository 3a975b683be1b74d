// Benchmarks of the guest text copy, every form side by side in one process.
//
// text/<form>/<length>/<alignment>: one text of `length` bytes whose guest
// address is `alignment` past a word boundary, read by
//   shipped    ptr_to_string, as the library ships it;
//   reference  the byte-at-a-time form of its definition;
//   floor      strlen plus memcpy of the same bytes, from ordinary host
//              memory into a preallocated buffer: the physical floor;
//   string     std::string(const char*, size_t) of the same bytes, the cost
//              of any host string.
// call/<form>/<length>/<alignment>: whole calls with standard output sent to
// /dev/null:
//   native_lib_test  the built library's export, loaded by the dynamic
//                    loader, called as the host calls it;
//   cout             std::cout << text << "\n" of the same bytes.
//
// Each run reports bytes per second and allocations per call (allocations
// inside the loaded library are its own and not counted). After the runs, a
// summary gives for each length the median throughputs and the ratios to
// the floor (and, for texts, to std::string), taking the worst of the four
// alignments. Run with --benchmark_repetitions for medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "counting_new.h"
#include "extlib/lib_velkor.h"
#include "guest_host.h"
#include "reference_text.h"

namespace {

using velkor_host::GuestMemory;
using velkor_host::kGuestBase;

const size_t kLengths[] = {0, 7, 16, 64, 1024, 64 * 1024, 1024 * 1024};
constexpr uint32_t kAlignments = 4;
constexpr uint32_t kTextOffset = 4096;  // from the start of guest memory, 4096-aligned

// One text, both in guest memory and as ordinary host bytes, with the same
// alignment; and a destination for the floor's copy.
struct Text {
    size_t length;
    uint32_t alignment;
    int32_t guest;     // guest pointer
    const char* host;  // NUL-terminated host copy
    char* floor_destination;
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
        const uint32_t address = kGuestBase + kTextOffset + alignment;
        memory_.write_text(address, std::string_view(bytes_).substr(0, length));
        char* host = aligned(host_.data()) + alignment;
        std::memcpy(host, bytes_.data(), length);
        host[length] = '\0';
        return Text{length, alignment, static_cast<int32_t>(address), host,
                    aligned(destination_.data())};
    }

    uint8_t* rdram() const { return memory_.rdram(); }

 private:
    static char* aligned(char* p) {
        return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
    }
    GuestMemory memory_;
    std::string bytes_;
    std::vector<char> host_;
    std::vector<char> destination_;
};

Texts& texts() {
    static Texts all;
    return all;
}

void report(benchmark::State& state, const Text& text, size_t allocations) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.length));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// One guest text copy, `read`, timed on the same text.
template <std::string (*read)(uint8_t*, int32_t)>
void text_copy(benchmark::State& state, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    uint8_t* rdram = texts().rdram();
    const size_t before = g_allocations;
    for (auto _ : state) {
        std::string copy = read(rdram, text.guest);
        benchmark::DoNotOptimize(copy);
    }
    report(state, text, g_allocations - before);
}

void text_floor(benchmark::State& state, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    const size_t before = g_allocations;
    for (auto _ : state) {
        const char* source = text.host;
        benchmark::DoNotOptimize(source);
        const size_t n = std::strlen(source);
        std::memcpy(text.floor_destination, source, n);
        benchmark::ClobberMemory();
    }
    report(state, text, g_allocations - before);
}

void text_string(benchmark::State& state, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    const size_t before = g_allocations;
    for (auto _ : state) {
        const char* source = text.host;
        benchmark::DoNotOptimize(source);
        std::string copy(source, text.length);
        benchmark::DoNotOptimize(copy);
    }
    report(state, text, g_allocations - before);
}

// Standard output sent to /dev/null while it lives.
class StdoutToNull {
 public:
    StdoutToNull() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~StdoutToNull() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    StdoutToNull(const StdoutToNull&) = delete;
    StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
    int saved_;
};

velkor_export_function g_native_lib_test = nullptr;

void call_native_lib_test(benchmark::State& state, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    velkor_context ctx{};
    ctx.r4 = static_cast<gpr>(static_cast<int64_t>(text.guest));
    uint8_t* rdram = texts().rdram();
    const size_t before = g_allocations;
    {
        StdoutToNull quiet;
        for (auto _ : state) {
            g_native_lib_test(rdram, &ctx);
        }
    }
    report(state, text, g_allocations - before);
}

void call_cout(benchmark::State& state, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    const std::string host_text(text.host, text.length);
    const size_t before = g_allocations;
    {
        StdoutToNull quiet;
        for (auto _ : state) {
            std::cout << host_text << "\n";
        }
    }
    report(state, text, g_allocations - before);
}

// Keeps each run's median (or its only result) and prints the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            const std::string name = run.run_name.function_name;  // kind/form/length/alignment
            Result& result = results_[name];
            result.seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto allocs = run.counters.find("allocs");
            result.allocations = allocs == run.counters.end() ? 0 : allocs->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nSummary: medians over repetitions; throughputs are the median over the "
            << kAlignments << " alignments,\nratios the median (and the worst) over them.\n";
        char line[256];
        std::snprintf(line, sizeof line, "%8s %10s %10s %13s %10s %13s %10s %13s %6s\n",
                      "length", "floor", "shipped", "shipped/floor", "string", "string/floor",
                      "reference", "time/string", "allocs");
        out << line;
        for (size_t length : kLengths) {
            const Summary floor = summarize("text/floor", length);
            const Summary shipped = summarize("text/shipped", length);
            const Summary string = summarize("text/string", length);
            const Summary reference = summarize("text/reference", length);
            if (floor.seconds.empty() || shipped.seconds.empty() || string.seconds.empty()) {
                continue;
            }
            const Ratio to_floor = ratio(floor, shipped);
            const Ratio string_to_floor = ratio(floor, string);
            const Ratio to_string = ratio(string, shipped);  // printed inverted: time per call
            std::snprintf(line, sizeof line,
                          "%8zu %10s %10s %6.2f (%4.2f) %10s %6.2f (%4.2f) %10s %6.2f (%4.2f) %6.2f\n",
                          length, rate(length, floor).c_str(), rate(length, shipped).c_str(),
                          to_floor.median, to_floor.worst, rate(length, string).c_str(),
                          string_to_floor.median, string_to_floor.worst,
                          rate(length, reference).c_str(), 1 / to_string.median,
                          1 / to_string.worst, shipped.allocations);
            out << line;
        }
        out << "\nnative_lib_test calls against std::cout << text << \"\\n\"\n";
        std::snprintf(line, sizeof line, "%8s %10s %16s %13s\n", "length", "cout",
                      "native_lib_test", "call/cout");
        out << line;
        for (size_t length : kLengths) {
            const Summary cout = summarize("call/cout", length);
            const Summary call = summarize("call/native_lib_test", length);
            if (cout.seconds.empty() || call.seconds.empty()) {
                continue;
            }
            const Ratio to_cout = ratio(cout, call);
            std::snprintf(line, sizeof line, "%8zu %10s %16s %6.2f (%4.2f)\n", length,
                          rate(length, cout).c_str(), rate(length, call).c_str(), to_cout.median,
                          to_cout.worst);
            out << line;
        }
        out.flush();
    }

    bool failed() const { return failed_; }

 private:
    struct Result {
        double seconds = 0;
        double allocations = 0;
    };
    // One form at one length: per-alignment seconds per call.
    struct Summary {
        std::vector<double> seconds;
        double allocations = 0;
    };

    Summary summarize(const std::string& form, size_t length) const {
        Summary summary;
        for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
            auto found = results_.find(form + "/" + std::to_string(length) + "/" +
                                       std::to_string(alignment));
            if (found != results_.end()) {
                summary.seconds.push_back(found->second.seconds);
                summary.allocations = std::max(summary.allocations, found->second.allocations);
            }
        }
        return summary;
    }

    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    // The median over alignments of the time per call, as bytes per second.
    static std::string rate(size_t length, const Summary& summary) {
        if (summary.seconds.empty()) {
            return "-";
        }
        const double rate = static_cast<double>(length) / median(summary.seconds);
        char text[32];
        if (rate >= 1e9) {
            std::snprintf(text, sizeof text, "%.2f GB/s", rate / 1e9);
        } else {
            std::snprintf(text, sizeof text, "%.0f MB/s", rate / 1e6);
        }
        return text;
    }

    // A form's throughput as a fraction of a base's (base time / form time),
    // alignment by alignment.
    struct Ratio {
        double median;
        double worst;
    };
    static Ratio ratio(const Summary& base, const Summary& form) {
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(base.seconds.size(), form.seconds.size()); ++i) {
            ratios.push_back(base.seconds[i] / form.seconds[i]);
        }
        if (ratios.empty()) {
            return {0, 0};
        }
        return {median(ratios), *std::min_element(ratios.begin(), ratios.end())};
    }

    std::map<std::string, Result> results_;
    bool failed_ = false;
};

// Every form must return the reference's text before any is timed.
bool forms_agree() {
    for (size_t length : kLengths) {
        for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
            const Text text = texts().place(length, alignment);
            const std::string expected = reference_ptr_to_string(texts().rdram(), text.guest);
            if (expected != std::string(text.host, text.length) ||
                ptr_to_string(texts().rdram(), text.guest) != expected) {
                std::cerr << "text_bench: ptr_to_string differs from the reference at length "
                          << length << ", alignment " << alignment << "\n";
                return false;
            }
        }
    }
    return true;
}

void register_benchmarks() {
    using Form = void (*)(benchmark::State&, size_t, uint32_t);
    const std::pair<const char*, Form> forms[] = {
        {"text/shipped", text_copy<ptr_to_string>},
        {"text/reference", text_copy<reference_ptr_to_string>},
        {"text/floor", text_floor},
        {"text/string", text_string},
        {"call/native_lib_test", call_native_lib_test},
        {"call/cout", call_cout},
    };
    for (const auto& [name, form] : forms) {
        if (form == call_native_lib_test && g_native_lib_test == nullptr) {
            continue;
        }
        for (size_t length : kLengths) {
            for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
                const std::string full =
                    std::string(name) + "/" + std::to_string(length) + "/" + std::to_string(alignment);
                benchmark::RegisterBenchmark(full.c_str(), form, length, alignment)->UseRealTime();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered, wherever standard output goes, so that a call's cost
    // is the stream's work and not one write per line.
    std::setvbuf(stdout, nullptr, _IOFBF, size_t{1} << 16);
    benchmark::Initialize(&argc, argv);

    std::unique_ptr<velkor_host::ExtensionLibrary> library;
    try {
        library = std::make_unique<velkor_host::ExtensionLibrary>(EXTLIB_LIBRARY);
        g_native_lib_test = library->function("native_lib_test");
    } catch (const velkor_host::HostError& error) {
        std::cerr << "text_bench: " << error.what() << "; skipping the call benchmarks\n";
    }
    if (!forms_agree()) {
        return 1;
    }
    register_benchmarks();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
