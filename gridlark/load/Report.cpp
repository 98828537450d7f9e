/*
 * Turns raw samples into summaries and prints the text blocks of a run on stdout. summarize()
 * sorts its samples and takes percentiles from them, and latency_text() formats the result. Empty
 * input gives zeros, " none" or no output at all.
 */
#include "Report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <numeric>

#include <time.h>

namespace gk::load {

// The samples must be sorted in ascending order. Of 100 samples, p = 0.99 gives 98.51 and so index
// 98; of 4 samples, p = 0.5 gives index 2, the upper of the middle two.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// Sorts its own copy, so the caller's samples keep their order.
LatencySummary summarize(std::vector<double> samples_ms) {
    std::sort(samples_ms.begin(), samples_ms.end());
    LatencySummary s;
    s.count = samples_ms.size();
    s.p50 = percentile(samples_ms, 0.50);
    s.p99 = percentile(samples_ms, 0.99);
    s.max = samples_ms.empty() ? 0.0 : samples_ms.back();
    return s;
}

std::string latency_text(const LatencySummary& s) {
    char text[128];
    std::snprintf(text, sizeof text, "p50 %.3f ms, p99 %.3f ms, max %.3f ms", s.p50, s.p99, s.max);
    return text;
}

Spread spread_of(const std::vector<double>& values) {
    Spread s;
    s.count = values.size();
    // Returns zeros here, since the steps below would dereference an end iterator and divide by
    // zero.
    if (values.empty()) return s;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    s.min = *lo;
    s.max = *hi;
    s.total = std::accumulate(values.begin(), values.end(), 0.0);
    s.mean = s.total / static_cast<double>(values.size());
    return s;
}

void print_block_heading(const std::string& title) {
    std::printf("== %s ==\n", title.c_str());
}

void print_block_line(const char* format, ...) {
    std::fputs("  ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Lets the line appear at once even when stdout goes to a file or a pipe.
    std::fflush(stdout);
}

double thread_cpu_seconds() {
    timespec t{};
    // The clock is that of the calling thread, so each thread has to take its own reading.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void report_own_load(const std::vector<double>& busy, double elapsed) {
    if (busy.empty() || elapsed <= 0) return;
    // A thread with 9 CPU seconds in a run of 10 s counts as 90% busy, which is over the 80% that
    // brings the warning below.
    const double busiest = *std::max_element(busy.begin(), busy.end()) / elapsed;
    std::printf("load program: %zu threads, the busiest %.0f%% of a core\n", busy.size(), 100 * busiest);
    // A thread busy this much answers its players late: their latencies are
    // partly its own.
    if (busiest > 0.8)
        std::printf("gridlark-load: its own threads were busy %.0f%% of the run: the load program may be the "
                    "limit of these figures (more --threads, or more cores for it)\n",
                    100 * busiest);
}

std::string closes_text(const std::map<std::string, long long>& closes) {
    if (closes.empty()) return " none";
    std::string text;
    // Each entry starts with a space, so the text can follow a label directly. The map puts the
    // reasons in alphabetical order.
    for (const auto& [why, count] : closes) text += " " + why + " " + std::to_string(count) + ";";
    return text;
}

}  // namespace gk::load
