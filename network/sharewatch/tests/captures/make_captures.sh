#!/usr/bin/env bash
# Records the SMB1 sessions the driver tests replay: a real smbd and smbclient on the loopback
# interface of a user and network namespace of their own (no root needed), tcpdump writing
# Ethernet II frames. Writes into this folder:
#   session.pcap     put of a file, get of a file longer than one read, an open closed at once,
#                    a missing file, a tree connect to IPC$ (as the programs sent them)
#   session_qualifying.pcap  the same frames with only the DesiredAccess and ShareAccess of the
#                    two file opens set to what the driver follows (write: sharing 0; read:
#                    sharing exactly FILE_SHARE_READ)
# Run it again only when the captures must change; the tests never capture.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" != "--inside" ]; then
    # smbd sets its supplementary groups, which a user namespace refuses: as root only a
    # network namespace is made, else uid_wrapper (Debian libuid-wrapper) fakes the ids.
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -n bash "$0" --inside
    fi
    exec env LD_PRELOAD=libuid_wrapper.so UID_WRAPPER=1 UID_WRAPPER_ROOT=1 unshare -r -n bash "$0" --inside
fi

work="$(mktemp -d)"
trap 'kill "${dump_pid:-}" "${smbd_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
mkdir -p "$work"/{share,private,lock,state,cache,pid,log}
cat > "$work/smb.conf" <<CONF
[global]
    server min protocol = NT1
    server max protocol = NT1
    smb ports = 445
    interfaces = lo
    bind interfaces only = yes
    private dir = $work/private
    lock directory = $work/lock
    state directory = $work/state
    cache directory = $work/cache
    pid directory = $work/pid
    ncalrpc dir = $work/state/ncalrpc
    log file = $work/log/smbd.log
    passdb backend = tdbsam:$work/private/passdb.tdb
    map to guest = Bad User
    guest account = root
    server signing = disabled
    disable netbios = yes
    load printers = no
    unix extensions = no
    max xmit = 4096
    large readwrite = no
[files]
    path = $work/share
    read only = no
    guest ok = yes
CONF

# The file read back is longer than one read reply (smbclient reads it in three); its bytes
# follow a formula the tests repeat: byte i is (7 i + 3) mod 251.
python3 -c 'import sys; sys.stdout.buffer.write(bytes((7 * i + 3) % 251 for i in range(9000)))' \
    > "$work/share/long.bin"
printf 'opened and closed\n' > "$work/share/once.bin"
printf 'hello driver, a file written into the share\n' > "$work/upload.txt"

# smbd ends its own process group when it stops: it makes a session of its own.
smbd --foreground --debug-stdout -s "$work/smb.conf" > "$work/log/stdout" 2>&1 &
smbd_pid=$!
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break
    sleep 0.2
done

tcpdump -i lo -U -w "$work/raw.pcap" 'tcp port 445' 2> "$work/log/tcpdump" &
dump_pid=$!
sleep 1

client=(smbclient -s "$work/smb.conf" -N -m NT1 --option='client min protocol=NT1'
        --option='client max protocol=NT1' --option='client use spnego=no')
cd "$work"
"${client[@]}" //127.0.0.1/files -c "put upload.txt up.txt; get long.bin long.copy; get missing.txt" || true
# An open closed at once: allinfo opens the file, asks for its attributes and closes it.
"${client[@]}" //127.0.0.1/files -c "allinfo once.bin" || true
"${client[@]}" //127.0.0.1/IPC\$ -c "exit" || true
sleep 1
kill "$dump_pid"; wait "$dump_pid" || true
kill "$smbd_pid" 2>/dev/null; wait "$smbd_pid" || true; 
cp "$work/raw.pcap" "$here/session.pcap"
python3 "$here/qualify.py" "$here/session.pcap" "$here/session_qualifying.pcap"
ls -l "$here"/*.pcap
