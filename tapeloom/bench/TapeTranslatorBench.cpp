#include "TapeTranslator.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>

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

void BM_CompileMixedProgram(benchmark::State& state)
{
    std::string text = mixedProgram();
    std::size_t instructionCount = 0;
    for (auto _ : state) {
        TapeTranslator translator(text.data());
        const auto instructions = translator.compile();
        instructionCount = instructions.size();
        benchmark::DoNotOptimize(instructions.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["instructions"] = static_cast<double>(instructionCount);
}
BENCHMARK(BM_CompileMixedProgram)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
