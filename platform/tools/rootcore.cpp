/*
 * Reads and writes registry values addressed by a textual path, and lays out a built product in a
 * Windows folder. Writes go through one setter that creates the key when it is absent, while reads
 * need an existing key and turn its bytes into text. Installing copies the files first and then
 * writes the registry values, stopping at the first failure. Hashing the installed files into the
 * store is a separate call that must come after the copy, since it reads the files from the
 * install folder; the name list that the install fills in suits it directly. No state is kept
 * between calls.
 */
#include "rootcore.h"

#include <openssl/evp.h>

#include <fstream>

#include "kernel/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace rootcore {
namespace {

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Creates the key if it is missing and opens it otherwise. On success the caller owns the handle
// and must close it; on failure there is nothing to close. The view flag is merged into the access
// mask to pick the 32-bit or 64-bit registry view, and 0 leaves the default.
LONG open_for_write(const std::string& key_path, REGSAM view, HKEY& key) {
    HKEY hive;
    std::string sub;
    if (!parse_key_path(key_path, hive, sub))
        return ERROR_INVALID_PARAMETER;
    return RegCreateKeyExA(hive, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key,
                           nullptr);
}

} // namespace

// The hive name is matched without regard to case: "hklm\Software\X" gives HKEY_LOCAL_MACHINE and
// "Software\X". A path with no backslash is all hive name and yields an empty subkey, meaning the
// hive's own key. For an unknown hive the result is false, with subkey already overwritten and
// hive untouched.
bool parse_key_path(const std::string& path, HKEY& hive, std::string& subkey) {
    size_t slash = path.find('\\');
    std::string head = upper(path.substr(0, slash));
    subkey = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE")
        hive = HKEY_LOCAL_MACHINE;
    else if (head == "HKCU" || head == "HKEY_CURRENT_USER")
        hive = HKEY_CURRENT_USER;
    else if (head == "HKU" || head == "HKEY_USERS")
        hive = HKEY_USERS;
    else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT")
        hive = HKEY_CLASSES_ROOT;
    else
        return false;
    return true;
}

// Stores the bytes exactly as given, so for string types the caller has to include the terminating
// zero.
LONG reg_set(const std::string& key_path, const std::string& name, DWORD type,
             const std::vector<BYTE>& data, REGSAM view) {
    HKEY key;
    LONG rc = open_for_write(key_path, view, key);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

LONG reg_set_sz(const std::string& key_path, const std::string& name, const std::string& text,
                REGSAM view) {
    std::vector<BYTE> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return reg_set(key_path, name, REG_SZ, bytes, view);
}

LONG reg_set_dword(const std::string& key_path, const std::string& name, DWORD value, REGSAM view) {
    std::vector<BYTE> bytes(4);
    // Lowest byte first, whatever the host's byte order: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return reg_set(key_path, name, REG_DWORD, bytes, view);
}

// Picks the text form by type. A numeric value with too few bytes breaks out of the switch and is
// dumped as hex like an unknown type, so a two-byte REG_DWORD 01 02 shows as "0102". An empty
// value gives an empty string.
std::string render_value(DWORD type, const BYTE* data, DWORD size) {
    char buf[32];
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::string s(reinterpret_cast<const char*>(data), size);
        // The stored size may count no terminator, one or several, so all trailing zeros are
        // dropped.
        while (!s.empty() && s.back() == '\0')
            s.pop_back();
        return s;
    }
    case REG_MULTI_SZ: {
        std::string s(reinterpret_cast<const char*>(data), size);
        while (!s.empty() && s.back() == '\0')
            s.pop_back();
        // With the trailing zeros gone, those left are the separators: "a", zero, "b", zero, zero
        // renders as "a|b".
        std::replace(s.begin(), s.end(), '\0', '|');
        return s;
    }
    case REG_DWORD:
        if (size >= 4) {
            // The top byte is widened to DWORD before its shift, because shifting it as an int
            // could run into the sign bit.
            DWORD v =
                data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
            std::snprintf(buf, sizeof buf, "%u", v);
            return buf;
        }
        break;
    case REG_QWORD:
        if (size >= 8) {
            ULONGLONG v = 0;
            // Goes from the highest byte down, so each shift makes room for the next lower one:
            // bytes 00 01 followed by six zeros give 256.
            for (int i = 7; i >= 0; --i)
                v = (v << 8) | data[i];
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
            return buf;
        }
        break;
    default:
        break;
    }
    std::string hex;
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        hex += buf;
    }
    return hex;
}

// Queries twice, first for the size and then for the data. `out` is assigned only on success, so a
// caller's default survives a missing key or value.
LONG reg_get_text(const std::string& key_path, const std::string& name, std::string& out,
                  REGSAM view) {
    HKEY hive, key;
    std::string sub;
    if (!parse_key_path(key_path, hive, sub))
        return ERROR_INVALID_PARAMETER;
    LONG rc = RegOpenKeyExA(hive, sub.c_str(), 0, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD type = 0, size = 0;
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    // The spare byte keeps the buffer pointer non-null for an empty value; with a null pointer the
    // second query would only ask for the size again.
    std::vector<BYTE> data(size + 1);
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS)
        out = render_value(type, data.data(), size);
    return rc;
}

std::string default_install_folder() {
    return "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
}

// Builds the whole text in memory before it touches the store, so one unreachable or unreadable
// file fails the call and leaves the previous store as it was. An empty list still produces a
// store, holding just the header line.
bool write_trust_store(const std::string& install_folder, const std::vector<std::string>& files,
                       std::string& error) {
    std::string folder = install_folder;
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    std::string text = "# trusted files\r\n";
    static const char kHex[] = "0123456789abcdef";
    for (const std::string& name : files) {
        std::string host;
        if (!winlayer::host_path(folder + name, host)) {
            error = "cannot reach " + folder + name;
            return false;
        }
        std::ifstream in(host, std::ios::binary);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // From here on ok carries the first failure through the later steps, so the context is
        // freed in one place on every path.
        bool ok = in && ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
        char chunk[65536];
        // The last, short read sets the stream's fail state but still delivers bytes, so the loop
        // goes by the count. A 70000-byte file arrives as 65536, then 4464, then 0, which ends it.
        while (ok && in.read(chunk, sizeof chunk).gcount() > 0)
            ok = EVP_DigestUpdate(ctx, chunk, size_t(in.gcount())) == 1;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            error = "cannot read " + host;
            return false;
        }
        // High half of the byte first, so 0xA7 becomes "a7"; the 32 bytes of a SHA-256 digest make
        // 64 digits.
        for (unsigned i = 0; i < length; ++i) {
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 15];
        }
        text += " " + name + "\r\n";
    }
    // Written beside, then moved over the old store.
    const std::string store = folder + "KltVTS.Dat", temp = store + ".part";
    // Replaces any partial file left by an earlier run, and shares it with nobody while it is
    // being written.
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // A short write counts as a failure too, and the data is flushed before the move can put it
    // under the final name.
    bool ok = f != INVALID_HANDLE_VALUE &&
              WriteFile(f, text.data(), DWORD(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(f);
    // Must come before the move: the file was opened without sharing, so an open handle would
    // block the rename.
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    if (!ok || !MoveFileExA(temp.c_str(), store.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp.c_str());
        error = "cannot write " + store;
        return false;
    }
    return true;
}

// Copied names are appended to `files`, which is not cleared first. Nothing is rolled back on
// failure: files already copied stay in place and remain listed.
bool install_build(const std::string& bin_dir, const std::string& install_folder,
                   std::vector<std::string>& files, std::string& error) {
    std::string folder = install_folder;
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    // Create the folder chain one level at a time; existing levels are fine.
    for (size_t pos = folder.find('\\', 3); pos != std::string::npos;
         pos = folder.find('\\', pos + 1)) {
        // The search starts after the drive's "C:\", so "C:\A\B\" creates "C:\A" and then
        // "C:\A\B". The trailing backslash added above is what makes the last level get its turn.
        std::string level = folder.substr(0, pos);
        if (!CreateDirectoryA(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot create " + level + " (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
    }
    DIR* dir = opendir(bin_dir.c_str());
    if (!dir) {
        error = "cannot read " + bin_dir;
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string host = bin_dir + "/" + e->d_name;
        struct stat st;
        // Follows links, so a link to a regular file is copied as well, while "." and ".." drop
        // out as directories.
        if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(dir);
    // readdir returns names in no fixed order; sorting makes the copy order and the returned list
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string source = winlayer::windows_path(bin_dir + "/" + name);
        std::string target = folder + name;
        // FALSE lets the copy overwrite, so installing over an existing folder works.
        if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
            error = "cannot copy " + name + " (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        std::string host_target;
        // Gives the copy execute permission on the host. A failure here does not fail the install.
        if (winlayer::host_path(target, host_target))
            chmod(host_target.c_str(), 0755);
        files.push_back(name);
    }
    const std::string product = std::string("HKLM\\") + kProductKey;
    const std::string setup = std::string("HKLM\\") + kSetupKey;
    LONG rc = ERROR_SUCCESS;
    // Writes the same values to both registry views, the 32-bit one first. The first failing call
    // leaves its code in rc, which turns each later step into a no-op, so the error reports that
    // call and the values written before it remain.
    for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
        if (rc == ERROR_SUCCESS)
            rc = reg_set_sz(product, "Dir", folder, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_sz(product, "Product", kProductName, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_sz(product, "Version", kProductVersion, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_dword(product, "Language", 1, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_dword(product, "PRODUCT_ID", 1, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_sz(setup, "Path", folder, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_sz(setup, "Normal", kProductVersion, view);
        if (rc == ERROR_SUCCESS)
            rc = reg_set_dword(setup, "PRODUCTID", 1, view);
    }
    if (rc != ERROR_SUCCESS) {
        error = "cannot write the product keys (error " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

} // namespace rootcore
