#pragma once

// zlib's deflateInit2_, interposed in the test programs that link
// DeflateInitHook.cpp (Linux: defined in the program, ahead of the shared
// zlib; Windows: through the link's --wrap=deflateInit2_, see
// tests/server/CMakeLists.txt). Every call, from any thread, counts in
// deflateInitCalls. While initsUntilFailure is above 0 every call counts it
// down, and the call that brings it to 0 fails as if memory had run out;
// every other call goes on to zlib.

#include <atomic>

namespace gziptest {

extern std::atomic<int> deflateInitCalls;
extern std::atomic<int> initsUntilFailure;

}  // namespace gziptest
