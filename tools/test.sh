#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite, then runs the
# tests labelled "tsan" again in a ThreadSanitizer build.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
jobs=$(nproc)

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DTR_SANITIZE=ON -DTR_TESTS=ON >/dev/null
cmake --build "$root/build-test" -j"$jobs"
(cd "$root/build-test" && ctest --output-on-failure -j"$jobs")

cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTR_TSAN=ON -DTR_TESTS=ON >/dev/null
cmake --build "$root/build-tsan" --target tsan_suite -j"$jobs"
(cd "$root/build-tsan" && ctest -L tsan --output-on-failure -j"$jobs")
