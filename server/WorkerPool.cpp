#include "server/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

// The shared state of one runAll call. Whoever runs its tasks (the caller
// and up to one helper task per worker) claims them by index from `next`.
// Helpers hold the batch through a shared_ptr and may come up after runAll
// has returned; by then every index is claimed, so they never touch `tasks`,
// which lives only as long as the call.
struct WorkerPool::Batch {
    explicit Batch(const std::vector<std::function<void()>>& tasks) : tasks(tasks), count(tasks.size()) {}

    // Runs unclaimed tasks until none is left.
    void work() {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            std::exception_ptr thrown;
            try {
                tasks[i]();
            } catch (...) {
                thrown = std::current_exception();
            }
            MutexLock lock(mutex);
            if (thrown && (!error || i < errorIndex)) {
                error = std::move(thrown);
                errorIndex = i;
            }
            // Every share of an exception is given up under the lock, before
            // the caller can see the batch finished and handle the one it
            // takes: the count of shares is not the caller's to race with.
            thrown = nullptr;
            if (++finished == count) allFinished.notifyAll();
        }
    }

    const std::vector<std::function<void()>>& tasks;
    const size_t count;
    std::atomic<size_t> next{0};  // the lowest unclaimed index; grows past count

    Mutex mutex;
    CondVar allFinished;
    size_t finished GUARDED_BY(mutex) = 0;
    std::exception_ptr error GUARDED_BY(mutex);  // thrown by the task at errorIndex
    size_t errorIndex GUARDED_BY(mutex) = 0;
};

WorkerPool::WorkerPool(unsigned threads) {
    const unsigned wanted = std::max(threads, 1u);
    workers.reserve(wanted);
    try {
        for (unsigned i = 0; i < wanted; ++i) workers.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // The destructor does not run for a half-built pool, and a joinable
        // thread must not be destroyed.
        {
            MutexLock lock(mutex);
            stopping = true;
        }
        wake.notifyAll();
        for (std::thread& worker : workers) worker.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        MutexLock lock(mutex);
        stopping = true;
    }
    wake.notifyAll();
    for (std::thread& worker : workers) worker.join();
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        MutexLock lock(mutex);
        queue.push_back(std::move(packaged));
    }
    wake.notifyOne();
    return done;
}

void WorkerPool::runAll(const std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    auto batch = std::make_shared<Batch>(tasks);
    // The caller takes a share itself, so more helpers than tasks left over
    // would only come up empty.
    const size_t helpers = std::min(workers.size(), tasks.size() - 1);
    {
        MutexLock lock(mutex);
        for (size_t i = 0; i < helpers; ++i) queue.emplace_back([batch] { batch->work(); });
    }
    wake.notifyAll();
    batch->work();

    std::exception_ptr error;
    {
        MutexLock lock(batch->mutex);
        while (batch->finished != batch->count) batch->allFinished.wait(batch->mutex);
        // Taken out of the batch: a helper may drop the batch last, after
        // this call has returned, and must not destroy an exception that the
        // caller is still handling.
        error = std::move(batch->error);
    }
    if (error) std::rethrow_exception(error);
}

void WorkerPool::workerLoop() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            MutexLock lock(mutex);
            while (!stopping && queue.empty()) wake.wait(mutex);
            if (queue.empty()) return;  // stopping, and nothing is left to run
            task = std::move(queue.front());
            queue.pop_front();
        }
        // A packaged task keeps what the task throws for its future.
        task();
    }
}
