#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite, then runs the
# tests labelled "tsan" again in a ThreadSanitizer build, then builds
# everything once more with clang to check the locking annotations.
# JOBS overrides the number of parallel jobs (the number of cores).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DTR_SANITIZE=ON -DTR_TESTS=ON >/dev/null
cmake --build "$root/build-test" -j"$jobs"
(cd "$root/build-test" && ctest --output-on-failure -j"$jobs")

cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTR_TSAN=ON -DTR_TESTS=ON >/dev/null
cmake --build "$root/build-tsan" --target tsan_suite -j"$jobs"
(cd "$root/build-tsan" && ctest -L tsan --output-on-failure -j"$jobs")

# Only clang checks the thread-safety annotations (common/ThreadAnnotations.h),
# and it does so while compiling: this build of every target is the check,
# with the analysis's findings as errors. It runs no tests, since the two
# builds above run them all on the same sources; it builds the benchmarks
# too, which nothing else compiles. Unoptimised, without debug
# information and without running the test programs to list their tests, it
# takes about a minute on two cores.
cmake -S "$root" -B "$root/build-clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST -DTR_TESTS=ON -DTR_BENCH=ON >/dev/null
cmake --build "$root/build-clang" -j"$jobs"
