#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "bench/GeneratedLevel.h"
#include "server/ParallelGzip.h"
#include "server/WorkerPool.h"

// The level image of the server's 512 x 512 x 64 world (the generated
// level, the same in every run, that the gzip tests compress too) compressed
// in one stream (gzipCompress) and in chunks on a worker pool
// (gzipCompressParallel, which the server's level requests use).
// Each reports the wall time of one image and, as counters, its size and
// (for the parallel runs) that size relative to the single stream's.
namespace {

double singleStreamSize() {
    static const double size = static_cast<double>(gzipCompress(generatedLevel()).size());
    return size;
}

void reportSize(benchmark::State& state, std::size_t size) {
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["vs_single_pct"] = 100.0 * static_cast<double>(size) / singleStreamSize();
}

void BM_GzipSingleStream(benchmark::State& state) {
    const std::vector<uint8_t>& world = generatedLevel();
    std::size_t size = 0;
    for (auto _ : state) size = gzipCompress(world).size();
    reportSize(state, size);
}
BENCHMARK(BM_GzipSingleStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Arguments: the threads that compress (the workers and the calling thread)
// and the chunk size in KiB.
void BM_GzipParallel(benchmark::State& state) {
    const std::vector<uint8_t>& world = generatedLevel();
    WorkerPool pool(static_cast<unsigned>(state.range(0) - 1));
    const std::size_t chunkSize = static_cast<std::size_t>(state.range(1)) * 1024;
    std::size_t size = 0;
    for (auto _ : state) size = gzipCompressParallel(world.data(), world.size(), pool, chunkSize).size();
    reportSize(state, size);
}
BENCHMARK(BM_GzipParallel)
    ->ArgNames({"threads", "chunk_KiB"})
    ->ArgsProduct({{2, 3, 4, 6, 8}, {64, 128, 256, 512, 1024, 2048}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What the server would run: kGzipChunkSize on gzipWorkerCount workers for
// the hardware threads this process may use.
void BM_GzipParallelDefault(benchmark::State& state) {
    const std::vector<uint8_t>& world = generatedLevel();
    WorkerPool pool(gzipWorkerCount(std::thread::hardware_concurrency()));
    std::size_t size = 0;
    for (auto _ : state) size = gzipCompressParallel(world.data(), world.size(), pool).size();
    reportSize(state, size);
    state.counters["workers"] = static_cast<double>(pool.size());
}
BENCHMARK(BM_GzipParallelDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
