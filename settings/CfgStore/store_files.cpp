// The read cascade, the defaults configuration and the save with backup.
#include "store_files.h"

#include "defaults.h"
#include "file_format.h"

namespace cfgstore {
namespace {

// Once a file is loaded: the flagged lists a file older than version 7 lacks.
void Loaded(SettingsStore& store, Config cfg, uint16_t version) {
    store.config() = std::move(cfg);
    store.set_flagged_owed(false);
    if (version <= 6) {
        store.BuildOwedFlaggedLists();
        store.set_flagged_owed(!store.data_lists_mode());
    }
}

// Reads one main or backup file; a damaged one is renamed, never deleted.
bool TryFile(SettingsStore& store, const std::string& path) {
    Config cfg = ResetToBuiltInTables(store.paths());
    uint16_t version = 0;
    switch (ReadStoreFile(path, cfg, version)) {
    case FileRead::Ok:
        Loaded(store, std::move(cfg), version);
        return true;
    case FileRead::Damaged:
        MoveFileExA(path.c_str(), (path + kDamagedSuffix).c_str(), MOVEFILE_REPLACE_EXISTING);
        return false;
    case FileRead::CannotOpen:
    case FileRead::Newer:
        return false;
    }
    return false;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

PSECURITY_DESCRIPTOR BuildStoreFileSecurity() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kStoreFileSddl, SDDL_REVISION_1, &sd,
                                                              nullptr))
        return nullptr;
    return sd;
}

void UseDefaultsFile(SettingsStore& store, const std::string& defaultsFile) {
    if (!defaultsFile.empty()) {
        Config cfg = ResetToBuiltInTables(store.paths());
        uint16_t version = 0;
        if (ReadStoreFile(defaultsFile, cfg, version) == FileRead::Ok) {
            StoreLoadFixUps(cfg, store.paths());
            Loaded(store, std::move(cfg), version);
            return;
        }
    }
    UseBuiltInConfiguration(store);
    store.set_flagged_owed(false);
}

int ReadCascade(SettingsStore& store, const StoreFiles& files) {
    if (TryFile(store, files.main))
        return kOk;
    if (!files.backup.empty() && TryFile(store, files.backup))
        return kOk;
    UseDefaultsFile(store, files.defaults);
    return kDefaultsInUse;
}

int SaveStore(SettingsStore& store, const StoreFiles& files) {
    std::vector<uint8_t> bytes;
    try {
        bytes = SerializeStore(store.config());
    } catch (const std::runtime_error&) {
        return kFailed; // a value that could not be read back as saved; nothing touched
    }
    const std::string& main = files.main;
    const bool backup = !files.backup.empty();
    try {
        if (!Exists(main)) {
            // The descriptor goes with the create and is set once more on the new file, so the
            // file carries it also where the create does not apply one.
            PSECURITY_DESCRIPTOR sd = BuildStoreFileSecurity();
            SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
            HANDLE created = CreateFileA(main.c_str(), GENERIC_WRITE, 0, sd ? &sa : nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (created != INVALID_HANDLE_VALUE) {
                CloseHandle(created);
                if (sd)
                    SetFileSecurityA(main.c_str(), DACL_SECURITY_INFORMATION, sd);
            }
            if (sd)
                LocalFree(sd);
        } else if (backup) {
            CopyFileA(main.c_str(), files.backup.c_str(), FALSE);
        }
        HANDLE file = CreateFileA(main.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return kCannotWrite;
        bool ok = WriteStoreBytes(file, bytes);
        ok = CloseHandle(file) && ok;
        if (!ok) {
            if (backup && Exists(files.backup))
                CopyFileA(files.backup.c_str(), main.c_str(), FALSE);
            return kFailed;
        }
        return kOk;
    } catch (...) {
        DeleteFileA(main.c_str());
        if (backup && Exists(files.backup))
            CopyFileA(files.backup.c_str(), main.c_str(), FALSE);
        throw;
    }
}

} // namespace cfgstore
