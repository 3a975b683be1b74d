/*
 * Adds comparison tables to the console output of a benchmark run. ReportRuns stores seconds per
 * call and an allocation count under each benchmark's name; Finalize then hands the collected map
 * to a Tables object, which rebuilds those names from form, set, length and alignment to look the
 * figures up. The names spelled here must therefore match the registered ones exactly: a name that
 * is not found raises no error, but shows as "-" or drops its row.
 */
#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>

namespace {

using Results = std::map<std::string, SummaryReporter::Result>;

// The summary's tables, made from one run's results.
class Tables {
 public:
    // Binds references and copies nothing, so both arguments must outlive the object. `sets` needs
    // at least one entry, because print_texts reads sets_[0].
    Tables(const Results& results, const std::vector<std::string>& sets)
        : results_(results), sets_(sets) {}

    // The floor and the allocation count are taken from the first set alone, the other columns
    // from every set. Header and row loops must visit the sets in the same order, or cells land
    // under the wrong heading.
    void print_texts(std::ostream& out) const {
        out << "\nText copies (shipped: ptr_to_string; string: std::string(p, strlen(p)); floor: "
               "strlen\nand memcpy; x/string and new/before: time as a multiple), per set:";
        for (const std::string& set : sets_) {
            out << " " << set;
        }
        out << "\n";
        // Times: floor, then string and shipped of each set.
        std::vector<std::string> header = {"length", "floor"};
        for (const std::string& set : sets_) {
            header.push_back("string " + set);
            header.push_back("shipped " + set);
        }
        header.push_back("allocs");
        // print_row reuses the last width for further columns, so 22 serves every string and
        // shipped column however many sets there are.
        const std::vector<int> widths = {8, 10, 22};
        print_row(out, header, widths);
        for (size_t length : kLengths) {
            // The floor decides whether a length appears: without one the row is left out, even if
            // other forms were measured at that length.
            const Summary floor = summarize(text_form("floor", sets_[0]), length);
            if (floor.empty()) {
                continue;
            }
            std::vector<std::string> row = {std::to_string(length), time(floor)};
            for (const std::string& set : sets_) {
                row.push_back(time(summarize(text_form("string", set), length)));
                row.push_back(time(summarize(text_form("shipped", set), length)));
            }
            char allocations[16];
            std::snprintf(allocations, sizeof allocations, "%.2f",
                          summarize(text_form("shipped", sets_[0]), length).allocations);
            row.push_back(allocations);
            print_row(out, row, widths);
        }
        // Ratios: shipped against string in each set, and new against before.
        out << "\n";
        header = {"length"};
        for (const std::string& set : sets_) {
            header.push_back(set + " shipped/string");
        }
        for (const std::string& set : sets_) {
            if (has_before(set)) {
                header.push_back(set + " new/before");
            }
        }
        print_row(out, header, {8, 28});
        // No length is skipped in this table; one without results prints "-" in its ratio columns.
        for (size_t length : kLengths) {
            std::vector<std::string> row = {std::to_string(length)};
            for (const std::string& set : sets_) {
                row.push_back(times(summarize(text_form("string", set), length),
                                    summarize(text_form("shipped", set), length)));
            }
            for (const std::string& set : sets_) {
                if (has_before(set)) {
                    // The older set is the base, so a value below 1 means the new code is faster.
                    row.push_back(times(summarize(text_form("shipped", set + "-before"), length),
                                        summarize(text_form("shipped", set), length)));
                }
            }
            print_row(out, row, {8, 28});
        }
    }

    void print_calls(std::ostream& out, const std::string& sink) const {
        out << "\nWhole calls, standard output to "
            << (sink == "null" ? "/dev/null" : "a pipe that another process drains")
            << "\n(shipped: dist/linux-x86_64; before: the same before the change; native: this "
               "build's library;\nhost: ptr_to_string in the host, then the line written; write: "
               "the write alone;\nx/y: time as a multiple)\n";
        const std::vector<int> widths = {8, 10, 10, 10, 10, 10, 16};
        print_row(out,
                  {"length", "write", "host", "native", "shipped", "before", "shipped/host",
                   "before/host", "native/host", "shipped/before"},
                  widths);
        for (size_t length : kLengths) {
            const Summary write = summarize("call/write/" + sink, length);
            const Summary host = summarize("call/host/" + sink, length);
            const Summary native = summarize("call/native/" + sink, length);
            const Summary shipped = summarize("call/shipped/" + sink, length);
            const Summary before = summarize("call/before/" + sink, length);
            // Three of the ratios are taken against host, so a length without it gets no row.
            if (host.empty()) {
                continue;
            }
            // times takes the base first: times(host, shipped) fills the shipped/host column, and
            // 200 ns against 300 ns gives 1.50.
            print_row(out,
                      {std::to_string(length), time(write), time(host), time(native), time(shipped),
                       time(before), times(host, shipped), times(host, before), times(host, native),
                       times(before, shipped)},
                      widths);
        }
    }

    void print_typed(std::ostream& out) const {
        out << "\nTyped calls, time per call (shipped: the Zig build's typed_exports; native: "
               "this build's;\nbefore: the Zig build before the change; host: the same work in "
               "the host; x/y: time as a multiple;\ncycles: shipped's time in this run's clock "
               "cycles)\n";
        // cycle() is 0 when the clock benchmark did not run, and the test keeps it out of the
        // division. At 0.25 ns per add the line reads 0.250 ns and 4.00 GHz.
        if (cycle() > 0) {
            char line[128];
            std::snprintf(line, sizeof line, "Clock: a dependent add takes %.3f ns (%.2f GHz)\n",
                          cycle() * 1e9, 1e-9 / cycle());
            out << line;
        }
        const std::vector<int> widths = {12, 10, 10, 10, 10, 14};
        print_row(out,
                  {"export", "host", "native", "shipped", "before", "shipped/host", "native/host",
                   "before/host", "shipped/before", "cycles"},
                  widths);
        for (const char* name : {"label_width", "wide_sum"}) {
            const std::string base = std::string("typed/") + name + "/";
            const Summary host = single(base + "host");
            const Summary native = single(base + "native");
            const Summary shipped = single(base + "shipped");
            const Summary before = single(base + "before");
            if (host.empty()) {
                continue;
            }
            char cycles[32] = "-";
            // Both tests are needed: one guards the divisor, the other seconds[0]. With 5 ns per
            // call and 0.25 ns per cycle the cell is 20.0.
            if (cycle() > 0 && !shipped.empty()) {
                std::snprintf(cycles, sizeof cycles, "%.1f", shipped.seconds[0] / cycle());
            }
            print_row(
                out,
                {name, time(host), time(native), time(shipped), time(before), times(host, shipped),
                 times(host, native), times(host, before), times(before, shipped), cycles},
                widths);
        }
    }

 private:
    // One form at one length: per-alignment seconds per call.
    struct Summary {
        // In order of alignment, with unmeasured alignments left out, so an index equals the
        // alignment only when none is missing.
        std::vector<double> seconds;
        // The largest count over the alignments, so one allocating alignment is enough to show.
        double allocations = 0;
        bool empty() const { return seconds.empty(); }
    };

    // Looks up "form/length/alignment" for each alignment. times pairs two summaries by position,
    // so their ratios are meaningful only if both have the same alignments.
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

    // For benchmarks without length or alignment in their names: at most one time, and allocations
    // stays 0.
    Summary single(const std::string& name) const {
        Summary summary;
        if (auto found = results_.find(name); found != results_.end()) {
            summary.seconds.push_back(found->second.seconds);
        }
        return summary;
    }

    // Takes a copy, so sorting leaves the caller's order alone, which times relies on. `values`
    // must not be empty. {3, 1, 2} gives 2 and {1, 2, 3, 4} gives 2.5.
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

    // form time / base time, alignment by alignment: how many times as long
    // the form takes, printed as "median (worst)".
    static std::string times(const Summary& base, const Summary& form) {
        // Ratios are formed before the median is taken, so a slow alignment is compared with
        // itself. Base {10, 20} and form {15, 20} give 1.5 and 1.0, printed as "1.25 (1.50)". If
        // either side is empty there are no ratios.
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(base.seconds.size(), form.seconds.size()); ++i) {
            ratios.push_back(form.seconds[i] / base.seconds[i]);
        }
        if (ratios.empty()) {
            return "-";
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f (%.2f)", median(ratios),
                      *std::max_element(ratios.begin(), ratios.end()));
        return text;
    }

    // One line of a table: the cells, each right-aligned in its width.
    static void print_row(std::ostream& out, const std::vector<std::string>& cells,
                          const std::vector<int>& widths) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            // Columns beyond the list take its last width, so `widths` must not be empty.
            const int width = widths[std::min(i, widths.size() - 1)];
            // A cell as wide as its column or wider still gets one space, which keeps neighbours
            // apart but shifts the rest of the line. "16" in width 8 gets six spaces.
            line += std::string(cells[i].size() < size_t(width) ? width - cells[i].size() : 1, ' ');
            line += cells[i];
        }
        out << line << "\n";
    }

    bool has_before(const std::string& set) const {
        return std::any_of(sets_.begin(), sets_.end(),
                           [&](const std::string& other) { return other == set + "-before"; });
    }

    // Seconds per cycle, from clock_cycle, or 0 when it did not run.
    double cycle() const {
        // The benchmark times a chain of kChainedAdds adds, each waiting for the one before, so
        // its time divided by their number is taken as one cycle.
        const Summary clock = single("clock/cycle");
        return clock.empty() ? 0 : clock.seconds[0] / kChainedAdds;
    }

    const Results& results_;
    const std::vector<std::string>& sets_;
};

}  // namespace

// `before` may be null; Finalize then leaves out the line that describes it.
SummaryReporter::SummaryReporter(std::vector<std::string> sets, const char* before)
    : sets_(std::move(sets)), before_(before) {}

// Called repeatedly during a run, so results_ accumulates until Finalize. The base class prints
// its usual lines first.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // A failed run is remembered in failed_ and stores no figures.
        if (run.error_occurred) {
            failed_ = true;
            continue;
        }
        // Single runs pass this test as well as the median. With repetitions they write the same
        // entry first, and the median, reported after them, replaces their figures; without
        // repetitions the single run stands.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
            continue;
        }
        // function_name lacks the suffixes the library appends for options such as repetitions or
        // minimum time, so it equals the names Tables builds.
        const std::string name = run.run_name.function_name;
        Result& result = results_[name];
        // The adjusted time is per iteration in the run's own unit and the multiplier is units per
        // second: 250 ns becomes 250 / 1e9 = 2.5e-7 s.
        result.seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // A benchmark without this counter is stored as 0 allocations, the same as one that
        // measured none.
        auto allocs = run.counters.find("allocs");
        result.allocations = allocs == run.counters.end() ? 0 : allocs->second.value;
    }
}

void SummaryReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nSummary: time per call, median over repetitions, then over the " << kAlignments
        << " alignments;\nratios alignment by alignment, the median and (in brackets) the "
           "worst.\n";
    if (before_ != nullptr) {
        out << "before: " << before_ << "\n";
    }
    const Tables tables(results_, sets_);
    tables.print_texts(out);
    // These strings end the "call/" benchmark names. Both tables print their headings even if no
    // row follows.
    for (const char* sink : {"null", "pipe"}) {
        tables.print_calls(out, sink);
    }
    tables.print_typed(out);
    out.flush();
}
