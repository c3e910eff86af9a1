#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite, then runs the
# tests labelled "tsan" again in a ThreadSanitizer build, then runs clang's
# front end over everything to check the locking annotations.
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
# and it does so in its front end: running that alone over every translation
# unit (tools/check_syntax.py), tests and benchmarks included, is the check,
# with the analysis's findings as errors. It generates no code and links
# nothing, since the two builds above build and run everything on the same
# sources; that takes about a minute on two cores, a fifth of a full build.
cmake -S "$root" -B "$root/build-clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DTR_TESTS=ON -DTR_BENCH=ON >/dev/null
python3 "$root/tools/check_syntax.py" "$root/build-clang/compile_commands.json" "$jobs"
