#!/usr/bin/env bash
# Scans one generated folder (20,000 small files, 200 files of 1 MiB, a few with test patterns)
# with the scanning library's exports and with clamscan on the same signatures, side by side,
# and prints both times, both peak memories and the ratio.
#   bench/scan_vs_clamscan.sh [small files] [large files]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
if ! command -v clamscan >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q clamav
fi
BUILD_TARGETS=scan_folder_bench "$top/tools/build.sh" "$top/build" -DWINLAYER_BENCH=ON
"$top/build/bench-bin/scan_folder_bench" "$@"
