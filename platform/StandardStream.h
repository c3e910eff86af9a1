#pragma once

#include <cstddef>

namespace platform {

// The process's standard output and standard error, written with the OS's
// own call (write, WriteFile) and no C runtime buffer in between: nothing
// is left for exit() to flush, so a process whose output nobody reads still
// ends. The OS part lives in StandardStreamPosix.cpp or
// StandardStreamWin32.cpp.
enum class StandardStream { Output, Error };

// Writes the first bytes of data[0, size), size > 0, and returns how many
// were written, at least 1. Blocks for as long as the stream takes nothing
// (a full pipe; on POSIX a stream left non-blocking by whoever started the
// process is waited on too). Returns 0 when the stream cannot be written
// and will not be (never opened, closed, broken): the caller drops those
// bytes. Writes to whatever the stream is at the call, so a test that
// points it elsewhere meanwhile is followed. Any thread; each call is one
// OS write, so calls of several threads do not mix within a call's bytes.
std::size_t writeStandardStream(StandardStream stream, const char* data, std::size_t size);

}  // namespace platform
