// String arrays, flagged lists, record arrays and the extension defaults list: the extension
// filters, the compressed-extension merge and data-lists mode.
#include "store.h"

#include <algorithm>
#include <cctype>

namespace cfgstore {
namespace {

// Keeps each extension list of a section in two forms: a plain string array, and a flagged list
// that switches texts on or off against the defaults in extDefaults_. While dataLists_ is off,
// GetArray reads the arrays; once SetExtensionDefaults turns it on, extension lists are computed
// from the masked defaults and the flags. SetArray and SetData therefore write both forms, so the
// two modes agree. The functions at the end edit a StringListData taken by GetData, and the store
// changes when SetData takes it back. Record arrays and other string arrays are stored as given,
// apart from a length filter.
constexpr uint32_t kCompressedList = 0x20004;
constexpr uint32_t kFirstDefaultList = 0x20001;
constexpr uint32_t kLastDefaultList = 0x20007;
constexpr uint32_t kCompressedMask = 1;

// An extension list with its flagged form and the mask of its defaults.
struct ExtensionList {
    uint32_t section;
    uint32_t array;
    uint32_t flagged;
    uint32_t mask;
};
// Look-ups need section and id together: 0x10001 stands for both the job and 0x2001 but with masks
// 4 and 2, and 0x2002 has two rows.
constexpr ExtensionList kExtensionLists[] = {
    {kJob, 0x10001, 0x17001, 4},    {0x2001, 0x10001, 0x17001, 2}, {0x2002, 0x69001, 0x6C001, 8},
    {0x2002, 0x69002, 0x6C002, 16}, {0x2003, 0x79001, 0x7C001, 2}, {0x200C, 0x109003, 0x10C001, 32},
};

// Masks of the default lists 0x20001..0x20007 in data-lists mode (0: none; 0x20004 is always
// the stored list).
constexpr uint32_t kDefaultListMasks[7] = {4, 2, 8, 0, 16, 0, 32};

const ExtensionList* ByArray(uint32_t section, uint32_t item) {
    for (const auto& e : kExtensionLists)
        if (e.section == section && e.array == item)
            return &e;
    return nullptr;
}

const ExtensionList* ByFlagged(uint32_t section, uint32_t item) {
    for (const auto& e : kExtensionLists)
        if (e.section == section && e.flagged == item)
            return &e;
    return nullptr;
}

// The first extension lists, read together with the compressed-file extensions.
bool MergesCompressed(uint32_t section, uint32_t item) {
    return (section == kJob && item == 0x10001) || (section == 0x2001 && item == 0x10001) ||
           (section == 0x2002 && item == 0x69001) || (section == 0x2003 && item == 0x79001);
}

// Goes by item id alone, whatever the section; GetArray and SetArray both apply it, so overlong
// texts that reached the record another way are still dropped on reading.
bool KeepsShort(uint32_t item) {
    return item == 0x10001 || item == 0x10002 || item == 0x69001;
}

bool Contains(const StringArray& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& s) { return EqualNoCase(s, text); });
}

bool ListedIn(std::span<const ListSlot> slots, ListKind kind, uint32_t item) {
    return std::any_of(slots.begin(), slots.end(),
                       [&](const ListSlot& s) { return s.kind == kind && s.id == item; });
}

// The record holding the list items of a section, when the section addresses this item.
SectionData* ListOwner(Config& c, uint32_t section, uint32_t item, ListKind kind) {
    // Refused before the tables are searched, so listing this id in a slot table doesn't make it
    // reachable through the get and set calls.
    if (item == kUnaddressedArray)
        return nullptr;
    if (section == kGeneral)
        return ListedIn(GeneralLists(), kind, item) ? &c.general : nullptr;
    if (section == kJob)
        return ListedIn(JobLists(), kind, item) ? &c.job : nullptr;
    const SectionLayout* layout = ModuleLayout(section);
    if (!layout)
        return nullptr;
    // The kind must match too: an id listed as a flagged list isn't found when asked for as an
    // array. The extra arrays hold plain strings, hence the test for Array.
    bool listed = ListedIn(layout->lists, kind, item) || ListedIn(layout->records, kind, item) ||
                  (kind == ListKind::Array &&
                   std::find(layout->extraArrays.begin(), layout->extraArrays.end(), item) !=
                       layout->extraArrays.end());
    return listed ? c.Module(section) : nullptr;
}

// The job item 2 (scan compressed files) of a section's job block.
bool ScansCompressed(const Config& c, uint32_t section) {
    const SectionData* s = section == kJob ? &c.job : c.Module(section);
    // The setting is the second byte of the job block; a block too short to hold it counts as off.
    return s && s->job.bytes.size() > 1 && s->job.bytes[1] != 0;
}

// Callers get nothing rather than an empty list, so an empty result and a missing item look the
// same to them.
std::optional<StringArray> NonEmpty(StringArray list) {
    if (list.empty())
        return std::nullopt;
    return list;
}

} // namespace

bool EqualNoCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal takes no end for b and would run past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // The lambda takes unsigned char since tolower is undefined for negative values,
               // which plain char can give for bytes above 127.
               return std::tolower(x) == std::tolower(y);
           });
}

StringArray KeepShort(const StringArray& list) {
    StringArray out;
    for (const auto& s : list)
        if (s.size() <= kMaxExtensionChars)
            out.push_back(s);
    return out;
}

// With {exe, zip} and compressed {ZIP, rar}, the result is {exe, zip, rar} when with is true and
// {exe} when it is false. So turning it off also hides compressed extensions that the list itself
// names.
StringArray MergeCompressed(const StringArray& list, const StringArray& compressed, bool with) {
    StringArray out;
    for (const auto& s : list)
        if (with || !Contains(compressed, s))
            out.push_back(s);
    if (with)
        for (const auto& s : compressed)
            if (!Contains(out, s))
                out.push_back(s);
    return out;
}

// Starts from the defaults that share a bit with mask and applies the flags in order, so a later
// entry for the same text wins. With defaults {exe, dll} and flags {EXE 0, abc 1} the result is
// {dll, abc}. Any flag other than 1 removes the text, and removing one that isn't there does
// nothing.
StringArray EffectiveList(const ExtensionDefaults& defaults, uint32_t mask,
                          const FlaggedList& flagged) {
    ExtensionDefaults entries;
    for (const auto& d : defaults)
        if (d.mask & mask)
            entries.push_back(d);
    for (const auto& f : flagged) {
        if (f.text.empty())
            continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const ExtensionDefault& e) {
            return EqualNoCase(e.text, f.text);
        });
        if (f.flag == 1) {
            if (it == entries.end())
                entries.push_back({f.text, mask});
            else
                it->mask |= mask;
        } else if (it != entries.end()) {
            entries.erase(it);
        }
    }
    StringArray out;
    for (auto& e : entries)
        out.push_back(std::move(e.text));
    return out;
}

// The inverse of EffectiveList: given {exe, abc} and defaults {exe, dll}, it yields exe 1, abc 1,
// dll 0, from which EffectiveList makes {exe, abc} again. Without the 0 entries, defaults left out
// by the caller would come back.
FlaggedList FlaggedFromArray(const StringArray& given, const StringArray& defaults) {
    FlaggedList out;
    for (const auto& s : given)
        out.push_back({s, 1});
    for (const auto& d : defaults)
        if (!Contains(given, d))
            out.push_back({d, 0});
    return out;
}

StringArray SettingsStore::Defaults(uint32_t mask) const {
    StringArray out;
    for (const auto& d : extDefaults_)
        if (d.mask & mask)
            out.push_back(d.text);
    return out;
}

// Does nothing for an array without a flagged form or a section without a record.
void SettingsStore::RebuildFlagged(uint32_t section, uint32_t arrayId, const StringArray& given) {
    const ExtensionList* e = ByArray(section, arrayId);
    SectionData* s = section == kJob ? &cur_.job : cur_.Module(section);
    if (e && s)
        s->flagged[e->flagged] = FlaggedFromArray(given, Defaults(e->mask));
}

std::optional<StringArray> SettingsStore::GetArray(uint32_t section, uint32_t item) const {
    if (section == kDefaultLists) {
        if (item < kFirstDefaultList || item > kLastDefaultList)
            return std::nullopt;
        // Id 0x20005 gives index 4 and so mask 16; lists_ and kDefaultListMasks share this index.
        size_t index = item - kFirstDefaultList;
        if (!dataLists_ || item == kCompressedList)
            return NonEmpty(lists_[index]);
        return kDefaultListMasks[index] ? NonEmpty(Defaults(kDefaultListMasks[index]))
                                        : std::nullopt;
    }
    // The cast is there because ListOwner returns a writable record; this function only reads
    // through it.
    auto& c = const_cast<Config&>(cur_);
    SectionData* s = ListOwner(c, section, item, ListKind::Array);
    if (!s)
        return std::nullopt;
    StringArray list;
    const ExtensionList* ext = ByArray(section, item);
    if (dataLists_ && ext) {
        auto f = s->flagged.find(ext->flagged);
        // No flagged list stored means no changes, so the masked defaults apply as they are.
        list = EffectiveList(extDefaults_, ext->mask,
                             f == s->flagged.end() ? FlaggedList{} : f->second);
    } else {
        auto a = s->arrays.find(item);
        // A missing or empty stored array ends here, before the merge, so it doesn't turn into a
        // list of compressed extensions alone. The computed branch has no such exit.
        if (a == s->arrays.end() || a->second.empty())
            return std::nullopt;
        list = a->second;
    }
    if (KeepsShort(item))
        list = KeepShort(list);
    if (MergesCompressed(section, item))
        list = MergeCompressed(list, lists_[kCompressedList - kFirstDefaultList],
                               ScansCompressed(cur_, section));
    return NonEmpty(std::move(list));
}

bool SettingsStore::SetArray(uint32_t section, uint32_t item, std::optional<StringArray> array) {
    SectionData* s = ListOwner(cur_, section, item, ListKind::Array);
    if (!s)
        return false;
    // An array that is empty, or becomes so when overlong texts are dropped, is refused before
    // anything changes. Passing no array is how a caller clears the item.
    if (array) {
        if (KeepsShort(item))
            *array = KeepShort(*array);
        if (array->empty())
            return false;
    }
    // Must come before the array is moved into the record below. Clearing passes an empty list,
    // which flags every default 0, so the item also reads as cleared in data-lists mode.
    if (ByArray(section, item))
        RebuildFlagged(section, item, array ? *array : StringArray{});
    if (array)
        s->arrays[item] = std::move(*array);
    else
        s->arrays.erase(item);
    return true;
}

// Null means the section doesn't address the item; an addressed item with nothing stored gives a
// shared empty array instead.
const RecordArray* SettingsStore::GetRecords(uint32_t section, uint32_t item) const {
    SectionData* s = ListOwner(const_cast<Config&>(cur_), section, item, ListKind::Records);
    if (!s)
        return nullptr;
    static const RecordArray kEmpty;
    auto it = s->records.find(item);
    return it == s->records.end() ? &kEmpty : &it->second;
}

bool SettingsStore::SetRecords(uint32_t section, uint32_t item, RecordArray records) {
    SectionData* s = ListOwner(cur_, section, item, ListKind::Records);
    if (!s)
        return false;
    s->records[item] = std::move(records);
    return true;
}

// Returns a copy for the caller to edit, or null outside data-lists mode, for an id that is no
// flagged list and for section 0x2003.
std::unique_ptr<StringListData> SettingsStore::GetData(uint32_t section, uint32_t item) const {
    const ExtensionList* ext = ByFlagged(section, item);
    if (!dataLists_ || !ext || section == 0x2003)
        return nullptr;
    const SectionData* s = section == kJob ? &cur_.job : cur_.Module(section);
    auto data = std::make_unique<StringListData>();
    data->section = section;
    data->item = item;
    data->compressed = Defaults(kCompressedMask);
    auto f = s->flagged.find(item);
    if (f != s->flagged.end())
        data->flagged = f->second;
    // Section 0x2002 gets the defaults of both its lists, because GetArrayData may be asked for
    // either one of them.
    uint32_t mask = section == 0x2002 ? 8 | 16 : ext->mask;
    for (const auto& d : extDefaults_)
        if (d.mask & mask)
            data->defaults.push_back(d);
    return data;
}

bool SettingsStore::SetData(uint32_t section, uint32_t item, const StringListData& data) {
    const ExtensionList* ext = ByFlagged(section, item);
    if (!ext)
        return false;
    SectionData* s = section == kJob ? &cur_.job : cur_.Module(section);
    FlaggedList flagged = data.flagged;
    // Computed before the flags are moved into the record, so the plain array matches them. An
    // empty result erases the array, as clearing through SetArray does.
    StringArray array = EffectiveList(extDefaults_, ext->mask, flagged);
    s->flagged[item] = std::move(flagged);
    if (array.empty())
        s->arrays.erase(ext->array);
    else
        s->arrays[ext->array] = std::move(array);
    return true;
}

void SettingsStore::SetExtensionDefaults(ExtensionDefaults list) {
    extDefaults_ = std::move(list);
    dataLists_ = true;
    // The new defaults must already be in place, as the flagged lists are built against them.
    // Clearing the mark keeps a later call from overwriting flags changed since.
    if (flaggedOwed_) {
        BuildOwedFlaggedLists();
        flaggedOwed_ = false;
    }
}

void SettingsStore::BuildOwedFlaggedLists() {
    for (const auto& e : kExtensionLists) {
        SectionData* s = e.section == kJob ? &cur_.job : cur_.Module(e.section);
        auto a = s->arrays.find(e.array);
        // A missing array is taken as an empty list, so all its defaults are flagged 0 and it
        // stays empty in data-lists mode.
        s->flagged[e.flagged] =
            FlaggedFromArray(a == s->arrays.end() ? StringArray{} : a->second, Defaults(e.mask));
    }
}

// StringListData operations: on the caller's object alone, no lock.

int AddStringData(StringListData* data, uint32_t selector, const char* text) {
    if (!IsListData(data))
        return kFailed;
    if (selector != 1 || !HasListTags(data) || !text)
        return kWrongList;
    // A known text only has its flag changed, which avoids a second entry and keeps the spelling
    // already there.
    for (auto& f : data->flagged)
        if (EqualNoCase(f.text, text)) {
            f.flag = 1;
            return kOk;
        }
    data->flagged.push_back({text, 1});
    return kOk;
}

int DeleteStringData(StringListData* data, uint32_t selector, const char* text) {
    if (!data || !text || !HasListTags(data) || selector != 1)
        return kWrongList;
    for (auto& f : data->flagged)
        if (EqualNoCase(f.text, text)) {
            f.flag = 0;
            return kOk;
        }
    // Removal is recorded as flag 0 even for an unknown text, since a default of that name would
    // otherwise stay in the effective list.
    data->flagged.push_back({text, 0});
    return kOk;
}

int DeleteSomeStringsData(StringListData* data, uint32_t selector) {
    if (!IsListData(data))
        return kFailed;
    if (selector != 2 || !HasListTags(data))
        return kWrongList;
    // With no flags left, the effective list falls back to the defaults alone.
    data->flagged.clear();
    return kOk;
}

std::optional<StringArray> GetArrayData(const StringListData& data, uint32_t list,
                                        bool withCompressed) {
    // These two ids act as selectors for every section here; they differ just for 0x2002, where
    // the first picks mask 8 and the second mask 16.
    if (list != 0x10001 && list != 0x10002)
        return std::nullopt;
    uint32_t mask;
    switch (data.section) {
    case kJob:
        mask = 4;
        break;
    case 0x2001:
        mask = 2;
        break;
    case 0x200C:
        mask = 32;
        break;
    case 0x2002:
        mask = list == 0x10001 ? 8 : 16;
        break;
    default:
        return std::nullopt;
    }
    StringArray out = EffectiveList(data.defaults, mask, data.flagged);
    // The exception for 0x2002 goes by the item the data was fetched for, not by the list asked
    // for.
    bool merges = data.section != 0x200C && !(data.section == 0x2002 && data.item == 0x6C002);
    if (merges)
        out = MergeCompressed(out, data.compressed, withCompressed);
    return NonEmpty(KeepShort(out));
}

} // namespace cfgstore
