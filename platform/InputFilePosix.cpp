#include "platform/InputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// What a failed stat or open says about the entry. ENXIO is what opening a
// socket gives, ENODEV a device without a driver.
InputFile::Open classify(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return InputFile::Open::Missing;
        case ELOOP:
        case ENXIO:
        case ENODEV:
        case EISDIR:
            return InputFile::Open::NotRegular;
        default:
            return InputFile::Open::Failed;
    }
}

}  // namespace

InputFile::~InputFile() { close(); }

InputFile::Open InputFile::open(const std::string& path) {
    close();
    // Links are followed, as the open below follows them: a link to a level
    // file is that file.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return classify(errno);
    // Not opened at all: opening a device may do something of its own (a
    // terminal, a tape).
    if (!S_ISREG(info.st_mode)) return Open::NotRegular;
    // O_NONBLOCK: should a FIFO have taken the file's place since the stat,
    // the open returns at once instead of waiting for a writer, and the
    // fstat below refuses it.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return classify(errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return Open::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Open::NotRegular;
    }
    // Reads of a regular file wait for the disk whatever the flag says; it is
    // cleared so that nothing else (a mandatory lock) can turn them into
    // EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    return Open::Opened;
}

std::int64_t InputFile::size() {
    struct stat info;
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (::fstat(fd_, &info) != 0) return -1;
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
        const ssize_t got = ::read(fd_, bytes + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

void InputFile::close() {
    if (fd_ < 0) return;
    const int savedErrno = errno;
    ::close(fd_);
    fd_ = -1;
    errno = savedErrno;
}

}  // namespace platform
