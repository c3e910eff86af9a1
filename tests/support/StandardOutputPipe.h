#pragma once

#include <cstddef>
#include <string_view>

// While it lives, the process's standard output is the writing end of a pipe
// that the test reads; the old standard output comes back with restore() or
// at the end. Descriptor 1 is moved, so the C runtime's stdout and what
// writes with the OS's own call follow it (on Windows the C runtime sets the
// process's standard output handle along with descriptor 1). Made, restored
// and ended on one thread; read on one thread, which may be another, and
// written on any.
class StandardOutputPipe {
public:
    StandardOutputPipe();
    // Restores standard output if restore() has not, and closes the pipe.
    // The reading thread must be done with it.
    ~StandardOutputPipe();
    StandardOutputPipe(const StandardOutputPipe&) = delete;
    StandardOutputPipe& operator=(const StandardOutputPipe&) = delete;

    // Whether the pipe was made and standard output put on it.
    bool active() const { return active_; }

    // Waits for bytes and puts up to size of them into buffer; returns how
    // many. Returns 0 at the end of the pipe, once standard output is back
    // and closeWriter has run (and no child process holds the pipe), or on
    // an error.
    std::size_t read(char* buffer, std::size_t size);

    // Writes all of text into the pipe by an end of its own, wherever
    // standard output goes meanwhile; false on an error.
    bool write(std::string_view text);

    // Gives the old standard output back; what the C runtime still held for
    // the pipe goes into it first.
    void restore();

    // Closes the pipe's own writing end.
    void closeWriter();

private:
    bool active_ = false;
    int reader_ = -1;  // descriptors
    int writer_ = -1;
    int saved_ = -1;  // standard output before, until restored
};
