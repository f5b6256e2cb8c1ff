#!/usr/bin/env bash
# Runs every test: ctest in the normal build and in the AddressSanitizer + UBSan build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
jobs=$(nproc)
status=0
"$top/tools/build.sh" "$top/build"
"$top/tools/build.sh" "$top/build-asan" -DWINLAYER_SANITIZE=ON -DWINLAYER_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_C_FLAGS_RELEASE="-O1"
echo "== tests (normal build)"
ctest --test-dir "$top/build" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-asan" -j "$jobs" --output-on-failure --timeout 600 || status=1
exit $status
