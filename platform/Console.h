#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace platform {

// Standard input, read line by line by one thread (the console thread),
// which another thread can interrupt, so a shut-down never waits for a line
// that may never come. Lines end at "\n". On Windows a "\r" right before
// the line's end is dropped as well: a Windows console ends every typed line
// with CR LF. The OS part lives in ConsolePosix.cpp or ConsoleWin32.cpp.
class ConsoleInput {
public:
    enum class Result {
        Line,         // line holds the next line, its line break dropped
        CutLine,      // line holds the first LineBuffer::kMaxLineLength bytes
                      // of a longer line, whose rest is skipped
        End,          // standard input has ended or cannot be read
        Interrupted,  // interrupt() was called
    };

    virtual ~ConsoleInput() = default;

    // Blocks until a whole line, the end of input or an interrupt. A last
    // line without a line break comes as a Line before the End. A line
    // longer than LineBuffer::kMaxLineLength comes cut as soon as that much
    // of it has arrived, and the rest of it up to its line break never comes.
    // One thread at a time.
    virtual Result readLine(std::string& line) = 0;

    // Makes the read under way, and every later one, return Interrupted.
    // Any thread.
    virtual void interrupt() = 0;
};

// For the OS parts: cuts the bytes read from standard input into lines.
// Each byte is looked at once as it comes in, so a line costs time in
// proportion to its length however many reads it takes to arrive (a search
// of everything held at every read would make a line of 64 MiB in 4 KiB
// reads cost many seconds). At most kMaxLineLength bytes of a line are held:
// a longer line is handed out cut, and its rest is dropped as it comes. Not
// thread-safe: the owner serialises its use.
class LineBuffer {
public:
    // A console line longer than this is no command anyone typed: a paste
    // or a pipe gone wrong.
    static constexpr std::size_t kMaxLineLength = 64 * 1024;

    enum class Take {
        Nothing,  // no whole line yet
        Line,     // a line, its "\n" dropped
        CutLine,  // the first kMaxLineLength bytes of a longer line
    };

    // Adds bytes as they were read.
    void append(const char* data, std::size_t size);
    // The input has ended: a last line without a line break becomes whole.
    void end();
    // Moves the oldest whole line into line. Nothing when none is whole.
    Take takeLine(std::string& line);

private:
    struct Whole {
        std::string text;
        bool cut;
    };
    std::deque<Whole> whole_;  // lines ready to hand out, oldest first
    std::string partial_;      // the start of the line under way, at most kMaxLineLength bytes
    bool skipping_ = false;    // dropping the rest of a cut line up to its "\n"
};

inline void LineBuffer::append(const char* data, std::size_t size) {
    const char* const stop = data + size;
    while (data != stop) {
        const char* const lineEnd =
            static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(stop - data)));
        const char* const pieceEnd = lineEnd != nullptr ? lineEnd : stop;
        if (!skipping_) {
            const std::size_t room = kMaxLineLength - partial_.size();
            const std::size_t piece = static_cast<std::size_t>(pieceEnd - data);
            partial_.append(data, piece < room ? piece : room);
            if (piece > room) {
                whole_.push_back({std::move(partial_), true});
                partial_.clear();
                skipping_ = true;
            } else if (lineEnd != nullptr) {
                whole_.push_back({std::move(partial_), false});
                partial_.clear();
            }
        }
        if (lineEnd == nullptr) break;
        skipping_ = false;
        data = lineEnd + 1;
    }
}

inline void LineBuffer::end() {
    if (!partial_.empty()) whole_.push_back({std::move(partial_), false});
    partial_.clear();
    skipping_ = false;
}

inline LineBuffer::Take LineBuffer::takeLine(std::string& line) {
    if (whole_.empty()) return Take::Nothing;
    line = std::move(whole_.front().text);
    const bool cut = whole_.front().cut;
    whole_.pop_front();
    return cut ? Take::CutLine : Take::Line;
}

// The process's standard input. Never null; lives until exit.
ConsoleInput& standardInput();

// A new reader, apart from standardInput(), of whatever is standard input
// at the call: tests point standard input at a pipe, open a reader and put
// standard input back. Never null.
std::unique_ptr<ConsoleInput> openStandardInput();

// Asks the OS to report the operator's requests to end the process by
// raising a flag instead of ending it, so the program can shut down in
// order. POSIX: SIGTERM and SIGINT, that is a service manager's stop and
// Ctrl+C; and SIGPIPE is ignored, so that a closed standard output only
// fails its writes. Windows: the console's Ctrl+C and Ctrl+Break, the
// closing of its window, and a log-off or shut-down of the system where it reports them;
// after the last three Windows ends the process a few seconds later
// whatever it does, so the orderly shut-down has that long. Call once, from
// the main thread, before any other thread starts.
void watchStopRequests();
// Whether such a request has arrived. Any thread.
bool stopRequested();
// Raises the same request from within the program: "stop" typed at the
// console. Any thread.
void requestStop();

}  // namespace platform
