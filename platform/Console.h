#pragma once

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
        End,          // standard input has ended or cannot be read
        Interrupted,  // interrupt() was called
    };

    virtual ~ConsoleInput() = default;

    // Blocks until a whole line, the end of input or an interrupt. A last
    // line without a line break comes as a Line before the End. One thread
    // at a time.
    virtual Result readLine(std::string& line) = 0;

    // Makes the read under way, and every later one, return Interrupted.
    // Any thread.
    virtual void interrupt() = 0;
};

// For the OS parts: moves the first whole line of pending into line, its
// "\n" dropped, or once the input has ended whatever is left of it. False
// when there is nothing to hand out (yet).
inline bool takeLine(std::string& pending, bool ended, std::string& line) {
    const std::string::size_type end = pending.find('\n');
    if (end != std::string::npos) {
        line.assign(pending, 0, end);
        pending.erase(0, end + 1);
        return true;
    }
    if (!ended || pending.empty()) return false;
    line.swap(pending);
    pending.clear();
    return true;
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
// Ctrl+C. Windows: the console's Ctrl+C and Ctrl+Break, the closing of its
// window, and a log-off or shut-down of the system where it reports them;
// after the last three Windows ends the process a few seconds later
// whatever it does, so the orderly shut-down has that long. Call once, from
// the main thread, before any other thread starts.
void watchStopRequests();
// Whether such a request has arrived. Any thread.
bool stopRequested();

}  // namespace platform
