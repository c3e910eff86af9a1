#include "common/Logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/LogChannel.h"
#include "platform/StandardStream.h"

namespace {

// Standard output's buffer: about ten thousand lines of a hundred bytes. A
// busy server logs a few lines a second (three for a login, one for a chat
// line), so a terminal paused or a log reader restarting for the better
// part of an hour loses nothing; a flood of logins fills it within a minute
// and then costs log lines, never play. A megabyte is little beside the
// level's sixteen.
constexpr std::size_t kOutputBuffer = 1 << 20;
// Standard error carries only the rare level-file and tick-queue lines.
constexpr std::size_t kErrorBuffer = 64 << 10;

// The C runtime's standard error, which wrote these lines before, is a text
// stream on Windows.
#ifdef _WIN32
constexpr char kErrorLineBreak[] = "\r\n";
#else
constexpr char kErrorLineBreak[] = "\n";
#endif

constexpr size_t kTextLimit = 2047;  // characters of logf's formatted text
constexpr size_t kLongestTag = sizeof "[WARNING]" - 1;

// Line breaks at the end of text.
size_t trailingBreaks(std::string_view text) {
    size_t count = 0;
    while (count < text.size() && text[text.size() - 1 - count] == '\n') ++count;
    return count;
}

// The most bytes composeLine writes for these arguments.
size_t lineCapacity(const char* tag, size_t textSize, size_t breaks) {
    return std::strlen(tag) + 1 + 4 * textSize + breaks;
}

// Writes tag, " ", text with every control character escaped, and `breaks`
// line breaks to out, which holds lineCapacity bytes. Returns the length.
size_t composeLine(char* out, const char* tag, std::string_view text, size_t breaks) {
    static const char hex[] = "0123456789ABCDEF";
    char* end = out;
    const size_t tagLength = std::strlen(tag);
    end = std::copy(tag, tag + tagLength, end);
    *end++ = ' ';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            *end++ = '\\';
            *end++ = 'x';
            *end++ = hex[c >> 4];
            *end++ = hex[c & 0xF];
        } else {
            *end++ = ch;
        }
    }
    end = std::fill_n(end, breaks, '\n');
    return static_cast<size_t>(end - out);
}

class StandardStreamSink final : public LogSink {
public:
    explicit StandardStreamSink(platform::StandardStream stream) : stream(stream) {}
    std::size_t write(const char* data, std::size_t size) override {
        return platform::writeStandardStream(stream, data, size);
    }

private:
    const platform::StandardStream stream;
};

// A standard stream's sink and channel. Made at the first use and never
// destroyed: a writer thread still blocked in a write at exit must find
// both in place, and with no destructor there is no joinable thread to end
// the process with std::terminate.
struct StandardChannel {
    StandardChannel(platform::StandardStream stream, std::size_t capacity, const char* name)
        : sink(stream), channel(sink, capacity, name) {}
    StandardStreamSink sink;
    LogChannel channel;
};

LogChannel& outputChannel() {
    static auto* const output =
        new StandardChannel(platform::StandardStream::Output, kOutputBuffer, "standard output");
    return output->channel;
}

LogChannel& errorChannel() {
    static auto* const error = new StandardChannel(platform::StandardStream::Error, kErrorBuffer, "standard error");
    return error->channel;
}

}  // namespace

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
    const std::string_view text(message);
    const size_t breaks = trailingBreaks(text);
    const char* lineTag = tag(level);
    std::string line(lineCapacity(lineTag, text.size(), breaks + 1), '\0');
    line.resize(composeLine(line.data(), lineTag, text.substr(0, text.size() - breaks), breaks + 1));
    outputChannel().append(line);
}

void Logger::logf(int level, const char* format, ...) {
    // Fixed buffers on the stack: a log line allocates nothing for its text.
    char text[kTextLimit + 1];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The format's own line breaks end the text; line breaks that the
    // arguments bring are escaped like every other control character. A text
    // that was cut lost its line breaks with the rest: it is cut that much
    // shorter, so the next line never runs on.
    const size_t breaks = std::min(trailingBreaks(format), kTextLimit);
    const size_t body = written < 0 ? 0 : std::min(static_cast<size_t>(written), kTextLimit) - breaks;

    char line[kLongestTag + 1 + 4 * kTextLimit];
    const size_t length = composeLine(line, tag(level), std::string_view(text, body), breaks);
    outputChannel().append(std::string_view(line, length));
}

void Logger::print(const char* text) { outputChannel().append(text); }

void Logger::errorLine(const std::string& line) { errorChannel().append(line + kErrorLineBreak); }

bool Logger::flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool output = outputChannel().flush(timeout);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool error = errorChannel().flush(std::max(left, std::chrono::milliseconds(0)));
    return output && error;
}
