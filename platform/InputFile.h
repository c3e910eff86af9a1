#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A regular file opened for reading as raw bytes. Opening never blocks and
// opens nothing but a regular file: a FIFO at the path would block an
// ordinary open until a writer came (for ever, and past every request to
// stop), and a device or a socket holds no file to read. The entry is
// examined before it is opened, and the open file once more, so an entry
// swapped in between is caught as well; the open itself cannot block, so the
// swap costs nothing but the refusal. Paths are UTF-8 on every OS. Used by
// one thread at a time. The OS part lives in InputFilePosix.cpp or
// InputFileWin32.cpp.
class InputFile {
public:
    enum class Open {
        Opened,      // the file is open
        Missing,     // nothing at the path
        NotRegular,  // a directory, FIFO, device, socket or link loop
        Failed,      // anything else, errno set: no permission, an I/O error, no memory
    };

    InputFile() = default;
    ~InputFile();

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens path, closing whatever this object had open. Only Opened leaves
    // a file open.
    Open open(const std::string& path);

    // The size of the open file in bytes; -1 with errno set on failure.
    std::int64_t size();

    // Reads up to size bytes into data, as many reads as it takes. Returns
    // the bytes read, fewer than size only at the end of the file; -1 with
    // errno set when a read fails.
    std::int64_t read(void* data, std::size_t size);

private:
    void close();

    int fd_ = -1;
};

}  // namespace platform
