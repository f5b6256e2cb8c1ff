// Volume devices: "\\.\X:" opened by CreateFile, and the media-type query of DeviceIoControl
// answered from the drive's description in the machine root.
#include "devices.h"

#include "core/guard.h"
#include "core/handles.h"
#include "core/root.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace winlayer {
namespace {

// Presents drives as devices: a name such as "\\.\C:" becomes a handle on an object that holds the
// drive's upper-case letter, and DeviceIoControl answers one control code on it, the media query.
// open_volume creates the object once GetDriveTypeA finds the drive; DeviceIoControl later gets it
// back from the handle and passes the letter to media_type, then geometry_of. The description is
// read anew at each query, so an edit to it shows through handles already open.
class VolumeObject : public KObject {
public:
    explicit VolumeObject(char l) : letter(l) {}
    ObjKind kind() const override { return ObjKind::Other; }
    char letter;
};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The "media" value of the drive's description, empty when not given.
std::string media_value(char letter) {
    // The letter must be upper case here: adding 32 turns 'C' (67) into 'c' (99). A description
    // that can't be opened yields no lines and so an empty value; of several media lines the last
    // wins.
    std::ifstream in(machine_root() + "/drives/" + std::string(1, static_cast<char>(letter + 32)) +
                     ".drive");
    std::string line, value;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && trim(line.substr(0, eq)) == "media")
            value = trim(line.substr(eq + 1));
    }
    return value;
}

int no_media(DWORD error) {
    SetLastError(error);
    return 0;
}

// The media type of the drive (0 with the last error set when it answers none).
int media_type(char letter) {
    const char root[4] = {letter, ':', '\\', '\0'};
    const UINT type = GetDriveTypeA(root);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_CDROM)
        return no_media(ERROR_INVALID_FUNCTION);
    const std::string media = media_value(letter);
    if (media == "none")
        return no_media(ERROR_NOT_READY);
    if (media == "floppy")
        return F3_1Pt44_512;
    if (media == "removable")
        return RemovableMedia;
    if (media == "fixed")
        return FixedMedia;
    if (!media.empty()) {
        char* end = nullptr;
        long n = std::strtol(media.c_str(), &end, 10);
        // The whole text must be a number in range: "5" is taken, while "5x" leaves end at the x
        // and is refused. 0 is out of range, which keeps it free to mean failure.
        if (*end == '\0' && n >= F5_1Pt2_512 && n <= FixedMedia)
            return int(n);
        return no_media(ERROR_NOT_READY);
    }
    if (type == DRIVE_FIXED)
        return FixedMedia;
    if (type == DRIVE_REMOVABLE && (letter == 'A' || letter == 'B'))
        return F3_1Pt44_512;
    return RemovableMedia;
}

DISK_GEOMETRY geometry_of(int media) {
    DISK_GEOMETRY g{};
    g.MediaType = MEDIA_TYPE(media);
    g.BytesPerSector = 512;
    g.TracksPerCylinder = media >= RemovableMedia ? 255 : 2;
    g.SectorsPerTrack = media >= RemovableMedia ? 63 : media == F3_1Pt44_512 ? 18 : 9;
    // For the 1.44 MB floppy this gives 80 * 2 * 18 * 512 = 1,474,560 bytes.
    g.Cylinders.QuadPart = media >= RemovableMedia ? 1024 : 80;
    return g;
}

} // namespace

bool is_volume_name(const char* name) {
    // The null and length tests come first, so name[4] and name[5] exist when read. Exactly six
    // characters match: "\\.\C:\" with a trailing backslash does not.
    return name && std::strlen(name) == 6 && std::strncmp(name, "\\\\.\\", 4) == 0 &&
           ((name[4] >= 'A' && name[4] <= 'Z') || (name[4] >= 'a' && name[4] <= 'z')) &&
           name[5] == ':';
}

HANDLE open_volume(const char* name) {
    // Reads name[4] unchecked, so the name must have passed is_volume_name.
    const char letter = upper(name[4]);
    const char root[4] = {letter, ':', '\\', '\0'};
    if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return handle_insert(std::make_shared<VolumeObject>(letter));
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID, DWORD, LPVOID out,
                                   DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    return guarded(FALSE, [&]() -> BOOL {
        if (returned)
            *returned = 0;
        auto obj = handle_lookup(device);
        if (!obj)
            return FALSE;
        // The kind is the general Other, so the cast is what tells a volume from other objects.
        auto volume = std::dynamic_pointer_cast<VolumeObject>(obj);
        if (!volume || code != IOCTL_DISK_GET_MEDIA_TYPES)
            return fail(ERROR_INVALID_FUNCTION);
        if (!out || outSize < sizeof(DISK_GEOMETRY))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // On 0 media_type has already set the last error.
        const int media = media_type(volume->letter);
        if (media == 0)
            return FALSE;
        DISK_GEOMETRY g = geometry_of(media);
        std::memcpy(out, &g, sizeof g);
        if (returned)
            *returned = sizeof g;
        return TRUE;
    });
}
