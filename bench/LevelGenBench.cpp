/*
 * Every operator new and delete below is replaced so that each heap block is counted by its usable
 * size, keeping a running total and its peak. The benchmark resets the peak to the current total
 * before each generation, then reads how far the peak rose. It reports that rise and the part of
 * it beyond the level's blocks plus four bytes per column.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/SilentListener.h"
#include "world/Level.h"
#include "world/LevelGen.h"

// Heap accounting for this program: every allocation through operator new is
// counted by its usable size, so a run can report the peak it reached.
namespace {

std::atomic<size_t> heapInUse{0};
std::atomic<size_t> heapPeak{0};

// The loop raises the peak only while `now` exceeds it; a failed compare_exchange_weak reloads
// `peak`, so the loop stops once another thread has stored a higher value.
void* counted(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    const size_t now = heapInUse.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    size_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

// Subtracts the same usable size that `counted` added, so the total balances; null is ignored.
void release(void* block) {
    if (block == nullptr) return;
    heapInUse.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

// A size of 0 becomes 1 so that each call gets a distinct non-null block.
void* operator new(size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(size_t size, std::align_val_t align) {
    // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: size 100 with
    // alignment 64 asks for 128.
    return counted(std::aligned_alloc(static_cast<size_t>(align), (size + static_cast<size_t>(align) - 1) /
                                                                       static_cast<size_t>(align) *
                                                                       static_cast<size_t>(align)));
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
// Every form goes to free, since every new form here takes its block from malloc or aligned_alloc.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { release(block); }

namespace {

// The server's world: 512 × 512 × 64, one thread. Reports the wall time per
// generation and, as counters, the peak heap that one generation added and
// how much of that lies beyond what the level keeps (its blocks and light
// depths).
void BM_GenerateServerWorld(benchmark::State& state) {
    constexpr int kWidth = 512, kDepth = 512, kHeight = 64;
    SilentListener listener;
    double peakMiB = 0.0;
    double beyondLevelMiB = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto level = std::make_unique<Level>();
        const size_t before = heapInUse.load();
        // Setting the peak to the current total makes `heapPeak - before` what this generation
        // alone added.
        heapPeak.store(before);
        state.ResumeTiming();

        LevelGen gen(&listener);
        gen.generateLevel(level.get(), "server", kWidth, kDepth, kHeight);

        state.PauseTiming();
        // 512 × 512 × 64 block bytes (16 MiB) plus 4 × 512 × 512 (1 MiB).
        const double levelBytes = static_cast<double>(level->getBlocks().size()) + 4.0 * kWidth * kDepth;
        const double peak = static_cast<double>(heapPeak.load() - before);
        peakMiB = peak / (1024.0 * 1024.0);
        beyondLevelMiB = (peak - levelBytes) / (1024.0 * 1024.0);
        benchmark::DoNotOptimize(level->getBlocks().data());
        state.ResumeTiming();
    }
    state.counters["peak_heap_MiB"] = peakMiB;
    state.counters["beyond_level_MiB"] = beyondLevelMiB;
}
// One generation per repetition, timed by wall clock.
BENCHMARK(BM_GenerateServerWorld)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
