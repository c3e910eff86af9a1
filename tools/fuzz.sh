#!/bin/sh
# Builds the WebSocket fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer and runs it. New interesting inputs go to
# build-fuzz/corpus; after a run, `./tools/fuzz.sh merge` folds the ones that
# add coverage into the committed corpus, which the test suite replays.
#   tools/fuzz.sh [seconds]     run (default 60 s)
#   tools/fuzz.sh merge         minimise the found inputs into the corpus
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
corpus="$root/tests/fuzz/corpus/websocket"
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "$root/network/WebSocketUtils.cpp" "$root/network/MessageAssembler.cpp" \
    "$root/tests/fuzz/WebSocketFuzzTarget.cpp" \
    -o "$out/websocket_fuzz"
if [ "$1" = merge ]; then
    # Edges only (no hit counts), so the committed corpus stays small; the
    # hand-written seed-* inputs are kept as they are.
    rm -rf "$out/merged"
    mkdir -p "$out/merged"
    "$out/websocket_fuzz" -merge=1 -use_counters=0 -use_value_profile=0 "$out/merged" "$corpus" "$out/corpus"
    find "$corpus" -type f ! -name 'seed-*' -delete
    cp "$out/merged"/* "$corpus"/
    exit 0
fi
seconds=${1:-60}
"$out/websocket_fuzz" -max_total_time="$seconds" -max_len=70000 -dict="$root/tests/fuzz/websocket.dict" \
    -artifact_prefix="$out/" "$out/corpus" "$corpus"
