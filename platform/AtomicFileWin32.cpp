#include "platform/AtomicFile.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <share.h>
#include <sys/stat.h>

#include "platform/WidenWin32.h"

namespace platform {

namespace {

// widen's reverse, for names that Windows hands back. Every UTF-16 name
// converts; a lone surrogate becomes U+FFFD and matches no name of ours.
std::string narrow(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    result.pop_back();  // the terminating null
    return result;
}

// The random part of a temporary name. _O_EXCL turns away a name that is
// taken, by another process or an earlier leftover, and open() draws again.
std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix(kTemporaryRandomLength, '\0');
    for (char& c : suffix) c = kAlphabet[pick(engine)];
    return suffix;
}

}  // namespace

bool AtomicFile::open() {
    discard();
    failed_ = false;
    if (widen(path_).empty()) {
        errno = EINVAL;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = path_ + std::string(kTemporaryInfix) + randomSuffix();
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

void failWritesPastTheSizeLimit() {}

std::vector<std::string> removeLeftovers(const std::string& path) {
    std::vector<std::string> removed;
    // Either separator ends the directory part of a Windows path.
    const std::string::size_type separator = path.find_last_of("/\\");
    const std::string prefix = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    const std::string targetName = path.substr(prefix.size());
    const std::wstring pattern = widen(prefix + "*");
    if (pattern.empty()) return removed;
    WIN32_FIND_DATAW entry;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return removed;
    do {
        // Only what open() makes: a directory, a link or a junction of that
        // name is someone else's.
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        const std::string name = narrow(entry.cFileName);
        if (!isTemporaryName(targetName, name)) continue;
        const std::string leftover = prefix + name;
        if (::DeleteFileW(widen(leftover).c_str())) removed.push_back(leftover);
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return removed;
}

}  // namespace platform
