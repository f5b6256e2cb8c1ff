// The resident-protection client: the loader of LiveGuardApi.dll and SentoraComm.
#include "session/sentora_comm.h"

#include "common/liveguard_mod.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace scancore {
namespace liveguard {
namespace {

using Fn1 = int(WINAPI*)(LIVEGUARD_PARAMS_W1);
using Fn2 = int(WINAPI*)(LIVEGUARD_PARAMS_W2);
using Fn3 = int(WINAPI*)(LIVEGUARD_PARAMS_W3);
using Fn5 = int(WINAPI*)(LIVEGUARD_PARAMS_W5);
using FnR = int(WINAPI*)(LIVEGUARD_PARAMS_R6);

// The ten functions, in binding order.
struct Slots {
    // Each slot is null until InitializeLocked binds it and again after UnloadLocked; Call and
    // CallRecord answer kMissing for a null slot.
    Fn3 initialize = nullptr;
    Fn2 open = nullptr;
    Fn1 close = nullptr;
    Fn5 getExcluded = nullptr;
    FnR getSuspiciousInfo = nullptr;
    FnR setSuspiciousInfo = nullptr;
    Fn3 getSuspiciousList = nullptr;
    FnR getAttackInfo = nullptr;
    FnR setAttackInfo = nullptr;
    Fn3 getAttackList = nullptr;
};

Slots g_slots;
// Doubles as the "loaded" flag that Call and CallRecord test before they use a slot, which is why
// it is set after the slots are bound.
std::atomic<HMODULE> g_module{nullptr};
int g_clients = 0; // changed only while the mutex is owned

// Owns the per-process loader mutex for a scope.
class Serialised {
public:
    Serialised() {
        char name[MAX_PATH];
        // The mutex is named, so each Serialised object opens the same one instead of sharing a
        // handle. It is created unowned and taken by the wait below.
        mutex_ = CreateMutexA(nullptr, FALSE, LIVEGUARDAPI_MOD_MutexName(name));
        if (mutex_) {
            DWORD wait = WaitForSingleObject(mutex_, INFINITE);
            // WAIT_ABANDONED also gives ownership: the previous owner thread ended without
            // releasing the mutex. It must be released here like any other.
            owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        }
    }
    ~Serialised() {
        if (mutex_) {
            // Only an owning thread may release a mutex, so a failed wait leads to closing the
            // handle alone.
            if (owned_)
                ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// Expects the loader mutex to be held. The module pointer and the slots are cleared before
// FreeLibrary, so that later calls answer kNotLoaded instead of jumping into unmapped code.
// Without a loaded module it does nothing harmful and may be repeated.
void UnloadLocked() {
    HMODULE module = g_module.exchange(nullptr);
    g_slots = Slots{};
    if (module)
        FreeLibrary(module);
}

// Finds the library file by the first source that applies: the folder, the given module, the
// module found by name, or the running program when all three are null. An empty result means that
// no path could be formed.
std::string LibraryPath(HMODULE module, const char* folder, const char* moduleName) {
    if (folder) {
        std::string f = folder;
        // Only a text ending in a backslash is treated as a folder and gets the file name
        // appended. Anything else is taken as the full path of the library, and an empty text
        // stays empty, which InitializeLocked refuses.
        return !f.empty() && f.back() == '\\' ? f + kLiveGuardFile : f;
    }
    if (!module && moduleName && !(module = GetModuleHandleA(moduleName)))
        return {};
    char file[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, file, sizeof file);
    // A result as long as the buffer means the path was cut off, so it is refused like a failure.
    if (n == 0 || n >= sizeof file)
        return {};
    std::string path(file, n);
    // Keeps everything up to the last backslash: "C:\App\scan.exe" gives "C:\App\" plus the
    // library name. With no backslash, npos + 1 wraps to 0 and only the library name remains.
    return path.substr(0, path.find_last_of('\\') + 1) + kLiveGuardFile;
}

// The installation's client identification (written by setup, never traced).
bool ReadIdentification(BYTE (&block)[kLiveGuardBlockSize], DWORD& check) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = sizeof block, checkType = 0, checkSize = sizeof check;
    bool ok = RegQueryValueExA(key, "ClientBlock", nullptr, &type, block, &size) == ERROR_SUCCESS &&
              type == REG_BINARY && size == sizeof block &&
              RegQueryValueExA(key, "ClientCheck", nullptr, &checkType,
                               reinterpret_cast<BYTE*>(&check), &checkSize) == ERROR_SUCCESS &&
              checkType == REG_DWORD;
    RegCloseKey(key);
    return ok;
}

// Loads, binds and initialises as one step under the loader mutex: it returns 0 with everything
// ready, or 1 with the library unloaded again. If a library is already loaded it returns 0 at once
// and ignores the path arguments.
int InitializeLocked(HMODULE module, const char* folder, const char* moduleName) {
    if (g_module.load())
        return 0;
    std::string file = LibraryPath(module, folder, moduleName);
    if (file.empty())
        return 1;
    // This flag makes Windows look for the library's own dependencies in the library's folder
    // instead of the program's.
    HMODULE library = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        return 1;
    // Casts the address to the type of the slot it is given, so each slot's declared signature
    // decides how the function is called.
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            reinterpret_cast<void*>(GetProcAddress(library, name)));
        return slot != nullptr;
    };
    bool complete = bind(g_slots.initialize, "KltRes_Initialize");
    // The bind stands left of && so that it runs even after an earlier one failed; the other way
    // round, the remaining slots would be skipped.
    complete = bind(g_slots.open, "KltRes_Open") && complete;
    complete = bind(g_slots.close, "KltRes_Close") && complete;
    complete = bind(g_slots.getExcluded, "KltRes_GetExcludedProcess") && complete;
    complete = bind(g_slots.getSuspiciousInfo, "KltRes_GetSuspiciousProcessInfo") && complete;
    complete = bind(g_slots.setSuspiciousInfo, "KltRes_SetSuspiciousProcessInfo") && complete;
    complete = bind(g_slots.getSuspiciousList, "KltRes_GetSuspiciousProcessList") && complete;
    complete = bind(g_slots.getAttackInfo, "KltRes_GetBoAttackInfo") && complete;
    complete = bind(g_slots.setAttackInfo, "KltRes_SetBoAttackInfo") && complete;
    complete = bind(g_slots.getAttackList, "KltRes_GetBoAttackList") && complete;
    // Must come before the completeness test, because UnloadLocked frees only the library it finds
    // in g_module.
    g_module.exchange(library);
    if (!complete) {
        UnloadLocked();
        return 1;
    }
    BYTE block[kLiveGuardBlockSize] = {};
    DWORD check = 0;
    bool accepted =
        ReadIdentification(block, check) &&
        g_slots.initialize(reinterpret_cast<KltResWord>(block), kLiveGuardBlockSize, check) == 0;
    // The volatile access keeps the compiler from dropping these writes to an array that is not
    // read again. The wipe stands before the test of accepted, so both outcomes pass through it.
    volatile BYTE* wipe = block; // the identification does not linger on the stack
    for (DWORD i = 0; i < sizeof block; ++i)
        wipe[i] = 0;
    if (!accepted) {
        UnloadLocked();
        return 1;
    }
    return 0;
}

// Guards a library call: kNotLoaded without a module, kMissing for an unbound slot, otherwise the
// library's own answer. Each argument is cast to the library's word type, so callers convert
// pointers first.
template <class F, class... A> int Call(F fn, A... args) {
    if (!g_module.load())
        return kNotLoaded;
    if (!fn)
        return kMissing;
    return fn(KltResWord(args)...);
}

// The counterpart of Call for functions that take a record identifier: the identifier is passed as
// it is, not cast to a word.
template <class F> int CallRecord(F fn, DWORD handle, const KltResRecordId& id, void* record) {
    if (!g_module.load())
        return kNotLoaded;
    if (!fn)
        return kMissing;
    return fn(handle, id, reinterpret_cast<KltResWord>(record));
}

} // namespace

int Initialize(HMODULE module, const char* folder, const char* moduleName) {
    try {
        Serialised lock;
        return InitializeLocked(module, folder, moduleName);
    } catch (...) {
        UnloadLocked();
        return 1;
    }
}

// Unloads whatever the client count says; sessions that are still counted then get kNotLoaded from
// their calls.
void Finalize() {
    Serialised lock;
    UnloadLocked();
}

bool IsLoaded() {
    return g_module.load() != nullptr;
}

int Open(int service, DWORD* handle) {
    return Call(g_slots.open, service, reinterpret_cast<KltResWord>(handle));
}
int Close(DWORD handle) {
    return Call(g_slots.close, handle);
}
int GetExcludedProcess(DWORD handle, char* text, DWORD* size, DWORD* array, DWORD* count) {
    return Call(g_slots.getExcluded, handle, reinterpret_cast<KltResWord>(text),
                reinterpret_cast<KltResWord>(size), reinterpret_cast<KltResWord>(array),
                reinterpret_cast<KltResWord>(count));
}
int GetSuspiciousProcessInfo(DWORD handle, const KltResRecordId& id, KltResSuspiciousProcess* r) {
    return CallRecord(g_slots.getSuspiciousInfo, handle, id, r);
}
int SetSuspiciousProcessInfo(DWORD handle, const KltResRecordId& id, KltResSuspiciousProcess* r) {
    return CallRecord(g_slots.setSuspiciousInfo, handle, id, r);
}
int GetSuspiciousProcessList(DWORD handle, KltResRecordId* ids, DWORD* count) {
    return Call(g_slots.getSuspiciousList, handle, reinterpret_cast<KltResWord>(ids),
                reinterpret_cast<KltResWord>(count));
}
int GetBoAttackInfo(DWORD handle, const KltResRecordId& id, KltResAttack* r) {
    return CallRecord(g_slots.getAttackInfo, handle, id, r);
}
int SetBoAttackInfo(DWORD handle, const KltResRecordId& id, KltResAttack* r) {
    return CallRecord(g_slots.setAttackInfo, handle, id, r);
}
int GetBoAttackList(DWORD handle, KltResRecordId* ids, DWORD* count) {
    return Call(g_slots.getAttackList, handle, reinterpret_cast<KltResWord>(ids),
                reinterpret_cast<KltResWord>(count));
}

// The client count: taken and dropped under the loader mutex, so that two sessions scanning
// on two threads load and free the library once.
namespace {

// Only the first client loads, so the folder of later clients has no effect while the library
// stays loaded. A failed load leaves the count at 0, and the next client tries again.
bool AddClient(const char* folder) {
    Serialised lock;
    if (g_clients == 0 && InitializeLocked(nullptr, folder, nullptr) != 0)
        return false;
    ++g_clients;
    return true;
}

void DropClient() {
    Serialised lock;
    // The test for a positive count keeps a surplus call from driving the count below 0. Going
    // from 2 to 1 leaves the library loaded, from 1 to 0 unloads it.
    if (g_clients > 0 && --g_clients == 0)
        UnloadLocked();
}

int Clients() {
    Serialised lock;
    return g_clients;
}

} // namespace
} // namespace liveguard

namespace {

// A text field of a record: up to its terminator, never past the field.
template <size_t N> Text FieldText(const char (&field)[N]) {
    return Text(field, strnlen(field, N));
}

// Fetches an identifier list, again with the count written while the library answers "too
// small", a bounded number of times.
template <class ListFn> int FetchIds(ListFn list, DWORD handle, std::vector<KltResRecordId>& ids) {
    DWORD count = 0;
    // The answer can be ignored: if this call fails, count stays 0 and the fetch in the loop
    // reports the error.
    list(handle, nullptr, &count); // the first answer only gives the count
    int result = 0;
    for (int round = 0; round <= liveguard::kMaxRefetches; ++round) {
        try {
            ids.assign(count, KltResRecordId{});
        } catch (const std::bad_alloc&) {
            return liveguard::kNoMemory;
        }
        DWORD given = count;
        result = list(handle, ids.empty() ? nullptr : ids.data(), &given);
        if (result != liveguard::kMoreData) {
            // The list may have shrunk since the count was taken, so the surplus zeroed
            // identifiers are cut off. The minimum keeps a larger reported number from adding
            // empty ones.
            ids.resize(std::min<size_t>(given, ids.size()));
            return result;
        }
        count = given;
    }
    ids.clear();
    return result;
}

} // namespace

// Takes a client reference first, which keeps the library loaded, then opens the services chosen
// by the mask. A throwing constructor does not run the destructor, so each failure path undoes by
// hand what was done before it.
SentoraComm::SentoraComm(uint32_t mask, const char* folder) {
    if (!liveguard::AddClient(folder))
        throw Exception{};
    if (mask & kSuspiciousService) {
        DWORD handle = 0;
        if (liveguard::Open(KLTRES_SERVICE_SUSPICIOUS, &handle) != 0) {
            liveguard::DropClient();
            throw Exception{};
        }
        suspiciousHandle_ = handle;
    }
    if (mask & kAttackService) {
        DWORD handle = 0;
        if (liveguard::Open(KLTRES_SERVICE_ATTACKS, &handle) != 0) {
            // A handle of 0 stands for a service that was not opened, here and in the destructor.
            if (suspiciousHandle_)
                liveguard::Close(suspiciousHandle_);
            liveguard::DropClient();
            throw Exception{};
        }
        attackHandle_ = handle;
    }
}

// The handles are closed before the client is dropped: the last drop unloads the library, and
// Close would then only answer kNotLoaded.
SentoraComm::~SentoraComm() {
    if (attackHandle_)
        liveguard::Close(attackHandle_);
    if (suspiciousHandle_)
        liveguard::Close(suspiciousHandle_);
    liveguard::DropClient();
}

int SentoraComm::ClientCount() {
    return liveguard::Clients();
}

// A null array asks for the count alone. If the call fails without writing one, the result is 0.
uint32_t SentoraComm::GetSuspiciousProcessCount() {
    DWORD count = 0;
    liveguard::GetSuspiciousProcessList(suspiciousHandle_, nullptr, &count);
    return count;
}

// Fetches the identifiers first, then the details of each. An entry whose details cannot be
// fetched is left out, so the list can be shorter than the number of identifiers.
int SentoraComm::GetSuspiciousProcessList(std::vector<ProcessEntry>& list) {
    list.clear();
    std::vector<KltResRecordId> ids;
    int result = FetchIds(liveguard::GetSuspiciousProcessList, suspiciousHandle_, ids);
    if (result != 0)
        return result;
    try {
        for (const KltResRecordId& id : ids) {
            ProcessEntry entry;
            result = GetSuspiciousProcessInfo(id, entry);
            if (result == 0)
                list.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        return liveguard::kNoMemory;
    }
    return result;
}

// Fetches the fixed fields first and the module paths after that. It returns 0 as soon as the
// fixed fields are there, even if the paths could not be had. Running out of memory throws, which
// GetSuspiciousProcessList catches.
int SentoraComm::GetSuspiciousProcessInfo(const KltResRecordId& id, ProcessEntry& entry) {
    entry.modules.clear();
    KltResSuspiciousProcess record{};
    record.size = sizeof record;
    record.mask = 0xFF;
    int result = liveguard::GetSuspiciousProcessInfo(suspiciousHandle_, id, &record);
    // kMoreData is no failure here: the record is used, and the answer only says that module paths
    // are waiting to be fetched.
    if (result != 0 && result != liveguard::kMoreData)
        return result;
    entry.id = id;
    entry.path = FieldText(record.path);
    entry.shortText = FieldText(record.shortText);
    entry.value1 = record.value1;
    entry.value3 = record.value3;
    entry.value4 = record.value4;
    entry.state = record.state;
    entry.value2a = record.value2[0];
    entry.value2b = record.value2[1];
    entry.secondText = FieldText(record.secondText);
    // The module paths: fetched into a zeroed array of the count the library gave, again while
    // the list grows (bounded); a failed fetch leaves the entry without module paths.
    for (int round = 0; result == liveguard::kMoreData && round < liveguard::kMaxRefetches;
         ++round) {
        uint32_t count = record.moduleCount;
        // Each path takes 256 bytes, so 4 modules need 1024. The zeroes make a path that the
        // library did not write read as empty.
        std::vector<char> bytes(size_t(count) * 256, 0);
        auto* paths = reinterpret_cast<char(*)[256]>(bytes.data());
        // The record is both input and output, so it is built anew each round, with the array and
        // its capacity filled in.
        record = KltResSuspiciousProcess{};
        record.size = sizeof record;
        record.mask = 0xFF;
        record.moduleCount = count;
        record.modules = count ? paths : nullptr;
        result = liveguard::GetSuspiciousProcessInfo(suspiciousHandle_, id, &record);
        if (result == 0)
            for (uint32_t i = 0; i < std::min(count, record.moduleCount); ++i)
                entry.modules.push_back(FieldText(paths[i]));
    }
    return 0;
}

// Sends back only the state of each entry. Single answers are ignored, so one entry that is
// refused does not stop the others.
int SentoraComm::ReportScanStates(const std::vector<ProcessEntry>& list) {
    for (const ProcessEntry& entry : list) {
        KltResSuspiciousProcess record{};
        record.size = sizeof record;
        record.mask = 2;
        record.state = entry.state;
        liveguard::SetSuspiciousProcessInfo(suspiciousHandle_, entry.id, &record);
    }
    return 0;
}

// Uses mask 4 with value2, as ReportScanStates uses 2 with state. The result is 0 whatever the
// library answered.
int SentoraComm::SetSuspiciousProcessValue(const KltResRecordId& id, const uint32_t (&value)[2]) {
    KltResSuspiciousProcess record{};
    record.size = sizeof record;
    record.mask = 4;
    record.value2[0] = value[0];
    record.value2[1] = value[1];
    liveguard::SetSuspiciousProcessInfo(suspiciousHandle_, id, &record);
    return 0;
}

// Asks for the sizes first, then fetches a block of terminated texts and splits it. Any first
// answer other than kMoreData gives an empty list and 0.
int SentoraComm::GetExcludedProcesses(std::vector<Text>& list) {
    list.clear();
    DWORD size = 0, count = 0;
    if (liveguard::GetExcludedProcess(suspiciousHandle_, nullptr, &size, nullptr, &count) !=
        liveguard::kMoreData)
        return 0;
    try {
        std::vector<char> text(size + 2, 0); // two terminators past what the library writes
        // At least one element, so that data() is not null when the count is 0.
        std::vector<DWORD> values(count ? count : 1);
        DWORD givenSize = size, givenCount = count;
        int result = liveguard::GetExcludedProcess(suspiciousHandle_, text.data(), &givenSize,
                                                   values.data(), &givenCount);
        if (result != 0)
            return result;
        // Walks from text to text until an empty one or the end of the block. For "a.exe", "b.exe"
        // and a closing terminator, the texts start at 0 and 6, and the zero at 12 ends the loop.
        for (size_t at = 0; at < size && text[at];) {
            size_t length = strnlen(text.data() + at, size - at);
            list.emplace_back(text.data() + at, length);
            at += length + 1;
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        return liveguard::kNoMemory;
    }
    return 0;
}

uint32_t SentoraComm::GetAttackCount() {
    DWORD count = 0;
    liveguard::GetBoAttackList(attackHandle_, nullptr, &count);
    return count;
}

int SentoraComm::GetAttackList(std::vector<AttackEntry>& list, uint32_t maximum) {
    list.clear();
    std::vector<KltResRecordId> ids;
    int result = FetchIds(liveguard::GetBoAttackList, attackHandle_, ids);
    if (result != 0)
        return result;
    // Cut before the details are fetched, so no library call is spent on attacks beyond the
    // maximum. A maximum of 0 gives an empty list and 0.
    if (ids.size() > maximum)
        ids.resize(maximum);
    try {
        for (const KltResRecordId& id : ids) {
            AttackEntry entry;
            result = GetAttackInfo(id, entry);
            if (result == 0)
                list.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        return liveguard::kNoMemory;
    }
    return result;
}

// The entry is written only after the library has answered 0, so a failure leaves it as it was.
int SentoraComm::GetAttackInfo(const KltResRecordId& id, AttackEntry& entry) {
    KltResAttack record{};
    record.size = sizeof record;
    record.mask = 63;
    int result = liveguard::GetBoAttackInfo(attackHandle_, id, &record);
    if (result != 0)
        return result;
    entry.id = id;
    entry.text1 = FieldText(record.text1);
    entry.text2 = FieldText(record.text2);
    entry.text3 = FieldText(record.text3);
    // Fixes the order of the flat array: value1 at 0, the value2 pair at 1 and 2, value3 at 3 and
    // value4 at 4. Readers of entry.values depend on these positions.
    uint32_t values[5] = {record.value1, record.value2[0], record.value2[1], record.value3,
                          record.value4};
    std::copy(std::begin(values), std::end(values), entry.values);
    return 0;
}

// Works like SetSuspiciousProcessValue on the attack handle, but with mask 16 for the value2 pair;
// the library's answer is not passed on.
int SentoraComm::SetAttackValue(const KltResRecordId& id, const uint32_t (&value)[2]) {
    KltResAttack record{};
    record.size = sizeof record;
    record.mask = 16;
    record.value2[0] = value[0];
    record.value2[1] = value[1];
    liveguard::SetBoAttackInfo(attackHandle_, id, &record);
    return 0;
}

} // namespace scancore
