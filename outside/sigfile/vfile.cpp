// Virtual files: disk files through the layer's path translation, memory blocks, signature
// file parts.
#include "vfile.h"

#include "kernel/paths.h"
#include "platform/win32.h"
#include "sigfile.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace vrx {

VirtualFile::~VirtualFile() {
    // The releases run once the file is no longer valid, so none of them can reach it again.
    magic_ = 0;
    // The slots move to a local map first, so a release that touches user_data cannot disturb the
    // loop that is running.
    std::map<int, UserData> slots;
    slots.swap(user_data);
    for (auto& [slot, d] : slots)
        if (d.release)
            d.release(d.data);
}
// The defaults refuse, so a kind overrides only what it supports: ViewFile inherits the refusal of
// write, truncate, take and reopen. read_all relies on the false from view to fall back to
// reading.
int64_t VirtualFile::write(const void*, uint64_t) {
    return -1;
}
bool VirtualFile::truncate(int64_t) {
    return false;
}
bool VirtualFile::view(const unsigned char**, uint64_t*) {
    return false;
}
bool VirtualFile::take(std::string&) {
    return false;
}
bool VirtualFile::reopen() {
    return false;
}

namespace {

// Owns its descriptor and keeps no position of its own: read, write, seek and tell all share the
// kernel's file offset.
class DiskFile final : public VirtualFile {
public:
    DiskFile(int fd, bool writable) : fd_(fd) { writable_ = writable; }
    ~DiskFile() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    const char* kind() const override { return "DIS"; }
    // One ::read may deliver less than asked, so the loop goes on until size bytes are in or the
    // file ends. A count below size therefore means end of file, while an error gives -1 even if
    // some bytes had already arrived.
    int64_t read(void* buffer, uint64_t size) override {
        uint64_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, size - done);
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += uint64_t(n);
        }
        return int64_t(done);
    }
    int64_t write(const void* buffer, uint64_t size) override {
        if (!writable_)
            return -1;
        uint64_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, size - done);
            if (n <= 0)
                return -1;
            done += uint64_t(n);
        }
        info_int[kInfoChanged] = 1;
        return int64_t(done);
    }
    int64_t seek(int64_t offset, int origin) override {
        // Origins are 0 for start, 1 for current position and 2 for end. Any other value falls to
        // SEEK_SET here and is refused by the next check, before the offset moves.
        int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
        if (origin < 0 || origin > 2)
            return -1;
        off_t r = ::lseek(fd_, offset, whence);
        return r < 0 ? -1 : int64_t(r);
    }
    int64_t tell() const override { return int64_t(::lseek(fd_, 0, SEEK_CUR)); }
    int64_t length() override {
        struct stat st;
        return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    bool truncate(int64_t size) override {
        if (!writable_ || size < 0 || ::ftruncate(fd_, size) != 0)
            return false;
        info_int[kInfoChanged] = 1;
        return true;
    }
    int host_fd() const override { return fd_; }
    // Opens the stored Windows path again, translating it anew. The old descriptor is closed only
    // once the new one is open, so after a failure the file still works as before. After success
    // the position is 0.
    bool reopen() override {
        std::string host;
        if (!winlayer::host_path(path, host))
            return false;
        // Creation and truncation flags are left out even for a file first opened with "wb" or
        // "w+b", so reopening keeps its content.
        int fd = ::open(host.c_str(), (writable_ ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd_);
        fd_ = fd;
        return true;
    }

private:
    int fd_;
};

// Owns its bytes and a position that may lie beyond their end. It serves both the writable blocks
// of open_memory and the read-only parts of open_part.
class MemoryFile final : public VirtualFile {
public:
    MemoryFile(std::string bytes, bool writable, const char* kind)
        : bytes_(std::move(bytes)), kind_(kind) {
        writable_ = writable;
        if (writable)
            bytes_.reserve(std::max<size_t>(kFirstRoom, bytes_.size()));
    }
    const char* kind() const override { return kind_; }
    int64_t read(void* buffer, uint64_t size) override {
        // A seek or a truncate can leave the position past the end. Without this check the
        // subtraction below would wrap to a huge count.
        if (pos_ >= bytes_.size())
            return 0;
        uint64_t n = std::min<uint64_t>(size, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return int64_t(n);
    }
    int64_t write(const void* buffer, uint64_t size) override {
        // The sum is tested for overflow before it is formed, and the room is secured before
        // anything changes, so a refused write leaves bytes and position as they were.
        if (!writable_ || size > UINT64_MAX - pos_ || !room_for(pos_ + size))
            return -1;
        // Grows only when the write passes the end, and resize fills any gap with zeros: with 10
        // bytes, position 20 and a write of 5, the length becomes 25 and bytes 10 to 19 are zero.
        if (pos_ + size > bytes_.size())
            bytes_.resize(pos_ + size);
        std::memcpy(bytes_.data() + pos_, buffer, size);
        pos_ += size;
        info_int[kInfoChanged] = 1;
        return int64_t(size);
    }
    int64_t seek(int64_t offset, int origin) override {
        // An offset of -4 from the end of 10 bytes gives position 6. A position before the start
        // is refused, one past the end is allowed.
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(bytes_.size());
        if (origin < 0 || origin > 2 || base + offset < 0)
            return -1;
        pos_ = uint64_t(base + offset);
        return int64_t(pos_);
    }
    int64_t tell() const override { return int64_t(pos_); }
    int64_t length() override { return int64_t(bytes_.size()); }
    bool truncate(int64_t size) override {
        // A size set at once takes exactly its room.
        if (!writable_ || size < 0 || !room_for(uint64_t(size), true))
            return false;
        // Growing adds zero bytes. The position stays where it is, even if it now lies past the
        // end.
        bytes_.resize(uint64_t(size));
        info_int[kInfoChanged] = 1;
        return true;
    }
    uint64_t capacity() const { return bytes_.capacity(); }
    // The pointer goes straight into the block, so it holds only until a write, truncate or take
    // changes the bytes.
    bool view(const unsigned char** data, uint64_t* size) override {
        *data = reinterpret_cast<const unsigned char*>(bytes_.data());
        *size = bytes_.size();
        return true;
    }
    // Hands the whole content over without copying it and leaves the file empty but usable, at
    // position 0. What out held before is dropped.
    bool take(std::string& out) override {
        if (!writable_)
            return false;
        out.clear();
        out.swap(bytes_);
        pos_ = 0;
        info_int[kInfoChanged] = 1;
        return true;
    }

private:
    // A writable block starts with room for 1024 bytes and doubles its room as writes grow it
    // (`exact`: takes just `size`); false when memory runs out.
    bool room_for(uint64_t size, bool exact = false) {
        if (size <= bytes_.capacity())
            return true;
        // After take the capacity may be small, so doubling starts from at least 1024. From 1024,
        // a need of 3000 goes to 2048 and then 4096.
        uint64_t room = exact ? size : std::max<uint64_t>(kFirstRoom, bytes_.capacity());
        // Above half the range doubling would overflow, so the room jumps to exactly the size
        // needed.
        while (room < size)
            room = room > UINT64_MAX / 2 ? size : room * 2;
        // reserve throws both when memory runs out and when the size exceeds what a string can
        // hold; either becomes a plain false.
        try {
            bytes_.reserve(room);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    static constexpr uint64_t kFirstRoom = 1024;
    std::string bytes_;
    uint64_t pos_ = 0;
    const char* kind_;
};

// Bytes lent by the caller, read only.
class ViewFile final : public VirtualFile {
public:
    // Nothing is copied, so the caller's memory must outlive this object. A null pointer counts as
    // size 0, which keeps read from ever touching it.
    ViewFile(const void* data, uint64_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}
    const char* kind() const override { return "MEM"; }
    int64_t read(void* buffer, uint64_t size) override {
        if (pos_ >= size_)
            return 0;
        uint64_t n = std::min<uint64_t>(size, size_ - pos_);
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return int64_t(n);
    }
    int64_t seek(int64_t offset, int origin) override {
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(size_);
        if (origin < 0 || origin > 2 || base + offset < 0)
            return -1;
        pos_ = uint64_t(base + offset);
        return int64_t(pos_);
    }
    int64_t tell() const override { return int64_t(pos_); }
    int64_t length() override { return int64_t(size_); }
    bool view(const unsigned char** data, uint64_t* size) override {
        *data = data_;
        *size = size_;
        return true;
    }

private:
    const unsigned char* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

} // namespace

// Every return sets *error, so error must not be null. Modes other than the five spelled out here,
// "w" for example, are refused before the disk is touched.
std::unique_ptr<VirtualFile> open_disk(const std::string& windows_path, const std::string& mode,
                                       int* error) {
    int flags;
    bool writable = true;
    if (mode == "rb" || mode == "r") {
        flags = O_RDONLY;
        writable = false;
    } else if (mode == "wb") {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (mode == "r+b") {
        flags = O_RDWR;
    } else if (mode == "w+b") {
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else {
        *error = kVfBadArgument;
        return nullptr;
    }
    std::string host;
    struct stat st; // the translation's lstat serves unless it found a link (or none)
    if (!winlayer::host_path(windows_path, host, &st)) {
        *error = kVfNotFound;
        return nullptr;
    }
    // A link is followed to judge its target. If nothing is found the mode becomes 0, which passes
    // the directory check and leaves it to open to create the file or report it missing.
    if ((st.st_mode == 0 || S_ISLNK(st.st_mode)) && ::stat(host.c_str(), &st) != 0)
        st.st_mode = 0;
    // Refused here because open with O_RDONLY would succeed on a directory.
    if (S_ISDIR(st.st_mode)) {
        *error = kVfAccessDenied;
        return nullptr;
    }
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno == ENOENT || errno == ENOTDIR ? kVfNotFound : kVfAccessDenied;
        return nullptr;
    }
    // Until the object exists nothing else owns fd, hence the close on failure; afterwards the
    // destructor closes it.
    std::unique_ptr<VirtualFile> f(new (std::nothrow) DiskFile(fd, writable));
    if (!f) {
        ::close(fd);
        *error = kVfNoMemory;
        return nullptr;
    }
    f->path = windows_path;
    // Format code from the first bytes: an executable image ("MZ") is format 47, the kind the
    // scanning library hands on to the asynchronous engine; anything else stays unknown (0).
    char magic[2] = {};
    // pread leaves the file offset at 0 for the caller's first read. With "wb" the descriptor
    // cannot be read, so the format is not set from the content.
    if (::pread(fd, magic, 2, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z')
        f->info_int[kInfoFormat] = kFormatExecutable;
    // The mail stand-ins' personal stores are zip archives, told apart by their name.
    if (windows_path.size() > 4 &&
        strcasecmp(windows_path.c_str() + windows_path.size() - 4, ".pst") == 0)
        f->info_int[kInfoFormat] = kFormatMailStore;
    size_t slash = windows_path.find_last_of('\\');
    f->info_text[kInfoFullPath] = windows_path;
    f->info_text[kInfoDisplayName] =
        slash == std::string::npos ? windows_path : windows_path.substr(slash + 1);
    *error = kVfOk;
    return f;
}

// Copies the caller's block, which may be freed afterwards. Null data or size 0 gives an empty
// writable file.
std::unique_ptr<VirtualFile> open_memory(const void* data, uint64_t size) {
    std::string bytes;
    if (data && size)
        bytes.assign(static_cast<const char*>(data), size);
    return std::make_unique<MemoryFile>(std::move(bytes), true, "MEM");
}

// Answers the reserved room, not the length; null, other kinds and read-only blocks give -1.
int64_t memory_capacity(VirtualFile* file) {
    auto* m = file ? dynamic_cast<MemoryFile*>(file) : nullptr;
    return m && m->writable() ? int64_t(m->capacity()) : -1;
}

std::unique_ptr<VirtualFile> open_view(const void* data, uint64_t size) {
    return std::make_unique<ViewFile>(data, size);
}

VirtualFile* as_virtual_file(void* pointer) {
    // The magic word follows the table pointer of the object. It is copied by the kernel, which
    // never faults: the pointer is not known to be an object (nor its memory to be readable, or
    // as large as an object) until the magic matches.
    if (!pointer)
        return nullptr;
    uint32_t magic = 0;
    iovec local{&magic, sizeof magic};
    iovec remote{static_cast<char*>(pointer) + sizeof(void*), sizeof magic};
    // The layer's process id is kept (and taken again in a forked child): no getpid per check.
    if (process_vm_readv(pid_t(GetCurrentProcessId()), &local, 1, &remote, 1, 0) !=
        ssize_t(sizeof magic))
        return nullptr;
    return magic == VirtualFile::kMagic ? static_cast<VirtualFile*>(pointer) : nullptr;
}

// A file with a view is copied without moving its position. Others are read from the start and
// then put back where they were.
bool read_all(VirtualFile& file, std::string& out) {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    if (file.view(&data, &size)) {
        out.assign(reinterpret_cast<const char*>(data), size);
        return true;
    }
    int64_t pos = file.tell();
    int64_t len = file.length();
    if (len < 0 || file.seek(0, 0) != 0)
        return false;
    out.resize(uint64_t(len));
    int64_t got = file.read(out.data(), uint64_t(len));
    // The position is restored before the result is judged, so a failed read does not leave the
    // file at another place.
    if (pos >= 0)
        file.seek(pos, 0);
    if (got < 0)
        return false;
    // Cuts the buffer to what arrived, in case the file ended before the length reported earlier.
    out.resize(uint64_t(got));
    return true;
}

// Reads and parses the whole signature file on each call. An unreadable file, a failed parse and
// an absent id all answer kVfNoPart.
std::unique_ptr<VirtualFile> open_part(VirtualFile& sig, uint32_t id, int* error) {
    std::string bytes;
    SigFile parsed;
    if (!read_all(sig, bytes) ||
        parse_sigfile(bytes.data(), bytes.size(), parsed) != SigStatus::ok) {
        *error = kVfNoPart;
        return nullptr;
    }
    const SigPart* part = parsed.part(id);
    if (!part) {
        *error = kVfNoPart;
        return nullptr;
    }
    // The part is copied because parsed ends with this function; the new file does not depend on
    // sig either.
    auto f = std::make_unique<MemoryFile>(part->data, false, "SIG");
    f->info_int[kInfoFormat] = part->format;
    *error = kVfOk;
    return f;
}

} // namespace vrx
