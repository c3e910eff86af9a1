#pragma once

// GoogleTest's capture of standard output, for lines of the Logger, whose
// writer thread puts them out a moment after the call that logged them:
// the capture begins once the lines before it are out, so none of them
// lands in it, and ends once the lines logged meanwhile are in it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/Logger.h"

namespace logtest {

// Far beyond what a test's few lines take; a flush that runs out of it
// leaves lines missing, and the test's comparison fails.
inline constexpr std::chrono::milliseconds kFlushWait{10000};

inline void beginStdoutCapture() {
    Logger::flush(kFlushWait);
    testing::internal::CaptureStdout();
}

inline std::string endStdoutCapture() {
    Logger::flush(kFlushWait);
    return testing::internal::GetCapturedStdout();
}

}  // namespace logtest
