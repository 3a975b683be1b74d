// text_bench's report: Google Benchmark's console lines, then a summary that
// sets the forms side by side, table by table (text_bench.cpp says what
// each benchmark's name means).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The texts' lengths and start alignments that every text and call
// benchmark runs at: the summary's rows and its medians go by them.
inline constexpr size_t kLengths[] = {0, 7, 16, 64, 1024, 4096, 64 * 1024, 1024 * 1024};
inline constexpr uint32_t kAlignments = 4;
// The dependent adds of each clock/cycle iteration, by which the summary
// turns its time into a clock.
inline constexpr int kChainedAdds = 256;

// The name of `form`'s text copies as the set `set` builds them.
inline std::string text_form(const std::string& form, const std::string& set) {
    return "text/" + form + "/" + set;
}

// Keeps each run's median (or its only result) and prints the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
    // `sets`: the names of the sets of text forms, this build's compiler's
    // first; `before`: the commit timed beside this tree, or nullptr.
    SummaryReporter(std::vector<std::string> sets, const char* before);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // Whether a benchmark failed.
    bool failed() const { return failed_; }

    // One benchmark's figures, per iteration.
    struct Result {
        double seconds = 0;
        double allocations = 0;
    };

 private:
    std::vector<std::string> sets_;
    const char* before_;
    std::map<std::string, Result> results_;
    bool failed_ = false;
};
