#!/bin/sh
# Installs the Debian packages that building, running and testing need, and
# only those that are missing, so a second run does not touch the network.
# With arguments it installs those packages instead, without the packages
# they recommend: another script's own needs.
set -e
if [ $# -gt 0 ]; then
    packages="$*"
    recommends=--no-install-recommends
else
    packages="cmake make g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev \
libcurl4-openssl-dev zlib1g-dev python3 python3-websockets openssl ca-certificates util-linux"
    recommends=
fi
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $recommends $missing
fi
