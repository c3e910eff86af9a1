#!/bin/sh
# Installs what is missing, builds the server in release mode and runs it in
# run/ (its settings, level and lists live there). Type "stop" to end it.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTR_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)"
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/server/tumbleroot-server"
