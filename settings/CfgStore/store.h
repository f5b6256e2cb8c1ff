// The settings store object: the records of every section, the default lists, the extension
// defaults list, the state and the object's lock. Item access by (section, item) follows the
// item tables; lists follow the rules of extension lists and data-lists mode.
#pragma once

#include "item_tables.h"
#include "platform/win32.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cfgstore {

// Results of the store operations (the exported return codes).
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kNewerFormat = 3; // file result only: the file needs a newer reader
inline constexpr int kFault = 4;
inline constexpr int kCannotWrite = 5;
inline constexpr int kDefaultsInUse = 8;
inline constexpr int kUnusable = 9;
inline constexpr int kNothingLoaded = 10;
inline constexpr int kWrongList = 11;
inline constexpr int kBusy = 12;

// Wait for the object's lock.
inline constexpr DWORD kObjectLockMs = 2000;

using StringArray = std::vector<std::string>; // empty: the item holds no array
struct FlaggedString {
    std::string text;
    uint8_t flag; // 1 in the list, 0 a default entry removed from it
};
using FlaggedList = std::vector<FlaggedString>;
struct RecordArray {
    uint32_t count = 0;
    uint32_t elementSize = 0;
    std::vector<uint8_t> bytes; // count * elementSize
};
// One entry of the extension defaults list.
struct ExtensionDefault {
    std::string text;
    uint32_t mask;
};
using ExtensionDefaults = std::vector<ExtensionDefault>;

// A fixed block: the u32 size it was read with (kept) and its known number of data bytes.
struct Block {
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
};

// One record: own block (the general block of section 1), embedded job block and item array
// (the job record keeps its own item array here), and the list items by id.
struct SectionData {
    Block own;
    Block job;
    Block items;
    std::map<uint32_t, StringArray> arrays;
    std::map<uint32_t, FlaggedList> flagged;
    std::map<uint32_t, RecordArray> records;
    void ClearLists() {
        arrays.clear();
        flagged.clear();
        records.clear();
    }
};

// The 88-byte file header as held.
inline constexpr size_t kHeaderBytes = 88;
inline constexpr uint16_t kFormatMark = 2002;
inline constexpr uint16_t kFormatVersion = 22;

// A whole configuration as it stands in a file.
struct Config {
    std::array<uint8_t, kHeaderBytes> header{};
    std::vector<SectionData> furtherJobs;
    SectionData job;                               // 0x1001
    SectionData general;                           // 1
    std::array<SectionData, kModuleCount> modules; // 0x2001..0x200D

    SectionData* Module(uint32_t section) {
        return section >= kFirstModule && section <= kLastModule ? &modules[section - kFirstModule]
                                                                 : nullptr;
    }
    const SectionData* Module(uint32_t section) const {
        return const_cast<Config*>(this)->Module(section);
    }
    void ClearLists(); // lists, record arrays and further jobs
};

// The proxy of the user's Internet settings (read once per file operation).
struct ProxySettings {
    bool inUse = false;
    uint32_t port = 80;
    std::string server;
};

// Machine-dependent values filled in at every load.
struct LoadPaths {
    ProxySettings proxy;
    std::string virusFolder; // V
    std::string reportFile;  // R
    std::string installDir;  // I, with a trailing backslash; empty when unknown
};

// The StringListData handed out by CfgStore_GetData. Starts with its three tags.
struct StringListData {
    static constexpr uint32_t kTag0 = 8, kTag1 = 1, kTag2 = 56;
    uint32_t tags[3] = {kTag0, kTag1, kTag2};
    uint32_t section = 0;
    uint32_t item = 0;
    StringArray compressed;     // entries of mask 1 of the extension defaults list
    FlaggedList flagged;        // copy of the item's flagged list
    ExtensionDefaults defaults; // extension defaults of the item's mask(s)
};
// Whether p points at list data: the first two tags, and all three.
bool IsListData(const void* p);
bool HasListTags(const void* p);

class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    HANDLE lock() const { return lock_; }
    int state() const { return state_; }
    void set_state(int s) { state_ = s; }
    bool data_lists_mode() const { return dataLists_; }

    Config& config() { return cur_; }
    const Config& config() const { return cur_; }
    std::array<SectionData, kModuleCount>& copies() { return copies_; }

    // Numbers, strings, fixed record: true/value on success.
    bool GetNumber(uint32_t section, uint32_t item, uint32_t& value) const;
    bool SetNumber(uint32_t section, uint32_t item, uint32_t value);
    std::optional<std::string> GetString(uint32_t section, uint32_t item) const;
    bool SetString(uint32_t section, uint32_t item, const char* text);
    bool GetStruct(uint32_t section, uint32_t item, uint8_t out[8]) const;
    bool SetStruct(uint32_t section, uint32_t item, const uint8_t in[8]);

    // String arrays with the filters, the compressed-extension merge and data-lists mode.
    std::optional<StringArray> GetArray(uint32_t section, uint32_t item) const;
    bool SetArray(uint32_t section, uint32_t item, std::optional<StringArray> array);

    // Record arrays.
    const RecordArray* GetRecords(uint32_t section, uint32_t item) const;
    bool SetRecords(uint32_t section, uint32_t item, RecordArray records);

    // Flagged lists.
    std::unique_ptr<StringListData> GetData(uint32_t section, uint32_t item) const;
    bool SetData(uint32_t section, uint32_t item, const StringListData& data);
    // Replaces the extension defaults list (data-lists mode from now on).
    void SetExtensionDefaults(ExtensionDefaults list);

    // Default lists of section 2 (0x20001..0x20007 at index item - 0x20001) and the kept
    // 0x69003 copy.
    std::array<StringArray, 7>& default_lists() { return lists_; }
    StringArray& kept69003() { return kept69003_; }

    // After reading a file of version 6 or lower: flagged lists built from their arrays,
    // rebuilt again once an extension defaults list is given.
    void BuildOwedFlaggedLists();
    void set_flagged_owed(bool owed) { flaggedOwed_ = owed; }

    const LoadPaths& paths() const { return paths_; }
    void set_paths(LoadPaths p) { paths_ = std::move(p); }

private:
    // Rebuilds the flagged list of an extension-list array from the given texts.
    void RebuildFlagged(uint32_t section, uint32_t arrayId, const StringArray& given);
    StringArray Defaults(uint32_t mask) const;

    HANDLE lock_ = nullptr;
    int state_ = kNothingLoaded;
    Config cur_;
    std::array<SectionData, kModuleCount> copies_; // 0x2701..0x270D
    std::array<StringArray, 7> lists_;
    StringArray kept69003_;
    ExtensionDefaults extDefaults_;
    bool dataLists_ = false;
    bool flaggedOwed_ = false;
    LoadPaths paths_;
};

// Case-insensitive comparison of two texts (ASCII letters).
bool EqualNoCase(const std::string& a, const std::string& b);
// Extension list rules.
inline constexpr size_t kMaxExtensionChars = 7;
StringArray KeepShort(const StringArray& list);
StringArray MergeCompressed(const StringArray& list, const StringArray& compressed, bool with);
// The flagged list applied to the defaults of the mask.
StringArray EffectiveList(const ExtensionDefaults& defaults, uint32_t mask,
                          const FlaggedList& flagged);
FlaggedList FlaggedFromArray(const StringArray& given, const StringArray& defaults);

// Operations on a caller's StringListData (no lock); results are the exported codes.
int AddStringData(StringListData* data, uint32_t selector, const char* text);
int DeleteStringData(StringListData* data, uint32_t selector, const char* text);
int DeleteSomeStringsData(StringListData* data, uint32_t selector);
std::optional<StringArray> GetArrayData(const StringListData& data, uint32_t list,
                                        bool withCompressed);

} // namespace cfgstore
