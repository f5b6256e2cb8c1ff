// Drives of the machine root: the letters present under drives/, their kinds, device names,
// labels and serial numbers from drives/<letter>.drive (key=value lines), free space by statvfs.
#include "core/guard.h"
#include "fileobj.h"

#include "paths.h"
#include "core/root.h"
#include "core/textconv.h"

#include <cstring>
#include <fstream>
#include <sys/statvfs.h>

namespace winlayer {
namespace {

// Answers the Windows drive queries from the machine root, apart from free space, which comes from
// the host's file system. A root name goes through root_letter to an upper-case letter, present
// checks that letter against the drives found, and drive_info parses its description into this
// struct, whose initial values stand for keys not given. Nothing is cached here: each query that
// needs the description parses it again. GetDriveTypeA also serves the volume devices, which use
// it to test that a drive exists.
struct DriveInfo {
    UINT type = DRIVE_FIXED;
    std::string device, label, fs = "NTFS";
    DWORD serial = 0;
};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

DriveInfo drive_info(char letter) {
    // Upper case is needed by the later steps: the file name adds 32 to the letter, and the
    // default device names subtract 'A' or 'B' from it.
    letter = upper(letter);
    DriveInfo d;
    // Default serial, distinct for each letter: 'C' is 0x43, shifted to 0x430, which gives
    // 0x5A3C0430. A serial line replaces it whole.
    d.serial = 0x5A3C0000u | static_cast<DWORD>(static_cast<unsigned char>(letter)) << 4;
    // These flags record what the description set, so that the defaults below fill in just the
    // rest. An empty device or fs value still counts as given.
    bool type_given = false, device_given = false, fs_given = false;
    std::ifstream in(machine_root() + "/drives/" + std::string(1, static_cast<char>(letter + 32)) +
                     ".drive");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "type") {
            static const struct {
                const char* name;
                UINT type;
            } kinds[] = {{"fixed", DRIVE_FIXED},     {"removable", DRIVE_REMOVABLE},
                         {"cdrom", DRIVE_CDROM},     {"remote", DRIVE_REMOTE},
                         {"ramdisk", DRIVE_RAMDISK}, {"unknown", DRIVE_UNKNOWN}};
            // A type name not in the table leaves type_given false, so the drive keeps its default
            // type, including the removable default of A and B.
            for (const auto& k : kinds)
                if (name_iequal(value, k.name)) {
                    d.type = k.type;
                    type_given = true;
                }
        } else if (key == "device") {
            d.device = value;
            device_given = true;
        } else if (key == "label") {
            d.label = value;
        } else if (key == "serial") {
            // Read as hexadecimal, with or without 0x; text that doesn't start with a hex number
            // gives 0.
            d.serial = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 16));
        } else if (key == "fs") {
            d.fs = value;
            fs_given = true;
        }
    }
    // The defaults wait until the whole description is read, since its lines may come in any order
    // and the file system and device name depend on the final type. The type is settled first for
    // the same reason.
    if (!type_given && (letter == 'A' || letter == 'B'))
        d.type = DRIVE_REMOVABLE;
    if (!fs_given && d.type == DRIVE_CDROM)
        d.fs = "CDFS";
    // The order of the cases matters: a CD drive at A gets the CdRom name, but A or B of another
    // type gets Floppy0 or Floppy1, even when remote. Hard disk volumes count from C: 'C' - 'B' =
    // 1, 'D' - 'B' = 2.
    if (!device_given) {
        if (d.type == DRIVE_CDROM)
            d.device = "\\Device\\CdRom0";
        else if (letter == 'A' || letter == 'B')
            d.device = std::string("\\Device\\Floppy") + static_cast<char>('0' + (letter - 'A'));
        else if (d.type == DRIVE_REMOTE)
            d.device = std::string("\\Device\\LanmanRedirector\\;") + letter + ":";
        else
            d.device = "\\Device\\HarddiskVolume" + std::to_string(letter - 'B');
    }
    return d;
}

bool present(char letter) {
    return present_drives().find(upper(letter)) != std::string::npos;
}

// The drive letter of a root name ("C:\", "c:", null for the current drive); 0 when not a root.
char root_letter(const std::string& root) {
    // An empty name takes the first three characters of the current directory, so "C:\work" gives
    // "C:\". A current directory without a drive letter fails the next test and gives 0.
    std::string r = root.empty() ? current_directory().substr(0, 3) : root;
    if (r.size() < 2 || r[1] != ':' || !isalpha(static_cast<unsigned char>(r[0])))
        return 0;
    // Two characters pass as they are, and a third must be a slash of either kind: "C:" and "C:/"
    // are roots, "C:x" and "C:\x" are not.
    if (r.size() > 3 || (r.size() == 3 && r[2] != '\\' && r[2] != '/'))
        return 0;
    return upper(r[0]);
}

// A null buffer means the caller doesn't want the text and counts as success. Otherwise the size
// must leave room for the terminator: "DATA" needs 5, and with 4 nothing is written.
bool copy_text(const std::string& s, LPSTR buf, DWORD size) {
    if (!buf)
        return true;
    if (size <= s.size())
        return false;
    memcpy(buf, s.c_str(), s.size() + 1);
    return true;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

// Bit n set for each drives/<letter> folder of the machine root.
WL_API DWORD WINAPI GetLogicalDrives(void) {
    return guarded(static_cast<DWORD>(0), [] {
        DWORD mask = 0;
        // A is bit 0, so drives C and D give 4 + 8 = 12.
        for (char c : present_drives())
            mask |= 1u << (c - 'A');
        return mask;
    });
}

// "C:\<0>D:\<0><0>" from the drives/ folder; too small: the size needed.
WL_API DWORD WINAPI GetLogicalDriveStringsA(DWORD size, LPSTR buf) {
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        std::string list;
        for (char c : present_drives()) {
            list += c;
            list += ":\\";
            list += '\0';
        }
        // The two results differ by one: for C and D the list is 8 characters, so a size of 9
        // succeeds and returns 8, without the final terminator, while a smaller size or a null
        // buffer returns 9. With no drives a buffer receives just the terminator and the result is
        // 0.
        if (!buf || size <= list.size())
            return static_cast<DWORD>(list.size() + 1);
        memcpy(buf, list.data(), list.size());
        buf[list.size()] = 0;
        return static_cast<DWORD>(list.size());
    });
}

// Kind from drives/<letter>.drive; DRIVE_NO_ROOT_DIR for a missing drive or a non-root path.
WL_API UINT WINAPI GetDriveTypeA(LPCSTR root) {
    return guarded(static_cast<UINT>(DRIVE_UNKNOWN), [&]() -> UINT {
        // Null and the empty string both become an empty name, which root_letter resolves to the
        // current drive.
        char letter = root_letter(root ? std::string(root) : std::string());
        if (!letter || !present(letter))
            return DRIVE_NO_ROOT_DIR;
        return drive_info(letter).type;
    });
}

WL_API UINT WINAPI GetDriveTypeW(LPCWSTR root) { // as GetDriveTypeA
    return guarded(static_cast<UINT>(DRIVE_UNKNOWN), [&]() -> UINT {
        std::string a = root ? utf16_to_utf8(root) : std::string();
        return GetDriveTypeA(root ? a.c_str() : nullptr);
    });
}

// Device names of the drive letters ("C:" -> \Device\HarddiskVolume1); null lists the names.
WL_API DWORD WINAPI QueryDosDeviceA(LPCSTR name, LPSTR buf, DWORD size) {
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        std::string out;
        if (!name) {
            for (char c : present_drives()) {
                out += c;
                out += ':';
                out += '\0';
            }
        } else {
            std::string n = name;
            // Exactly a letter and a colon, in either case; "C:\" is refused here although it is a
            // valid root elsewhere.
            if (n.size() != 2 || n[1] != ':' || !isalpha(static_cast<unsigned char>(n[0])) ||
                !present(n[0])) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return 0;
            }
            out = drive_info(n[0]).device;
            out += '\0';
        }
        // Ends the list with a second null, for a single name too. The count returned includes
        // both: "\Device\HarddiskVolume1" is 23 characters, so the result is 25. A short buffer
        // gives 0 and an error, not the size needed.
        out += '\0';
        if (!buf || size < out.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(buf, out.data(), out.size());
        return static_cast<DWORD>(out.size());
    });
}

// Label, serial and file system from drives/<letter>.drive; names up to 255 characters.
WL_API BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize,
                                         LPDWORD serial, LPDWORD maxComponentLength,
                                         LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize) {
    return guarded(FALSE, [&]() -> BOOL {
        char letter = root_letter(root ? std::string(root) : std::string());
        // A root that is passed in must have its trailing slash: "C:" yields a letter but has
        // length 2, so it is an invalid name, while "C:\x" yields no letter and is not a root.
        // Null skips the length test.
        if (!letter || (root && strlen(root) != 3)) {
            SetLastError(letter ? ERROR_INVALID_NAME : ERROR_DIR_NOT_ROOT);
            return FALSE;
        }
        if (!present(letter)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        DriveInfo d = drive_info(letter);
        // The label is converted before it is measured, so its size is checked in code page bytes.
        // Both texts must fit before the numeric results are written.
        if (!copy_text(utf8_to_acp(d.label), volumeName, volumeNameSize) ||
            !copy_text(d.fs, fsName, fsNameSize)) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        if (serial)
            *serial = d.serial;
        if (maxComponentLength)
            *maxComponentLength = 255;
        if (fsFlags) {
            *fsFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
            if (d.fs == "NTFS")
                *fsFlags |= FILE_PERSISTENT_ACLS;
        }
        return TRUE;
    });
}

// statvfs(3) of the folder's host path.
WL_API BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                       PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    return guarded(FALSE, [&]() -> BOOL {
        std::string host;
        if (!host_path_a(directory ? directory : "\\", host))
            return FALSE;
        struct statvfs sv;
        if (statvfs(host.c_str(), &sv) != 0) {
            SetLastError(errno_to_error(errno, host));
            return FALSE;
        }
        // Blocks are counted in units of f_frsize, and the cast makes the product 64 bits wide
        // even where the host's types are narrower. f_bavail leaves out blocks reserved for
        // privileged users, which f_bfree includes, so the caller's figure can be the smaller one.
        if (freeToCaller)
            freeToCaller->QuadPart = static_cast<ULONGLONG>(sv.f_bavail) * sv.f_frsize;
        if (total)
            total->QuadPart = static_cast<ULONGLONG>(sv.f_blocks) * sv.f_frsize;
        if (totalFree)
            totalFree->QuadPart = static_cast<ULONGLONG>(sv.f_bfree) * sv.f_frsize;
        return TRUE;
    });
}
