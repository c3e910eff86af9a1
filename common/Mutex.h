#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/ThreadAnnotations.h"

// The locks of the server, annotated for clang's -Wthread-safety (see
// common/ThreadAnnotations.h): libstdc++'s std::mutex carries no annotations,
// so a field GUARDED_BY one of them would be checked against nothing. Each
// is a thin wrapper, as cheap as the standard type it wraps. Any thread.

// A plain, non-recursive mutex.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex;
};

// Holds a lock from construction to destruction (std::lock_guard), with an
// unlock and lock in between for code that must let go of it for a while
// (std::unique_lock's). The lock is given back on destruction only when
// held then.
template <typename Lockable>
class SCOPED_CAPABILITY BasicLock {
public:
    explicit BasicLock(Lockable& lockable) ACQUIRE(lockable) : lockable(lockable) { lockable.lock(); }
    ~BasicLock() RELEASE() {
        if (held) lockable.unlock();
    }

    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void unlock() RELEASE() {
        lockable.unlock();
        held = false;
    }
    void lock() ACQUIRE() {
        lockable.lock();
        held = true;
    }

private:
    Lockable& lockable;
    bool held = true;
};

using MutexLock = BasicLock<Mutex>;

// A condition variable used with one Mutex, named again at every wait so
// the analysis can check that the caller holds it. Each wait gives the
// mutex up while it waits and holds it again when it returns; it may return
// without a notification, so callers wait in a loop on their condition.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex, std::adopt_lock);
        changed.wait(lock);
        lock.release();
    }
    // Returns false once deadline has passed, true on a notification (or a
    // spurious wake) before it.
    bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex, std::adopt_lock);
        const bool notified = changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }

    void notifyOne() { changed.notify_one(); }
    void notifyAll() { changed.notify_all(); }

private:
    std::condition_variable changed;
};
