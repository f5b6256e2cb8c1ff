#!/usr/bin/env bash
# Runs every test: ctest in the normal build and in the AddressSanitizer + UBSan build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
jobs=$(nproc)
status=0
# The benchmarks are not built here: bench/scan_vs_clamscan.sh and a tree configured with
# -DWINLAYER_BENCH=ON build them when they are run.
"$top/tools/build.sh" "$top/build" -DWINLAYER_BENCH=OFF
"$top/tools/build.sh" "$top/build-asan" -DWINLAYER_SANITIZE=ON -DWINLAYER_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_C_FLAGS_RELEASE="-O1"
# Bounded libFuzzer run of the settings-file reader (clang), seeded with the kept inputs; the
# inputs it grows are thrown away, a crashing input is kept in build-fuzz/, and a crash fails
# the run.
if command -v clang++ >/dev/null 2>&1; then
    echo "== fuzzing the settings-file reader (30 s)"
    BUILD_TARGETS=cfgstore_reader_fuzzer CC=clang CXX=clang++ "$top/tools/build.sh" \
        "$top/build-fuzz" -DWINLAYER_BENCH=OFF -DCFGSTORE_LIBFUZZER=ON
    scratch=$(mktemp -d)
    "$top/build-fuzz/tests-bin/cfgstore_reader_fuzzer" -max_total_time=30 -print_final_stats=0 \
        -artifact_prefix="$top/build-fuzz/" "$scratch" "$top/settings/CfgStore/tests/fuzz-corpus" \
        >"$top/build-fuzz/fuzz.log" 2>&1 || { tail -40 "$top/build-fuzz/fuzz.log"; status=1; }
    rm -rf "$scratch"
fi
echo "== tests (normal build)"
ctest --test-dir "$top/build" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-asan" -j "$jobs" --output-on-failure --timeout 600 || status=1
exit $status
