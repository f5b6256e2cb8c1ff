// Device control of volumes (included where used, beside platform/win32.h): CreateFile of "\\.\X:"
// opens drive X's device, and DeviceIoControl answers IOCTL_DISK_GET_MEDIA_TYPES from the drive's
// description in the machine root (drives/<letter>.drive, key "media": none, floppy, removable,
// fixed or a MEDIA_TYPE number; by default floppy for A: and B:, removable media for other
// removable and CD drives, fixed media for fixed drives). "media=none" fails with 21 (not ready);
// other drive kinds and other control codes fail with 1.
#pragma once

#include "platform/win32/types.h"

typedef enum _MEDIA_TYPE {
    F5_1Pt2_512 = 1,
    F3_1Pt44_512 = 2,
    F3_2Pt88_512 = 3,
    F3_20Pt8_512 = 4,
    F3_720_512 = 5,
    F5_360_512 = 6,
    F5_320_512 = 7,
    F5_320_1024 = 8,
    F5_180_512 = 9,
    F5_160_512 = 10,
    RemovableMedia = 11,
    FixedMedia = 12,
} MEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

#define IOCTL_DISK_GET_MEDIA_TYPES 0x00070C00

WL_API BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                   DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
