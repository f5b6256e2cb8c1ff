/*
 * Serves the requests about the quarantine signature file by binding QuarSig.dll for the length of
 * one call and unloading it before returning. The date and installation requests check their
 * arguments, then the file, and only then load the DLL, answering 3, 8 or -1. SetConfig carries
 * the file's contents onward: a fixed-size record goes field by field into the quarantine manager,
 * and three exclusion lists are copied out of the DLL's memory and written to the settings store.
 * QuarSig's calls may be made only after Ready() is true.
 */
#include "sigfile.h"

#include "common/cfgstore_mod.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <cstring>
#include <vector>

namespace agentquar {
namespace {

// Size of the record GetConfiguration fills. The last field read is the four bytes at 5440, which
// end exactly at 5444.
constexpr uint32_t kConfigSize = 5444;

// A text may fill all 100 bytes with no terminator, so readers must bound its length.
struct ExclusionEntry {
    char text[100];
};
struct ExclusionList {
    ExclusionEntry* entries;
    uint32_t count;
};

// QuarSig.dll with its nine calls, bound for one request and readied with InitializeDll.
class QuarSig {
public:
    QuarSig() {
        const std::string folder = InstallFolder();
        module_ = LoadLibraryExA((folder + "QuarSig.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module_) {
            traza(10, "Error loading QuarSig: %d", static_cast<int>(GetLastError()));
            return;
        }
        // The position of a name is its index in f_, and the wrappers below call by that number,
        // such as 1 for UpdateSig and 8 for GetLastDLLError; a new name in the middle would shift
        // the rest.
        const char* names[] = {"QuarSig_GetSigDate",           "QuarSig_UpdateSig",
                               "QuarSig_GetConfiguration",     "QuarSig_GetExclusionList",
                               "QuarSig_ReleaseExclusionList", "QuarSig_AddTmpExclusionList",
                               "QuarSig_InitializeDll",        "QuarSig_FinalizeDll",
                               "QuarSig_GetLastDLLError"};
        for (size_t i = 0; i < 9; ++i) {
            f_[i] = GetProcAddress(module_, names[i]);
            // One missing export gives up the whole binding. The error is traced before
            // FreeLibrary, which could replace the thread's last error, and the cleared module_
            // keeps the destructor from freeing twice.
            if (!f_[i]) {
                traza(10, "Error loading QuarSig: %d", static_cast<int>(GetLastError()));
                FreeLibrary(module_);
                module_ = nullptr;
                return;
            }
        }
        ready_ = Fn<int (*)()>(6)() != 0;
    }
    ~QuarSig() {
        if (module_) {
            // Finalizing is owed only if InitializeDll succeeded, and it must run before
            // FreeLibrary while the pointers in f_ are still valid.
            if (ready_)
                Fn<int (*)()>(7)();
            FreeLibrary(module_);
        }
    }
    bool Ready() const { return module_ && ready_; }
    int GetSigDate(const char* path, SYSTEMTIME* date) {
        return Fn<int (*)(const char*, SYSTEMTIME*)>(0)(path, date);
    }
    int UpdateSig(const char* from, const char* to) {
        return Fn<int (*)(const char*, const char*)>(1)(from, to);
    }
    int GetConfiguration(const char* path, int product, void* record) {
        return Fn<int (*)(const char*, int, void*)>(2)(path, product, record);
    }
    int GetExclusionList(const char* path, int kind, ExclusionList* list) {
        return Fn<int (*)(const char*, int, ExclusionList*)>(3)(path, kind, list);
    }
    void ReleaseExclusionList(ExclusionList* list) { Fn<void (*)(ExclusionList*)>(4)(list); }
    uint32_t LastError() { return Fn<uint32_t (*)()>(8)(); }

private:
    // Nothing checks F against the real export, so the signature written in each wrapper must
    // match the DLL's.
    template <class F> F Fn(size_t i) const { return reinterpret_cast<F>(f_[i]); }
    HMODULE module_ = nullptr;
    FARPROC f_[9] = {};
    bool ready_ = false;
};

bool Exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int QuarSigProduct() {
    switch (GetProductId()) {
    case 1:
        return 8;
    case 6:
        return 6;
    case 8:
        return 12;
    default:
        return -1;
    }
}

// Stores one exclusion list in the settings store: 0, the store's failure, or 13 for a type
// without a target.
int UpdateConfigExclusions(int type, char** array) {
    traza(35, "BEGIN: %s()", "QtineUpdateConfigExclusions");
    DWORD section, item;
    if (type == 1) {
        section = 0x2003;
        item = 0x79003;
    } else if (type == 2) {
        section = 1;
        item = 0x4B002;
    } else if (type == 3) {
        section = 1;
        item = 0x4B003;
    } else {
        return 13;
    }
    int result = 0;
    try {
        const std::string folder = InstallFolder();
        if (CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, nullptr) != 0) {
            result = static_cast<int>(GetLastError());
        } else {
            // Both 0 and 8 let the update go on. Any other answer gives 1006 before the array is
            // set, so nothing is saved over a configuration that could not be read.
            const int read = CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
            if (read != 0 && read != 8)
                result = 1006;
            else if (CFGSTORE_MOD_SetArray(nullptr, section, item, array) != 0 ||
                     CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr) != 0)
                result = static_cast<int>(0x8000FFFFu);
            CFGSTORE_MOD_Finalizar();
        }
    } catch (...) {
        traza(10, "Unknown exception");
        result = static_cast<int>(0x8000FFFFu);
    }
    traza(35, "END: %s(). Error Code: %d", "QtineUpdateConfigExclusions", result);
    return result;
}

int ApplySettings(QuarManagerBinding& m, QuarSig& sig, const char* path) {
    traza(35, "BEGIN: %s( qtinesig=%s )", "QTineGetConfig", path);
    std::vector<uint8_t> record(kConfigSize, 0);
    // The record's first four bytes carry its own size, and the rest starts as zero.
    std::memcpy(record.data(), &kConfigSize, 4);
    if (!sig.GetConfiguration(path, QuarSigProduct(), record.data()))
        return -1;
    auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, record.data() + at, 4);
        return v;
    };
    // The folder text starts at byte 5 and is cut at 1039 bytes if no terminator comes first; the
    // text at 5408 is held to 20 bytes, ending at 5428 where the first number starts.
    const std::string folder(reinterpret_cast<const char*>(record.data() + 5),
                             strnlen(reinterpret_cast<const char*>(record.data() + 5), 1039));
    const std::string text(reinterpret_cast<const char*>(record.data() + 5408),
                           strnlen(reinterpret_cast<const char*>(record.data() + 5408), 20));
    traza(40, "QTine.sig configuration : ");
    traza(40, "\t-Maximum size:\t\t%d : ", i32(5428));
    traza(40, "\t-Alert percentage:\t\t%d : ", i32(5432));
    traza(40, "\t-Maximum age:\t\t%d : ", i32(5440));
    traza(40, "\t-Alternative Path:\t\t%s : ", folder.c_str());
    // Settings are stored one at a time and the first failure stops the rest. Those already stored
    // stay in the manager, and the caller sees -1, not the manager's code.
    int r = m.SetConfigInt(2, static_cast<uint32_t>(i32(5428)));
    if (r == 0)
        r = m.SetConfigInt(3, static_cast<uint32_t>(i32(5432)));
    if (r == 0)
        r = m.SetConfigInt(4, static_cast<uint32_t>(i32(5440)));
    if (r == 0)
        r = m.SetConfigString(1, folder.c_str());
    if (r == 0)
        r = m.SetConfigString(0x1001, text.c_str());
    if (r != 0) {
        traza(10, "Error configuring QUARMANAGER: %d", r);
        return -1;
    }
    return 0;
}

int ApplyExclusions(QuarSig& sig, const char* path) {
    int result = 0;
    for (int type = 1; type <= 3; ++type) {
        ExclusionList list{};
        if (!sig.GetExclusionList(path, type, &list)) {
            traza(10, "Error while getting Qtine.sig exclusions. uiQuarSigErr =%d",
                  static_cast<int>(sig.LastError()));
            result = -1;
            // A list that fails does not stop the other types; the final result is -1 if any of
            // the three failed.
            continue;
        }
        // The texts are copied because the entries are gone once the list is released.
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < list.count; ++i)
            texts.emplace_back(list.entries[i].text,
                               strnlen(list.entries[i].text, sizeof list.entries[i].text));
        sig.ReleaseExclusionList(&list);
        // Pointers are taken only after texts has stopped growing, since growth could move the
        // strings. A null closes the array, so an empty list passes just that null.
        std::vector<char*> array;
        for (std::string& t : texts)
            array.push_back(t.data());
        array.push_back(nullptr);
        if (UpdateConfigExclusions(type, array.data()) != 0)
            result = -1;
    }
    return result;
}

} // namespace

int QuarantineFileDate(const char* path, SYSTEMTIME* date) {
    traza(35, "BEGIN: %s( %s )", "AgentQuar_GetQuarantineFileDate", path ? path : "NULL");
    int result = 0;
    if (!path || !date)
        result = 3;
    else if (!Exists(path))
        result = 8;
    else {
        QuarSig sig;
        if (!sig.Ready() || !sig.GetSigDate(path, date)) {
            traza(10, "Error getting the Qtine.sig date. uiQuarSigErr =%d",
                  sig.Ready() ? static_cast<int>(sig.LastError()) : -1);
            result = -1;
        }
    }
    traza(35, "END: %s. Result Code: %d", "AgentQuar_GetQuarantineFileDate", result);
    return result;
}

int UpdateQuarantineFile(const char* path, SYSTEMTIME* date) {
    traza(35, "BEGIN: %s( %s )", "AgentQuar_UpdateQuarantineFile", path ? path : "NULL");
    int result = 0;
    if (!path || !date) {
        result = 3;
    } else if (!Exists(path)) {
        result = 8;
    } else {
        // The installed file is "Qtine.Sig" of the install folder, dated from that copy.
        const std::string installed = InstallFolder() + "Qtine.Sig";
        QuarSig sig;
        // The installed copy is dated only after UpdateSig succeeded. If only the dating fails,
        // the answer is -1 although the new file is already in place.
        if (!sig.Ready() || !sig.UpdateSig(path, installed.c_str()) ||
            !sig.GetSigDate(installed.c_str(), date)) {
            traza(10, "Error updating Qtine.sig. uiQuarSigErr =%d",
                  sig.Ready() ? static_cast<int>(sig.LastError()) : -1);
            result = -1;
        }
    }
    traza(35, "END: %s. Result Code: %d", "AgentQuar_UpdateQuarantineFile", result);
    return result;
}

// The value 2 in what applies the settings and the value 1 the exclusion lists, in that order, so
// 3 does both. A settings failure skips the lists.
int SetConfig(QuarManagerBinding& m, const char* path, unsigned what) {
    traza(35, "BEGIN: %s( %s )", "AgentQuar_SetConfig", path ? path : "NULL");
    int result = 0;
    if (!path) {
        result = -1;
    } else {
        QuarSig sig;
        if (!sig.Ready()) {
            result = -1;
        } else {
            if (what & 2)
                result = ApplySettings(m, sig, path);
            if (result == 0 && (what & 1))
                result = ApplyExclusions(sig, path);
        }
    }
    traza(35, "END: %s(). RetVal = %d", "AgentQuar_SetConfig", result);
    return result;
}

} // namespace agentquar
