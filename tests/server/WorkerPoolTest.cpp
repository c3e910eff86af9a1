#include "server/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A test that loses a wake-up or waits on itself hangs; the test time-out
// of the suite turns that into a failure.
namespace {

// Tasks that each count their own runs.
struct CountedBatch {
    explicit CountedBatch(size_t n) : runs(n) {
        for (size_t i = 0; i < n; ++i) tasks.push_back([this, i] { runs[i].fetch_add(1); });
    }
    bool eachRanOnce() const {
        for (const std::atomic<int>& r : runs)
            if (r.load() != 1) return false;
        return true;
    }
    std::vector<std::atomic<int>> runs;
    std::vector<std::function<void()>> tasks;
};

TEST(WorkerPoolTest, ZeroThreadsCountAsOne) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.size(), 1u);
    pool.submit([] {}).get();
}

TEST(WorkerPoolTest, OneWorkerRunsSubmittedTasksInSubmissionOrder) {
    WorkerPool pool(1);
    std::vector<int> order;  // written only by the one worker
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i) done.push_back(pool.submit([&order, i] { order.push_back(i); }));
    for (std::future<void>& d : done) d.get();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, RunAllRunsEveryTaskOnceBeforeItReturns) {
    WorkerPool pool(3);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{1000}}) {
        SCOPED_TRACE(n);
        for (int round = 0; round < 20; ++round) {
            CountedBatch batch(n);
            pool.runAll(batch.tasks);
            ASSERT_TRUE(batch.eachRanOnce());
        }
    }
}

TEST(WorkerPoolTest, RunAllRunsOnEveryWorkerAndTheCallerAtOnce) {
    // Each task waits until all four have started: only three workers and
    // the calling thread together get past the count. A mutex and a
    // condition variable, not std::latch: the latch of MinGW's libstdc++ 12
    // can miss an arrival and wait for ever. A task that waits ten seconds
    // in vain gives up, so that a pool that runs fewer at once fails the
    // test instead of hanging it.
    WorkerPool pool(3);
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 4;  // guarded by mutex
    int sawAll = 0;   // guarded by mutex
    std::vector<std::function<void()>> tasks(4, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (--waiting == 0) arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 0; })) ++sawAll;
    });
    pool.runAll(tasks);
    EXPECT_EQ(sawAll, 4);
}

TEST(WorkerPoolTest, RunAllCompletesWhileEveryWorkerIsBusy) {
    WorkerPool pool(2);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::future<void> busy1 = pool.submit([opened] { opened.wait(); });
    std::future<void> busy2 = pool.submit([opened] { opened.wait(); });
    CountedBatch batch(100);
    pool.runAll(batch.tasks);  // the calling thread runs them all
    EXPECT_TRUE(batch.eachRanOnce());
    gate.set_value();
    busy1.get();
    busy2.get();
}

TEST(WorkerPoolTest, RunAllFromATaskOfTheSamePoolCompletes) {
    WorkerPool pool(1);
    CountedBatch batch(50);
    pool.submit([&] { pool.runAll(batch.tasks); }).get();
    EXPECT_TRUE(batch.eachRanOnce());
}

TEST(WorkerPoolTest, RunAllRethrowsTheLowestIndexAfterEveryTaskRan) {
    WorkerPool pool(3);
    CountedBatch batch(40);
    batch.tasks[7] = [] { throw std::runtime_error("seven"); };
    batch.tasks[30] = [] { throw std::runtime_error("thirty"); };
    for (int round = 0; round < 20; ++round) {
        for (std::atomic<int>& r : batch.runs) r = 0;
        try {
            pool.runAll(batch.tasks);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "seven");
        }
        for (size_t i = 0; i < batch.runs.size(); ++i) {
            if (i == 7 || i == 30) continue;
            ASSERT_EQ(batch.runs[i].load(), 1) << i;
        }
    }
}

TEST(WorkerPoolTest, ATaskThatThrowsReachesItsFutureAndTheWorkerGoesOn) {
    WorkerPool pool(1);
    std::future<void> failed = pool.submit([] { throw std::logic_error("bad task"); });
    EXPECT_THROW(failed.get(), std::logic_error);
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; }).get();
    EXPECT_TRUE(ran);
}

TEST(WorkerPoolTest, DestructionRunsEveryQueuedTaskFirst) {
    std::promise<void> gate;
    std::atomic<int> runs{0};
    std::vector<std::future<void>> done;
    {
        WorkerPool pool(1);
        WorkerPool* self = &pool;
        done.push_back(pool.submit([opened = gate.get_future().share()] { opened.wait(); }));
        for (int i = 0; i < 100; ++i) done.push_back(pool.submit([&] { ++runs; }));
        // Queued by a task while the pool may already be stopping.
        done.push_back(pool.submit([&, self] { self->submit([&] { ++runs; }); }));
        gate.set_value();
    }
    EXPECT_EQ(runs.load(), 101);
    for (std::future<void>& d : done) EXPECT_NO_THROW(d.get()) << "a future left without its task";
}

TEST(WorkerPoolTest, SeveralThreadsShareOnePool) {
    WorkerPool pool(3);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                CountedBatch batch(8);
                pool.runAll(batch.tasks);
                std::atomic<int> single{0};
                pool.submit([&] { ++single; }).get();
                if (!batch.eachRanOnce() || single.load() != 1) ++failures;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
