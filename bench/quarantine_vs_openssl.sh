#!/usr/bin/env bash
# Quarantines 1,000 files of 1 to 64 KiB and one random 100 MiB file through QuarManager.dll
# (bench-bin/quarantine_bench, which also times its EVP AES-256-GCM reference and the listings),
# then times the shell's nearest equivalent on files of the same sizes: cp and
# `openssl enc -aes-256-ctr` per file, with sync ("openssl enc" refuses GCM: AEAD ciphers are
# not supported there).
#   bench/quarantine_vs_openssl.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
BUILD_TARGETS=quarantine_bench BUILD_JOBS="${BUILD_JOBS:-3}" "$top/tools/build.sh" "$top/build" -DWINLAYER_BENCH=ON
"$top/build/bench-bin/quarantine_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
seed=7
for i in $(seq 0 999); do
    seed=$(( (seed * 1664525 + 1013904223) % 4294967296 ))
    head -c $(( 1024 + seed % (63 * 1024) )) /dev/urandom > "$work/in/f$i"
done
head -c $(( 100 << 20 )) /dev/urandom > "$work/in/big"
key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
one() {
    cp "$1" "$work/out/$2.plain"
    openssl enc -aes-256-ctr -K "$key" -iv "$iv" -in "$work/out/$2.plain" -out "$work/out/$2.tmp"
    sync "$work/out/$2.tmp"
    mv "$work/out/$2.tmp" "$work/out/$2"
    rm "$work/out/$2.plain"
}
start=$(date +%s.%N)
for i in $(seq 0 999); do one "$work/in/f$i" "f$i"; done
small=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
one "$work/in/big" big
big=$(echo "$(date +%s.%N) - $start" | bc)
echo "shell cp + openssl enc -aes-256-ctr: 1,000 small files ${small} s, 100 MiB ${big} s"
