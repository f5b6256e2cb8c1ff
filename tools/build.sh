#!/usr/bin/env bash
# build.sh <build folder> [extra cmake arguments]: configures (once) and builds one tree.
# Release flags without debug info keep CI builds short; BUILD_TYPE overrides, and
# BUILD_TARGETS limits the build to the named targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
    cmake --build "$dir" -j "$(nproc)" --target $BUILD_TARGETS
else
    cmake --build "$dir" -j "$(nproc)"
fi
