#include "platform/InputFile.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "platform/WidenWin32.h"

namespace platform {

namespace {

bool isRegular(unsigned short mode) { return (mode & _S_IFMT) == _S_IFREG; }

}  // namespace

InputFile::~InputFile() { close(); }

InputFile::Open InputFile::open(const std::string& path) {
    close();
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = EINVAL;
        return Open::Failed;
    }
    // A directory cannot be opened as a file here at all (EACCES, which
    // would read as a missing permission), and a device name such as CON
    // opens the device: both are told apart before the open.
    struct _stat64 info;
    if (::_wstat64(wide.c_str(), &info) != 0) return errno == ENOENT ? Open::Missing : Open::Failed;
    if (!isRegular(info.st_mode)) return Open::NotRegular;
    int fd = -1;
    // Binary, or the runtime would turn CR LF into LF.
    const errno_t error =
        ::_wsopen_s(&fd, wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD);
    if (error != 0) {
        errno = error;
        return error == ENOENT ? Open::Missing : Open::Failed;
    }
    // Whatever took the file's place since the stat.
    if (::_fstat64(fd, &info) != 0 || !isRegular(info.st_mode)) {
        ::_close(fd);
        return Open::NotRegular;
    }
    fd_ = fd;
    return Open::Opened;
}

std::int64_t InputFile::size() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    struct _stat64 info;
    if (::_fstat64(fd_, &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t InputFile::read(void* data, std::size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    char* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // _read counts in unsigned int and returns int.
        const std::size_t left = size - done;
        const unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
        const int got = ::_read(fd_, bytes + done, chunk);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

void InputFile::close() {
    if (fd_ < 0) return;
    const int savedErrno = errno;
    ::_close(fd_);
    fd_ = -1;
    errno = savedErrno;
}

}  // namespace platform
