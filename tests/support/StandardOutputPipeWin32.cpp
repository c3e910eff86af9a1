#include "tests/support/StandardOutputPipe.h"

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>

namespace {

// Room in the pipe; a writer that finds it full waits for the reader.
constexpr unsigned kPipeSize = 64 * 1024;

unsigned chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<unsigned>(size); }

}  // namespace

StandardOutputPipe::StandardOutputPipe() {
    int ends[2];
    // Binary: the text arrives byte for byte, a line break as one byte.
    if (::_pipe(ends, kPipeSize, _O_BINARY | _O_NOINHERIT) != 0) return;
    reader_ = ends[0];
    writer_ = ends[1];
    // What the C runtime holds belongs to the old standard output.
    std::fflush(stdout);
    saved_ = ::_dup(1);
    // msvcrt's _dup2 onto descriptor 1 also sets the process's standard
    // output handle, which the Logger writes with.
    if (saved_ < 0 || ::_dup2(writer_, 1) != 0) return;
    active_ = true;
}

StandardOutputPipe::~StandardOutputPipe() {
    restore();
    closeWriter();
    if (reader_ >= 0) ::_close(reader_);
}

std::size_t StandardOutputPipe::read(char* buffer, std::size_t size) {
    const int n = ::_read(reader_, buffer, chunk(size));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool StandardOutputPipe::write(std::string_view text) {
    while (!text.empty()) {
        const int n = ::_write(writer_, text.data(), chunk(text.size()));
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void StandardOutputPipe::restore() {
    if (saved_ < 0) return;
    if (active_) {
        std::fflush(stdout);
        ::_dup2(saved_, 1);
    }
    ::_close(saved_);
    saved_ = -1;
}

void StandardOutputPipe::closeWriter() {
    if (writer_ >= 0) ::_close(writer_);
    writer_ = -1;
}
