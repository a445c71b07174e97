// The "Write" and "Read" pages are rebuilt on every file load and read-back; the target for the
// 217,088-character dump of 64 KiB is well under 10 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "options/options.h"

namespace {

std::vector<std::uint8_t> RandomArea()
{
    std::mt19937 random(1);
    std::vector<std::uint8_t> area(kHexDumpAreaSize);
    for (auto& byte : area)
        byte = static_cast<std::uint8_t>(random());
    return area;
}

void BM_RenderHexDump(benchmark::State& state)
{
    const std::vector<std::uint8_t> area = RandomArea();
    for (auto _ : state) {
        std::string text = RenderHexDump(area);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHexDumpAreaSize));
}
BENCHMARK(BM_RenderHexDump)->Unit(benchmark::kMicrosecond);

void BM_RenderOptionReport(benchmark::State& state)
{
    const OptionBytes bytes = EncodeOptionBytes(OptionSettings{});
    for (auto _ : state) {
        std::string text = RenderOptionReport(bytes);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_RenderOptionReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
