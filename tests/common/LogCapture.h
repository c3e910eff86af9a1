#pragma once

// The Logger's lines kept for a test to read, without standard output:
// tests that only read what was logged use this, and only the Logger's own
// tests read standard output itself (StdoutCapture.h).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/LogChannel.h"
#include "common/Logger.h"

namespace logtest {

// While it lives, the text the Logger would write to standard output comes
// here instead (Logger::OutputRedirect), by the Logger's own buffer and
// writer thread. Lines logged before it are out before it begins, so it
// holds only those logged since. Made and destroyed on one thread; text and
// waitFor from any.
class LogCapture final : public LogSink {
public:
    LogCapture() : redirect(*this) {}

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since it began, up to the call.
    std::string text() const {
        Logger::flush(kWait);
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

    // Waits until the text holds wanted at least count times, ten seconds
    // at most; whether it does.
    bool waitFor(const std::string& wanted, int count = 1) const {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, kWait, [&] { return occurrences(wanted) >= count; });
    }

    // The writer thread's side.
    std::size_t write(const char* data, std::size_t size) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            written.append(data, size);
        }
        arrived.notify_all();
        return size;
    }

private:
    // Far beyond what a test's lines take.
    static constexpr std::chrono::seconds kWait{10};

    int occurrences(const std::string& wanted) const {
        int count = 0;
        for (size_t at = written.find(wanted); at != std::string::npos; at = written.find(wanted, at + 1)) ++count;
        return count;
    }

    mutable std::mutex mutex;  // guards written
    mutable std::condition_variable arrived;
    std::string written;
    // Last: begins once the rest is in place, and ends before it goes.
    Logger::OutputRedirect redirect;
};

}  // namespace logtest
