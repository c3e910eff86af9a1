#pragma once

#include <filesystem>

// While it lives, the process's standard output goes to a file, byte for
// byte (binary on Windows, so a line break stays one byte); the old standard
// output comes back at the end. The file may be read at any time. One at a
// time, made and ended on one thread.
class OutputCapture {
public:
    explicit OutputCapture(const std::filesystem::path& file);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Whether standard output goes to the file.
    bool active() const { return saved_ >= 0; }

private:
    int saved_ = -1;  // a duplicate of standard output before
    int file_ = -1;
    [[maybe_unused]] int mode_ = 0;  // Windows: the stream's text or binary mode before
};
