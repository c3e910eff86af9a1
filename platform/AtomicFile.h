#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The temporary file of a target is named after it: the target's name,
// kTemporaryInfix, then kTemporaryRandomLength ASCII letters or digits chosen
// when the file is created.
inline constexpr std::string_view kTemporaryInfix = ".tmp.";
inline constexpr std::size_t kTemporaryRandomLength = 6;

// Whether the file name `name` (no directory) is that of a temporary file of
// the target file name `targetName` (no directory). A path that names no
// file (empty, or ending in a separator) has none.
inline bool isTemporaryName(std::string_view targetName, std::string_view name) {
    if (targetName.empty()) return false;
    if (name.size() != targetName.size() + kTemporaryInfix.size() + kTemporaryRandomLength) return false;
    if (name.substr(0, targetName.size()) != targetName) return false;
    if (name.substr(targetName.size(), kTemporaryInfix.size()) != kTemporaryInfix) return false;
    for (const char c : name.substr(targetName.size() + kTemporaryInfix.size())) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) return false;
    }
    return true;
}

// Replaces a file as a whole: the new contents go to a temporary file beside
// the target, are flushed to disk and only then renamed over the target, so a
// crash or a full disk leaves either the old file or the new one, never a
// truncated mix. Paths are UTF-8 on every OS. Used by one thread at a time.
// The OS part lives in AtomicFilePosix.cpp or AtomicFileWin32.cpp.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file. Returns false (errno set) when it cannot be
    // created, for example when the directory does not exist or (Windows)
    // the path is not valid UTF-8; the target is then untouched.
    bool open();

    // Appends bytes. Returns false when a write fails; later calls and
    // commit() then fail too.
    bool write(const void* data, std::size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }

    // Flushes the data to disk, closes the file and renames it over the
    // target. Returns false when any of that (or an earlier write) failed;
    // the target then keeps its old contents.
    bool commit();

    const std::string& path() const { return path_; }

private:
    void discard();

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    bool failed_ = false;
};

// Makes a write that would take a file past the process's file-size limit
// fail, as a write to a full disk fails, instead of ending the process:
// POSIX sends SIGXFSZ for it, which this ignores, so the write returns EFBIG
// and the AtomicFile in use keeps the old file. Windows has no such limit
// and no such signal; its writes simply fail, and this does nothing. Call
// once, from the main thread, before any other thread starts.
void failWritesPastTheSizeLimit();

// Writes contents to path through an AtomicFile. Returns false when the file
// could not be created or written; the old file then stays as it was.
bool replaceFile(const std::string& path, std::string_view contents);

// Removes the temporary files that AtomicFile left beside path when the
// process was killed before it could commit or discard them: the regular
// files in path's directory whose names isTemporaryName gives for path's
// name. Nothing else is touched. Returns the paths removed (path's directory
// part followed by the name), in no particular order; a file that cannot be
// removed stays and is not listed. Call it only while nothing writes path:
// the temporary file of a write under way looks the same.
std::vector<std::string> removeLeftovers(const std::string& path);

}  // namespace platform
