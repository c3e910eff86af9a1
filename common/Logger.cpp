#include "common/Logger.h"

#include <cstdarg>
#include <cstdio>

const char* Logger::tag(int level) {
    switch (level) {
        case INFO: return "[TR]";
        case DEBUG: return "[DEBUG]";
        case ERROR: return "[ERROR]";
        case NET: return "[NET]";
        case WARNING: return "[WARNING]";
        default: return "[NULL]";
    }
}

void Logger::log(int level, const char* message) {
    std::fputs(tag(level), stdout);
    std::fputs(" ", stdout);
    std::fputs(message, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void Logger::logf(int level, const char* format, ...) {
    // Fixed buffer on the stack: a log line allocates nothing for its text.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (written < 0) buffer[0] = '\0';
    std::fputs(tag(level), stdout);
    std::fputs(" ", stdout);
    std::fputs(buffer, stdout);
}
