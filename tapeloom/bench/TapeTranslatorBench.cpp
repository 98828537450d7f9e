// Compile speed over 1 MiB of mixed program text, three ways in one binary:
//   BM_Take             TapeTranslator::take(), which moves the list out, as
//                       tapeloom runs it;
//   BM_Compile          TapeTranslator::compile(), which returns a copy;
//   BM_ReferenceFold    the plainest loop that builds the same OpRecord list,
//                       the yardstick for what the record type itself costs.
// Every variant releases its list inside the timed loop, as a program would.
// After the runs a table gives each variant's CPU time (the median when
// repeated) divided by the reference's; CPU time, because on a shared
// machine the wall time also counts the time other processes held the core.
// Pin it to one core and interleave the repetitions so that drift in the
// machine's load touches every variant alike:
//   taskset -c 3 build/tapeloom/bench/tapeloom_bench
//       --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
//       --benchmark_enable_random_interleaving=true
// The table needs the console display; JSON goes to --benchmark_out.
#include "TapeTranslator.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTextSize = std::size_t{1} << 20;

// 1 MiB of program text: runs of + - > < that are mostly short (1-3) with
// some long ones (20-200), single . [ ], and comment bytes between them.
std::string mixedProgram()
{
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> shortRun(1, 3);
    std::uniform_int_distribution<int> longRun(20, 200);
    const char folding[] = {'+', '-', '>', '<'};
    const char single[] = {'.', '[', ']'};
    const char comment[] = {' ', '\n', 'x', ','};

    std::string text;
    text.reserve(kTextSize);
    while (text.size() < kTextSize) {
        const int p = pick(rng);
        if (p < 60) {
            text.append(static_cast<std::size_t>(shortRun(rng)), folding[p % 4]);
        } else if (p < 75) {
            text.append(static_cast<std::size_t>(longRun(rng)), folding[p % 4]);
        } else if (p < 90) {
            text.push_back(single[p % 3]);
        } else {
            text.push_back(comment[p % 4]);
        }
    }
    text.resize(kTextSize);
    return text;
}

const std::string& benchText()
{
    static const std::string text = mixedProgram();
    return text;
}

// The reference: one byte at a time, a folded command lengthens the last
// record when that is a run of the same kind, anything else appends.
std::vector<OpRecord> referenceFold(const std::string& text)
{
    std::vector<OpRecord> out;
    for (const char c : text) {
        Opcode op = Opcode::none;
        bool folds = true;
        switch (c) {
        case '+': op = Opcode::add; break;
        case '-': op = Opcode::sub; break;
        case '>': op = Opcode::dataInc; break;
        case '<': op = Opcode::dataDec; break;
        case '.': op = Opcode::putchar; folds = false; break;
        case '[': op = Opcode::loopenter; folds = false; break;
        case ']': op = Opcode::loopexit; folds = false; break;
        default: continue;
        }
        if (folds && !out.empty() && out.back().op == op) {
            ++out.back().arguments[0];
            continue;
        }
        OpRecord record;
        record.op = op;
        if (folds) {
            record.arguments.push_back(1);
        }
        out.push_back(std::move(record));
    }
    return out;
}

bool sameRecords(const std::vector<OpRecord>& a, const std::vector<OpRecord>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].op != b[i].op || a[i].data_pointer != b[i].data_pointer ||
            a[i].arguments != b[i].arguments) {
            return false;
        }
    }
    return true;
}

// Runs `compile` over the text in the timed loop; the list it returns is
// destroyed at the end of each iteration. The first result is checked
// against the reference so that a variant cannot win by doing less.
template <typename Compile>
void runCompile(benchmark::State& state, Compile compile)
{
    const std::string& text = benchText();
    std::string input = text;  // the constructor takes a writable pointer
    if (!sameRecords(compile(input), referenceFold(text))) {
        state.SkipWithError("the list differs from the reference fold");
        return;
    }
    std::size_t instructionCount = 0;
    for (auto _ : state) {
        const std::vector<OpRecord> instructions = compile(input);
        instructionCount = instructions.size();
        benchmark::DoNotOptimize(instructions.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["instructions"] = static_cast<double>(instructionCount);
}

void BM_Take(benchmark::State& state)
{
    runCompile(state, [](std::string& input) { return TapeTranslator(input.data()).take(); });
}
BENCHMARK(BM_Take)->Unit(benchmark::kMillisecond);

void BM_Compile(benchmark::State& state)
{
    runCompile(state, [](std::string& input) {
        TapeTranslator translator(input.data());
        return translator.compile();
    });
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

void BM_ReferenceFold(benchmark::State& state)
{
    runCompile(state, [](std::string& input) { return referenceFold(input); });
}
BENCHMARK(BM_ReferenceFold)->Unit(benchmark::kMillisecond);

// The console display, also noting each benchmark's CPU time per iteration:
// the median of the repetitions when there are any, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Iteration) {
                singles_[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void printRatios() const
    {
        const auto time = [this](const std::string& name) {
            const auto median = medians_.find(name);
            if (median != medians_.end()) {
                return median->second;
            }
            const auto single = singles_.find(name);
            return single != singles_.end() ? single->second : -1.0;
        };
        const double reference = time("BM_ReferenceFold");
        if (reference <= 0) {
            return;  // filtered out or failed: nothing to compare with
        }
        std::printf("\nCPU time / BM_ReferenceFold CPU time%s\n",
                    medians_.empty() ? "" : " (medians of the repetitions)");
        for (const char* name : {"BM_Take", "BM_Compile", "BM_ReferenceFold"}) {
            const double t = time(name);
            if (t > 0) {
                std::printf("  %-18s %6.3f\n", name, t / reference);
            }
        }
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
