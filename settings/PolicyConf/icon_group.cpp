// Icon groups of a resource library into ICO files.
#include "icon_group.h"

#include "common/byte_reader.h"

#include <cstdint>
#include <vector>

namespace policyconf {

namespace {

// A group entry is two bytes shorter than a file entry: it ends in a 2-byte resource id where the
// file has a 4-byte offset. The entries therefore have to be rebuilt and cannot be copied as a
// block.
constexpr size_t kGroupHeader = 6, kGroupEntry = 14, kFileEntry = 16;
// Sizes of the bitmap headers an icon image starts with (anything else, e.g. a PNG signature,
// is not one).
constexpr uint32_t kBitmapHeader = 40, kLargestBitmapHeader = 124;

// Width and height are single bytes in which 0 stands for 256. colors is 0 for images of 8 bits
// per pixel or more.
struct Image {
    uint8_t width = 0, height = 0, colors = 0;
    uint16_t planes = 0, bits = 0;
    std::vector<uint8_t> bytes;
};

// Little-endian: the bytes 20 01 (hex) give 0x0120.
uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The bytes of a resource of the module; empty when it is missing.
std::vector<uint8_t> ResourceBytes(HMODULE module, LPCSTR name, LPCSTR type) {
    HRSRC found = FindResourceA(module, name, type);
    if (!found)
        return {};
    // Locked resource memory belongs to the module, so the bytes are copied out and stay valid
    // after FreeLibrary.
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    const DWORD size = SizeofResource(module, found);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
}

// One image of the group: its size and depth from its bitmap header (the height there counts
// the mask too), the header's image-size field cleared. A PNG image keeps the group's values.
bool ReadImage(HMODULE module, const uint8_t* entry, Image& out) {
    // The last two bytes of the group entry hold the id of the RT_ICON resource with the pixels.
    out.bytes = ResourceBytes(module, MAKEINTRESOURCEA(U16(entry + 12)), RT_ICON);
    if (out.bytes.empty())
        return false;
    common::ByteReader header(out.bytes.data(), out.bytes.size());
    uint32_t headerSize = 0;
    // The first four bytes decide. A PNG signature read this way is 0x474E5089, far above 124, so
    // such an image takes the else branch.
    if (header.u32le(&headerSize) && headerSize >= kBitmapHeader &&
        headerSize <= kLargestBitmapHeader && out.bytes.size() >= kBitmapHeader) {
        const uint8_t* h = out.bytes.data();
        const int32_t width = int32_t(common::load_u32le(h + 4));
        // A 32 x 32 icon has 64 in its bitmap header, which is halved to 32 here.
        const int32_t height = int32_t(common::load_u32le(h + 8)) / 2;
        out.width = uint8_t(width >= 256 ? 0 : width);
        out.height = uint8_t(height >= 256 ? 0 : height);
        out.planes = U16(h + 12);
        out.bits = U16(h + 14);
        common::store_u32le(out.bytes.data() + 20, 0);
    } else {
        out.width = entry[0];
        out.height = entry[1];
        out.planes = U16(entry + 4);
        out.bits = U16(entry + 6);
    }
    // One plane of 4 bits gives 1 << 4 = 16 colours. From a depth of 8 on, the count no longer
    // fits the byte and 0 is written.
    const unsigned depth = unsigned(out.planes) * out.bits;
    out.colors = uint8_t(depth < 8 ? 1u << depth : 0);
    return true;
}

// Lays out the header, then all directory entries, then the images in the same order, which the
// running offset relies on. With two images the first starts at 6 + 2 * 16 = 38 and the second at
// 38 plus the size of the first.
std::vector<uint8_t> IconFile(const std::vector<Image>& images) {
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, uint16_t(images.size()));
    uint32_t offset = uint32_t(kGroupHeader + kFileEntry * images.size());
    for (const Image& i : images) {
        out.push_back(i.width);
        out.push_back(i.height);
        out.push_back(i.colors);
        out.push_back(0);
        Put16(out, i.planes);
        Put16(out, i.bits);
        Put32(out, uint32_t(i.bytes.size()));
        Put32(out, offset);
        offset += uint32_t(i.bytes.size());
    }
    for (const Image& i : images)
        out.insert(out.end(), i.bytes.begin(), i.bytes.end());
    return out;
}

// The data is flushed and the handle closed before the rename, so the target is replaced only by a
// completely written file. After a failure the temporary file is deleted and an existing target
// keeps its content.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string temp = path + ".tmp";
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
              put == bytes.size() && FlushFileBuffers(f);
    // CloseHandle stands first so that the handle is closed even when the write failed.
    ok = CloseHandle(f) && ok;
    ok = ok && MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

} // namespace

bool ExtractIconGroup(WORD group, const std::string& libraryPath, const std::string& iconPath) {
    HMODULE module = LoadLibraryExA(libraryPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return false;
    bool ok = true;
    try {
        const std::vector<uint8_t> dir =
            ResourceBytes(module, MAKEINTRESOURCEA(group), RT_GROUP_ICON);
        common::ByteReader reader(dir.data(), dir.size());
        const uint8_t* header = nullptr;
        if (reader.bytes(kGroupHeader, &header)) {
            std::vector<Image> images;
            const uint8_t* entry = nullptr;
            // The declared count is an upper limit: the loop also ends when fewer than 14 bytes
            // are left, so a count that is too large does not read past the resource.
            for (uint16_t n = U16(header + 4); n > 0 && reader.bytes(kGroupEntry, &entry); --n) {
                Image image;
                if (ReadImage(module, entry, image))
                    images.push_back(std::move(image));
            }
            if (!images.empty())
                ok = WriteFileAtomically(iconPath, IconFile(images));
        }
    } catch (...) {
        ok = false;
    }
    FreeLibrary(module);
    return ok;
}

} // namespace policyconf
