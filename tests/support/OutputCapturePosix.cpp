/*
 * Points descriptor 1 at the file by dup2 and gives the saved duplicate back on destruction.
 */
#include "tests/support/OutputCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

OutputCapture::OutputCapture(const std::filesystem::path& file) {
    file_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file_ < 0) return;
    // Flush first so bytes buffered before go to the old output.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0 && ::dup2(file_, STDOUT_FILENO) < 0) {
        ::close(saved_);
        saved_ = -1;
    }
}

OutputCapture::~OutputCapture() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    if (file_ >= 0) ::close(file_);
}
