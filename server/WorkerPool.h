#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/Mutex.h"

// A fixed number of worker threads that take queued tasks one at a time, in
// the order they were queued, for work that can be split into independent
// pieces (such as compressing the level image chunk by chunk).
//
// Thread-safe: any thread may submit tasks and run batches, several at once;
// a task may run a batch of its own on the same pool.
//
// Locking: `mutex` guards the fields marked so; it is never held while a
// task runs. A batch has a lock of its own (see Batch in the .cpp), never
// taken together with `mutex`.
class WorkerPool {
public:
    // Starts `threads` workers; 0 counts as 1. Throws std::system_error when
    // a thread cannot be started; the workers already started are then
    // stopped and joined before it leaves.
    explicit WorkerPool(unsigned threads);
    // Lets the workers run every task still queued, including tasks that
    // those tasks queue, and joins them: nothing queued is discarded, so
    // every future from submit becomes ready. Must not run on one of this
    // pool's workers (a thread cannot join itself).
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues task behind every task queued before it. The future becomes
    // ready once the task has run and holds what it threw, if anything; the
    // worker goes on with the next task either way. A task that waits on
    // such a future may wait forever when the awaited task sits behind it
    // in the queue; runAll has no such limit. Throws only what allocation
    // throws.
    std::future<void> submit(std::function<void()> task) EXCLUDES(mutex);

    // Runs every task of the batch and returns once all have finished. They
    // start in index order, on the workers and on the calling thread: the
    // caller works on its own batch instead of waiting, so a batch completes
    // even when every worker is busy and when it is run from a task of this
    // pool. The tasks may run concurrently with each other and must not
    // depend on one another. When tasks throw, the others still run, and
    // then the exception of the lowest index that threw is rethrown here.
    // The tasks are not copied: the vector stays the caller's.
    void runAll(const std::vector<std::function<void()>>& tasks) EXCLUDES(mutex);

    // The number of workers.
    size_t size() const { return workers.size(); }

private:
    struct Batch;

    void workerLoop() EXCLUDES(mutex);

    Mutex mutex;
    CondVar wake;  // signalled when a task is queued or stopping is set
    std::deque<std::packaged_task<void()>> queue GUARDED_BY(mutex);  // oldest first
    bool stopping GUARDED_BY(mutex) = false;                         // set once, by the destructor
    std::vector<std::thread> workers;  // written only by the constructor
};
