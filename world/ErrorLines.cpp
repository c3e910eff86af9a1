/*
 * Routes error lines through an atomically swapped function pointer whose default writes and
 * flushes each line to standard error.
 */
#include "world/ErrorLines.h"

#include <atomic>
#include <cstdio>

namespace {

void toStandardError(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::atomic<ErrorLineSink> currentSink{&toStandardError};

}  // namespace

// Null maps back to the default, so the loaded pointer is never null.
void setErrorLineSink(ErrorLineSink sink) { currentSink = sink != nullptr ? sink : &toStandardError; }

void writeErrorLine(const std::string& line) { currentSink.load()(line); }
