/*
 * Puts files, directories, registry keys and values back on the system and records each new item
 * in items_, so that Undo can walk the list backwards and delete what was made. WriteFile,
 * MakeDirectory and MakeKey turn descriptor text into binary through Descriptor before they create
 * anything, so a bad text leaves the system unchanged. File content first goes to a temporary
 * listed in temporaries_, which Undo or the destructor deletes if the rename never happens. Commit
 * empties items_, after which Undo no longer touches finished items.
 */
#include "restore_apply.h"

#include "codes.h"
#include "host.h"
#include "quarantine/test_pause.h"
#include "utilities.h"

#include <algorithm>
#include <cstring>

namespace qelement {

namespace {

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The parts a descriptor text carries (no SACL ever).
SECURITY_INFORMATION parts_of(const std::string& sddl) {
    // "O:BAG:SYD:(A;;FA;;;SY)" sets all three flags; "D:(A;;FA;;;SY)" sets the DACL flag alone, so
    // owner and group stay as Windows assigned them.
    SECURITY_INFORMATION si = 0;
    if (sddl.find("O:") != std::string::npos)
        si |= OWNER_SECURITY_INFORMATION;
    if (sddl.find("G:") != std::string::npos)
        si |= GROUP_SECURITY_INFORMATION;
    if (sddl.find("D:") != std::string::npos)
        si |= DACL_SECURITY_INFORMATION;
    return si & kOwnerGroupDacl;
}

// Cuts at the first backslash: "HKLM\Software\X" gives the HKLM root and "Software\X". A path
// without a backslash leaves `sub` empty, and an unknown root name returns false.
bool split_key(const std::string& path, HKEY& root, std::string& sub) {
    size_t s = path.find('\\');
    root = RootKeyByName(path.substr(0, s));
    sub = s == std::string::npos ? std::string() : path.substr(s + 1);
    return root != nullptr;
}

} // namespace

std::string OwnerOf(const std::string& sddl) {
    size_t o = sddl.find("O:");
    if (o == std::string::npos)
        return {};
    // The nearest later section mark ends the owner, so "O:BAG:SYD:" gives "BA"; with no mark
    // after it, "O:SY" runs to the end of the text and gives "SY".
    size_t end = sddl.size();
    for (const char* next : {"G:", "D:", "S:"}) {
        size_t p = sddl.find(next, o + 2);
        if (p != std::string::npos && p < end)
            end = p;
    }
    return sddl.substr(o + 2, end - o - 2);
}

// The P flag blocks inherited entries and OICI passes each entry on to files and folders made
// inside. SY and BA already have entries, so such an owner adds no duplicate.
std::string RestoreFolderSecurity(const std::string& owner) {
    std::string s = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!owner.empty() && owner != "SY" && owner != "BA")
        s += "(A;OICI;FA;;;" + owner + ")";
    return s;
}

// Empty text returns 0 with an empty buffer, which the callers take as "apply no security". After
// a failure the buffer is empty too.
int RestoreJournal::Descriptor(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.empty())
        return 0;
    uint32_t size = 0;
    // The first call has no buffer and must fail with kInsufficientBuffer to deliver the size; a
    // plain success here gives nothing to allocate and is turned into an error.
    int r = host_.ConvertDescriptor(text.c_str(), nullptr, &size);
    if (r != kInsufficientBuffer || size == 0)
        return r == 0 ? static_cast<int>(ERROR_INVALID_SECURITY_DESCR) : r;
    out.resize(size);
    r = host_.ConvertDescriptor(text.c_str(), out.data(), &size);
    if (r == 0 && !IsValidSecurityDescriptor(out.data()))
        r = static_cast<int>(ERROR_INVALID_SECURITY_DESCR);
    if (r != 0)
        out.clear();
    return r;
}

int RestoreJournal::WriteFile(const std::string& target, const std::string& bytes,
                              const std::string& security, DWORD attributes) {
    std::vector<uint8_t> sd;
    int r = Descriptor(security, sd);
    if (r != 0)
        return r;
    // Checked early to save the writing; a target that appears later is still caught by the
    // rename.
    if (GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return kAlreadyExists;
    // A temporary beside the target keeps the rename on one volume, and CREATE_NEW refuses to
    // write into a leftover of the same name.
    std::string tmp = target + "." + std::to_string(GetCurrentProcessId()) + ".rst";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    // Listed as soon as it exists, so the error returns below can leave its deletion to
    // RemoveTemporaries.
    temporaries_.push_back(tmp);
    size_t done = 0;
    while (r == 0 && done < bytes.size()) {
        // At most 1 MiB per call keeps the count within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5
        // MiB. Empty content skips the loop and gives an empty file.
        DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + done, n, &written, nullptr) || written != n)
            r = static_cast<int>(GetLastError());
        done += n;
    }
    // Flushed before the rename, so the final name does not appear while its data is still only in
    // the cache.
    if (r == 0 && !FlushFileBuffers(h))
        r = static_cast<int>(GetLastError());
    CloseHandle(h);
    if (r == 0 && !sd.empty() && !SetFileSecurityA(tmp.c_str(), parts_of(security), sd.data()))
        r = static_cast<int>(GetLastError());
    if (r == 0 && attributes != INVALID_FILE_ATTRIBUTES) {
        // Directory and device bits do not apply to a file; if nothing else was set, as with 0x10
        // alone, NORMAL takes the place of zero.
        DWORD a = attributes & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE);
        if (!SetFileAttributesA(tmp.c_str(), a ? a : FILE_ATTRIBUTE_NORMAL))
            r = static_cast<int>(GetLastError());
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, which keeps a
    // foreign file intact.
    if (r == 0 && !MoveFileExA(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        r = e == ERROR_FILE_EXISTS ? kAlreadyExists : static_cast<int>(e);
    }
    if (r != 0)
        return r;
    temporaries_.erase(std::remove(temporaries_.begin(), temporaries_.end(), tmp),
                       temporaries_.end());
    items_.push_back({1, target, {}});
    quarantine::test_pause("restore-file-renamed");
    return 0;
}

int RestoreJournal::MakeDirectory(const std::string& path, const std::string& security) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return kAlreadyExists;
    std::vector<uint8_t> sd;
    int r = Descriptor(security, sd);
    if (r != 0)
        return r;
    // The descriptor is given at creation, so the directory never exists with default access
    // first.
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.empty() ? nullptr : sd.data(), FALSE};
    if (!CreateDirectoryA(path.c_str(), sd.empty() ? nullptr : &sa)) {
        DWORD e = GetLastError();
        return e == ERROR_ALREADY_EXISTS ? kAlreadyExists : static_cast<int>(e);
    }
    items_.push_back({2, path, {}});
    return 0;
}

int RestoreJournal::MakeKey(const std::string& path, const std::string& security) {
    HKEY root = nullptr;
    std::string sub;
    if (!split_key(path, root, sub) || sub.empty())
        return kInvalidParameter;
    std::vector<uint8_t> sd;
    int r = Descriptor(security, sd);
    if (r != 0)
        return r;
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG l = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition);
    if (l != ERROR_SUCCESS)
        return static_cast<int>(l);
    // An opened key that was already there is not recorded, or Undo would delete it. A new one is
    // recorded before its security is set, so a failure there can still be undone.
    if (disposition == REG_CREATED_NEW_KEY)
        items_.push_back({3, path, {}});
    if (!sd.empty())
        l = RegSetKeySecurity(key, parts_of(security), sd.data());
    RegCloseKey(key);
    return static_cast<int>(l);
}

int RestoreJournal::SetValue(const std::string& keyPath, const std::string& name,
                             const std::string& typeText, const std::string& content) {
    HKEY root = nullptr;
    std::string sub;
    if (!split_key(keyPath, root, sub))
        return kInvalidParameter;
    DWORD type = REG_SZ;
    std::string data = content;
    if (typeText == "Value_Reg_Expand_Sz") {
        type = REG_EXPAND_SZ;
    } else if (typeText == "Value_Reg_Dword") {
        type = REG_DWORD;
        // Base 0 lets the prefix choose: "0x10" gives 16 and "10" gives 10.
        uint32_t v = static_cast<uint32_t>(strtoul(content.c_str(), nullptr, 0));
        data.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (typeText == "Value_Reg_Multi_Sz") {
        type = REG_MULTI_SZ;
        for (char& c : data)
            if (c == '|')
                c = '\0';
        data.push_back('\0');
    } else if (typeText == "Value_Reg_Binary" || typeText == "Value_Reg_None") {
        type = typeText == "Value_Reg_Binary" ? REG_BINARY : REG_NONE;
        data.clear();
        // Two digits make one byte, "4D5A" becoming 4D 5A; an odd last digit is dropped.
        for (size_t i = 0; i + 1 < content.size(); i += 2)
            data.push_back(static_cast<char>(strtoul(content.substr(i, 2).c_str(), nullptr, 16)));
    }
    HKEY key = nullptr;
    LONG l = RegOpenKeyExA(root, sub.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
    if (l != ERROR_SUCCESS)
        return static_cast<int>(l);
    // Must be asked before the write, because only a value that was absent may be deleted by Undo.
    bool existed =
        RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    // The stored size counts the terminator: "abc" is written as 4 bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        data.push_back('\0');
    l = RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    if (l == ERROR_SUCCESS && !existed)
        items_.push_back({4, keyPath, name});
    return static_cast<int>(l);
}

void RestoreJournal::Undo() {
    // Newest first, because RemoveDirectoryA needs an empty directory and RegDeleteKeyA refuses a
    // key with subkeys. Results are ignored so that one failure does not stop the rest.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        switch (it->kind) {
        case 1:
            // DeleteFileA fails on a read-only file, and the restored attributes may include that
            // bit.
            SetFileAttributesA(it->path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(it->path.c_str());
            break;
        case 2:
            RemoveDirectoryA(it->path.c_str());
            break;
        case 3: {
            HKEY root = nullptr;
            std::string sub;
            if (split_key(it->path, root, sub))
                RegDeleteKeyA(root, sub.c_str());
            break;
        }
        case 4: {
            HKEY root = nullptr, key = nullptr;
            std::string sub;
            if (split_key(it->path, root, sub) &&
                RegOpenKeyExA(root, sub.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
                RegDeleteValueA(key, it->name.c_str());
                RegCloseKey(key);
            }
            break;
        }
        }
    }
    items_.clear();
    RemoveTemporaries();
}

void RestoreJournal::RemoveTemporaries() {
    for (const auto& t : temporaries_) {
        SetFileAttributesA(t.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(t.c_str());
    }
    temporaries_.clear();
}

} // namespace qelement
