/*
 * Reads and writes numbered settings in an INI file, reports the date and number of a signature
 * data file, and installs a new one. Calls are announced to the shared g_controls, through which a
 * test can force failures or answers, before the real files are touched. No file content is kept
 * between calls, so a change on disk shows up in the next one. Exceptions become error codes
 * before they can cross the C interface.
 */
#include "Nwl_cfg.h"

#include "file_bytes.h"
#include "module_folder.h"
#include "sigfile.h"
#include "standin_control.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

standin::Controls g_controls;

// Size limit handed to the file reader: 16 << 20 is 16,777,216 bytes, which also keeps the DWORD
// cast of a file's size lossless when it is written out.
constexpr DWORD kMaxDataFile = 16u << 20;

// A full path is needed: the Windows profile functions look for a bare file name in the Windows
// directory. The name is appended directly, so own_folder() has to end in a separator.
std::string IniFile() {
    return standin::own_folder() + "Nwl_cfg.ini";
}

std::string DataFile() {
    return standin::own_folder() + "WebExCl.Dat";
}

bool ReadWhole(const char* path, std::string& out) {
    return standin::read_file_bytes(path, out, kMaxDataFile);
}

// Web-exclusion data at path: whole, with its part; number and date of the file.
bool ReadData(const char* path, vrx::SigFile& file) {
    std::string bytes;
    return path && ReadWhole(path, bytes) &&
           vrx::parse_sigfile(bytes.data(), bytes.size(), file) == vrx::SigStatus::ok &&
           file.part(kNwlWebExclusionsPart) != nullptr;
}

// Shared by both date-and-number exports, which differ just in the name given to the controls. Bad
// arguments are refused before a test's answer is considered, and *date is assigned last, so it
// stays untouched on failure.
int Describe(const char* name, SYSTEMTIME* date, char* version, int size) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail || !date || !version || size <= 0)
        return -1;
    if (d.answer)
        return int(*d.answer);
    vrx::SigFile file;
    if (!ReadData(DataFile().c_str(), file))
        return 2;
    SYSTEMTIME st{};
    // The date is one decimal number, year first: 20310207 splits into 2031, then 203102 % 100 =
    // 2, then 7.
    st.wYear = WORD(file.date / 10000);
    st.wMonth = WORD(file.date / 100 % 100);
    st.wDay = WORD(file.date % 100);
    FILETIME ft{};
    // The round trip rejects impossible dates such as month 13 and fills in the day of the week,
    // which SystemTimeToFileTime ignores on input.
    if (!SystemTimeToFileTime(&st, &ft) || !FileTimeToSystemTime(&ft, &st))
        return 3;
    // snprintf returns the length without the terminator, so an equal length is already too long:
    // "12345" needs a size of 6.
    if (std::snprintf(version, size_t(size), "%u", file.number) >= size)
        return 4;
    *date = st;
    return 0;
}

// A null key would make Windows delete the whole section, so it is refused here. A null value is
// let through and deletes that one key.
bool WriteKey(const std::string& file, const char* section, const char* key, const char* value) {
    return section && key && WritePrivateProfileStringA(section, key, value, file.c_str());
}

} // namespace

extern "C" {

int NWL_CFG_GetCfg(int, int item, int* value) {
    try {
        g_controls.enter("NWL_CFG_GetCfg");
        g_controls.record("NWL_CFG_GetCfg", std::to_string(item));
        const std::string name = "item" + std::to_string(item);
        // A value set by the test takes precedence over the INI file.
        std::optional<long long> v = g_controls.setting(name.c_str());
        if (!value)
            return 1;
        if (v) {
            *value = static_cast<int>(*v);
            return 0;
        }
        char text[32] = "";
        GetPrivateProfileStringA("Cfg", name.c_str(), "", text, sizeof text, IniFile().c_str());
        char* end = nullptr;
        long parsed = std::strtol(text, &end, 10);
        // An absent key gives the empty default and fails here, as does text with anything left
        // after the number, such as "12x".
        if (!*text || *end)
            return 1;
        *value = static_cast<int>(parsed);
        return 0;
    } catch (...) {
        return 1;
    }
}

int NWL_CFG_SetCfg(int, int item, int value) {
    try {
        if (g_controls.enter("NWL_CFG_SetCfg").fail)
            return 1;
        const std::string name = "item" + std::to_string(item), text = std::to_string(value);
        return WriteKey(IniFile(), "Cfg", name.c_str(), text.c_str()) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int NWL_CFG_GetDataWebExcl(SYSTEMTIME* date, char* version, int size) {
    try {
        return Describe("NWL_CFG_GetDataWebExcl", date, version, size);
    } catch (...) {
        return -1;
    }
}

int NWL_CFG_GetDataWebExclEx(SYSTEMTIME* date, char* version, int size) {
    try {
        return Describe("NWL_CFG_GetDataWebExclEx", date, version, size);
    } catch (...) {
        return -1;
    }
}

int NWL_CFG_AplicarWebExcl(const char* source, const char* target) {
    try {
        standin::Decision d = g_controls.enter("NWL_CFG_AplicarWebExcl");
        if (d.fail || !source || !target)
            return -1;
        if (d.answer)
            return int(*d.answer);
        // These same bytes are checked and later written, so a change to the source file in
        // between cannot slip unchecked data into the target.
        std::string bytes;
        vrx::SigFile file;
        if (!ReadWhole(source, bytes) ||
            vrx::parse_sigfile(bytes.data(), bytes.size(), file) != vrx::SigStatus::ok ||
            !file.part(kNwlWebExclusionsPart))
            return 2; // not valid: nothing written
        // The temporary file sits beside the target, so the move is a rename on the same volume.
        const std::string temp = std::string(target) + ".new";
        HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return 3;
        DWORD put = 0;
        // The data is flushed before the rename, so the target's name does not come to refer to
        // content still waiting in the cache.
        bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                  put == bytes.size() && FlushFileBuffers(f);
        // CloseHandle stands first so that it runs even after a failed write. The file was opened
        // without sharing and must be closed before it can be moved.
        ok = CloseHandle(f) && ok;
        ok = ok && MoveFileExA(temp.c_str(), target, MOVEFILE_REPLACE_EXISTING);
        if (!ok) {
            DeleteFileA(temp.c_str());
            return 3;
        }
        g_controls.record("NWL_CFG_AplicarWebExcl", std::string(source) + " " + target);
        return 0;
    } catch (...) {
        return -1;
    }
}

int NWL_CFG_SetKeyValueIni(const char* section, const char* key, const char* value) {
    try {
        if (g_controls.enter("NWL_CFG_SetKeyValueIni").fail)
            return 1;
        return WriteKey(IniFile(), section, key, value) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int NWL_CFG_SetKeyValueIniEx(const char* file, const char* section, const char* key,
                             const char* value) {
    try {
        if (g_controls.enter("NWL_CFG_SetKeyValueIniEx").fail || !file)
            return 1;
        // WriteKey takes the file as a std::string, which must not be built from null, hence the
        // check above.
        return WriteKey(file, section, key, value) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int NWL_CFG_SetPlugins(const char* plugins) {
    try {
        if (g_controls.enter("NWL_CFG_SetPlugins").fail || !plugins)
            return 1;
        // The list is stored as one string, unparsed. Null is refused above because it would
        // delete the key.
        return WriteKey(IniFile(), "Plugins", "List", plugins) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int Nwl_cfg_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
}
