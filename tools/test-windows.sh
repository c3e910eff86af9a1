#!/bin/sh
# Cross-builds for 64-bit Windows and runs the test suite under Wine: installs
# and caches what is missing (tools/windows-deps.sh), configures build-windows
# with the MinGW-w64 toolchain, builds, and runs ctest, which starts every
# test program through Wine.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/windows-deps.sh"
export TR_MINGW_CACHE="${TR_MINGW_CACHE:-$HOME/.cache/tumbleroot-mingw}"
build="$root/build-windows"
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug -DTR_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"

# One Wine session for the whole run, the end-to-end tests' servers
# included. Left to itself, the first test program of a session starts
# Wine's services, which inherit its output pipe, so ctest waits for them to
# end (seconds per program, or for ever while a server is kept running).
# Started here with output elsewhere, they serve every test program. The
# session ends by itself a minute after its last program, so it is never
# ended under another run that shares the prefix: a run that finds a session
# under way (wineserver -p then fails) joins it.
export WINEPREFIX="$TR_MINGW_CACHE/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wineboot </dev/null >/dev/null 2>&1
cd "$build"
# Now and then a test program under Wine ends before its main() has run: in
# about one of a dozen runs of the suite here, one test failed within 10 ms
# with no output at all (GoogleTest flushes every line it prints) and passed
# when run again; where inside Wine it ends is not known. So the tests that
# fail run once more, and only a second failure fails the run; the first
# one stays in the log above.
if ! ctest --output-on-failure -j"$jobs"; then
    echo "Running the failed tests once more"
    ctest --rerun-failed --output-on-failure -j"$jobs"
fi
