#!/usr/bin/env bash
# build.sh <build folder> [extra cmake arguments]: configures (once) and builds one tree.
# Release flags without debug info keep CI builds short; BUILD_TYPE overrides, and
# BUILD_TARGETS limits the build to the named targets, BUILD_JOBS the parallel jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
# The test programs share a precompiled GoogleTest header (tests/support/CMakeLists.txt): ccache
# caches over it only with these sloppiness settings (the header is made during the build).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
    cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target $BUILD_TARGETS
else
    cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}"
fi
