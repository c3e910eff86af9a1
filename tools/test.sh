#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
jobs=$(nproc)
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DTR_SANITIZE=ON -DTR_TESTS=ON >/dev/null
cmake --build "$root/build-test" -j"$jobs"
cd "$root/build-test"
ctest --output-on-failure -j"$jobs"
