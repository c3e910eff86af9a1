#pragma once

#include <cstdint>
#include <string>

// While it lives, the process's standard input is the reading end of a pipe
// that the test writes into; the old standard input comes back at the end.
// For code that reads standard input as it is when it starts to read. One at
// a time, from one thread.
class StandardInputPipe {
public:
    StandardInputPipe();
    ~StandardInputPipe();
    StandardInputPipe(const StandardInputPipe&) = delete;
    StandardInputPipe& operator=(const StandardInputPipe&) = delete;

    // Whether the pipe was made and put in place.
    bool active() const { return active_; }
    // All of text, or false.
    bool write(const std::string& text);
    // Ends the input: readers see the end once they have read what was
    // written.
    void closeWriter();

private:
    bool active_ = false;
    std::uintptr_t writer_;    // the writing end: a descriptor or a HANDLE
    std::uintptr_t previous_;  // standard input before: a duplicate descriptor or the HANDLE
};
