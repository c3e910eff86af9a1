#pragma once

// What the program writes to standard output, kept for a test to read: the
// Logger's lines reach it the way they reach an operator, through the
// Logger's buffer, its writer thread and the process's standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/Logger.h"
#include "tests/support/StandardOutputPipe.h"

namespace logtest {

// While it lives, standard output goes into a pipe that a thread of its own
// empties as it fills, so no writer ever waits on a test that is not
// reading. Lines logged before it are out before it begins, so it holds
// only those logged since, and those logged during its life are in it when
// it ends. GoogleTest's own prints of the meantime land in it too; so that
// a failure's report is not lost with them, the capture writes what it holds
// to the standard output after it when the test has failed. Captures nest:
// the end of one gives standard output back to the one before. Made and
// destroyed on one thread, the latest first; text and waitFor from any.
class LogCapture final {
public:
    LogCapture() {
        Logger::flush(kWait);
        output.emplace();
        if (!output->active()) {
            ADD_FAILURE() << "standard output could not be put on a pipe";
            return;
        }
        reader = std::thread([this] { readMain(); });
    }

    ~LogCapture() {
        Logger::flush(kWait);
        output->restore();
        // Nothing writes to the pipe any more but this end: once it is
        // closed, the reader reads to the end of what was written and stops.
        output->closeWriter();
        if (reader.joinable()) reader.join();
        if (testing::Test::HasFailure() && !written.empty()) {
            std::printf("Standard output during the failed test:\n%s\n", written.c_str());
            std::fflush(stdout);
        }
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to standard output since it began, up to the
    // call. The Logger's lines are out by then, and the pipe is read up to
    // a mark written after them, so none of them is still on its way.
    std::string text() const {
        if (!reader.joinable()) return "";
        Logger::flush(kWait);
        std::uint64_t mark;
        {
            std::lock_guard<std::mutex> lock(mutex);
            mark = ++marksSent;
        }
        // Not under the lock: the reader needs it to make room in the pipe.
        if (!output->write(kMark)) ADD_FAILURE() << "could not write to the capture's pipe";
        std::unique_lock<std::mutex> lock(mutex);
        // Any mark found from here on was written after this one was
        // counted, so the mark-th one found stands behind the lines above,
        // whichever call wrote it.
        if (!arrived.wait_for(lock, kWait, [&] { return marksFound >= mark || ended; })) {
            ADD_FAILURE() << "the capture's reader did not reach its mark";
        }
        return written;
    }

    // Waits until the text holds wanted at least count times, ten seconds
    // at most; whether it does.
    bool waitFor(const std::string& wanted, int count = 1) const {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, kWait, [&] { return occurrences(wanted) >= count; });
    }

private:
    // Far beyond what a test's lines take.
    static constexpr std::chrono::seconds kWait{10};
    // Bytes that standard output never carries otherwise: the Logger escapes
    // control characters, and nothing prints a zero byte.
    static constexpr std::string_view kMark{"\0logtest mark\0", 14};

    void readMain() {
        char buffer[16 * 1024];
        for (;;) {
            const std::size_t size = output->read(buffer, sizeof buffer);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (size == 0) {
                    ended = true;
                    written += held;
                    held.clear();
                } else {
                    take(std::string_view(buffer, size));
                }
            }
            arrived.notify_all();
            if (size == 0) return;
        }
    }

    // Adds bytes read to the text, without the marks among them.
    void take(std::string_view bytes) {
        held.append(bytes);
        for (std::size_t at; (at = held.find(kMark)) != std::string::npos;) {
            written.append(held, 0, at);
            held.erase(0, at + kMark.size());
            ++marksFound;
        }
        // A mark whose first bytes end this read is completed by the next.
        std::size_t partial = std::min(held.size(), kMark.size() - 1);
        while (partial > 0 && held.compare(held.size() - partial, partial, kMark.substr(0, partial)) != 0) --partial;
        written.append(held, 0, held.size() - partial);
        held.erase(0, held.size() - partial);
    }

    int occurrences(const std::string& wanted) const {
        int count = 0;
        for (size_t at = written.find(wanted); at != std::string::npos; at = written.find(wanted, at + 1)) ++count;
        return count;
    }

    // Made once the lines before are out.
    mutable std::optional<StandardOutputPipe> output;
    mutable std::mutex mutex;  // guards the fields below
    mutable std::condition_variable arrived;
    std::string written;
    std::string held;  // read, but perhaps the start of a mark
    mutable std::uint64_t marksSent = 0;
    std::uint64_t marksFound = 0;
    bool ended = false;  // the reader has read the pipe to its end
    // Last: starts once the rest is in place.
    std::thread reader;
};

}  // namespace logtest
