#include <benchmark/benchmark.h>

#include <string>

#include "platform/Console.h"

namespace {

// The console's line splitting for one runaway line of state.range(0) bytes
// and a command after it, arriving in the reads of the POSIX reader (4 KiB
// each). The time must grow with the length and no faster: the complexity
// report below says so (a search from the line's start at every read made
// it quadratic, 11 s for 64 MiB).
void BM_RunawayLine(benchmark::State& state) {
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    const std::string piece(4096, 'y');
    const std::string tail = "\nstop\n";
    for (auto _ : state) {
        platform::LineBuffer buffer;
        for (std::size_t sent = 0; sent < length; sent += piece.size()) buffer.append(piece.data(), piece.size());
        buffer.append(tail.data(), tail.size());
        std::string line;
        while (buffer.takeLine(line) != platform::LineBuffer::Take::Nothing) benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RunawayLine)->RangeMultiplier(4)->Range(1 << 20, 1 << 26)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
