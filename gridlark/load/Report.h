#ifndef GK_LOAD_REPORT_H
#define GK_LOAD_REPORT_H

#include <map>
#include <string>
#include <vector>

namespace gk::load {

// The value at share `p` (0 to 1) of sorted samples, nearest rank; 0 when
// there are none.
double percentile(const std::vector<double>& sorted, double p);

// Count, median, 99th percentile and maximum of some latencies in ms.
struct LatencySummary {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};
LatencySummary summarize(std::vector<double> samples_ms);
// "p50 0.087 ms, p99 0.459 ms, max 2.109 ms"
std::string latency_text(const LatencySummary& summary);

// Smallest, mean and largest of some per-client figures.
struct Spread {
    std::size_t count = 0;
    double min = 0, mean = 0, max = 0, total = 0;
};
Spread spread_of(const std::vector<double>& values);

// The heading of an attack's summary block, then its lines, indented.
void print_block_heading(const std::string& title);
void print_block_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// CPU time the calling thread has used so far, in seconds.
double thread_cpu_seconds();
// Says so on stdout when the load program's own threads were busy for
// most of `elapsed` (their CPU seconds in `busy`): then the figures may
// measure the load program rather than the servers.
void report_own_load(const std::vector<double>& busy, double elapsed);

// " oversize body 14; unparsable body 5;" or " none".
std::string closes_text(const std::map<std::string, long long>& closes);

}  // namespace gk::load

#endif
