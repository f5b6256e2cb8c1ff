#!/usr/bin/env bash
# Runs every test: ctest in the normal build and in the AddressSanitizer + UBSan build, and a
# bounded libFuzzer run of every fuzz target (built in the sanitizer tree). Ends with one line
# per phase with its wall time and the CPU time of its programs, then "N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Most tests wait (on other processes, windows, peers, time-outs) far more than they compute:
# on 2 cores the Release tests used a fifth of the CPU at one test per core. Three per core
# keep the cores busy without starving the timing-sensitive ones (CTEST_JOBS overrides).
ctest_jobs=${CTEST_JOBS:-$((3 * jobs))}
# The sanitizer tree, which also holds the fuzz programs.
fuzz_tree="$top/build-asan"
status=0
phases=()
passed=0
failed=0
# The libFuzzer programs share a budget of FUZZ_BUDGET seconds (default 100), at least 10 and
# at most 30 each; FUZZ_SECONDS sets a fixed time per program instead.
fuzz_budget=${FUZZ_BUDGET:-100}
fuzz_seconds=${FUZZ_SECONDS:-}

cpu_file=$(mktemp)
child_cpu() { # sets cpu to the CPU seconds (user + system) of this shell's finished children
    times >"$cpu_file" # in this shell: a command substitution would report its own subshell
    cpu=$(tail -1 "$cpu_file" | awk 'function sec(t, m) { m = t; sub(/m.*/, "", m);
        sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
        { printf "%d", sec($1) + sec($2) }')
}

phase() { # phase <name> <command...>: runs the command, records its wall and CPU time, failure
    local name=$1; shift
    local t0=$SECONDS c0 rc=0
    child_cpu
    c0=$cpu
    echo "== $name"
    "$@" || rc=$?
    [ $rc -eq 0 ] || status=1
    child_cpu
    phases+=("$(printf '%-34s %5d s  %6d s CPU%s' "$name" $((SECONDS - t0)) $((cpu - c0)) \
        "$([ $rc -eq 0 ] || echo '  FAILED')")")
    return 0
}

run_ctest() { # run_ctest <tree> <timeout>: ctest in one tree, counts added to the totals
    local log
    log=$(mktemp)
    # A test that fails is run once more before it counts as failed: several multi-process
    # tests still lose races when the machine is loaded (docs/architecture.md); a test that fails
    # twice fails the run.
    ctest --test-dir "$1" -j "$ctest_jobs" --output-on-failure --timeout "$2" --schedule-random \
        --repeat until-pass:2 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        local f total
        f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((passed + total - f))
        failed=$((failed + f))
    else
        failed=$((failed + 1))
    fi
    rm -f "$log"
    return "$rc"
}

fuzz_one() { # fuzz_one <program> <corpus>: one libFuzzer program for $fuzz_seconds, its summary line
    local name=$1 corpus=$2 scratch rc=0
    scratch=$(mktemp -d)
    if "$fuzz_tree/tests-bin/$name" -max_total_time="$fuzz_seconds" \
        -print_final_stats=1 -artifact_prefix="$fuzz_tree/$name-" "$scratch" "$corpus" \
        >"$fuzz_tree/$name.log" 2>&1; then
        # The edge count shows that the code under test is instrumented.
        echo "$name: $(grep -Eo 'cov: [0-9]+' "$fuzz_tree/$name.log" | tail -1)" \
            "$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$fuzz_tree/$name.log")"
    else
        echo "$name: FAILED (input kept under build-asan/)"
        tail -40 "$fuzz_tree/$name.log"
        rc=1
    fi
    rm -rf "$scratch"
    return $rc
}

run_fuzzers() { # every libFuzzer program of the sanitizer tree for $fuzz_seconds, seeded with its corpus
    local list="$fuzz_tree/tests-bin/fuzzers.txt" rc=0 name corpus out
    [ -s "$list" ] || { echo "no fuzz targets"; return 0; }
    if [ -z "$fuzz_seconds" ]; then
        local count
        count=$(grep -c '|' "$list")
        fuzz_seconds=$((fuzz_budget / (count > 0 ? count : 1)))
        [ "$fuzz_seconds" -ge 10 ] || fuzz_seconds=10
        [ "$fuzz_seconds" -le 30 ] || fuzz_seconds=30
    fi
    echo "$(grep -c '|' "$list") fuzz targets, $fuzz_seconds s each, $jobs at a time"
    # Each program is single-threaded: one per core. Each writes its summary to a file of its
    # own, printed in the list's order once all have ended.
    out=$(mktemp -d)
    local i=0
    while IFS='|' read -r name corpus; do
        [ -n "$name" ] || continue
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        { fuzz_one "$name" "$corpus" </dev/null >"$out/$i" 2>&1; echo $? >"$out/$i.rc"; } &
        i=$((i + 1))
    done <"$list"
    wait
    local k
    for ((k = 0; k < i; k++)); do
        cat "$out/$k"
        [ "$(cat "$out/$k.rc" 2>/dev/null)" = 0 ] || rc=1
    done
    rm -rf "$out"
    return $rc
}

build_sanitizer_tree() {
    # Under clang the sanitizer tree is also the fuzz tree: its product code records coverage
    # and the libFuzzer programs link the same objects. Without clang it is built by the default
    # compiler and the fuzz programs are left out.
    local fuzz=() cc=()
    if command -v clang++ >/dev/null 2>&1; then
        fuzz=(-DWINLAYER_LIBFUZZER=ON)
        cc=(CC=clang CXX=clang++)
    else
        echo "no clang++: fuzzing skipped"
    fi
    env "${cc[@]}" "$top/tools/build.sh" "$fuzz_tree" -DWINLAYER_SANITIZE=ON "${fuzz[@]}" \
        -DWINLAYER_BENCH=OFF -DWINLAYER_UNITY=ON -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
        -DCMAKE_C_FLAGS_RELEASE="-O1"
}

phase "deps" "$top/tools/deps.sh"
# Both trees compile product and test code in unity batches (cmake/UnityApart.cmake lists what
# stays apart); a developer build (tools/build.sh alone) still compiles every source alone, so a
# missing include fails there.
# The benchmarks are not built here: bench/scan_vs_clamscan.sh and a tree configured with
# -DWINLAYER_BENCH=ON build them when they are run.
phase "build (Release)" "$top/tools/build.sh" "$top/build" -DWINLAYER_BENCH=OFF -DWINLAYER_UNITY=ON
phase "build (ASan+UBSan+fuzz, -O1)" build_sanitizer_tree
phase "fuzz (every target)" run_fuzzers
phase "ctest (Release)" run_ctest "$top/build" 300
# intercept_tls_get_addr=0: this toolchain's sanitizer runtime keeps a broken record of some
# dynamic TLS blocks (a block "at 0x70b"), and the leak checker's tracer then crashes at exit in
# whichever program's layout meets it; heap, stacks, globals and static TLS are still scanned.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "ctest (ASan+UBSan)" run_ctest "$fuzz_tree" 600

echo
echo "== phases (wall time, CPU time of the phase's programs)"
printf '%s\n' "${phases[@]}"
echo "$passed passed, $failed failed"
rm -f "$cpu_file"
exit $status
