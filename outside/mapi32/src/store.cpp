// Profiles, entry identifiers and named properties of the folder-backed store.
#include "store.h"

#include "mailstore.h"

#include <cstring>

namespace mapi32 {

namespace {

// Opened under HKEY_CURRENT_USER. Each subkey is a profile, and the "DefaultProfile" value sits on
// this key itself.
constexpr char kProfilesKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// The store provider's identifier, the first bytes of each entry identifier after the flags.
constexpr unsigned char kProvider[16] = {0x51, 0x4D, 0x53, 0x46, 0x6F, 0x6C, 0x64, 0x65,
                                         0x72, 0x53, 0x74, 0x6F, 0x72, 0x65, 0x00, 0x01};
// Offset of the kind byte: 4 flag bytes, 16 of provider and 16 of store identity make 36. The
// relative path starts at 37 and runs to the end without a terminator, so the size must travel
// with the bytes.
constexpr size_t kPrefix = 4 + 16 + 16;

// Returns an empty string for a value that is missing, not text, or too long for the buffer, so
// callers cannot tell these apart.
std::string ReadString(HKEY key, const char* name) {
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // Registry text may be stored without a terminating null, so one is written after the bytes
    // received; the query was given one byte less than the buffer to leave room.
    buffer[std::min<DWORD>(size, sizeof buffer - 1)] = '\0';
    return buffer;
}

// Folds case before hashing, so "C:\Mail" and "c:\mail" give the same value. Changing the folding
// or the constants would invalidate identifiers callers have kept.
uint64_t Fnv(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (char c : text) {
        h ^= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        h *= 0x100000001B3ull;
    }
    return h;
}

} // namespace

std::vector<Profile> ReadProfiles() {
    std::vector<Profile> out;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return out;
    std::string preferred = ReadString(root, "DefaultProfile");
    for (DWORD i = 0;; ++i) {
        char name[256] = {};
        // Reset on every pass because RegEnumKeyExA replaces it with the length of the name found.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        Profile p;
        p.name = name;
        p.storeFolder = ReadString(key, "StoreFolder");
        RegCloseKey(key);
        // PathOf adds its own separator, and the store identity is hashed from this text, so
        // "D:\Mail\" and "D:\Mail" must become the same string.
        while (!p.storeFolder.empty() && p.storeFolder.back() == '\\')
            p.storeFolder.pop_back();
        p.isDefault = _stricmp(p.name.c_str(), preferred.c_str()) == 0;
        // A subkey without a store folder is not a profile of this store and is left out.
        if (!p.storeFolder.empty())
            out.push_back(std::move(p));
    }
    RegCloseKey(root);
    return out;
}

// The identity comes from the folder alone, not the profile name: two profiles on one folder
// accept each other's identifiers, while moving the folder makes old ones foreign. Two seeds give
// the two 8-byte halves.
Store::Store(std::string profile, std::string folder)
    : profile_(std::move(profile)), folder_(std::move(folder)) {
    uint64_t a = Fnv(folder_, 0xCBF29CE484222325ull), b = Fnv(folder_, 0x84222325CBF29CE4ull);
    std::memcpy(id_.data(), &a, 8);
    std::memcpy(id_.data() + 8, &b, 8);
}

std::string Store::PathOf(const std::string& relative) const {
    return relative.empty() ? folder_ : folder_ + "\\" + relative;
}

std::string Store::EntryId(char kind, const std::string& relative) const {
    std::string id(4, '\0');
    id.append(reinterpret_cast<const char*>(kProvider), 16);
    id.append(reinterpret_cast<const char*>(id_.data()), 16);
    id += kind;
    id += relative;
    return id;
}

// Reverses EntryId. The smallest valid size is 37, a kind with an empty path. On false, kind and
// relative may already have been overwritten, so callers must not use them.
bool Store::ParseEntryId(const void* bytes, size_t size, char& kind, std::string& relative) const {
    if (!bytes || size < kPrefix + 1)
        return false;
    auto* b = static_cast<const unsigned char*>(bytes);
    if (std::memcmp(b + 4, kProvider, 16) != 0 || std::memcmp(b + 20, id_.data(), 16) != 0)
        return false;
    kind = char(b[kPrefix]);
    relative.assign(reinterpret_cast<const char*>(b + kPrefix + 1), size - kPrefix - 1);
    if (kind != kStoreEntry && kind != kFolderEntry && kind != kMessageEntry)
        return false;
    // Every part of the path must be a plain name: an identifier never leaves the store.
    size_t start = 0;
    // An empty path skips the loop and means the store folder. "Inbox\a.eml" is checked as
    // "Inbox", then "a.eml". With "a\" start reaches the size, 2, and the empty last part is
    // refused, which is why the comparison includes equality.
    while (!relative.empty() && start <= relative.size()) {
        size_t end = relative.find('\\', start);
        std::string part =
            relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!IsPlainName(part))
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Must be called with namesMu_ held. The flag is set before reading, so the file is read at most
// once per Store and a missing one means an empty table.
void Store::LoadNames() {
    if (namesLoaded_)
        return;
    namesLoaded_ = true;
    std::string bytes;
    if (!mailstore::ReadFileBytes(PathOf(".names"), bytes))
        return;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        std::string line =
            bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? bytes.size() : end + 1;
        while (!line.empty() && (line.back() == '\r'))
            line.pop_back();
        // A name's position is its identifier, so the order of lines in the file must not change.
        // Blank lines take no position.
        if (!line.empty() && names_.size() < 0x7FFE)
            names_.push_back(line);
    }
}

// Identifiers are 0x8000 plus the position: the third name is 0x8002. The limit of 0x7FFE names
// keeps the highest at 0xFFFD. Names are compared with case, and line breaks are refused because
// the file holds one name per line.
ULONG Store::IdOfName(const std::string& name, bool create) {
    if (name.empty() || name.find_first_of("\r\n=") != std::string::npos)
        return 0;
    std::lock_guard<std::mutex> lock(namesMu_);
    LoadNames();
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return ULONG(0x8000 + i);
    if (!create || names_.size() >= 0x7FFE)
        return 0;
    names_.push_back(name);
    std::string text;
    for (const std::string& n : names_)
        text += n + "\r\n";
    // The whole table is rewritten, and a failed write removes the new name again, so no
    // identifier is handed out that the file does not hold.
    if (!mailstore::WriteFileAtomic(PathOf(".names"), text)) {
        names_.pop_back();
        return 0;
    }
    return ULONG(0x8000 + names_.size() - 1);
}

std::string Store::NameOfId(ULONG id) {
    std::lock_guard<std::mutex> lock(namesMu_);
    LoadNames();
    // The lower bound is tested first because the unsigned subtraction would wrap for smaller
    // identifiers.
    if (id < 0x8000 || id - 0x8000 >= names_.size())
        return {};
    return names_[id - 0x8000];
}

std::string ParentOf(const std::string& relative) {
    size_t slash = relative.rfind('\\');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string LeafOf(const std::string& relative) {
    size_t slash = relative.rfind('\\');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

bool IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|')
            return false;
    return true;
}

} // namespace mapi32
