#include "platform/AtomicFile.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The program's paths are UTF-8; Windows' own are UTF-16. An empty result
// stands for text that is not valid UTF-8.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), length);
    return wide;
}

// Distinct temporary names for every open in this process; _O_EXCL turns
// away a name that another process holds, and the next number is tried.
std::atomic<unsigned> temporaryCounter{0};

}  // namespace

bool AtomicFile::open() {
    discard();
    failed_ = false;
    if (widen(path_).empty()) {
        errno = EINVAL;
        return false;
    }
    const std::string stem = path_ + ".tmp." + std::to_string(::GetCurrentProcessId()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(temporaryCounter.fetch_add(1));
        int fd = -1;
        // Binary, or the runtime would write CR LF for every LF.
        errno_t error = ::_wsopen_s(&fd, widen(temp).c_str(),
                                    _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                    _S_IREAD | _S_IWRITE);
        if (error == 0) {
            fd_ = fd;
            tempPath_ = std::move(temp);
            return true;
        }
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool AtomicFile::write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // _write counts in unsigned int and returns int.
        const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
        const int written = ::_write(fd_, bytes, chunk);
        if (written <= 0) {
            failed_ = true;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool AtomicFile::commit() {
    if (fd_ < 0 || failed_) {
        discard();
        return false;
    }
    // _commit is FlushFileBuffers: the data reaches the disk before the
    // name does.
    bool ok = ::_commit(fd_) == 0;
    if (::_close(fd_) != 0) ok = false;
    fd_ = -1;
    // Write-through: the call returns only once the new name is on disk,
    // which is what syncing the directory does on POSIX.
    if (ok && !::MoveFileExW(widen(tempPath_).c_str(), widen(path_).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
    }
    if (!ok) {
        discard();
        return false;
    }
    tempPath_.clear();
    return true;
}

void AtomicFile::discard() {
    int savedErrno = errno;
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::_wunlink(widen(tempPath_).c_str());
        tempPath_.clear();
    }
    errno = savedErrno;
}

}  // namespace platform
