// Virtual files as the analysis libraries hand them to each other: the virtual-file library
// creates them, the other libraries read them through this interface (the object's own
// library does the work, whichever library calls).
//
// Kinds: "DIS" a disk file of the machine (Windows path, modes "rb", "r", "wb", "r+b",
// "w+b"); "MEM" a memory block (a copy of the caller's bytes, or a new empty block);
// "SIG" one part of an open signature file (read-only copy of the part).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vrx {

// Information items of a virtual file.
enum VirtualFileInfo : int {
    kInfoFormat = 0,      // integer: format code (0 unknown)
    kInfoDisplayName = 1, // text
    kInfoFullPath = 2,    // text: the Windows path of a disk file
    kInfoContainer = 4,   // integer: 1 for a folder or container
    kInfoChanged = 6,     // integer: 1 once the content was written
    kInfoMessageFormat = 200,
    // Texts of a cookie-list element (a memory file): the Windows path of the list it is a line
    // of, and that line (without its line end).
    kInfoCookieList = 300,
    kInfoCookieLine = 301,
};

// Format codes of information 0 that the stand-ins give.
constexpr int kFormatExecutable = 47; // an executable image (starts with "MZ")
constexpr int kFormatMailStore = 105; // a personal mail store (a disk file named "*.pst")

class VirtualFile {
protected:
    // First data member, right after the table pointer: as_virtual_file() reads it there.
    uint32_t magic_ = 0x46585256;
    bool writable_ = false;

public:
    static constexpr uint32_t kMagic = 0x46585256; // "VRXF"

    virtual ~VirtualFile();
    virtual const char* kind() const = 0;
    // Bytes read or written, -1 on failure.
    virtual int64_t read(void* buffer, uint64_t size) = 0;
    virtual int64_t write(const void* buffer, uint64_t size);
    // New position, -1 on failure; origin 0 start, 1 current, 2 end.
    virtual int64_t seek(int64_t offset, int origin) = 0;
    virtual int64_t tell() const = 0;
    virtual int64_t length() = 0;
    virtual bool truncate(int64_t size);
    // Host descriptor of a disk file (for scanners that take one), else -1.
    virtual int host_fd() const { return -1; }
    // The whole content in memory, for memory-backed kinds.
    virtual bool view(const unsigned char** data, uint64_t* size);
    // Moves the whole content of a writable memory-backed kind into `out` (the file is left
    // empty); false for the other kinds.
    virtual bool take(std::string& out);
    // A disk file reads its path again (after a new file was renamed over it); false for the
    // other kinds and when the path no longer opens.
    virtual bool reopen();
    bool writable() const { return writable_; }
    // True when the object is a live virtual file. Pointers from outside are checked with
    // as_virtual_file() first, which never reads unreadable memory.
    bool valid() const { return magic_ == kMagic; }

    // Windows path of a disk file (empty for the others).
    std::string path;
    std::map<int, long long> info_int;
    std::map<int, std::string> info_text;

    // User data that another library attached (the virtual-file user-data library), by slot:
    // the pointer and the callback that releases it, run when the file is destroyed.
    struct UserData {
        void* data = nullptr;
        void (*release)(void* data) = nullptr;
    };
    std::map<int, UserData> user_data;
};

// Error codes of the open functions (also the virtual-file library's last error).
enum VirtualFileError : int {
    kVfOk = 0,
    kVfBadArgument = 3,
    kVfNotFound = 5,
    kVfNoPart = 6,
    kVfNoMemory = 9,
    kVfNotAvailable = 50,
    kVfAccessDenied = 13,
};

std::unique_ptr<VirtualFile> open_disk(const std::string& windows_path, const std::string& mode,
                                       int* error);
// A growable memory block: room for 1024 bytes first, doubled as it grows.
std::unique_ptr<VirtualFile> open_memory(const void* data, uint64_t size);
// The room a memory block of open_memory made in this library has reserved, else -1.
int64_t memory_capacity(VirtualFile* file);
// A read-only memory file over bytes it does not own (kind "MEM"): they must outlive it.
std::unique_ptr<VirtualFile> open_view(const void* data, uint64_t size);
// The part `id` of the signature file that `sig` holds; error kVfNoPart when the file is not a
// valid signature file or has no such part.
std::unique_ptr<VirtualFile> open_part(VirtualFile& sig, uint32_t id, int* error);

// The virtual file a pointer handed over by a caller leads to, or null when it does not lead
// to readable memory carrying a virtual file.
VirtualFile* as_virtual_file(void* pointer);

// Reads the whole content (from the start; the position is restored).
bool read_all(VirtualFile& file, std::string& out);

} // namespace vrx
