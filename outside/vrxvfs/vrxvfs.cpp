// Virtual-file library: disk files, memory blocks, signature-file parts (vfile.h) and
// quarantine files (a disk file written as its header and the content copied into it), owned
// by the handle that opened them.
#include "vrxvfs.h"

#include "ex_part.h"
#include "family.h"
#include "platform/win32.h"
#include "core/root.h"
#include "sigfile.h"
#include "thread_error.h"
#include "vfile.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace {

standin::Controls g_controls;

// Item of a quarantine file that holds its header (a virtual file, or bytes and a length).
constexpr int kInfoQuarantineHeader = 21;

struct FileSystem {
    std::mutex mu;
    std::map<vrx::VirtualFile*, std::unique_ptr<vrx::VirtualFile>> files;
    std::set<vrx::VirtualFile*> quarantine; // "QRT" files: header first, then the content
    std::map<int, std::string> config_texts;
    std::map<int, int> config_ints;
    std::vector<HMODULE> libraries;
    // The memory-stream maker of a registered memory back end (configuration text 0).
    void* (*make_memory)(const void*, uint64_t) = nullptr;
    vrx::ThreadError last_error;

    ~FileSystem() {
        // The files first: a memory back end's files run its code as they go.
        files.clear();
        for (HMODULE m : libraries)
            FreeLibrary(m);
    }
};

vrx::Handles<FileSystem> g_handles;

constexpr size_t kBootSectorSize = 512;

// The boot sector of removable drive `index` (0 for A:): the 512-byte image drives/<letter>.boot
// beside the drive's description in the machine root, as a memory copy (writes stay in the
// copy). Not a removable drive: kVfNotAvailable; no disk or an image of another size:
// kVfNotFound.
std::unique_ptr<vrx::VirtualFile> open_boot_sector(intptr_t index, int* error) {
    if (index < 0 || index > 25) {
        *error = vrx::kVfNotAvailable;
        return nullptr;
    }
    const char letter = static_cast<char>('A' + index);
    const char root[4] = {letter, ':', '\\', '\0'};
    if (GetDriveTypeA(root) != DRIVE_REMOVABLE) {
        *error = vrx::kVfNotAvailable;
        return nullptr;
    }
    std::ifstream in(winlayer::machine_root() + "/drives/" + static_cast<char>(letter + 32) +
                         ".boot",
                     std::ios::binary);
    std::string bytes(kBootSectorSize + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in.eof() || static_cast<size_t>(in.gcount()) != kBootSectorSize) {
        *error = vrx::kVfNotFound;
        return nullptr;
    }
    auto f = vrx::open_memory(bytes.data(), kBootSectorSize);
    if (f)
        f->info_text[vrx::kInfoDisplayName] = root;
    return f;
}

// An attachment the mail helper holds in memory ("EX_" by reference): its bytes are read and
// written in place, so the helper writes back what the analysis left.
class ExPartFile final : public vrx::VirtualFile {
public:
    explicit ExPartFile(std::shared_ptr<exparts::Part> part) : part_(std::move(part)) {
        writable_ = true;
    }
    const char* kind() const override { return "EX_"; }
    int64_t read(void* buffer, uint64_t size) override {
        const std::string& b = part_->bytes;
        if (pos_ >= b.size())
            return 0;
        uint64_t n = std::min<uint64_t>(size, b.size() - pos_);
        std::memcpy(buffer, b.data() + pos_, n);
        pos_ += n;
        return int64_t(n);
    }
    int64_t write(const void* buffer, uint64_t size) override {
        std::string& b = part_->bytes;
        if (size > b.max_size() - pos_)
            return -1;
        if (pos_ + size > b.size())
            b.resize(pos_ + size);
        std::memcpy(b.data() + pos_, buffer, size);
        pos_ += size;
        info_int[vrx::kInfoChanged] = 1;
        return int64_t(size);
    }
    int64_t seek(int64_t offset, int origin) override {
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : length();
        if (origin < 0 || origin > 2 || offset < -base)
            return -1;
        pos_ = uint64_t(base + offset);
        return int64_t(pos_);
    }
    int64_t tell() const override { return int64_t(pos_); }
    int64_t length() override { return int64_t(part_->bytes.size()); }
    bool truncate(int64_t size) override {
        if (size < 0)
            return false;
        part_->bytes.resize(size_t(size));
        info_int[vrx::kInfoChanged] = 1;
        return true;
    }
    bool view(const unsigned char** data, uint64_t* size) override {
        *data = reinterpret_cast<const unsigned char*>(part_->bytes.data());
        *size = part_->bytes.size();
        return true;
    }
    // A delete leaves the content readable, as a disk file deleted under an open handle.
    void remove() {
        part_->gone = true;
        info_int[205] = 1;
    }
    // Moved out of the message: the content is written to `destination` (a folder takes it
    // under the part's name) through a temporary file renamed over it.
    bool move_to(const std::string& destination) {
        std::string target = destination;
        DWORD attributes = GetFileAttributesA(destination.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (!target.empty() && target.back() != '\\')
                target += '\\';
            target += part_->name.empty() ? std::string("part.bin") : part_->name;
        }
        std::string temp = target + ".part";
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const std::string& b = part_->bytes;
        DWORD put = 0;
        bool ok = (b.empty() ||
                   (WriteFile(h, b.data(), DWORD(b.size()), &put, nullptr) && put == b.size())) &&
                  FlushFileBuffers(h);
        CloseHandle(h);
        if (!ok || !MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileA(temp.c_str());
            return false;
        }
        part_->gone = true;
        info_text[vrx::kInfoFullPath] = target;
        return true;
    }

private:
    std::shared_ptr<exparts::Part> part_;
    uint64_t pos_ = 0;
};

// The part the mail helper holds under a reference, through its export (null when the helper
// is not loaded or holds no such part).
std::shared_ptr<exparts::Part> helper_part(const std::string& reference) {
    if (reference.compare(0, sizeof exparts::kReferencePrefix - 1, exparts::kReferencePrefix))
        return nullptr;
    HMODULE helper = GetModuleHandleA(exparts::kHelperModule);
    auto lookup =
        helper ? reinterpret_cast<exparts::Lookup>(GetProcAddress(helper, exparts::kLookupExport))
               : nullptr;
    std::shared_ptr<exparts::Part> part;
    if (!lookup || lookup(reference.c_str(), &part) != 0)
        return nullptr;
    return part;
}

// Every live file and its owner, so that a pointer that is no live file is never used. Looked
// up by every call of every thread and changed by every open and close: kept in shards by
// address, so that threads working on different files seldom meet on one lock.
constexpr size_t kShards = 16;
// The content digest of a disk file, kept with the state of the file it was made from.
struct KeptDigest {
    unsigned char bytes[16];
    struct stat made;
};

struct alignas(64) FileShard {
    std::shared_mutex mu;
    std::unordered_map<const void*, FileSystem*> files;
    std::unordered_map<const void*, KeptDigest> digests; // of live disk files
};
FileShard g_shards[kShards];

size_t shard_index(const void* p) {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> 60) %
           kShards;
}

FileShard& shard_of(const void* p) {
    return g_shards[shard_index(p)];
}

// The information items of a file are read and set under the lock of its shard (a file is
// used by one thread at a time; another thread may ask about it meanwhile).
struct alignas(64) InfoLock {
    std::mutex mu;
};
InfoLock g_info_locks[kShards];

std::mutex& info_lock(const void* file) {
    return g_info_locks[shard_index(file)].mu;
}

bool is_file(const void* p) {
    FileShard& shard = shard_of(p);
    std::shared_lock<std::shared_mutex> lock(shard.mu);
    return shard.files.count(p) != 0;
}

struct Call {
    std::shared_ptr<FileSystem> fs;
    vrx::VirtualFile* file = nullptr;
    // Made by another handle of this library or by another analysis library (a member of a
    // packed file): served, never closed here.
    bool foreign = false;
    // Made by another handle: only read and asked for information, never changed here.
    bool other = false;
};

// The handle and, when asked, the file of a call; null fs for a bad handle. A live file of
// another handle of this process, and one that another analysis library made (members of
// packed files), are used as they are and never closed here.
Call resolve(void* handle, void* file, bool need_file) {
    Call c;
    c.fs = g_handles.find(handle);
    if (!c.fs || !need_file)
        return c;
    {
        FileShard& shard = shard_of(file);
        std::shared_lock<std::shared_mutex> lock(shard.mu);
        auto it = shard.files.find(file);
        if (it != shard.files.end()) {
            c.file = static_cast<vrx::VirtualFile*>(file);
            c.foreign = c.other = it->second != c.fs.get();
            return c;
        }
    }
    c.file = vrx::as_virtual_file(file);
    c.foreign = c.file != nullptr;
    return c;
}

// Information items computed from the content.
constexpr int kInfoDigest = 18;    // text: the 16 bytes of the content's MD5
constexpr int kInfoLabel = 23;     // text: the label set, else the kind the first bytes show
constexpr int kInfoUnusable = 205; // integer: 1 once a disk file was deleted under it

// The MD5 of the whole content, read from the start in pieces (the position is restored).
bool content_digest(vrx::VirtualFile& f, unsigned char out[16]) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
        return false;
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    bool ok = true;
    if (f.view(&data, &size)) {
        ok = EVP_DigestUpdate(md.get(), data, size) == 1;
    } else {
        int64_t pos = f.tell();
        if (f.seek(0, 0) != 0)
            return false;
        std::vector<char> piece(size_t(1) << 20);
        for (;;) {
            int64_t n = f.read(piece.data(), piece.size());
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            ok = EVP_DigestUpdate(md.get(), piece.data(), size_t(n)) == 1;
            if (!ok)
                break;
        }
        if (pos >= 0)
            f.seek(pos, 0);
    }
    unsigned length = 0;
    return ok && EVP_DigestFinal_ex(md.get(), out, &length) == 1 && length == 16;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The content digest; a disk file's is made once and kept while the file stays as it was then
// (same size, change and write times), so that asking again does not read the file again.
bool kept_digest(vrx::VirtualFile& f, unsigned char out[16]) {
    const int fd = f.host_fd();
    struct stat now;
    if (fd < 0 || ::fstat(fd, &now) != 0)
        return content_digest(f, out);
    FileShard& shard = shard_of(&f);
    {
        std::shared_lock<std::shared_mutex> lock(shard.mu);
        auto it = shard.digests.find(&f);
        if (it != shard.digests.end() && same_state(it->second.made, now)) {
            std::memcpy(out, it->second.bytes, 16);
            return true;
        }
    }
    if (!content_digest(f, out))
        return false;
    struct stat after;
    if (::fstat(fd, &after) != 0 || !same_state(now, after))
        return true; // changed while it was read: not kept
    KeptDigest kept;
    std::memcpy(kept.bytes, out, 16);
    kept.made = now;
    std::lock_guard<std::shared_mutex> lock(shard.mu);
    if (shard.files.count(&f))
        shard.digests[&f] = kept;
    return true;
}

// The kind of content its first bytes show; empty for content of no known kind.
std::string content_label(vrx::VirtualFile& f) {
    struct Magic {
        const char* bytes;
        size_t size;
        const char* label;
    };
    static const Magic kMagics[] = {
        {"MZ", 2, "EXE"},
        {"PK\x03\x04", 4, "ZIP"},
        {"%PDF", 4, "PDF"},
        {"\xD0\xCF\x11\xE0", 4, "OLE"},
        {"<?xml", 5, "XML"},
        {"\x7F"
         "ELF",
         4, "ELF"},
        {"\x1F\x8B", 2, "GZIP"},
        {"Rar!", 4, "RAR"},
    };
    char head[8] = {};
    int64_t pos = f.tell();
    int64_t n = f.seek(0, 0) == 0 ? f.read(head, sizeof head) : -1;
    if (pos >= 0)
        f.seek(pos, 0);
    if (n <= 0)
        return {};
    for (const Magic& m : kMagics)
        if (uint64_t(n) >= m.size && std::memcmp(head, m.bytes, m.size) == 0)
            return m.label;
    return {};
}

// 1 for a disk file whose name no longer leads to it (deleted under it) or that cannot be
// examined any more, else what was set.
int unusable(vrx::VirtualFile& f) {
    int fd = f.host_fd();
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0))
        return 1;
    auto it = f.info_int.find(kInfoUnusable);
    return it == f.info_int.end() ? 0 : int(it->second);
}

int fail(FileSystem& fs, int error) {
    fs.last_error = error; // kept per thread under its own lock
    return error;
}

void* adopt(FileSystem& fs, std::unique_ptr<vrx::VirtualFile> f) {
    vrx::VirtualFile* raw = f.get();
    {
        std::lock_guard<std::mutex> lock(fs.mu);
        fs.files[raw] = std::move(f);
    }
    FileShard& shard = shard_of(raw);
    std::lock_guard<std::shared_mutex> lock(shard.mu);
    shard.files[raw] = &fs;
    return raw;
}

void drop(FileSystem& fs, vrx::VirtualFile* f) {
    {
        FileShard& shard = shard_of(f);
        std::lock_guard<std::shared_mutex> lock(shard.mu);
        shard.files.erase(f);
        shard.digests.erase(f);
    }
    std::unique_ptr<vrx::VirtualFile> gone;
    std::lock_guard<std::mutex> lock(fs.mu);
    fs.quarantine.erase(f);
    auto it = fs.files.find(f);
    if (it != fs.files.end()) {
        gone = std::move(it->second);
        fs.files.erase(it);
    }
}

std::string text_of(const char* text, int length) {
    if (!text)
        return {};
    return length > 0 ? std::string(text, strnlen(text, size_t(length))) : std::string(text);
}

// Copies the whole of `from` over `to` from the start (after `head`) and cuts `to` to the same
// length.
bool copy_content(vrx::VirtualFile& to, vrx::VirtualFile& from, const std::string& head = {}) {
    if (from.seek(0, 0) != 0 || to.seek(0, 0) != 0 || !to.writable())
        return false;
    if (!head.empty() && to.write(head.data(), head.size()) != int64_t(head.size()))
        return false;
    std::vector<char> buf(1 << 16);
    int64_t total = int64_t(head.size());
    for (;;) {
        int64_t n = from.read(buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (to.write(buf.data(), uint64_t(n)) != n)
            return false;
        total += n;
    }
    bool ok = to.truncate(total);
    from.seek(0, 0);
    to.seek(0, 0);
    return ok;
}

int64_t transfer(void* handle, void* a, uint64_t size, uint64_t count, void* b, bool writing,
                 const char* name) {
    if (auto r = vrx::gate<int64_t>(g_controls, name, -1))
        return *r;
    // The file is the last argument as in the C library; callers that put it first work too.
    void* file = is_file(b) ? b : is_file(a) ? a : nullptr;
    void* buffer = file == b ? a : b;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return -1;
    if (!c.file || !buffer || (size && count > UINT64_MAX / size) || (writing && c.other)) {
        fail(*c.fs, 3);
        return -1;
    }
    if (size == 0 || count == 0)
        return 0;
    int64_t n = writing ? c.file->write(buffer, size * count) : c.file->read(buffer, size * count);
    if (n < 0) {
        fail(*c.fs, writing ? 13 : 5);
        return -1;
    }
    return n / int64_t(size);
}

} // namespace

extern "C" {

void* VFSInitializeVirtualFileSystem(int flags) {
    if (auto r = vrx::gate<void*>(g_controls, "VFSInitializeVirtualFileSystem", nullptr))
        return *r;
    g_controls.record("VFSInitializeVirtualFileSystem", std::to_string(flags));
    try {
        return g_handles.add(std::make_unique<FileSystem>());
    } catch (const std::exception&) {
        return nullptr;
    }
}

int VFSFreeVirtualFileSystem(void* handle) {
    g_controls.enter("VFSFreeVirtualFileSystem");
    auto fs = g_handles.find(handle);
    if (!fs)
        return 3;
    {
        for (FileShard& shard : g_shards) {
            std::lock_guard<std::shared_mutex> lock(shard.mu);
            for (auto it = shard.files.begin(); it != shard.files.end();)
                it = it->second == fs.get() ? shard.files.erase(it) : std::next(it);
        }
    }
    g_handles.remove(handle);
    return 0;
}

int VFSUpdateSystem(void* handle, void* file, int type) {
    if (auto r = vrx::gate<int>(g_controls, "VFSUpdateSystem", 1))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file)
        return fail(*c.fs, 3);
    std::string bytes;
    if (!vrx::read_all(*c.file, bytes))
        return fail(*c.fs, 5);
    g_controls.record("VFSUpdateSystem",
                      std::to_string(type) + " " + std::to_string(bytes.size()) + " bytes");
    return 0;
}

void* VFSOpen(void* handle, const char* kind, const void* name, const void* last) {
    if (auto r = vrx::gate<void*>(g_controls, "VFSOpen", nullptr))
        return *r;
    auto fs = g_handles.find(handle);
    if (!fs)
        return nullptr;
    if (!kind) {
        fail(*fs, 3);
        return nullptr;
    }
    try {
        std::string k = kind;
        int error = 0;
        std::unique_ptr<vrx::VirtualFile> f;
        if (k == "DIS") {
            if (!name || !last) {
                fail(*fs, 3);
                return nullptr;
            }
            g_controls.record("VFSOpen", "DIS " + std::string(static_cast<const char*>(name)) +
                                             " " + static_cast<const char*>(last));
            f = vrx::open_disk(static_cast<const char*>(name), static_cast<const char*>(last),
                               &error);
        } else if (k == "EX_") {
            // A message part the mail client saved to a file: read and written in place, shown
            // under the part's own name; a zip archive says it is a container.
            if (!name) {
                fail(*fs, 3);
                return nullptr;
            }
            std::string shown = last ? static_cast<const char*>(last) : "";
            g_controls.record("VFSOpen",
                              "EX_ " + std::string(static_cast<const char*>(name)) + " " + shown);
            if (auto part = helper_part(static_cast<const char*>(name)))
                f = std::make_unique<ExPartFile>(std::move(part));
            else
                f = vrx::open_disk(static_cast<const char*>(name), "r+b", &error);
            if (f) {
                if (!shown.empty())
                    f->info_text[vrx::kInfoDisplayName] = shown;
                char magic[4] = {};
                if (f->read(magic, 4) == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0)
                    f->info_int[vrx::kInfoContainer] = 1;
                f->seek(0, 0);
            }
        } else if (k == "SIG") {
            Call c = resolve(handle, const_cast<void*>(name), true);
            if (!c.file || !last) {
                fail(*fs, 3);
                return nullptr;
            }
            uint32_t id = *static_cast<const uint32_t*>(last);
            char b[16];
            std::snprintf(b, sizeof b, "%X", id);
            g_controls.record("VFSOpen", std::string("SIG ") + b);
            f = vrx::open_part(*c.file, id, &error);
        } else if (k == "MEM") {
            uint32_t length = last ? *static_cast<const uint32_t*>(last) : 0;
            g_controls.record("VFSOpen", "MEM " + std::to_string(length));
            void* (*make)(const void*, uint64_t) = nullptr;
            {
                std::lock_guard<std::mutex> lock(fs->mu);
                make = fs->make_memory;
            }
            if (make) {
                f.reset(static_cast<vrx::VirtualFile*>(make(name, name ? length : 0)));
                if (!f)
                    error = vrx::kVfNoMemory;
            } else {
                f = vrx::open_memory(name, name ? length : 0);
            }
        } else if (k == "QRT") {
            if (!name || !last) {
                fail(*fs, 3);
                return nullptr;
            }
            g_controls.record("VFSOpen", "QRT " + std::string(static_cast<const char*>(name)) +
                                             " " + static_cast<const char*>(last));
            f = vrx::open_disk(static_cast<const char*>(name), static_cast<const char*>(last),
                               &error);
            if (f) {
                void* q = adopt(*fs, std::move(f));
                std::lock_guard<std::mutex> lock(fs->mu);
                fs->quarantine.insert(static_cast<vrx::VirtualFile*>(q));
                return q;
            }
        } else if (k == "SEC") {
            const intptr_t index = reinterpret_cast<intptr_t>(name);
            g_controls.record("VFSOpen", "SEC " + std::to_string(index));
            f = open_boot_sector(index, &error);
        } else {
            g_controls.record("VFSOpen", k);
            error = vrx::kVfNotAvailable;
        }
        if (!f) {
            fail(*fs, error ? error : 9);
            return nullptr;
        }
        return adopt(*fs, std::move(f));
    } catch (const std::exception&) {
        fail(*fs, 9);
        return nullptr;
    }
}

int VFSClose(void* handle, void* file) {
    g_controls.enter("VFSClose");
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.foreign)
        return fail(*c.fs, 3);
    drop(*c.fs, c.file);
    return 0;
}

int VFSCopy(void* handle, void* destination, void* source) {
    if (auto r = vrx::gate<int>(g_controls, "VFSCopy", 4))
        return *r;
    Call to = resolve(handle, destination, true), from = resolve(handle, source, true);
    if (!to.fs)
        return 3;
    if (!to.file || !from.file || to.file == from.file || to.other)
        return fail(*to.fs, 3);
    g_controls.record("VFSCopy", to.file->path + " <- " + from.file->path);
    std::string head;
    bool quarantine = false;
    {
        std::lock_guard<std::mutex> lock(to.fs->mu);
        quarantine = to.fs->quarantine.count(to.file) != 0;
    }
    if (quarantine) {
        std::lock_guard<std::mutex> lock(info_lock(to.file));
        head = to.file->info_text[kInfoQuarantineHeader];
    }
    return copy_content(*to.file, *from.file, head) ? 0 : fail(*to.fs, 4);
}

int VFSMove(void* handle, void* file, const char* destination) {
    if (auto r = vrx::gate<int>(g_controls, "VFSMove", 4))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (auto* part = dynamic_cast<ExPartFile*>(c.file); part && !c.other && destination) {
        g_controls.record("VFSMove", std::string("EX_ -> ") + destination);
        return part->move_to(destination) ? 0 : fail(*c.fs, 4);
    }
    if (!c.file || c.other || !destination || c.file->path.empty())
        return fail(*c.fs, 3);
    g_controls.record("VFSMove", c.file->path + " -> " + destination);
    // A folder takes the file under its own name.
    std::string target = destination;
    DWORD attributes = GetFileAttributesA(destination);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        size_t slash = c.file->path.find_last_of('\\');
        if (!target.empty() && target.back() != '\\')
            target += '\\';
        target += slash == std::string::npos ? c.file->path : c.file->path.substr(slash + 1);
    }
    if (!MoveFileExA(c.file->path.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return fail(*c.fs, 4);
    c.file->path = target;
    c.file->info_text[vrx::kInfoFullPath] = target;
    return 0;
}

int VFSDelete(void* handle, void* file) {
    if (auto r = vrx::gate<int>(g_controls, "VFSDelete", 4))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.other)
        return fail(*c.fs, 3);
    g_controls.record("VFSDelete", c.file->path);
    if (auto* part = dynamic_cast<ExPartFile*>(c.file)) { // the helper's attachment goes
        part->remove();
        return 0;
    }
    if (c.file->path.empty()) // a memory block or part: its content goes
        return c.file->truncate(0) ? 0 : fail(*c.fs, 4);
    return DeleteFileA(c.file->path.c_str()) ? 0 : fail(*c.fs, 5);
}

int VFSRename(void* handle, void* file, const char* name) {
    if (auto r = vrx::gate<int>(g_controls, "VFSRename", 4))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.other || c.file->path.empty())
        return fail(*c.fs, 3);
    std::string target;
    if (name) {
        target = name;
    } else { // a free name beside the file
        for (int i = 0; i < 1000 && target.empty(); ++i) {
            std::string t = c.file->path + (i ? "." + std::to_string(i) : "") + ".vir";
            if (GetFileAttributesA(t.c_str()) == INVALID_FILE_ATTRIBUTES)
                target = t;
        }
    }
    g_controls.record("VFSRename", c.file->path + " -> " + target);
    if (target.empty() || !MoveFileExA(c.file->path.c_str(), target.c_str(), 0))
        return fail(*c.fs, 4);
    c.file->path = target;
    c.file->info_text[vrx::kInfoFullPath] = target;
    size_t slash = target.find_last_of('\\');
    c.file->info_text[vrx::kInfoDisplayName] =
        slash == std::string::npos ? target : target.substr(slash + 1);
    return 0;
}

int64_t VFSFilelength(void* handle, void* file) {
    if (auto r = vrx::gate<int64_t>(g_controls, "VFSFilelength", -1))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.file) {
        if (c.fs)
            fail(*c.fs, 3);
        return -1;
    }
    return c.file->length();
}

int VFSSeek(void* handle, void* file, int64_t offset, int origin) {
    if (auto r = vrx::gate<int>(g_controls, "VFSSeek", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file)
        return fail(*c.fs, 3);
    return c.file->seek(offset, origin) >= 0 ? 0 : fail(*c.fs, 3);
}

int64_t VFSTell(void* handle, void* file) {
    if (auto r = vrx::gate<int64_t>(g_controls, "VFSTell", -1))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.file) {
        if (c.fs)
            fail(*c.fs, 3);
        return -1;
    }
    return c.file->tell();
}

int64_t VFSRead(void* handle, void* a, uint64_t size, uint64_t count, void* b) {
    return transfer(handle, a, size, count, b, false, "VFSRead");
}

int64_t VFSWrite(void* handle, void* a, uint64_t size, uint64_t count, void* b) {
    return transfer(handle, a, size, count, b, true, "VFSWrite");
}

int VFSChsize(void* handle, void* file, int64_t size) {
    if (auto r = vrx::gate<int>(g_controls, "VFSChsize", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.other)
        return fail(*c.fs, 3);
    return c.file->truncate(size) ? 0 : fail(*c.fs, 13);
}

int VFSGetInfoInt(void* handle, void* file, int item, int* value) {
    if (auto r = vrx::gate<int>(g_controls, "VFSGetInfoInt", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || !value)
        return fail(*c.fs, 3);
    if (item == kInfoUnusable) {
        *value = unusable(*c.file);
        return 0;
    }
    std::lock_guard<std::mutex> lock(info_lock(c.file));
    auto it = c.file->info_int.find(item);
    if (it == c.file->info_int.end()) {
        if (item == vrx::kInfoFormat || item == vrx::kInfoContainer || item == vrx::kInfoChanged) {
            *value = 0;
            return 0;
        }
        c.fs->last_error = 3;
        return 3;
    }
    *value = int(it->second);
    return 0;
}

int VFSSetInfoInt(void* handle, void* file, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "VFSSetInfoInt", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.other || item == vrx::kInfoChanged)
        return fail(*c.fs, 3);
    g_controls.record("VFSSetInfoInt", std::to_string(item) + " " + std::to_string(value));
    std::lock_guard<std::mutex> lock(info_lock(c.file));
    c.file->info_int[item] = value;
    return 0;
}

int VFSGetInfoString(void* handle, void* file, int item, char* buffer, int size) {
    if (auto r = vrx::gate<int>(g_controls, "VFSGetInfoString", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || !buffer || size <= 0)
        return fail(*c.fs, 3);
    if (item == kInfoDigest) { // 16 bytes, not a text
        unsigned char digest[16];
        if (size < 16)
            return fail(*c.fs, 1);
        if (!kept_digest(*c.file, digest))
            return fail(*c.fs, 5);
        std::memcpy(buffer, digest, 16);
        if (size > 16)
            buffer[16] = 0;
        return 0;
    }
    bool label_set = false;
    if (item == kInfoLabel) { // a label set on the file wins over the one found by content
        std::lock_guard<std::mutex> lock(info_lock(c.file));
        label_set = c.file->info_text.count(item) != 0;
    }
    if (item == kInfoLabel && !label_set) {
        std::string label = content_label(*c.file);
        if (label.empty()) { // nothing known: no such information, as for any unset item
            buffer[0] = 0;
            return fail(*c.fs, 3);
        }
        if (label.size() + 1 > size_t(size)) {
            buffer[0] = 0;
            return fail(*c.fs, 1);
        }
        std::memcpy(buffer, label.c_str(), label.size() + 1);
        return 0;
    }
    std::lock_guard<std::mutex> lock(info_lock(c.file));
    auto it = c.file->info_text.find(item);
    if (it == c.file->info_text.end()) {
        buffer[0] = 0;
        c.fs->last_error = 3;
        return 3;
    }
    if (it->second.size() + 1 > size_t(size)) {
        buffer[0] = 0;
        c.fs->last_error = 1;
        return 1;
    }
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 0;
}

int VFSSetInfoString(void* handle, void* file, int item, const char* text, int length) {
    if (auto r = vrx::gate<int>(g_controls, "VFSSetInfoString", 3))
        return *r;
    Call c = resolve(handle, file, true);
    if (!c.fs)
        return 3;
    if (!c.file || c.other || !text)
        return fail(*c.fs, 3);
    bool header = false;
    {
        std::lock_guard<std::mutex> lock(c.fs->mu);
        header = item == kInfoQuarantineHeader && c.fs->quarantine.count(c.file);
    }
    std::string t;
    if (header) { // the header of a quarantine file: a virtual file, or the bytes given
        Call h = resolve(handle, const_cast<char*>(text), true);
        if (h.file) {
            if (!vrx::read_all(*h.file, t))
                return fail(*c.fs, 5);
        } else if (length > 0) {
            t.assign(text, size_t(length));
        }
        g_controls.record("VFSSetInfoString", std::to_string(item) + " header of " +
                                                  std::to_string(t.size()) + " bytes");
    } else {
        t = text_of(text, length);
        g_controls.record("VFSSetInfoString", std::to_string(item) + " " + t);
    }
    std::lock_guard<std::mutex> lock(info_lock(c.file));
    c.file->info_text[item] = t;
    return 0;
}

int VFSSetConfigInt(void* handle, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "VFSSetConfigInt", 3))
        return *r;
    auto fs = g_handles.find(handle);
    if (!fs)
        return 3;
    g_controls.record("VFSSetConfigInt", std::to_string(item) + " " + std::to_string(value));
    std::lock_guard<std::mutex> lock(fs->mu);
    fs->config_ints[item] = value;
    return 0;
}

int VFSSetConfigString(void* handle, int item, const char* text, int length) {
    if (auto r = vrx::gate<int>(g_controls, "VFSSetConfigString", 3))
        return *r;
    auto fs = g_handles.find(handle);
    if (!fs)
        return 3;
    if (!text)
        return fail(*fs, 3);
    std::string t = text_of(text, length);
    g_controls.record("VFSSetConfigString", std::to_string(item) + " " + t);
    if (item == 0) { // a further virtual-file library
        HMODULE m = LoadLibraryExA(t.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m)
            return fail(*fs, 5);
        // A memory back end makes the memory files from now on.
        auto make =
            reinterpret_cast<void* (*)(const void*, uint64_t)>(GetProcAddress(m, "MemStrm_Create"));
        std::lock_guard<std::mutex> lock(fs->mu);
        fs->libraries.push_back(m);
        if (make)
            fs->make_memory = make;
    }
    std::lock_guard<std::mutex> lock(fs->mu);
    fs->config_texts[item] = t;
    return 0;
}

int VFSGetLastError(void* handle) {
    g_controls.enter("VFSGetLastError");
    auto fs = g_handles.find(handle);
    if (!fs)
        return 3;
    std::lock_guard<std::mutex> lock(fs->mu);
    return fs->last_error;
}

int VFSStripConfidentialInformation(void* handle, void* a2, void* a3) {
    if (auto r = vrx::gate<int>(g_controls, "VFSStripConfidentialInformation", 3))
        return *r;
    if (!g_handles.find(handle))
        return 3;
    g_controls.record("VFSStripConfidentialInformation", vrx::word(a2) + " " + vrx::word(a3));
    return 0;
}

int vrxvfs_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
