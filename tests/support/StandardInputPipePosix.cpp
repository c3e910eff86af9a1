/*
 * Puts the reading end of a pipe on descriptor 0 with dup2 and keeps a close-on-exec duplicate of
 * the old input. The writing end stays with the object until closeWriter or the destructor.
 */
#include "tests/support/StandardInputPipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uintptr_t kNone = static_cast<std::uintptr_t>(-1);
int fdOf(std::uintptr_t value) { return static_cast<int>(value); }

}  // namespace

StandardInputPipe::StandardInputPipe() : writer_(kNone), previous_(kNone) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    // On any failure every descriptor made so far is closed and the object stays inactive.
    if (saved < 0 || ::dup2(ends[0], STDIN_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    ::close(ends[0]);
    writer_ = static_cast<std::uintptr_t>(ends[1]);
    previous_ = static_cast<std::uintptr_t>(saved);
    active_ = true;
}

StandardInputPipe::~StandardInputPipe() {
    closeWriter();
    if (!active_) return;
    ::dup2(fdOf(previous_), STDIN_FILENO);
    ::close(fdOf(previous_));
}

bool StandardInputPipe::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fdOf(writer_), text.data() + done, text.size() - done);
        // A write that returns no bytes or an error ends the loop with false.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void StandardInputPipe::closeWriter() {
    if (writer_ != kNone) ::close(fdOf(writer_));
    writer_ = kNone;
}
