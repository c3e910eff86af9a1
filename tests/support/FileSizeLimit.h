#pragma once

#include <cstdint>

// While it lives, writes that would grow a file of this process past a size
// fail, the way they fail on a full disk. POSIX: RLIMIT_FSIZE, with SIGXFSZ
// ignored so the write fails instead of ending the process. Windows has no
// per-process limit of the kind, and a test that needs the limit skips
// itself. Under Wine, though, the Linux limit holds for a Windows program
// too: a Linux parent can set one for the whole run and name its size in the
// environment variable TR_FILE_SIZE_LIMIT (tests/CMakeLists.txt,
// tr_wine_file_size_test). Then supported() is true, and a FileSizeLimit of
// that size is active; so the test must write nothing larger before.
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
