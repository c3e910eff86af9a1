#pragma once

#include <cstdint>

// While it lives, writes that would grow a file of this process past a size
// fail, the way they fail on a full disk. POSIX: RLIMIT_FSIZE, with SIGXFSZ
// ignored so the write fails instead of ending the process. Windows has no
// per-process limit of the kind: there supported() is false, and a test
// that needs the limit skips itself.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether this OS has the limit at all.
    static bool supported();
    // Whether the limit is in force.
    bool active() const { return active_; }

private:
    bool active_ = false;
    std::uint64_t savedCurrent_ = 0;  // the soft limit before, restored at the end
    void (*savedHandler_)(int) = nullptr;
};
