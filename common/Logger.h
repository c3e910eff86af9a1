#pragma once

// The process-wide console logger: no instances and no state, every line
// goes to standard output. Any thread may call it. It takes no lock, so
// lines written by several threads at the same moment may interleave (each
// line goes out in three pieces: the tag, a blank and the text).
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
    // format ends in "\n" itself, and a cut text loses it with the rest.
    static void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static const char* tag(int level);
};
