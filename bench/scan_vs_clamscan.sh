#!/usr/bin/env bash
# Scans one generated folder (20,000 small files, 200 files of 1 MiB, a few with test patterns)
# with the scanning library's exports (one thread and all cores), with clamscan and with
# clamdscan --multiscan (a clamd the bench starts and stops itself) on the same signatures,
# side by side for a number of rounds, and prints the medians, peak memories and ratios.
#   bench/scan_vs_clamscan.sh [small files] [large files] [threads] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
if ! command -v clamscan >/dev/null 2>&1 || ! command -v clamd >/dev/null 2>&1 ||
    ! command -v clamdscan >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q clamav clamav-daemon
fi
# A tree of its own: the Release tree stays configured without benchmarks.
BUILD_TARGETS=scan_folder_bench "$top/tools/build.sh" "$top/build-bench" -DWINLAYER_BENCH=ON
"$top/build-bench/bench-bin/scan_folder_bench" "$@"
