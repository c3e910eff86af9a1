/*
 * Moves descriptor 1 onto a pipe's writing end with dup2 and keeps the old output as a
 * close-on-exec duplicate. restore puts it back; the destructor restores, then closes both ends.
 */
#include "tests/support/StandardOutputPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

StandardOutputPipe::StandardOutputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    reader_ = ends[0];
    writer_ = ends[1];
    // What the C runtime holds belongs to the old standard output.
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    // On failure the pipe stays open and inactive; restore then only closes saved_ and leaves
    // descriptor 1 alone.
    if (saved_ < 0 || ::dup2(writer_, STDOUT_FILENO) < 0) return;
    active_ = true;
}

StandardOutputPipe::~StandardOutputPipe() {
    restore();
    closeWriter();
    if (reader_ >= 0) ::close(reader_);
}

std::size_t StandardOutputPipe::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(reader_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read cut short by a signal is retried; any other error reads as the end of the pipe.
        if (errno != EINTR) return 0;
    }
}

bool StandardOutputPipe::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(writer_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void StandardOutputPipe::restore() {
    if (saved_ < 0) return;
    if (active_) {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
    }
    ::close(saved_);
    saved_ = -1;
}

void StandardOutputPipe::closeWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
}
