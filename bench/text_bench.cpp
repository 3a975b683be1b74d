// Benchmarks of the guest text copy and of whole calls, every form side by
// side in one process.
//
// text/<form>/<compiler>/<length>/<alignment>: one text of `length` bytes
// whose guest address is `alignment` past a word boundary, copied by one of
// the forms of text_forms.h (shipped: ptr_to_string; reference: the
// byte-at-a-time definition; floor: strlen plus memcpy from host memory
// into a preallocated buffer; string: std::string(p, strlen(p))), as
// compiled by the build's compiler and by Zig's clang, the compiler of the
// deliverables (when the build has it).
//
// call/<form>/<sink>/<length>/<alignment>: whole calls, with standard
// output sent to <sink>: `null`, /dev/null, where the kernel drops the bytes
// unread; or `pipe`, a pipe that another process drains with read():
//   shipped  native_lib_test of the deliverable in dist/linux-x86_64, loaded
//            by the dynamic loader, called as the host calls it;
//   native   native_lib_test of this build's own library, likewise;
//   host     the same work without a library: ptr_to_string compiled into
//            this program, then std::cout << text << "\n";
//   write    std::cout << text << "\n" of a prepared string: the write alone.
//
// Each run reports bytes per second and allocations per call (allocations
// inside a loaded library are its own and not counted). After the runs, a
// summary gives for each length the median time per call over the
// alignments and the ratios between forms. Run with
// --benchmark_repetitions for medians.
#include <fcntl.h>
#include <sys/wait.h>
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
#include "text_forms.h"

namespace {

using velkor_host::GuestMemory;
using velkor_host::kGuestBase;

const size_t kLengths[] = {0, 7, 16, 64, 1024, 4096, 64 * 1024, 1024 * 1024};
constexpr uint32_t kAlignments = 4;
constexpr uint32_t kTextOffset = 4096;  // from the start of guest memory, 4096-aligned

// The compilers of the text forms' two sets.
constexpr const char* kFirst = EXTLIB_BENCH_FIRST_COMPILER;
#if defined(EXTLIB_BENCH_SECOND_COMPILER)
constexpr const char* kSecond = EXTLIB_BENCH_SECOND_COMPILER;
#else
constexpr const char* kSecond = "-";
#endif

std::string form(const char* name, const char* compiler) {
    return std::string("text/") + name + "/" + compiler;
}

std::string compilers() {
#if defined(EXTLIB_BENCH_SECOND_COMPILER)
    return std::string(kFirst) + " and " + kSecond;
#else
    return std::string(kFirst) + " only (no Zig: build the linux-x86_64 preset first)";
#endif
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
        const uint32_t address = kGuestBase + kTextOffset + alignment;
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

void report(benchmark::State& state, const Text& text, size_t allocations) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.length));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void text_copy(benchmark::State& state, TextLoop loop, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    const size_t before = g_allocations;
    loop(state, text.where);
    report(state, text, g_allocations - before);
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

// Standard output sent to `sink` while it lives.
class StdoutTo {
 public:
    explicit StdoutTo(int sink) {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(sink, 1);
    }
    ~StdoutTo() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

 private:
    int saved_;
};

velkor_export_function g_shipped = nullptr;
velkor_export_function g_native = nullptr;

template <velkor_export_function* library>
void call_library(benchmark::State& state, int sink, const Text& text) {
    velkor_context ctx{};
    ctx.r4 = static_cast<gpr>(static_cast<int64_t>(text.where.guest));
    StdoutTo redirect(sink);
    for (auto _ : state) {
        (*library)(text.where.rdram, &ctx);
    }
}

void call_host(benchmark::State& state, int sink, const Text& text) {
    StdoutTo redirect(sink);
    for (auto _ : state) {
        const std::string copy = ptr_to_string(text.where.rdram, text.where.guest);
        std::cout << copy << "\n";
    }
}

void call_write(benchmark::State& state, int sink, const Text& text) {
    const std::string prepared(text.where.host, text.length);
    StdoutTo redirect(sink);
    for (auto _ : state) {
        std::cout << prepared << "\n";
    }
}

using CallLoop = void (*)(benchmark::State&, int, const Text&);

void call(benchmark::State& state, CallLoop loop, int sink, size_t length, uint32_t alignment) {
    const Text text = texts().place(length, alignment);
    const size_t before = g_allocations;
    loop(state, sink, text);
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
        out << "\nSummary: time per call, median over repetitions, then over the " << kAlignments
            << " alignments;\nratios alignment by alignment, the median and (in brackets) the "
               "worst.\n";
        print_texts(out);
        for (const char* sink : {"null", "pipe"}) {
            print_calls(out, sink);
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
        bool empty() const { return seconds.empty(); }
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

    // The median time per call over the alignments.
    static std::string time(const Summary& summary) {
        if (summary.empty()) {
            return "-";
        }
        const double seconds = median(summary.seconds);
        char text[32];
        if (seconds >= 1e-3) {
            std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
        } else if (seconds >= 1e-6) {
            std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
        } else {
            std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
        }
        return text;
    }

    // base time / form time, alignment by alignment: the form's throughput
    // as a fraction of the base's, printed as "median (worst)".
    static std::string ratio(const Summary& base, const Summary& form,
                             bool higher_is_worse = false) {
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(base.seconds.size(), form.seconds.size()); ++i) {
            ratios.push_back(base.seconds[i] / form.seconds[i]);
        }
        if (ratios.empty()) {
            return "-";
        }
        const double worst = higher_is_worse ? *std::max_element(ratios.begin(), ratios.end())
                                             : *std::min_element(ratios.begin(), ratios.end());
        char text[32];
        std::snprintf(text, sizeof text, "%.2f (%.2f)", median(ratios), worst);
        return text;
    }
    // form time / base time: how many times as long the form takes.
    static std::string times(const Summary& base, const Summary& form) {
        return ratio(form, base, true);
    }

    void print_texts(std::ostream& out) const {
        out << "\nText copies (shipped: ptr_to_string; x/floor: throughput as a fraction of the "
               "floor's;\nx/string: time as a multiple of std::string's), compiled by "
            << compilers() << "\n";
        char line[512];
        std::snprintf(line, sizeof line, "%8s %10s %10s %10s %10s %10s %12s %12s %12s %12s %6s\n",
                      "length", "floor", "string", "reference", "shipped", "shipped",
                      "shipped/floor", "shipped/floor", "time/string", "time/string", "allocs");
        out << line;
        std::snprintf(line, sizeof line, "%8s %10s %10s %10s %10s %10s %12s %12s %12s %12s %6s\n",
                      "", "", "", "", kFirst, kSecond, kFirst, kSecond, kFirst, kSecond, "");
        out << line;
        for (size_t length : kLengths) {
            const Summary floor = summarize(form("floor", kFirst), length);
            const Summary string = summarize(form("string", kFirst), length);
            const Summary reference = summarize(form("reference", kFirst), length);
            const Summary first_shipped = summarize(form("shipped", kFirst), length);
            const Summary second_shipped = summarize(form("shipped", kSecond), length);
            const Summary second_floor = summarize(form("floor", kSecond), length);
            const Summary second_string = summarize(form("string", kSecond), length);
            if (floor.empty() || first_shipped.empty()) {
                continue;
            }
            std::snprintf(
                line, sizeof line, "%8zu %10s %10s %10s %10s %10s %12s %12s %12s %12s %6.2f\n",
                length, time(floor).c_str(), time(string).c_str(), time(reference).c_str(),
                time(first_shipped).c_str(), time(second_shipped).c_str(),
                ratio(floor, first_shipped).c_str(), ratio(second_floor, second_shipped).c_str(),
                times(string, first_shipped).c_str(), times(second_string, second_shipped).c_str(),
                first_shipped.allocations);
            out << line;
        }
    }

    void print_calls(std::ostream& out, const std::string& sink) const {
        out << "\nWhole calls, standard output to "
            << (sink == "null" ? "/dev/null" : "a pipe that another process drains")
            << " (shipped: dist/linux-x86_64; native: this build's library;\nhost: ptr_to_string "
               "in "
               "the host, then the write; write: the write alone; x/host: time as a multiple of "
               "host's)\n";
        char line[512];
        std::snprintf(line, sizeof line, "%8s %10s %10s %10s %10s %14s %14s\n", "length", "write",
                      "host", "native", "shipped", "shipped/host", "native/host");
        out << line;
        for (size_t length : kLengths) {
            const Summary write = summarize("call/write/" + sink, length);
            const Summary host = summarize("call/host/" + sink, length);
            const Summary native = summarize("call/native/" + sink, length);
            const Summary shipped = summarize("call/shipped/" + sink, length);
            if (host.empty()) {
                continue;
            }
            std::snprintf(line, sizeof line, "%8zu %10s %10s %10s %10s %14s %14s\n", length,
                          time(write).c_str(), time(host).c_str(), time(native).c_str(),
                          time(shipped).c_str(), times(host, shipped).c_str(),
                          times(host, native).c_str());
            out << line;
        }
    }

    std::map<std::string, Result> results_;
    bool failed_ = false;
};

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

void register_benchmarks() {
    auto add = [](const std::string& name, auto&& run) {
        for (size_t length : kLengths) {
            for (uint32_t alignment = 0; alignment < kAlignments; ++alignment) {
                const std::string full =
                    name + "/" + std::to_string(length) + "/" + std::to_string(alignment);
                benchmark::RegisterBenchmark(full.c_str(), run, length, alignment)->UseRealTime();
            }
        }
    };
    std::vector<std::pair<const char*, const TextForms*>> sets = {{kFirst, &first_compiler_forms}};
#if defined(EXTLIB_BENCH_SECOND_COMPILER)
    sets.push_back({kSecond, &second_compiler_forms});
#endif
    for (const auto& [compiler, forms] : sets) {
        const std::pair<const char*, TextLoop> loops[] = {{"shipped", forms->shipped},
                                                          {"reference", forms->reference},
                                                          {"floor", forms->floor},
                                                          {"string", forms->string}};
        for (const auto& [name, loop] : loops) {
            if (loop == forms->reference && forms != &first_compiler_forms) {
                continue;  // the byte-at-a-time form once is enough
            }
            add(form(name, compiler),
                [loop = loop](benchmark::State& state, size_t length, uint32_t alignment) {
                    text_copy(state, loop, length, alignment);
                });
        }
    }
    const std::pair<const char*, CallLoop> calls[] = {
        {"shipped", g_shipped ? call_library<&g_shipped> : nullptr},
        {"native", g_native ? call_library<&g_native> : nullptr},
        {"host", call_host},
        {"write", call_write}};
    for (const auto& [name, loop] : calls) {
        if (loop == nullptr) {
            continue;
        }
        for (const auto& [sink_name, sink] :
             {std::pair{"null", g_sinks.null}, std::pair{"pipe", g_sinks.pipe}}) {
            add(std::string("call/") + name + "/" + sink_name,
                [loop = loop, sink = sink](benchmark::State& state, size_t length,
                                           uint32_t alignment) {
                    call(state, loop, sink, length, alignment);
                });
        }
    }
}

// The library at `path` and its native_lib_test, or nullptr (and a note).
velkor_export_function load(std::unique_ptr<velkor_host::ExtensionLibrary>& library,
                            const char* path, const char* what) {
    try {
        library = std::make_unique<velkor_host::ExtensionLibrary>(path);
        return library->function("native_lib_test");
    } catch (const velkor_host::HostError& error) {
        std::cerr << "text_bench: " << what << ": " << error.what() << "; not timed\n";
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered, wherever standard output goes, so that a call's cost
    // is the stream's work and not one write per line.
    std::setvbuf(stdout, nullptr, _IOFBF, size_t{1} << 16);
    benchmark::Initialize(&argc, argv);

    std::unique_ptr<velkor_host::ExtensionLibrary> shipped, native;
    g_shipped =
        load(shipped, EXTLIB_SHIPPED_LIBRARY, "the deliverable (build the linux-x86_64 preset)");
    g_native = load(native, EXTLIB_LIBRARY, "this build's library");
    if (!forms_agree()) {
        return 1;
    }
    open_sinks();
    register_benchmarks();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    close_sinks();
    return reporter.failed() ? 1 : 0;
}
