#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/Mutex.h"

// The one thread that writes the server's files, so that the server loop
// never waits for a disk: the level's saves, the operator and ban lists,
// the listing service's address (the heartbeat waits for that one, to log
// its outcome in order). Each kind of
// write has a queue of its own that holds at most one job waiting: every
// kind rewrites its files whole, so a newer job makes a waiting one of its
// kind pointless and takes its place. The thread runs the waiting jobs in
// the order they were first posted, one at a time.
//
// Threads: any thread posts and drains (but the writer's own, which would
// wait for itself); jobs run on the writer's thread.
class BackgroundWriter {
public:
    enum class Kind { Level, Lists, ExternalUrl };

    // Starts the thread.
    BackgroundWriter();
    // Runs what waits, then ends the thread.
    ~BackgroundWriter();

    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues job, or puts it in the place of the job of its kind that waits
    // and has not begun. A job catches what it throws; anything it lets out
    // is logged at ERROR and the writer goes on.
    void post(Kind kind, std::function<void()> job) EXCLUDES(mutex);
    // Waits until no job of kind waits or runs.
    void drain(Kind kind) EXCLUDES(mutex);
    // Waits until no job of any kind waits or runs.
    void drain() EXCLUDES(mutex);
    // Whether a job of kind waits or runs.
    bool busy(Kind kind) EXCLUDES(mutex);

private:
    static constexpr std::size_t kKinds = 3;
    struct Queue {
        std::function<void()> waiting;  // empty when none waits
        uint64_t postedAt = 0;          // its place in the order of posting
        bool running = false;
    };

    void run() EXCLUDES(mutex);
    static bool hasWork(const Queue& queue) { return queue.waiting || queue.running; }

    Mutex mutex;
    CondVar changed;  // a job was posted or has run, or the writer is ending
    std::array<Queue, kKinds> queues GUARDED_BY(mutex);
    uint64_t posts GUARDED_BY(mutex) = 0;
    bool ending GUARDED_BY(mutex) = false;
    std::thread thread;  // last: started once everything above is in place
};
