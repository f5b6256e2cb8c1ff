#!/usr/bin/env bash
# Records the SMB1 sessions the driver tests replay: a real smbd and smbclient on the loopback
# interface of a network namespace of their own (nothing reaches the host's network), tcpdump
# writing Ethernet II frames. Needs Debian's samba, smbclient and tcpdump. Writes into this folder:
#   session.pcap     put of a file, get of a file longer than one read, an open closed at once,
#                    a missing file, a tree connect to IPC$ (as the programs sent them)
#   session_qualifying.pcap  the same frames with the DesiredAccess and ShareAccess of the file
#                    opens set to what the driver follows (write: sharing 0; read: sharing
#                    exactly FILE_SHARE_READ), see qualify.py
# Run it again only when the captures must change; the tests never capture.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" != "--inside" ]; then
    # smbd and tcpdump both set their supplementary groups, which a user namespace refuses
    # (setgroups is denied there): the script runs as root, in a network namespace of its own.
    if [ "$(id -u)" -ne 0 ]; then
        echo "make_captures.sh: run as root (smbd and tcpdump set their groups)" >&2
        exit 1
    fi
    exec unshare -n bash "$0" --inside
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

# smbd makes a session of its own (it ends its process group when it stops).
smbd --foreground --debug-stdout -s "$work/smb.conf" > "$work/log/stdout" 2>&1 &
smbd_pid=$!
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break
    sleep 0.2
done

tcpdump -Z root -i lo -U -w "$work/raw.pcap" 'tcp port 445' 2> "$work/log/tcpdump" &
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
kill "$smbd_pid" 2>/dev/null; wait "$smbd_pid" || true
cp "$work/raw.pcap" "$here/session.pcap"
python3 "$here/qualify.py" "$here/session.pcap" "$here/session_qualifying.pcap"
ls -l "$here"/*.pcap
