#include "platform/StandardStream.h"

#include <windows.h>

#include <algorithm>

namespace platform {

namespace {

// Older consoles refuse a single write of more than about 64 KiB; a pipe
// or a file takes the rest with the next call.
constexpr std::size_t kLargestWrite = 32 * 1024;

}  // namespace

std::size_t writeStandardStream(StandardStream stream, const char* data, std::size_t size) {
    // Asked at every call: the C runtime's _dup2 onto descriptor 1 or 2 (as
    // the tests' output capture does) sets the process's standard handle.
    const HANDLE handle = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(size, kLargestWrite));
    if (!::WriteFile(handle, data, chunk, &written, nullptr)) return 0;
    return written;
}

}  // namespace platform
