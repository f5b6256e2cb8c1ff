// Session services: the files of the system that are never analysed, the registration of the
// raw and process virtual-file libraries, information texts of a virtual file and the cache of
// mail helper sessions.
#include "session/session.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <vector>

namespace scancore {

namespace {

// The buffers below are zeroed and declared one or two bytes larger than the size given to the
// system, so a text that fills that size still ends in NUL.
constexpr DWORD kQueryBuffer = 260;        // drive strings, device names, hive values
constexpr size_t kTextLimit = 1u << 20;    // largest information text buffer asked for
constexpr DWORD kHiberFilePresentAt = 8;   // byte of the power capability record
constexpr size_t kPowerCapabilities = 256; // room for the capability record

// An empty folder gives the bare file name; joining it with a backslash would name the root of the
// current drive instead.
Text JoinFile(const Text& folder, const char* file) {
    return folder.empty() ? Text(file) : folder + "\\" + file;
}

bool StartsWithNoCase(const Text& text, const Text& prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

} // namespace

// Runs in the constructor once context_ and libraryFolder_ are set, since it reads both. Scs() and
// Fss() bind on first use, so building a session loads these two libraries, and a failure there
// ends the construction.
void AnalysisSystem::RegisterVirtualFileLibraries() {
    Text folder = ToUtf8(libraryFolder_);
    Text raw = JoinFile(folder, "Rawstrm.dll");
    EA_WORD rawText = reinterpret_cast<EA_WORD>(raw.c_str());
    // The size counts the final NUL: "C:\AV\Rawstrm.dll" has 17 characters and is passed as 18.
    EA_WORD rawSize = static_cast<EA_WORD>(raw.size() + 1);
    SetConfigString(1, raw);
    Scs().SCS_SetConfigString(context_, 18, rawText, rawSize);
    Fss().FSS_SetConfigString(context_, 5, rawText, rawSize);
    SetConfigString(1, JoinFile(folder, "procstrm.dll"));
}

// The drive map has to be filled first, because the hive and page file steps translate or list
// through it. A source that cannot be read is passed over and leaves the set smaller.
void AnalysisSystem::BuildSystemFiles() {
    char drives[kQueryBuffer + 2] = {};
    DWORD n = GetLogicalDriveStringsA(kQueryBuffer, drives);
    // When the buffer is too small the function returns the size it needs, which is above
    // kQueryBuffer, and the buffer is not used.
    if (n > 0 && n <= kQueryBuffer) {
        // The roots lie one after another, each with its NUL, up to an empty one: "C:\" takes four
        // bytes, then "D:\" follows.
        for (const char* root = drives; *root; root += strlen(root) + 1) {
            Text drive(root);
            // QueryDosDeviceA wants "C:" without the backslash.
            while (!drive.empty() && drive.back() == '\\')
                drive.pop_back();
            char device[kQueryBuffer + 1] = {};
            // Only the first string returned, the current mapping, is taken. The map runs from
            // device to drive because the hive list gives device paths; of two letters on one
            // device the later stays.
            if (QueryDosDeviceA(drive.c_str(), device, kQueryBuffer) > 0 && device[0])
                driveMap_[device] = drive;
        }
    }

    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            char name[kQueryBuffer + 1] = {};
            BYTE data[kQueryBuffer + 1] = {};
            // Both lengths are overwritten by each call, so they are set again for every value.
            DWORD nameLength = kQueryBuffer;
            DWORD dataLength = kQueryBuffer;
            DWORD type = 0;
            LSTATUS r =
                RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            if (r == ERROR_MORE_DATA)
                continue; // longer than a path: not a hive file of ours
            if (r != ERROR_SUCCESS)
                break;
            Text value(reinterpret_cast<const char*>(data));
            // A hive kept only in memory, such as HARDWARE, has no file and an empty value.
            if (value.empty())
                continue;
            // With \Device\HarddiskVolume2 mapped to C:, the value
            // \Device\HarddiskVolume2\Windows\System32\config\SYSTEM gives
            // C:\Windows\System32\config\SYSTEM and the same path with .LOG. A value on no mapped
            // device adds nothing.
            for (const auto& [device, drive] : driveMap_) {
                if (!StartsWithNoCase(value, device))
                    continue;
                Text path = drive + value.substr(device.size());
                AddSystemFile(path);
                AddSystemFile(path + ".LOG");
                break;
            }
        }
        RegCloseKey(key);
    }

    // Entered for every mapped drive without looking whether the file exists; the set is only
    // compared with names.
    for (const auto& entry : driveMap_)
        AddSystemFile(entry.second + "\\pagefile.sys");

    if (HMODULE power = LoadLibraryA("PowrProf.dll")) {
        typedef BOOLEAN(WINAPI * Capabilities)(void*);
        if (auto get =
                reinterpret_cast<Capabilities>(GetProcAddress(power, "GetPwrCapabilities"))) {
            BYTE record[kPowerCapabilities] = {};
            char windows[MAX_PATH + 1] = {};
            // The hibernation file lies in the root of the Windows drive, so "C:\Windows" gives
            // "C:\hiberfil.sys".
            if (get(record) && record[kHiberFilePresentAt] &&
                GetWindowsDirectoryA(windows, MAX_PATH) > 0)
                AddSystemFile(Text(1, windows[0]) + ":\\hiberfil.sys");
        }
        FreeLibrary(power);
    }
}

void AnalysisSystem::AddSystemFile(const Text& ansiPath) {
    AddSystemFileUtf8(ToUtf8(ansiPath));
}

// Paths are stored in the form NormalizePath gives, the same one IsUnanalysable looks up, so an
// exact comparison is enough.
void AnalysisSystem::AddSystemFileUtf8(const Text& path) {
    Text normalised;
    if (NormalizePath(path, normalised))
        systemFiles_.insert(normalised);
}

// A name that cannot be normalised counts as analysable.
bool AnalysisSystem::IsUnanalysable(const Text& name) {
    Text normalised;
    return NormalizePath(name, normalised) && systemFiles_.count(normalised) != 0;
}

// GetInfoText throws when the text cannot be read; the file is then treated as analysable.
bool AnalysisSystem::IsUnanalysable(EA_WORD vf) {
    try {
        return IsUnanalysable(GetInfoText(vf, 2, 260));
    } catch (...) {
        return false;
    }
}

namespace {

// Asks `read` for the text into a buffer of chars * 4 bytes, doubling it while the layer's last
// error says the buffer was too small (1). The last result is in `result`.
template <class Read>
Text ReadGrowing(size_t chars, Read&& read, AnalysisSystem& session, int& result) {
    // 260 characters start with 1040 bytes; the floor of one character keeps the size above zero,
    // so that doubling makes progress.
    size_t size = std::max<size_t>(chars, 1) * 4;
    for (;;) {
        std::vector<char> buffer(size + 1, 0);
        result = read(buffer.data(), size);
        if (result == 0)
            return Text(buffer.data());
        // The limit is tested before doubling, so the last size tried is the first one not below
        // it: from 1040 bytes that is 1064960. The failing result stays set for the caller.
        if (session.VFGetLastError() != 1 || size >= kTextLimit)
            return Text();
        size *= 2;
    }
}

} // namespace

Text AnalysisSystem::GetInfoText(EA_WORD vf, int id, size_t initialChars) {
    int result = 0;
    Text text = ReadGrowing(
        initialChars,
        [&](char* buffer, size_t size) {
            return As().AS_VFGetInfoString(context_, vf, id, reinterpret_cast<EA_WORD>(buffer),
                                           static_cast<EA_WORD>(size));
        },
        *this, result);
    // An empty text can be a valid answer, so failure is told by the result alone.
    if (result != 0)
        RaiseSubsystemResult(result);
    return text;
}

Text AnalysisSystem::GetMimeText(EA_WORD vf, int id, size_t initialChars) {
    FssBinding& fss = Fss();
    int result = 0;
    Text text = ReadGrowing(
        initialChars,
        [&](char* buffer, size_t size) {
            return fss.FSS_MIMERead(context_, vf, id, reinterpret_cast<EA_WORD>(buffer),
                                    static_cast<EA_WORD>(size));
        },
        *this, result);
    if (result != 0)
        RaiseSubsystemResult(result);
    return text;
}

// Here the layer writes a pointer, not characters: it gets the address of `text` and the size of a
// pointer. The characters are copied into a Text before returning.
Text AnalysisSystem::GetInfoTextPointer(EA_WORD vf, int id) {
    const char* text = nullptr;
    int result = As().AS_VFGetInfoString(context_, vf, id, reinterpret_cast<EA_WORD>(&text),
                                         static_cast<EA_WORD>(sizeof(text)));
    if (result != 0)
        RaiseSubsystemResult(result);
    return text ? Text(text) : Text();
}

// An empty profile and "DEFAULT" share one cache entry. A null handle is stored too, so a failed
// opening is not tried again until CloseMailSessions clears the cache.
void* AnalysisSystem::GetMailSession(const Text& profile) {
    Text name = profile.empty() ? Text("DEFAULT") : profile;
    auto cached = mailSessions_.find(name);
    if (cached != mailSessions_.end())
        return cached->second;
    ExComBinding& excom = ExCom();
    KltexSession* handle = nullptr;
    if (name == "DEFAULT")
        excom.Ex_AbrirSesion(nullptr, nullptr, 0, 3, &handle);
    else
        excom.Ex_AbrirSesion(nullptr, name.c_str(), 0, 1, &handle);
    mailSessions_[name] = handle;
    return handle;
}

// Goes to the binding directly instead of through ExCom(), so that closing never loads the helper.
// It must run before the helper is unloaded, which TearDown ensures by using it as the
// finalisation step.
void AnalysisSystem::CloseMailSessions() {
    if (excom_.loaded.load(std::memory_order_acquire))
        for (const auto& entry : mailSessions_)
            if (entry.second)
                excom_.binding->Ex_CerrarSesion(static_cast<KltexSession*>(entry.second));
    mailSessions_.clear();
}

} // namespace scancore
