/*
 * Implements the writer's loop and the calls around it. Every call takes the one mutex, and each
 * change to a queue is followed by notifyAll on the one condition variable that both the writer
 * and waiting drains sleep on.
 */
#include "common/BackgroundWriter.h"

#include <utility>

#include "common/CaughtException.h"

BackgroundWriter::BackgroundWriter() : thread(&BackgroundWriter::run, this) {}

BackgroundWriter::~BackgroundWriter() {
    {
        MutexLock lock(mutex);
        ending = true;
    }
    changed.notifyAll();
    thread.join();
}

void BackgroundWriter::post(Kind kind, std::function<void()> job) {
    {
        MutexLock lock(mutex);
        Queue& queue = queues[static_cast<std::size_t>(kind)];
        // A replaced job keeps the place of the first post, so a kind posted often is not pushed
        // behind later kinds. For example, if Level is posted as 1, Lists as 2, and then Level
        // again, Level still runs first.
        if (!queue.waiting) queue.postedAt = ++posts;
        queue.waiting = std::move(job);
    }
    changed.notifyAll();
}

void BackgroundWriter::drain(Kind kind) {
    MutexLock lock(mutex);
    while (hasWork(queues[static_cast<std::size_t>(kind)])) changed.wait(mutex);
}

void BackgroundWriter::drain() {
    for (std::size_t kind = 0; kind < kKinds; ++kind) drain(static_cast<Kind>(kind));
}

bool BackgroundWriter::busy(Kind kind) {
    MutexLock lock(mutex);
    return hasWork(queues[static_cast<std::size_t>(kind)]);
}

void BackgroundWriter::run() {
    MutexLock lock(mutex);
    for (;;) {
        Queue* next = nullptr;
        for (Queue& queue : queues) {
            if (queue.waiting && (!next || queue.postedAt < next->postedAt)) next = &queue;
        }
        if (!next) {
            // Ending is checked only when no queue has a waiting job, so jobs posted before the
            // destructor still run.
            if (ending) return;
            changed.wait(mutex);
            continue;
        }
        std::function<void()> job = std::move(next->waiting);
        next->waiting = nullptr;
        next->running = true;
        // The disk's time is the writer's alone: posts and drains go on
        // meanwhile.
        lock.unlock();
        try {
            job();
        } catch (...) {
            logCaught("Background write error: %s\n", "Unknown background write error.\n");
        }
        job = nullptr;
        lock.lock();
        // Cleared only after the job has finished and the lock is retaken, so drain and busy see
        // the kind as having work for the whole run.
        next->running = false;
        changed.notifyAll();
    }
}
