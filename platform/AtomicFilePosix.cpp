#include "platform/AtomicFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The rename is only durable once the directory entry itself reaches the disk.
void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

bool AtomicFile::open() {
    discard();
    failed_ = false;
    // mkstemp fills in the X's of the string's own, null-terminated buffer
    // with letters and digits.
    static_assert(kTemporaryRandomLength == 6, "mkstemp fills six X's");
    std::string temp = path_ + std::string(kTemporaryInfix) + std::string(kTemporaryRandomLength, 'X');
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // mkstemp creates the file 0600; keep the mode of the file it replaces,
    // or give it the usual mode of a new file. (umask cannot be read without
    // changing it, which would race with other threads.)
    struct stat existing;
    mode_t mode = ::stat(path_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    ::fchmod(fd, mode);
    fd_ = fd;
    tempPath_ = std::move(temp);
    return true;
}

bool AtomicFile::write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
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
    bool ok = true;
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    if (::close(fd_) != 0 && errno != EINTR) ok = false;
    fd_ = -1;
    if (ok && ::rename(tempPath_.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        discard();
        return false;
    }
    tempPath_.clear();
    syncDirectory(directoryOf(path_));
    return true;
}

void AtomicFile::discard() {
    int savedErrno = errno;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    errno = savedErrno;
}

void failWritesPastTheSizeLimit() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

std::vector<std::string> removeLeftovers(const std::string& path) {
    std::vector<std::string> removed;
    const std::string::size_type slash = path.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string targetName = path.substr(prefix.size());
    DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(targetName, entry->d_name)) continue;
        const std::string leftover = prefix + entry->d_name;
        // Only what open() makes: a directory or a link of that name is
        // someone else's.
        struct stat info;
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(leftover.c_str()) == 0) removed.push_back(leftover);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace platform
