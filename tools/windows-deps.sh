#!/bin/sh
# Makes this machine able to cross-build for 64-bit Windows and run the
# result under Wine: installs the MinGW-w64 compilers, Wine and the MinGW
# zlib with apt-get (only what is missing), then builds a static libcurl
# (Schannel for TLS, from Debian's own source package) and GoogleTest into a
# cache folder outside the repository and prepares a Wine prefix there.
# Each step runs once; with everything in place the script does nothing and
# touches no network.
#   TR_MINGW_CACHE   the cache folder (default ~/.cache/tumbleroot-mingw)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TR_MINGW_CACHE:-$HOME/.cache/tumbleroot-mingw}
prefix="$cache/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=${JOBS:-$(nproc)}
export TR_MINGW_CACHE="$cache"

"$root/tools/deps.sh" cmake make dpkg-dev googletest g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64

mkdir -p "$cache"

# Debian's source packages through a private sources list and apt state:
# the deb-src lines mirror the machine's own Debian deb lines, so no package
# host is written down here and nothing system-wide changes. Unpacks the
# source of package $1 into the folder $2.
fetch_source() {
    package=$1
    into=$2
    apt_dir="$cache/apt"
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" |
            awk '!/signed-by/ || /debian-archive-keyring/' >>"$apt_dir/sources.list"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # Only stanzas signed with Debian's archive key (or the default keys).
        awk -v RS= -v ORS='\n\n' '
            /(^|\n)Signed-By:/ && !/debian-archive-keyring/ { next }
            /(^|\n)Enabled:[[:space:]]*no/ { next }
            /(^|\n)Types:[^\n]*deb([[:space:]]|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }
        ' "$f" >>"$apt_dir/parts/debian-src.sources"
    done
    touch "$apt_dir/sources.list"
    set -- -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts" \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
        -o Dir::State::Status=/var/lib/dpkg/status -o APT::Sandbox::User=root
    apt-get "$@" update -qq
    (cd "$into" && apt-get "$@" source -qq "$package" >/dev/null)
}

# Cross-builds a CMake project into the cache prefix.
cross_build() {
    src=$1
    shift
    cmake -S "$src" -B "$src/build-mingw" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
    cmake --build "$src/build-mingw" -j"$jobs" >/dev/null
    cmake --install "$src/build-mingw" >/dev/null
}

if [ ! -f "$prefix/.curl-done" ]; then
    echo "Building libcurl for Windows"
    work="$cache/work/curl"
    rm -rf "$work"
    mkdir -p "$work"
    fetch_source curl "$work"
    cross_build "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_USE_LIBPSL=OFF \
        -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON
    rm -rf "$cache/work/curl" "$cache/apt"
    touch "$prefix/.curl-done"
fi

if [ ! -f "$prefix/.gtest-done" ]; then
    echo "Building GoogleTest for Windows"
    work="$cache/work/googletest"
    rm -rf "$work"
    mkdir -p "$work"
    cp -r /usr/src/googletest/. "$work"
    cross_build "$work" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    rm -rf "$work"
    touch "$prefix/.gtest-done"
fi

# Wine builds its prefix on first use, which takes a while; do it here once
# rather than inside the first test.
if [ ! -f "$cache/wine/.done" ]; then
    echo "Preparing the Wine prefix"
    WINEPREFIX="$cache/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
    WINEPREFIX="$cache/wine" wineserver --wait
    touch "$cache/wine/.done"
fi
