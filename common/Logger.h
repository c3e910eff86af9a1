#pragma once

// The process-wide console logger: no instances and no state, every line
// goes to standard output. Any thread may call it: each line is handed to
// standard output in one write, so lines of different threads never
// interleave within a line.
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
    // the message already ends in one, so an empty line follows), then
    // flushes standard output. message is zero-terminated and never null.
    static void log(int level, const char* message);

    // Writes the tag, " " and the printf-formatted text, cut at 2047
    // characters without notice. Adds no line break and does not flush: the
    // format ends in "\n" itself. A cut text still ends in the line breaks
    // that end the format; it is cut that much shorter.
    static void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static const char* tag(int level);
};
