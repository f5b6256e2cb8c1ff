#!/usr/bin/env bash
# The on-demand pipeline beside clamd on one corpus (20,000 small files and 200 of 1 MiB, a few
# carrying the test patterns), the same signatures (the patterns as the matcher's .ndb/.hdb
# files, "klt.sig" built from the same patterns) and the same cores (taskset):
#   clamscan                  one process, database loaded inside the timing, temporary
#                             files in memory-backed storage
#   clamdscan --multiscan     clamd started here in the foreground with a temporary
#                             configuration (local socket in a temporary folder, temporary
#                             files in memory-backed storage, cache and self-check off,
#                             MaxThreads = cores), database loaded before the timing, stopped
#                             by its pid
#   pipeline                  build/tools/scanrequest: request, DemandScan.dll, one ScanTasks.exe
#                             task, ScanCore.dll, summary packet (report only, through Z:)
#   ScanCore alone            build/bench-bin/scan_folder_bench when it is built
# Prints the time and peak memory of each and the ratios to the pipeline.
#   bench/ondemand_vs_clamd.sh [small files] [large files] [cores]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-20000}
large=${2:-200}
cores=${3:-2}
cpus="0-$((cores - 1))"

need=()
for tool in clamscan:clamav clamd:clamav-daemon clamdscan:clamdscan; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi

build=$top/build
BUILD_TARGETS="scandemo scanrequest winroot ScanTasks DemandScan ScanCore CfgStore EngineAccess \
QMNEngAv VRXUTIL VRXALLOC vrxvfs vrxads vrxavs vrxmdfs vrxmfs vrxfss vrxudna vrxscs vrxmas vrxsv \
KLTCNTRS KltVT IMBRIDGE QmLogSys QuarManager QuarHandler CipherApi VRXHTML VRXPACK" "$top/tools/build.sh" "$build" >/dev/null

work=$(mktemp -d /tmp/ondemand-bench.XXXXXX)
shm=$(mktemp -d /dev/shm/ondemand-bench.XXXXXX)
clamd_pid=""
cleanup() {
    if [ -n "$clamd_pid" ]; then
        kill "$clamd_pid" 2>/dev/null || true
        wait "$clamd_pid" 2>/dev/null || true
    fi
    # A task that is still ending may write its last log line meanwhile.
    rm -rf "$work" "$shm" 2>/dev/null || { sleep 2; rm -rf "$work" "$shm"; }
}
trap cleanup EXIT

corpus=$work/corpus
planted=$("$build/tools/scandemo" corpus "$corpus" "$small" "$large")
"$build/tools/scandemo" clamdb "$work/db"
echo "corpus: $small small files, $large files of 1 MiB, $planted carrying a pattern; cores $cpus"

# "<seconds> <peak KiB>" of a command on the chosen cores (its output to a file).
measure() {
    local out=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$cpus" "$@" >"$out" 2>&1 || true
    tail -n 1 "$work/time"
}

# clamscan's scratch files go to the same memory-backed storage as clamd's and the pipeline's.
read -r clam_s clam_kib < <(measure "$work/clamscan.out" clamscan -r --no-summary --infected \
    --tempdir="$shm" -d "$work/db" "$corpus")

cat >"$work/clamd.conf" <<EOF
LocalSocket $work/clamd.sock
TemporaryDirectory $shm
DatabaseDirectory $work/db
Foreground yes
MaxThreads $cores
SelfCheck 0
DisableCache yes
LogFile $work/clamd.log
EOF
taskset -c "$cpus" clamd -c "$work/clamd.conf" >/dev/null 2>&1 &
clamd_pid=$!
for _ in $(seq 1 600); do
    [ -S "$work/clamd.sock" ] && break
    sleep 0.1
done
[ -S "$work/clamd.sock" ] || { echo "clamd did not start (log: $work/clamd.log)" >&2; exit 1; }
read -r clamd_s clamd_client_kib < <(measure "$work/clamdscan.out" clamdscan -c "$work/clamd.conf" \
    --multiscan --no-summary --infected "$corpus")
clamd_kib=$(awk '/VmHWM/ {print $2}' "/proc/$clamd_pid/status")
kill "$clamd_pid"
wait "$clamd_pid" 2>/dev/null || true
clamd_pid=""

# The pipeline in a machine root of its own.
export WINLAYER_ROOT=$work/root
"$build/tools/winroot" create >/dev/null
"$build/tools/winroot" install "$build/bin" >/dev/null
install_host="$WINLAYER_ROOT/drives/c/Program Files/Qimra Software/Qimra Shield Basic"
"$build/tools/scandemo" sigfile "$install_host/klt.sig"
# The task is a process of its own: its peak memory is sampled from /proc while the scan runs
# (the task processes of this machine root only, told apart by their environment).
sample_task_peak() {
    local peak=0 p kib
    while [ ! -e "$work/pipeline.done" ]; do
        for p in $(pgrep -f ScanTasks || true); do
            grep -qzF "WINLAYER_ROOT=$WINLAYER_ROOT" "/proc/$p/environ" 2>/dev/null || continue
            kib=$(awk '/VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
            [ "${kib:-0}" -gt "$peak" ] && peak=$kib
        done
        echo "$peak" >"$work/task.peak"
        sleep 0.5
    done
}
sample_task_peak &
sampler_pid=$!
read -r pipe_s pipe_kib < <(measure "$work/pipeline.out" "$build/tools/scanrequest" \
    --action=report --timeout=3600 "Z:${corpus//\//\\}")
summary=$(grep -m1 'files scanned' "$work/pipeline.out" || echo "no summary (see $work/pipeline.out)")

printf 'clamscan            : %6.2f s, peak %7d KiB, %d found\n' "$clam_s" "$clam_kib" \
    "$(grep -c FOUND "$work/clamscan.out" || true)"
printf 'clamdscan --multiscan: %6.2f s, clamd peak %7d KiB, client %d KiB, %d found\n' \
    "$clamd_s" "$clamd_kib" "$clamd_client_kib" "$(grep -c FOUND "$work/clamdscan.out" || true)"
touch "$work/pipeline.done"
wait "$sampler_pid" 2>/dev/null || true
task_kib=$(cat "$work/task.peak" 2>/dev/null || echo 0)
printf 'pipeline            : %6.2f s, requester peak %7d KiB, task peak %7d KiB; %s\n' \
    "$pipe_s" "$pipe_kib" "$task_kib" "$summary"
awk -v a="$clam_s" -v b="$clamd_s" -v p="$pipe_s" 'BEGIN {
    if (p > 0) printf "ratio clamscan/pipeline time: %.2f, clamdscan/pipeline time: %.2f\n", a / p, b / p }'
if [ -x "$build/bench-bin/scan_folder_bench" ]; then
    taskset -c "$cpus" "$build/bench-bin/scan_folder_bench" "$small" "$large" "$cores"
else
    echo "ScanCore alone: build/bench-bin/scan_folder_bench not built (bench/scan_vs_clamscan.sh builds it)"
fi
