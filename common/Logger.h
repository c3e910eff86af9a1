#pragma once

#include <chrono>
#include <string>

// The process-wide console logger: no instances; its lines go to standard
// output (errorLine's to standard error). Any thread may call it: each line
// is composed whole and handed to a bounded buffer (common/LogChannel.h)
// that a writer thread of its own empties into standard output, so lines of
// different threads never interleave within a line, and a thread that logs
// never waits for standard output. When standard output stalls (a paused terminal, a pipe nobody
// drains) and the buffer has filled, new lines are dropped and counted, and
// a line says how many once there is room again. The buffer and its writer
// are made by the first line and never destroyed, so a writer blocked in a
// write does not keep the process from ending.
//
// Text that reaches the log may come from clients (names, chat lines), so a
// line's control characters (bytes below 0x20 and 0x7F) are written as
// "\xHH" with two upper-case hex digits (a line break as "\x0A"). Only the
// line breaks that end the caller's own text are written as they are: those
// at the end of log's message and those at the end of logf's format. No
// client can thus start a line of its own in the log.
class Logger {
public:
    // Log levels; each selects the tag that begins the line. Any other value
    // gets the tag "[NULL]".
    static constexpr int INFO = 1;     // "[TR]"
    static constexpr int DEBUG = 2;    // "[DEBUG]"
    static constexpr int ERROR = 3;    // "[ERROR]"
    static constexpr int NET = 4;      // "[NET]"
    static constexpr int WARNING = 5;  // "[WARNING]"

    Logger() = delete;

    // Writes the tag, " ", message and a line break of its own (even when
    // the message already ends in one, so an empty line follows). message
    // is zero-terminated and never null.
    static void log(int level, const char* message);

    // Writes the tag, " " and the printf-formatted text, cut at 2047
    // characters without notice. Adds no line break: the format ends in
    // "\n" itself. A cut text still ends in the line breaks that end the
    // format; it is cut that much shorter.
    static void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes text to standard output as it is: no tag, no escapes, no line
    // break added. For the program's own untagged lines, which keep their
    // place among the tagged ones.
    static void print(const char* text);

    // Writes line and a line break to standard error, through a buffer and
    // writer of its own that behave as standard output's do. The line break
    // is the one the C runtime's standard error wrote: CR LF on Windows,
    // where it is a text stream. The signature fits setErrorLineSink
    // (world/ErrorLines.h).
    static void errorLine(const std::string& line);

    // Waits until every line handed over before the call has been written
    // to standard output and standard error, or until timeout has passed.
    // True when all of it was written. For the end of the program, whose
    // last lines should not be lost, and for tests that read the output.
    static bool flush(std::chrono::milliseconds timeout);

private:
    static const char* tag(int level);
};
