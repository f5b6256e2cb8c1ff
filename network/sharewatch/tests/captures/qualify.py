#!/usr/bin/env python3
"""Copies a capture, setting DesiredAccess and ShareAccess of the NT_CREATE_ANDX requests that
open up.txt (a write the driver follows: sharing 0), long.bin, once.bin and missing.txt (reads:
sharing exactly FILE_SHARE_READ). once.bin's open (smbclient's allinfo) also gets
FILE_NON_DIRECTORY_FILE in its CreateOptions, so that it is a followed open closed at once.
Nothing else changes; TCP checksums are left as they were."""
import struct
import sys

WRITE_NAME, READ_NAMES = "up.txt", ("long.bin", "once.bin", "missing.txt")


def patch(frame: bytearray) -> None:
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
        return
    ihl = (frame[14] & 0x0F) * 4
    if frame[14 + 9] != 6:
        return
    tcp = 14 + ihl
    doff = (frame[tcp + 12] >> 4) * 4
    smb = tcp + doff + 4
    if len(frame) < smb + 32 + 51 or frame[smb:smb + 4] != b"\xffSMB":
        return
    if frame[smb + 4] != 0xA2 or frame[smb + 9] & 0x80:
        return
    params = smb + 32
    unicode = struct.unpack_from("<H", frame, smb + 10)[0] & 0x8000
    name_at = params + (52 if unicode else 51)
    tail = bytes(frame[name_at:])
    name = tail.decode("utf-16-le", "ignore") if unicode else tail.decode("latin-1")
    name = name.split("\0")[0].lstrip("\\")
    if name == WRITE_NAME:
        access, share = struct.unpack_from("<I", frame, params + 16)[0] | 0x2, 0
    elif name in READ_NAMES:
        access, share = struct.unpack_from("<I", frame, params + 16)[0] | 0x1, 1
    else:
        return
    if name == "once.bin":
        options = struct.unpack_from("<I", frame, params + 40)[0] | 0x40
        struct.pack_into("<I", frame, params + 40, options)
    struct.pack_into("<I", frame, params + 16, access)
    struct.pack_into("<I", frame, params + 32, share)


def main(src: str, dst: str) -> None:
    data = bytearray(open(src, "rb").read())
    pos = 24
    while pos + 16 <= len(data):
        incl = struct.unpack_from("<I", data, pos + 8)[0]
        frame = data[pos + 16:pos + 16 + incl]
        patch(frame)
        data[pos + 16:pos + 16 + incl] = frame
        pos += 16 + incl
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
