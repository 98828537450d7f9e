/*
 * Benchmarks run through run_with_ratios, which hands a RatioReporter to the benchmark library. As
 * results arrive, ReportRuns prints the usual rows and files the times by benchmark name in
 * times_. print_ratios reads that map, so it has to come after the run.
 */
#ifndef GK_TESTING_RATIOREPORTER_H
#define GK_TESTING_RATIOREPORTER_H

// A console reporter that keeps every repetition's time per benchmark and
// prints, at the end, the ratios of the medians of pairs (a reference and
// ours) measured in the same run.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace gk::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Both names must match the keys ReportRuns builds, such as "BM_Find/64" for function BM_Find
    // with argument 64. The two benchmarks need the same time unit, since times are stored in each
    // run's own unit.
    struct Pair {
        const char* reference;
        const char* ours;
    };

    // Times are real (wall) times unless `cpu`.
    explicit RatioReporter(std::vector<Pair> pairs, bool cpu = false)
        : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular), pairs_(std::move(pairs)), cpu_(cpu) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Aggregate rows (mean, median) are left out, or they would count as extra samples.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)]
                    .push_back(cpu_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime());
    }

    void print_ratios() const {
        std::printf("\nRatios of medians (ours / reference; below 1: ours is faster):\n");
        for (const Pair& p : pairs_) {
            const double reference = median(p.reference);
            const double ours = median(p.ours);
            // A median of 0 means no times were kept, for instance when a filter excluded the
            // benchmark; skipping the pair avoids dividing by zero and keeps at() from throwing.
            if (reference > 0 && ours > 0)
                std::printf("  %-34s / %-36s %10.3f / %10.3f = %5.2f  (%zu and %zu runs)\n", p.ours, p.reference, ours,
                            reference, ours / reference, times_.at(p.ours).size(), times_.at(p.reference).size());
        }
    }

private:
    double median(const std::string& name) const {
        const auto found = times_.find(name);
        if (found == times_.end() || found->second.empty()) return 0;
        std::vector<double> t = found->second;
        std::sort(t.begin(), t.end());
        const std::size_t n = t.size();
        // Times 1, 2, 9 give 2; times 1, 2, 4, 9 give 3.
        return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
    }

    std::vector<Pair> pairs_;
    bool cpu_;
    std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks with a RatioReporter over `pairs`.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs, bool cpu = false) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so leftovers end the program before anything is
    // measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(pairs), cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace gk::bench

#endif
