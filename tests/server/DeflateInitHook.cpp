/*
 * Defines the counters declared in DeflateInitHook.h and a deflateInit2_ that counts each call and
 * may fail it before handing it to zlib. The real function comes from __real_deflateInit2_ on
 * Windows and from dlsym(RTLD_NEXT) elsewhere.
 */
#include "DeflateInitHook.h"

#include <zlib.h>

std::atomic<int> gziptest::deflateInitCalls{0};
// -1 leaves the countdown off, since it acts only while the value is above 0.
std::atomic<int> gziptest::initsUntilFailure{-1};

// Windows links zlib statically: there the link hands zlib's callers this
// function as __wrap_deflateInit2_, and zlib's own as __real_deflateInit2_.
#ifdef _WIN32
extern "C" int __real_deflateInit2_(z_streamp, int, int, int, int, int, const char*, int);
#define deflateInit2_ __wrap_deflateInit2_
#else
#include <dlfcn.h>
#endif

extern "C" int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                             const char* version, int streamSize) {
    using gziptest::initsUntilFailure;
    ++gziptest::deflateInitCalls;
    int left = initsUntilFailure.load();
    // The compare-exchange reloads left whenever another thread changed the value first, so each
    // call takes exactly one step and only one call sees 1. With 2, one call moves 2 to 1 and goes
    // on, and the next moves 1 to 0 and fails.
    while (left > 0 && !initsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) return Z_MEM_ERROR;
    using Init = int (*)(z_streamp, int, int, int, int, int, const char*, int);
#ifdef _WIN32
    static const Init real = __real_deflateInit2_;
#else
    // RTLD_NEXT skips this definition and finds the next deflateInit2_ in load order; the static
    // resolves it only once.
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "deflateInit2_"));
#endif
    return real(strm, level, method, windowBits, memLevel, strategy, version, streamSize);
}
