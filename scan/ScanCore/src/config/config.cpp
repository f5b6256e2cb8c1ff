// Construction, defaults and the option handlers of AnalysisConfig: one handler per option
// group, each checking its own ids and values.
#include "config/config.h"

#include "config/config_targets.h"
#include "config/option_values.h"
#include "core/errors.h"
#include "session/session.h"

namespace scancore {

namespace {

// Present: the cleaning subsystem gets no configuration and quarantine through the
// quarantine manager is unavailable.
constexpr const char* kNoCleaningKey = "SOFTWARE\\Qimra Software\\SCSNoLoad";

// The three answers of the option handlers: stored, a known id with a bad value, and an id the
// group does not have. Two groups depart from this: SetCpu answers kUnknown for a bad value,
// SetEngine kRejected for an unknown id.
constexpr int kAccepted = code::kOk;
constexpr int kRejected = code::kInvalidValue;
constexpr int kUnknown = code::kUnknown;

// Keeps the low 32 bits only. On a 64-bit build 0x100000001 becomes 1 and would pass as a flag.
int32_t Int(uintptr_t value) {
    return static_cast<int32_t>(value);
}
bool IsFlag(int32_t v) {
    return v == 0 || v == 1;
}
bool InRange(int32_t v, int32_t low, int32_t high) {
    return v >= low && v <= high;
}
// 1 Ignore .. 8 Copy Quarantine, 256 Ask.
bool IsActionCode(int32_t v) {
    return InRange(v, 1, 8) || v == 256;
}

// Removes every trailing backslash, so "C:\Lib\\" becomes "C:\Lib" and "C:\" becomes "C:". The
// empty test comes first because back() on an empty text is undefined.
Text TrimBackslashes(Text folder) {
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    return folder;
}

} // namespace

// Takes the folder from the session, so the session must already know its library folder when it
// builds its configuration.
AnalysisConfig::AnalysisConfig(AnalysisSystem& session)
    : AnalysisConfig(session, TrimBackslashes(session.LibraryFolder())) {}

AnalysisConfig::AnalysisConfig(AnalysisSystem& session, const Text& libraryFolder)
    : AnalysisConfig(MakeSessionTargets(session), libraryFolder) {}

// The targets are moved in before the body runs, because CheckCleaningKey may already call them.
AnalysisConfig::AnalysisConfig(std::unique_ptr<ConfigTargets> targets, const Text& libraryFolder)
    : targets_(std::move(targets)), libraryFolder_(ToUtf8(libraryFolder)) {
    WriteDefaults();
    CheckCleaningKey();
}

// Defined here, where ConfigTargets is a complete type, as the unique_ptr needs in order to delete
// it.
AnalysisConfig::~AnalysisConfig() = default;

// Writes straight into the tables, past the handlers' checks and without PushOnSet. An id left out
// reads as 0 through GetOptionInt: 0x3101 has no entry, and its 0 means one thread per processor.
void AnalysisConfig::WriteDefaults() {
    // Options and their working slots are separate entries and need not start equal. Option 1 and
    // kPrimary both start at 2, but option 3 starts at 1 and kSecondary at 5; setting option 3
    // makes them the same. The slots starting at 256 are written by no option, only through
    // SetActionInt.
    actionInts_ = {
        {1, 2},
        {2, 1},
        {3, 1},
        {4, 1},
        {5, 0},
        {10, 0},
        {11, 1},
        {12, 0},
        {14, 1},
        {slot::kPrimary, 2},
        {slot::kSecondary, 5},
        {slot::kSpyware, 256},
        {slot::kAdware, 256},
        {slot::kKind6, 256},
        {slot::kConfiguredFile, 1},
        {slot::kSuspect, 1},
        {slot::kApplication, 256},
        {slot::kHidden, 1},
        {slot::kSplitKinds, 0},
    };
    // Only two ids get a default, so CpuOption answers -1 for 0x3003 to 0x3006 until they are set.
    cpu_ = {{0x3001, 0}, {0x3002, 0}};
    ints_ = {
        // run loop and run environment
        {0xF01, 0},
        {0xF02, 0},
        {0xF03, 10000},
        // enumerators and analysable objects
        {1025, 1},
        {1027, 0},
        {1028, 0},
        {1029, 1},
        {1030, 1},
        {1031, 0},
        {1032, 1},
        {1034, 1},
        {1036, 0},
        {1037, 0},
        {1039, 10},
        {1040, 0},
        {1041, 0},
        {1042, 0},
        {1043, 0},
        {1044, 1},
        {1045, 1},
        {1046, 0},
        {1047, 1},
        // detection switches
        {1794, 0},
        {1795, 2},
        {1798, 0},
        {1799, 0},
        {1800, 0},
        {1801, 0},
        {1802, 0},
        {1803, 0},
        {1804, 0},
        {1805, 0},
        {1807, 1},
        {1808, 0},
        {1809, 0},
        {1810, 0},
        {1811, 0},
        {1812, 0},
        {1813, 1},
        // lists and their switches
        {2049, 1},
        {2050, 1},
        {2056, 0},
        {2058, 1},
        {2059, 1},
        // scan engine
        {0x7001, 0},
        {0x7002, 0},
        {0x7003, 0},
        {0x7004, 0},
        {0x7005, 0},
        {0x7007, 0},
        // options with a field of their own, mirrored for readers by id
        {0x3001, 0},
        {0x3002, 0},
        {0x5001, 0},
        {0x6001, 0},
        {0x8001, 0},
    };
}

void AnalysisConfig::CheckCleaningKey() {
    HKEY key = nullptr;
    // Only whether the key opens matters, not what it holds. Any result other than success counts
    // as absent and leaves cleaning allowed.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNoCleaningKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        cleaningAllowed_ = false;
        targets_->VfSetInt(1, 1);
    } else {
        cleaningAllowed_ = true;
    }
}

// Routes an option to its group's handler, which still checks the exact id. Callers reach this
// through the session's locked configuration.
int AnalysisConfig::SetAnalysisOption(uint32_t id, uintptr_t value) {
    if (id < 0x100)
        return SetAction(id, value);
    // Clearing the low byte gives the group: 0x3101 goes to 0x3100 and 0x3002 to 0x3000. Ids
    // written in decimal work alike, as 1795 is 0x703 and falls in group 0x700.
    switch (id & ~0xFFu) {
    case 0x2000:
        return SetNotification(id, value);
    case 0x3000:
        return SetCpu(id, value);
    case 0x3100:
        return SetThreads(id, value);
    case 0x5000:
        return SetQuarantine(id, value);
    case 0x6000:
        return SetCounters(id, value);
    case 0x7000:
        return SetEngine(id, value);
    case 0x8000:
        return SetKind(id, value);
    case 0x400:
        return SetWalk(id, value);
    case 0x700:
        return SetDetection(id, value);
    case 0x800:
        return SetList(id, value);
    case 0xF00:
        return SetRunEnvironment(id, value);
    case 0x1800:
        return SetReportTexts(id, value);
    default:
        return kUnknown;
    }
}

int AnalysisConfig::StoreText(std::map<uint32_t, Text>& table, uint32_t id, uintptr_t value) {
    // Null is accepted and changes nothing, so a text stored through here cannot be removed by
    // passing null.
    if (!value)
        return kAccepted;
    // Read into a local first, so that an unreadable text leaves the stored one as it was.
    Text text;
    if (!ReadText(value, text))
        return kRejected;
    table[id] = ToUtf8(text);
    return kAccepted;
}

int AnalysisConfig::SetAction(uint32_t id, uintptr_t value) {
    const int32_t v = Int(value);
    // Action options write their working slot too; the malware objects read the slots.
    auto action = [&](uint32_t workingSlot) {
        // Checked before either write, so the option and its slot change together or not at all.
        // Option 3 with 8 writes 8 to both; with 9 or 0 it is rejected and both keep their values.
        if (!IsActionCode(v))
            return kRejected;
        actionInts_[id] = v;
        actionInts_[workingSlot] = v;
        return kAccepted;
    };
    auto flag = [&]() {
        if (!IsFlag(v))
            return kRejected;
        actionInts_[id] = v;
        return kAccepted;
    };
    switch (id) {
    case 1:
        return action(slot::kPrimary);
    case 3:
        return action(slot::kSecondary);
    case 4:
        return action(slot::kSuspect);
    case 11:
        return action(slot::kConfiguredFile);
    case 14:
        return action(slot::kHidden);
    case 2:
    case 5:
    case 10:
    case 12:
        return flag();
    // These texts go to a table of their own and are read with GetActionText, not GetOptionText.
    case 6:
    case 7:
    case 8:
    case 9:
    case 13:
        return StoreText(actionTexts_, id, value);
    default:
        return kUnknown;
    }
}

// Callback, mask and context arrive in separate calls and are stored unchecked, each taking effect
// alone. A null callback is accepted.
int AnalysisConfig::SetNotification(uint32_t id, uintptr_t value) {
    switch (id) {
    case 0x2001:
        callback_ = reinterpret_cast<AnalysisCallback>(value);
        return kAccepted;
    case 0x2002:
        mask_ = static_cast<uint32_t>(value);
        return kAccepted;
    case 0x2003:
        context_ = reinterpret_cast<void*>(value);
        return kAccepted;
    default:
        return kUnknown;
    }
}

int AnalysisConfig::SetCpu(uint32_t id, uintptr_t value) {
    const int32_t v = Int(value);
    if (id < 0x3001 || id > 0x3006)
        return kUnknown;
    // This group answers 5 for a rejected value too.
    if (id <= 0x3002 && !IsFlag(v))
        return kUnknown;
    // Both tables are written so that CpuOption and GetOptionInt agree on an id once it has been
    // set.
    cpu_[id] = v;
    ints_[id] = v;
    return kAccepted;
}

// Option 0x3101: threads that detect the next files of a folder walk ahead of the caller (0, the
// default: one per processor; 1: none, the caller detects every file; at most 64).
int AnalysisConfig::SetThreads(uint32_t id, uintptr_t value) {
    if (id != 0x3101)
        return kUnknown;
    const int32_t v = Int(value);
    if (v < 0 || v > 64)
        return kRejected;
    ints_[id] = v;
    return kAccepted;
}

int AnalysisConfig::SetQuarantine(uint32_t id, uintptr_t value) {
    if (id == 0x5001) {
        const int32_t v = Int(value);
        if (v == 1) // quarantine through the plug-in: never accepted
            return kUnknown;
        if (v != 0 && v != 2)
            return kRejected;
        quarantineMethod_ = v;
        ints_[id] = v;
        return kAccepted;
    }
    if (id == 0x5002) {
        int r = StoreText(texts_, id, value);
        // Copies from the table rather than from value, because a null value is accepted too: the
        // folder then keeps its earlier text, or stays empty if none was given.
        if (r == kAccepted)
            quarantineFolder_ = texts_[id];
        return r;
    }
    return kUnknown;
}

int AnalysisConfig::SetCounters(uint32_t id, uintptr_t value) {
    if (id != 0x6001)
        return kUnknown;
    const int32_t v = Int(value);
    if (!IsFlag(v))
        return kRejected;
    // Binding comes before the two writes below, so a failure leaves the counters setting
    // unchanged. Exceptions of other types pass on to ScanCore_ConfigureAnalysis, which answers
    // kHandlerException.
    if (v == 1) {
        try {
            targets_->BindCounters();
        } catch (const Win32Exception& e) {
            // Merges the system error number into the Win32 family, so the caller learns which
            // error it was.
            return static_cast<int>(code::kWin32Family | e.GetErrorCode());
        } catch (const AnalysisException& e) {
            return e.code;
        }
    }
    counters_ = v == 1;
    ints_[id] = v;
    return kAccepted;
}

int AnalysisConfig::SetEngine(uint32_t id, uintptr_t value) {
    switch (id) {
    case 0x7001:
    case 0x7002:
    case 0x7003:
    case 0x7004:
    case 0x7005:
    case 0x7007:
        ints_[id] = Int(value);
        return kAccepted;
    case 0x7006: {
        // Passed on as a wide text: no length limit, but the pointer must be readable.
        const char* text = reinterpret_cast<const char*>(value);
        // Unlike StoreText, null clears the stored text here.
        if (!text) {
            texts_[id].clear();
            return kAccepted;
        }
        if (IsBadStringPtrA(text, static_cast<UINT_PTR>(-1)))
            return kRejected;
        texts_[id] = ToUtf8(text);
        return kAccepted;
    }
    case 0x7008:
        // Kept as a full pointer outside the integer table, so it is read with EngineContext;
        // GetOptionInt gives 0 for this id.
        engineContext_ = reinterpret_cast<void*>(value);
        return kAccepted;
    default:
        return kRejected; // this group answers 4 for an unknown id
    }
}

int AnalysisConfig::SetKind(uint32_t id, uintptr_t value) {
    if (id != 0x8001)
        return kUnknown;
    const int32_t v = Int(value);
    // This range also guards the index into kMasks below, which has six entries; a new kind needs
    // both changed.
    if (!InRange(v, 0, 5))
        return kRejected;
    // Kinds 1 to 5 each become one bit and 0 becomes no bit: kind 3 gives mask 4, kind 5 gives 16.
    static constexpr int32_t kMasks[] = {0, 1, 2, 4, 8, 16};
    kind_ = v;
    kindMask_ = kMasks[v];
    ints_[id] = v;
    return kAccepted;
}

int AnalysisConfig::SetRunEnvironment(uint32_t id, uintptr_t value) {
    const int32_t v = Int(value);
    switch (id) {
    case 0xF01:
    case 0xF02:
        if (!IsFlag(v))
            return kRejected;
        ints_[id] = v;
        return kAccepted;
    case 0xF03:
        ints_[id] = v;
        return kAccepted;
    default:
        return kUnknown;
    }
}

int AnalysisConfig::SetReportTexts(uint32_t id, uintptr_t value) {
    if (id < 0x1801 || id > 0x1803)
        return kUnknown;
    return StoreText(texts_, id, value);
}

// Integer options leave the switch with ok set and share the store and push at the end. The two
// text options return from inside it and are not pushed.
int AnalysisConfig::SetWalk(uint32_t id, uintptr_t value) {
    const int32_t v = Int(value);
    bool ok;
    switch (id) {
    case 1025:
    case 1027:
    case 1028:
    case 1029:
    case 1030:
    case 1031:
    case 1036:
    case 1037:
    case 1044:
    case 1045:
    case 1046:
        ok = IsFlag(v);
        break;
    case 1040:
    case 1041:
        ok = InRange(v, 0, 1);
        break;
    case 1032:
        ok = InRange(v, 1, 6);
        break;
    case 1034:
        ok = InRange(v, 1, 5);
        break;
    case 1039:
    case 1042:
    case 1043:
    case 1047:
        ok = true;
        break;
    case 1033:
    case 1035:
        return StoreText(texts_, id, value);
    default: // 1026, 1038 and ids outside 1025..1047
        return kUnknown;
    }
    if (!ok)
        return kRejected;
    // PushOnSet is given only the id, so the new value has to be in the table before the call.
    ints_[id] = v;
    if (id == 1046)
        targets_->VfSetInt(2, v);
    PushOnSet(id);
    return kAccepted;
}

int AnalysisConfig::SetDetection(uint32_t id, uintptr_t value) {
    int32_t v = Int(value);
    bool ok;
    switch (id) {
    case 1794:
    case 1809:
    case 1810:
        ok = true;
        break;
    case 1795:
        // The test must see the caller's value, before the inversion: 1 is stored as 3, 2 as 2 and
        // 3 as 1. GetOptionInt therefore returns the inverted level, and the default of 2 is the
        // same either way.
        ok = InRange(v, 1, 3);
        v = 4 - v; // heuristic level: stored and pushed inverted
        break;
    case 1798:
    case 1801:
    case 1807:
        ok = InRange(v, 0, 2);
        break;
    case 1799:
    case 1800:
    case 1802:
    case 1803:
    case 1804:
    case 1805:
    case 1808:
    case 1811:
    case 1812:
    case 1813:
        ok = IsFlag(v);
        break;
    case 1806: {
        // A null text keeps the update path and starts no update.
        int r = StoreText(texts_, id, value);
        if (r == kAccepted && value)
            PushOnSet(id);
        return r;
    }
    default: // 1796, 1797 and ids outside 1794..1813
        return kUnknown;
    }
    if (!ok)
        return kRejected;
    ints_[id] = v;
    // Only the value 2 turns the slot on; 0 and 1 turn it off.
    if (id == 1801)
        actionInts_[slot::kSplitKinds] = v == 2 ? 1 : 0;
    if (id == 1794)
        SwitchAntiviralFeatures(v);
    PushOnSet(id);
    return kAccepted;
}

int AnalysisConfig::SetList(uint32_t id, uintptr_t value) {
    const int32_t v = Int(value);
    switch (id) {
    case 2049:
    case 2050:
    case 2056:
    case 2058:
        if (!IsFlag(v))
            return kRejected;
        ints_[id] = v;
        PushOnSet(id);
        return kAccepted;
    // Takes any integer and, unlike the four switches above, is not pushed.
    case 2059:
        ints_[id] = v;
        return kAccepted;
    case 2051:
    case 2052: {
        std::vector<Text> members;
        // Null counts as an empty list, which empties the stored text and is pushed. A list that
        // cannot be read is rejected before anything is changed.
        if (value && !ReadList(value, members))
            return kRejected;
        texts_[id] = JoinList(MembersToUtf8(members));
        PushOnSet(id);
        return kAccepted;
    }
    case 2053:
    case 2054:
        return SetPathList(id, value);
    case 2055:
    case 2057:
        return SetDetectionList(id, value);
    default:
        return kUnknown;
    }
}

// Options 2053 (excluded paths) and 2054 (objects never analysed): every member is made
// canonical before the list is stored and pushed; a list with a member that cannot be is
// rejected as a whole and the previous list stays.
int AnalysisConfig::SetPathList(uint32_t id, uintptr_t value) {
    if (id == 2053)
        excludedPaths_.clear();
    if (!value) {
        PushOnSet(id);
        return kAccepted;
    }
    std::vector<Text> members;
    if (!ReadList(value, members))
        return kRejected;
    for (Text& m : members) {
        Text canonical;
        if (!CanonicalMember(m, canonical))
            return kRejected;
        m = std::move(canonical);
    }
    std::vector<Text> utf8 = MembersToUtf8(members);
    texts_[id] = JoinList(utf8);
    PushOnSet(id);
    for (const Text& m : utf8) {
        // Members of 2054 are handed on one by one and no set is kept here; members of 2053 go
        // into excludedPaths_ in normalised form.
        if (id == 2054) {
            targets_->AddSystemFile(m);
            continue;
        }
        Text normalised;
        // A path that cannot be normalised is left out of the set, though it remains in the stored
        // and pushed text.
        if (targets_->Normalise(m, normalised))
            excludedPaths_.insert(normalised);
    }
    return kAccepted;
}

// Options 2055 (detection paths, malware names) and 2057 (detection texts): a valid list adds
// to its set; an invalid one empties the set.
int AnalysisConfig::SetDetectionList(uint32_t id, uintptr_t value) {
    std::set<Text>& set = id == 2055 ? detectionPaths_ : detectionTexts_;
    std::vector<Text> members;
    // Null passes as an empty list: the stored text becomes empty and is pushed, while the set
    // keeps its members.
    if (value && !ReadList(value, members)) {
        set.clear();
        return kRejected;
    }
    std::vector<Text> utf8 = MembersToUtf8(members);
    // The text is replaced on each call but the set grows. After list A and then list B, the text
    // holds B alone and the set holds the members of both.
    texts_[id] = JoinList(utf8);
    PushOnSet(id);
    for (const Text& m : utf8) {
        // Detection texts are kept as given; entries of 2055 are normalised first, and one that
        // cannot be is skipped.
        if (id == 2057) {
            set.insert(m);
            continue;
        }
        Text normalised;
        if (targets_->Normalise(m, normalised))
            set.insert(normalised);
    }
    return kAccepted;
}

int32_t AnalysisConfig::GetOptionInt(uint32_t id) const {
    // Uses find, since operator[] would add an entry and cannot be used in a const method. An id
    // never stored looks the same as one stored as 0.
    auto it = ints_.find(id);
    return it == ints_.end() ? 0 : it->second;
}

Text AnalysisConfig::GetOptionText(uint32_t id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? Text() : it->second;
}

int32_t AnalysisConfig::GetActionInt(uint32_t id) const {
    auto it = actionInts_.find(id);
    return it == actionInts_.end() ? 0 : it->second;
}

Text AnalysisConfig::GetActionText(uint32_t id) const {
    auto it = actionTexts_.find(id);
    return it == actionTexts_.end() ? Text() : it->second;
}

// Writes one entry with no check and no pairing: setting id 1 here leaves kPrimary alone, while
// option 1 through SetAction writes both.
void AnalysisConfig::SetActionInt(uint32_t id, int32_t value) {
    actionInts_[id] = value;
}

AnalysisCallback AnalysisConfig::Callback() const {
    return callback_;
}
uint32_t AnalysisConfig::MessageMask() const {
    return mask_;
}
void* AnalysisConfig::CallbackContext() const {
    return context_;
}
int32_t AnalysisConfig::QuarantineMethod() const {
    return quarantineMethod_;
}
Text AnalysisConfig::QuarantineFolder() const {
    return quarantineFolder_;
}
int32_t AnalysisConfig::AnalysisKind() const {
    return kind_;
}
int32_t AnalysisConfig::AnalysisKindMask() const {
    return kindMask_;
}
void* AnalysisConfig::EngineContext() const {
    return engineContext_;
}
bool AnalysisConfig::CountersEnabled() const {
    return counters_;
}
int32_t AnalysisConfig::ScanScope() const {
    return scanScope_;
}
// No option handler writes the scope; this setter is the way to change it, and it takes the value
// unchecked.
void AnalysisConfig::SetScanScope(int32_t value) {
    scanScope_ = value;
}
bool AnalysisConfig::CleaningAllowed() const {
    return cleaningAllowed_;
}
int32_t AnalysisConfig::CpuOption(uint32_t id) const {
    auto it = cpu_.find(id);
    // Here -1 marks an id that was never set, which GetOptionInt would report as 0.
    return it == cpu_.end() ? -1 : it->second;
}
int32_t AnalysisConfig::LastContextSent(int target) const {
    // Target 0 reads lastFss_, 1 reads lastScs_, and any other number gives 0.
    return target == 0 ? lastFss_ : target == 1 ? lastScs_ : 0;
}
bool AnalysisConfig::AntiviralFeatureOn(int feature) const {
    // Knows features 1015 and 1016 only; any other number reads as off.
    return feature == 1015 ? winPeOn_ : feature == 1016 ? tracesOn_ : false;
}

} // namespace scancore
