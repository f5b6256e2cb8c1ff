// Volume devices: "\\.\X:" and the media-type query answered from the drives' descriptions.
#include "support/machine_root.h"

#include "platform/win32.h"
#include "platform/win32/devices.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Each row gets a description file, or none, and the device is then opened and queried. C: has no
// file and still answers as a fixed disk. A: and B: are treated as floppy drives, while E: with
// the same "type=removable" line is plain removable media.
TEST(Devices, MediaTypesFromTheDriveDescriptions) {
    testsupport::TempRoot root;
    const struct {
        char letter;
        const char* description; // null: no drive file
        BOOL ok;
        DWORD error;
        int media;
    } cases[] = {
        {'C', nullptr, TRUE, 0, FixedMedia},
        {'A', "type=removable\n", TRUE, 0, F3_1Pt44_512},        // floppy by default
        {'B', "type=removable\nmedia=5\n", TRUE, 0, F3_720_512}, // a type by number
        {'E', "type=removable\n", TRUE, 0, RemovableMedia},      // other removable drives
        {'F', "type=removable\nmedia=floppy\n", TRUE, 0, F3_1Pt44_512},
        {'G', "type=removable\nmedia=none\n", FALSE, ERROR_NOT_READY, 0}, // no disc
        {'H', "type=removable\nmedia=42\n", FALSE, ERROR_NOT_READY, 0},   // nothing known
        {'I', "type=cdrom\n", TRUE, 0, RemovableMedia},
        {'M', "type=remote\n", FALSE, ERROR_INVALID_FUNCTION, 0},
    };
    for (const auto& c : cases) {
        // Adding 32 turns an ASCII capital into its small letter ('C' 67 to 'c' 99), the spelling
        // the drives folder uses.
        const std::string lower(1, char(c.letter + 32));
        if (c.description) {
            fs::create_directories(root.path() + "/drives/" + lower);
            std::ofstream(root.path() + "/drives/" + lower + ".drive") << c.description;
        }
        // Spells "\\.\C:" one character at a time so that the row's letter can be put in; the
        // closing zero is needed because CreateFileA takes a C string.
        const char device[] = {'\\', '\\', '.', '\\', c.letter, ':', '\0'};
        // No access rights are asked for, as the handle just serves a query. The open must succeed
        // for G:, H: and M: too: their errors belong to DeviceIoControl.
        HANDLE h = CreateFileA(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << device;
        // Room for four entries although one is expected back. The 99 in returned shows whether a
        // failing call really stores 0.
        DISK_GEOMETRY g[4] = {};
        DWORD returned = 99;
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(h, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, g, sizeof g, &returned,
                                  nullptr),
                  c.ok)
            << device;
        if (c.ok) {
            EXPECT_EQ(returned, sizeof(DISK_GEOMETRY)) << device;
            EXPECT_EQ(int(g[0].MediaType), c.media) << device;
            EXPECT_EQ(g[0].BytesPerSector, 512u) << device;
        } else {
            EXPECT_EQ(GetLastError(), c.error) << device;
            EXPECT_EQ(returned, 0u) << device;
        }
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(Devices, BadNamesHandlesCodesAndBuffers) {
    testsupport::TempRoot root;
    // A drive that is not there.
    EXPECT_EQ(CreateFileA("\\\\.\\Q:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE h = CreateFileA("\\\\.\\c:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    // One byte less than a single DISK_GEOMETRY, the smallest shortfall that must be refused.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, &g, sizeof g - 1,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A code other than the media-type query on a valid volume handle is an unsupported function,
    // not a bad handle.
    EXPECT_FALSE(DeviceIoControl(h, 0x2D1400, nullptr, 0, &g, sizeof g, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(CloseHandle(h));
    // Not a device: a file handle, and a closed one.
    std::ofstream(root.host("C:\\f.txt")) << "x";
    HANDLE file = CreateFileA("C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, &g, sizeof g,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    CloseHandle(file);
    // h was closed above. Even if the file handle took over its value, that one is closed by now
    // too, so the value must be refused as invalid.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, &g, sizeof g, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

} // namespace
