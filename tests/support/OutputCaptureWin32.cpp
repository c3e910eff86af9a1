/*
 * Points C runtime descriptor 1 at the file with _dup2 and switches stdout to binary; destruction
 * restores the saved descriptor and the old mode.
 */
#include "tests/support/OutputCapture.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

OutputCapture::OutputCapture(const std::filesystem::path& file) {
    file_ = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (file_ < 0) return;
    std::fflush(stdout);
    saved_ = ::_dup(::_fileno(stdout));
    if (saved_ >= 0 && ::_dup2(file_, ::_fileno(stdout)) < 0) {
        ::_close(saved_);
        saved_ = -1;
        // On this failure the mode is never switched, and the destructor, seeing saved_ below
        // zero, leaves it alone too.
        return;
    }
    // The C runtime would write "\r\n" for every "\n" of a text stream.
    mode_ = ::_setmode(::_fileno(stdout), _O_BINARY);
}

OutputCapture::~OutputCapture() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::_dup2(saved_, ::_fileno(stdout));
        ::_close(saved_);
        ::_setmode(::_fileno(stdout), mode_);
    }
    if (file_ >= 0) ::_close(file_);
}
