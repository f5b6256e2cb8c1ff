#!/usr/bin/env bash
# 10,000 alerts posted to AlertSend.dll's queue (mode 4, one SMTP session per alert) against a
# discarding smtp_peer.py, timed from the first post to the server's 10,000th message; then
# Python's smtplib sending the same text, one session per mail, to a fresh discarding peer.
# Prints both rates (alerts/s), their ratio and the poster's peak resident memory.
#   bench/alertsend_vs_smtplib.sh [alerts]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-10000}
"$top/tools/deps.sh"
BUILD_TARGETS="alertsend_post_bench AlertSend kltsnmp" "$top/tools/build.sh" "$top/build" -DWINLAYER_BENCH=ON
peer="$top/alerts/AlertSend/tests/support/smtp_peer.py"
work=$(mktemp -d /tmp/alertsend-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

start_peer() { # $1: log file; prints the port
    /usr/bin/python3 "$peer" --out "$work/out-$1" --discard >"$work/$1.log" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^PORT ' "$work/$1.log" 2>/dev/null && break
        sleep 0.1
    done
    sed -n 's/^PORT //p' "$work/$1.log"
}
last_count_time() { # $1: log file, $2: count; the server's time of that message
    /usr/bin/python3 - "$work/$1.log" "$2" <<'PY'
import sys, time
path, n = sys.argv[1], sys.argv[2]
for _ in range(6000):
    with open(path) as f:
        for line in f.read().split("\n")[:-1]:  # complete lines only
            w = line.split()
            if len(w) == 3 and w[0] == "COUNT" and w[1] == n:
                print(w[2])
                sys.exit(0)
    time.sleep(0.1)
sys.exit("the server never saw %s messages" % n)
PY
}

port=$(start_peer alertsend)
"$top/build/bench-bin/alertsend_post_bench" "$port" "$n" >"$work/poster.log"
first=$(sed -n 's/^FIRST //p' "$work/poster.log")
rss=$(sed -n 's/^PEAK_RSS_KB //p' "$work/poster.log")
done_at=$(last_count_time alertsend "$n")

port2=$(start_peer smtplib)
/usr/bin/python3 - "$port2" "$n" >"$work/sender.log" <<'PY'
import smtplib, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
body = ("From: alerts@host.example\r\nTo: admin@site.example\r\nSubject: Alert\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"windows-1252\"\r\n\r\n"
        "Virus EICAR-Test-File found in C:\\Data\\eicar.com\r\n")
print("FIRST %.6f" % time.time(), flush=True)
for i in range(n):
    with smtplib.SMTP("127.0.0.1", port) as s:  # one session per mail, as the alert dialogue
        s.ehlo("host.example")
        s.sendmail("", ["admin@site.example"], body)
PY
first2=$(sed -n 's/^FIRST //p' "$work/sender.log")
done2=$(last_count_time smtplib "$n")

python3 - "$n" "$first" "$done_at" "$first2" "$done2" "$rss" <<'PY'
import sys
n = int(sys.argv[1]); a0, a1, b0, b1 = map(float, sys.argv[2:6]); rss = sys.argv[6]
ra, rb = n / (a1 - a0), n / (b1 - b0)
print("AlertSend queue: %d alerts in %.2f s = %.0f alerts/s" % (n, a1 - a0, ra))
print("Python smtplib:  %d mails  in %.2f s = %.0f mails/s" % (n, b1 - b0, rb))
print("ratio (AlertSend / smtplib): %.2f (target >= 1.0)" % (ra / rb))
print("poster peak resident memory: %s KiB" % rss)
PY
