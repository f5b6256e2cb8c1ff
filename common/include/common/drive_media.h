// The media-type query of a drive's device, as the on-demand scan and the Explorer menu
// classify removable drives.
#pragma once

#include "platform/win32.h"
#include "platform/win32/devices.h"

// Whether the removable drive `letter` holds floppy-type media: false when the query of
// "\\.\X:" fails, reports nothing, or reports removable media (11) first.
inline bool DriveHasFloppyMedia(char letter) {
    const char device[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
    HANDLE h = CreateFileA(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DISK_GEOMETRY geometry[20] = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, geometry,
                                    sizeof geometry, &returned, nullptr);
    CloseHandle(h);
    return ok && returned >= sizeof(DISK_GEOMETRY) && geometry[0].MediaType != RemovableMedia;
}
