// The read cascade, the defaults configuration and the save with backup.
#include "store_files.h"

#include "defaults.h"
#include "file_format.h"
#include "replace_file.h"

#include <optional>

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

// Reads one main or backup file. A file refused for its contents (mark, newer reader, size,
// positions) is renamed, never deleted, so it can neither be read again nor become the backup.
bool TryFile(SettingsStore& store, const std::string& path) {
    Config cfg = ResetToBuiltInTables(store.paths());
    uint16_t version = 0;
    switch (ReadStoreFile(path, cfg, version)) {
    case FileRead::Ok:
        Loaded(store, std::move(cfg), version);
        return true;
    case FileRead::Damaged:
    case FileRead::Newer:
        MoveFileExA(path.c_str(), (path + kDamagedSuffix).c_str(), MOVEFILE_REPLACE_EXISTING);
        return false;
    case FileRead::CannotOpen:
        return false;
    }
    return false;
}

// The bytes of a settings file that reads as a whole configuration; nothing otherwise.
std::optional<std::vector<uint8_t>> ReadableFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (ReadFileBytes(path, bytes) != FileRead::Ok)
        return std::nullopt;
    Config scratch = BuiltInImage();
    uint16_t version = 0;
    if (ParseStoreFile(bytes, scratch, version) != kOk)
        return std::nullopt;
    return bytes;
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
    // The replacement keeps the main file's descriptor; a new main file gets the store's own.
    std::vector<uint8_t> dacl;
    PSECURITY_DESCRIPTOR built = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (Exists(main))
        dacl = FileDacl(main);
    if (!dacl.empty())
        sd = dacl.data();
    else
        sd = built = BuildStoreFileSecurity();
    struct Release {
        PSECURITY_DESCRIPTOR p;
        ~Release() {
            if (p)
                LocalFree(p);
        }
    } release{built};

    // The backup is taken first and only from a main file that reads whole: the bytes just
    // read are the ones written. A main file that does not read leaves the backup as it is.
    // When the backup cannot be written the save stops with the main file untouched.
    if (!files.backup.empty() && Exists(main)) {
        if (auto current = ReadableFile(main))
            if (ReplaceFileWith(files.backup, *current, sd) != Replaced::Ok)
                return kFailed;
    }
    // The main file is replaced whole or not at all; it is never emptied or deleted.
    switch (ReplaceFileWith(main, bytes, sd)) {
    case Replaced::Ok:
        return kOk;
    case Replaced::WriteFailed:
        return kFailed;
    case Replaced::CannotCreate:
    case Replaced::CannotReplace:
        return kCannotWrite;
    }
    return kFailed;
}

} // namespace cfgstore
