#pragma once

#include <string>

namespace platform {

// Standard input, read line by line by one thread (the console thread),
// which another thread can interrupt, so a shut-down never waits for a line
// that may never come.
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

// The process's standard input. Never null; lives until exit.
ConsoleInput& standardInput();

// Asks the OS to report the operator's requests to end the process
// (SIGTERM and SIGINT, that is a service manager's stop and Ctrl+C) by
// raising a flag instead of ending it, so the program can shut down in
// order. Call once, from the main thread, before any other thread starts.
void watchStopRequests();
// Whether such a request has arrived. Any thread.
bool stopRequested();

}  // namespace platform
