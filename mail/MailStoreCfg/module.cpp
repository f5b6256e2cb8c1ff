// MailStoreCfg.dll: answers switches of the mail configuration block from the published mapping
// (read-only view), else from the calling user's copy; keeps no state between calls.
// Results: 0 done, 1 null output (or unknown application), 2 no configuration available.
#include "mailconfig/block_file.h"
#include "mailconfig/config_block.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <functional>

using mailcfg::Byte;
using mailcfg::MailClientConfig;
namespace field = mailcfg::field;

namespace {

// The name exists in two forms: CurrentBlock opens it through KernelName first and falls back to
// this plain spelling.
constexpr char kMappingName[] = "KLTEXCFGFILEMAPPING";

// The current block from the mapping or the user's copy; false when neither holds one.
bool CurrentBlock(MailClientConfig& block) {
    // The plain name is tried only when this open fails, so a mapping under the KernelName form
    // wins when both exist.
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_READ, FALSE, mailcfg::KernelName(kMappingName).c_str());
    if (!mapping)
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kMappingName);
    if (mapping) {
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, mailcfg::kBlockSize);
        bool taken = false;
        if (view) {
            // The bytes are copied out before IsValid looks at them, so the check and the later
            // switch reads see the same private copy even if the publisher rewrites the mapping
            // meanwhile.
            std::memcpy(block.bytes, view, mailcfg::kBlockSize);
            UnmapViewOfFile(view);
            taken = mailcfg::IsValid(block);
        }
        CloseHandle(mapping);
        // A mapping that could not be viewed or did not validate is not an error; control drops to
        // the user's copy.
        if (taken)
            return true;
    }
    return mailcfg::LoadBlockFile(mailcfg::UserCopyPath(), block) == mailcfg::FileRead::Loaded;
}

// Runs one switch question: the answer starts at 1 and `active` decides whether it becomes 0.
int Answer(int* answer, const std::function<int(const MailClientConfig&, int*)>& decide) {
    // Building names and paths can throw, and no exception may leave through the extern "C"
    // exports, so a throw becomes result 2.
    try {
        if (!answer)
            return 1;
        *answer = 1;
        // The block is tens of kilobytes, so it stays off the stack, and each thread has its own
        // so that concurrent calls do not overwrite each other.
        static thread_local MailClientConfig block;
        // On this return the answer is still 1, so a caller that ignores the result reads the
        // switch as on.
        if (!CurrentBlock(block))
            return 2;
        return decide(block, answer);
    } catch (...) {
        return 2;
    }
}

int Set(int* answer, bool active) {
    *answer = active ? 1 : 0;
    return 0;
}

} // namespace

// The block is loaded before the application is looked at, so an unknown application gets 2 when
// there is no configuration and 1 otherwise.
extern "C" int MailStoreCfg_GetIsActiveAV(int application, int* active) {
    return Answer(active, [application](const MailClientConfig& b, int* out) {
        switch (application) {
        case 1:
            // Application 1 counts as active when any one of the three switches is set, even with
            // kRealTimeOn at 0.
            return Set(out, Byte(b, field::kRealTimeOn) || Byte(b, field::kHeuristicsOn) ||
                                Byte(b, field::kRealTimePhishing));
        case 2:
        case 4:
            // Applications 2 and 4 need both bytes: kRealTimeVirus alone answers 0, and so does
            // kRealTimeOn alone.
            return Set(out, Byte(b, field::kRealTimeOn) && Byte(b, field::kRealTimeVirus));
        case 3:
            return Set(out, Byte(b, field::kRealTimeOn) != 0);
        default:
            return 1;
        }
    });
}

// The application number is accepted but ignored, as in the two exports after this one.
extern "C" int MailStoreCfg_GetIsActiveSpam(int, int* active) {
    return Answer(active, [](const MailClientConfig& b, int* out) {
        return Set(out, Byte(b, field::kRealTimeSpam) != 0);
    });
}

extern "C" int MailStoreCfg_GetIsActiveContentFilter(int, int* active) {
    return Answer(active, [](const MailClientConfig& b, int* out) {
        return Set(out, Byte(b, field::kFilterDoubleExtension) ||
                            Byte(b, field::kFilterDangerousExtension) ||
                            Byte(b, field::kFilterMimeMismatch));
    });
}

extern "C" int MailStoreCfg_GetIsActiveHeuristico(int, int* active) {
    return Answer(active, [](const MailClientConfig& b, int* out) {
        return Set(out, Byte(b, field::kHeuristicsOn) != 0);
    });
}

// The installed mail client's major product version: 0 done, 1 null pointer, 3 its path is not
// in the registry, -1 no version could be read.
extern "C" int MailStoreCfg_GetOutlookVersion(int* version) {
    try {
        if (!version)
            return 1;
        static const char kKey[] =
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
        HKEY key = nullptr;
        // A 32-bit process sees the redirected registry view by default, so the second open asks
        // for the 64-bit view before giving up with 3.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS &&
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
                ERROR_SUCCESS)
            return 3;
        char folder[260] = "";
        DWORD size = 259, type = 0;
        const LONG read =
            RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
        RegCloseKey(key);
        if (read != ERROR_SUCCESS)
            return 3;
        folder[size < 260 ? size : 259] = '\0';
        // The longest folder is 259 characters; with the 12 of "\outlook.exe" and the terminator
        // that makes 272, so 300 does not truncate.
        char program[300];
        std::snprintf(program, sizeof program, "%s\\outlook.exe", folder);
        DWORD handle = 0;
        const DWORD bytes = GetFileVersionInfoSizeA(program, &handle);
        if (bytes == 0)
            return -1;
        std::string data(bytes, '\0');
        if (!GetFileVersionInfoA(program, 0, bytes, data.data()))
            return -1;
        // VerQueryValueA points this into `data`, which must therefore outlive its use. The major
        // version is the high word: 0x00100000 >> 16 gives 16.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
            !fixed || length < sizeof *fixed)
            return -1;
        *version = static_cast<int>(fixed->dwProductVersionMS >> 16);
        return 0;
    } catch (...) {
        return -1;
    }
}
