# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers and runs
# the test programs under Wine. The cross-built libcurl and GoogleTest come
# from the cache that tools/windows-deps.sh fills (TR_MINGW_CACHE, by default
# ~/.cache/tumbleroot-mingw); zlib comes from Debian's libz-mingw-w64-dev.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tr_mingw_triplet x86_64-w64-mingw32)
# The posix thread model: the default win32 one has no std::thread or
# std::mutex.
set(CMAKE_C_COMPILER ${tr_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tr_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tr_mingw_triplet}-windres)

if(DEFINED ENV{TR_MINGW_CACHE})
  set(TR_MINGW_CACHE "$ENV{TR_MINGW_CACHE}")
else()
  set(TR_MINGW_CACHE "$ENV{HOME}/.cache/tumbleroot-mingw")
endif()
set(TR_MINGW_PREFIX "${TR_MINGW_CACHE}/prefix")

set(CMAKE_FIND_ROOT_PATH "${TR_MINGW_PREFIX}" /usr/${tr_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, winpthread included, so the programs and the world DLL
# run on a Windows that has no MinGW runtime DLLs.
set(tr_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${tr_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${tr_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${tr_static_runtime}")

# libz-mingw-w64-dev ships an import library for zlib1.dll beside the
# static one; FindZLIB would pick the former.
set(ZLIB_USE_STATIC_LIBS ON)

# CTest and GoogleTest's test discovery run every test program through this.
# A private Wine prefix in the cache keeps the user's own one out of it; no
# debug channels, and no offer to install Wine's Mono or Gecko.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env "WINEPREFIX=${TR_MINGW_CACHE}/wine" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
  wine)
