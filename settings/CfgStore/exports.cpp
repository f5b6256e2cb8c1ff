// The 26 exports. Every export runs its body through Guarded(), the one place where anything
// thrown inside the library becomes the export's failure result.
#include "CfgStore.h"

#include "defaults.h"
#include "file_format.h"
#include "locks.h"
#include "paths.h"
#include "store.h"
#include "store_files.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace cfgstore;

namespace {

// Translates between C callers and the C++ store. Item calls pass through WithItems, which holds
// the object's lock and normally requires a loaded store; file calls pass through WithFiles, which
// also takes the machine-wide mutex. Both build on this function, because an exception must not
// cross into a C caller. Strings, lists and records leave as malloc copies, so they stay valid
// after the lock is released and later changes. Calls on string list data take no handle and no
// lock, as the object is in the caller's hands.
template <class R, class Body> R Guarded(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// A plain cast without a check: the handle must come from CfgStore_Open and must not have been
// closed.
SettingsStore* Store(CFGSTORE_HANDLE h) {
    return static_cast<SettingsStore*>(h);
}

// Runs body(store) under the object's lock; failure for a null handle or a lock time-out, and
// (unless anyState) while nothing is loaded.
template <class R, class Body>
R WithItems(CFGSTORE_HANDLE h, R failure, bool anyState, Body&& body) noexcept {
    // The lock is taken inside the guarded body, so it is released on each way out, including an
    // exception.
    return Guarded(failure, [&]() -> R {
        SettingsStore* store = Store(h);
        if (!store)
            return failure;
        MutexHold lock(store->lock(), kObjectLockMs);
        // A time-out and an empty store give the same failure value as a missing item;
        // CfgStore_GetConfigState tells the empty store apart.
        if (!lock.held() || (!anyState && store->state() == kNothingLoaded))
            return failure;
        return body(*store);
    });
}

// Runs body(store) under the object's lock and the machine-wide store mutex.
template <class Body> int WithFiles(CFGSTORE_HANDLE h, int failure, Body&& body) noexcept {
    return Guarded(failure, [&]() -> int {
        SettingsStore* store = Store(h);
        if (!store)
            return kNothingLoaded;
        MutexHold lock(store->lock(), kObjectLockMs);
        if (!lock.held())
            return kBusy;
        // The machine-wide mutex is always requested second. Keeping this order matters: if one
        // path took it first, two threads could each hold one lock and wait for the other.
        StoreMutex machine;
        if (!machine.held())
            return kBusy;
        return body(*store);
    });
}

// Uses malloc because CfgStore_FreeString and FreeList release with std::free; new would not
// match. Running out of memory throws, and the calling export turns that into null.
char* CopyText(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p)
        throw std::bad_alloc();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The walk ends at the first null entry, so each list passed in must be closed by one.
void FreeList(char** list) {
    if (!list)
        return;
    for (char** p = list; *p; ++p)
        std::free(*p);
    std::free(list);
}

// An empty list becomes an array holding just the closing null, which callers can tell from the
// null pointer of a missing item.
char** CopyList(const StringArray& list) {
    // The zeroed extra slot closes the list. Zeroing also keeps a half-filled list closed, which
    // lets the handler below free exactly the strings copied so far.
    char** out = static_cast<char**>(std::calloc(list.size() + 1, sizeof(char*)));
    if (!out)
        throw std::bad_alloc();
    try {
        for (size_t i = 0; i < list.size(); ++i)
            out[i] = CopyText(list[i]);
    } catch (...) {
        FreeList(out);
        throw;
    }
    return out;
}

// The one test for items that hold record arrays; setting and freeing both depend on it, so a new
// record item has to be added here.
bool IsRecordItem(DWORD section, DWORD item) {
    return (section == kGeneral && item == 0x4E001) ||
           (section == 0x200A && (item == 0xE0019 || item == 0xE001A || item == 0xE8001));
}

// Loads the defaults copies for a file operation; the machine paths are taken afresh.
bool PrepareDefaults(SettingsStore& store, const char* folder) {
    // The paths must be set before the defaults are loaded, because LoadDefaultsCopies takes the
    // install folder and the fix-up values from the store.
    store.set_paths(ComputeLoadPaths());
    return LoadDefaultsCopies(store, folder ? folder : "");
}

} // namespace

CFGSTORE_API CFGSTORE_HANDLE WINAPI CfgStore_Open(void) {
    return Guarded<CFGSTORE_HANDLE>(nullptr, [] { return new SettingsStore(); });
}

CFGSTORE_API void WINAPI CfgStore_Close(CFGSTORE_HANDLE h) {
    Guarded(0, [h] {
        // Takes no lock, so the caller must make sure that no other call is still using the
        // handle. A null handle is harmless, as deleting null does nothing.
        delete Store(h);
        return 0;
    });
}

CFGSTORE_API int WINAPI CfgStore_GetConfigState(CFGSTORE_HANDLE h) {
    // Reads the state without the lock, so it does not wait for a running file operation and may
    // still give the state from before it.
    return h ? Store(h)->state() : kNothingLoaded;
}

CFGSTORE_API int WINAPI CfgStore_ReadConfigFile(CFGSTORE_HANDLE h, const char* path,
                                                const char* defaultsFolder) {
    return WithFiles(h, kFault, [&](SettingsStore& store) {
        try {
            if (!PrepareDefaults(store, defaultsFolder))
                return kUnusable;
            auto files = ResolveStoreFiles(path);
            // This result stands when the path cannot be resolved to store files; otherwise the
            // cascade decides, and its result becomes the new state.
            int result = kDefaultsInUse;
            if (files)
                result = ReadCascade(store, *files);
            else
                UseDefaultsFile(store, "");
            store.set_state(result);
            return result;
        } catch (...) {
            // An exception may leave the configuration half changed. Marking the store as empty
            // makes the item calls refuse it, and this has to happen here because Guarded cannot
            // reach the store.
            store.set_state(kNothingLoaded);
            return kFault;
        }
    });
}

CFGSTORE_API int WINAPI CfgStore_SaveConfigFile(CFGSTORE_HANDLE h, const char* path) {
    return WithFiles(h, kFailed, [&](SettingsStore& store) {
        // Checked after both locks are held, so another thread cannot change the state between the
        // test and the save.
        if (store.state() == kNothingLoaded)
            return kNothingLoaded;
        auto files = ResolveStoreFiles(path);
        if (!files)
            return kCannotWrite;
        return SaveStore(store, *files);
    });
}

CFGSTORE_API int WINAPI CfgStore_GetDefaultConfig(CFGSTORE_HANDLE h, const char* folder) {
    return WithFiles(h, kFault, [&](SettingsStore& store) {
        try {
            if (!PrepareDefaults(store, folder))
                return kUnusable;
            // Follows the folder rule of LoadDefaultsCopies, where null or empty means the install
            // folder. With no folder known, an empty path is passed on.
            std::string dir = folder && *folder ? WithBackslash(folder) : store.paths().installDir;
            UseDefaultsFile(store, dir.empty() ? std::string() : dir + kDefaultsFileName);
            store.set_state(kDefaultsInUse);
            return kDefaultsInUse;
        } catch (...) {
            store.set_state(kNothingLoaded);
            return kFault;
        }
    });
}

CFGSTORE_API DWORD WINAPI CfgStore_GetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return WithItems<DWORD>(h, 0, false, [&](SettingsStore& store) {
        uint32_t value = 0;
        // A stored 0 and a missing item look the same to the caller.
        return store.GetNumber(section, item, value) ? value : 0;
    });
}

CFGSTORE_API char* WINAPI CfgStore_GetString(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return WithItems<char*>(h, nullptr, false, [&](SettingsStore& store) -> char* {
        auto text = store.GetString(section, item);
        return text ? CopyText(*text) : nullptr;
    });
}

CFGSTORE_API char** WINAPI CfgStore_GetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return WithItems<char**>(h, nullptr, false, [&](SettingsStore& store) -> char** {
        auto list = store.GetArray(section, item);
        return list ? CopyList(*list) : nullptr;
    });
}

CFGSTORE_API int WINAPI CfgStore_SetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                          DWORD value) {
    return WithItems(h, kFailed, false, [&](SettingsStore& store) {
        return store.SetNumber(section, item, value) ? kOk : kFailed;
    });
}

CFGSTORE_API int WINAPI CfgStore_SetString(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           const char* text) {
    return WithItems(h, kFailed, false, [&](SettingsStore& store) {
        return store.SetString(section, item, text) ? kOk : kFailed;
    });
}

CFGSTORE_API int WINAPI CfgStore_SetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                          char** array) {
    // The outer guard is needed because copying the caller's list can throw before WithItems is
    // entered.
    return Guarded(kFailed, [&] {
        // Keeps a null array, which stays without a value, distinct from an array holding only the
        // closing null, which becomes an empty list. The copy is finished before the lock is
        // taken.
        std::optional<StringArray> copy;
        if (array) {
            copy.emplace();
            for (char** p = array; *p; ++p)
                copy->emplace_back(*p);
        }
        return WithItems(h, kFailed, false, [&](SettingsStore& store) {
            return store.SetArray(section, item, std::move(copy)) ? kOk : kFailed;
        });
    });
}

CFGSTORE_API void WINAPI CfgStore_FreeArray(char*** array) {
    if (array) {
        // The pointer is set to null afterwards, so a second call with the same variable frees
        // nothing.
        FreeList(*array);
        *array = nullptr;
    }
}

CFGSTORE_API void WINAPI CfgStore_FreeString(char** text) {
    if (text) {
        std::free(*text);
        *text = nullptr;
    }
}

CFGSTORE_API int WINAPI CfgStore_GetStruct(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           void* out8) {
    return WithItems(h, 0, false, [&](SettingsStore& store) {
        // A null buffer is refused before the store is asked.
        return out8 && store.GetStruct(section, item, static_cast<uint8_t*>(out8)) ? 1 : 0;
    });
}

CFGSTORE_API int WINAPI CfgStore_SetStruct(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           const void* in8) {
    return WithItems(h, 0, false, [&](SettingsStore& store) {
        return in8 && store.SetStruct(section, item, static_cast<const uint8_t*>(in8)) ? 1 : 0;
    });
}

CFGSTORE_API int WINAPI CfgStore_SetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                                const void* elements, DWORD count,
                                                DWORD elementSize) {
    return WithItems(h, 0, false, [&](SettingsStore& store) {
        // Multiplied in 64 bits so that the size test sees the true product: 65536 elements of
        // 65536 bytes are 4294967296, which would wrap to 0 in a DWORD and pass. A total of 0 is
        // allowed even with a null pointer and gives an empty array.
        uint64_t total = uint64_t(count) * elementSize;
        if (!IsRecordItem(section, item) || total > kMaxStoreFileBytes || (total && !elements))
            return 0;
        RecordArray a;
        a.count = count;
        a.elementSize = elementSize;
        auto bytes = static_cast<const uint8_t*>(elements);
        a.bytes.assign(bytes, bytes + total);
        return store.SetRecords(section, item, std::move(a)) ? 1 : 0;
    });
}

CFGSTORE_API int WINAPI CfgStore_GetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                                void** elements, DWORD* count) {
    return WithItems(h, 0, false, [&](SettingsStore& store) {
        const RecordArray* a = elements && count ? store.GetRecords(section, item) : nullptr;
        if (!a)
            return 0;
        // An empty array is a success with a null pointer and count 0. The outputs are written
        // only after the allocation has worked, so a failed call leaves the caller's variables as
        // they were.
        void* copy = nullptr;
        if (!a->bytes.empty()) {
            copy = std::malloc(a->bytes.size());
            if (!copy)
                return 0;
            std::memcpy(copy, a->bytes.data(), a->bytes.size());
        }
        *elements = copy;
        *count = copy ? a->count : 0;
        return 1;
    });
}

CFGSTORE_API int WINAPI CfgStore_FreeStructArray(DWORD section, DWORD item, void** elements) {
    // Refuses other items before touching the pointer, so memory that belongs to another kind of
    // item is not released here.
    if (!IsRecordItem(section, item))
        return 0;
    if (elements) {
        std::free(*elements);
        *elements = nullptr;
    }
    return 1;
}

CFGSTORE_API void* WINAPI CfgStore_GetData(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return WithItems<void*>(h, nullptr, false, [&](SettingsStore& store) -> void* {
        // Gives up the library's ownership: the caller holds the object until CfgStore_FreeData
        // deletes it.
        return store.GetData(section, item).release();
    });
}

CFGSTORE_API int WINAPI CfgStore_SetData(CFGSTORE_HANDLE h, DWORD section, DWORD item, void* data) {
    // This one pair takes a raw byte blob instead of a string list object, so it must be split off
    // before the cast further down. Both ways pass true for anyState and so work before anything
    // is loaded.
    if (section == kDefaultLists && item == 0x2C001) {
        return WithItems(h, 0, true, [&](SettingsStore& store) {
            // The blob carries no length: its extent is found by walking its entries up to
            // the closing one, and only those bytes are parsed. A blob without a closing entry
            // in readable memory is refused, as is one with an entry that is not an extension
            // text.
            if (auto extent = ExtensionDefaultsExtent(data)) {
                auto list = ParseExtensionDefaults({static_cast<const uint8_t*>(data), *extent});
                if (list)
                    store.SetExtensionDefaults(std::move(*list));
            }
            return 0;
        });
    }
    return WithItems(h, 0, true, [&](SettingsStore& store) {
        // The tags are tested before the cast, because the untyped pointer gives no other sign
        // that it is a string list object.
        return HasListTags(data) &&
                       store.SetData(section, item, *static_cast<StringListData*>(data))
                   ? 1
                   : 0;
    });
}

CFGSTORE_API void WINAPI CfgStore_FreeData(void** data) {
    // Only a tagged object is deleted, with delete and not free, since it is a C++ object.
    // Anything else leaves the pointer as it is.
    if (data && HasListTags(*data)) {
        delete static_cast<StringListData*>(*data);
        *data = nullptr;
    }
}

CFGSTORE_API int WINAPI CfgStore_AddStringData(void* data, DWORD selector, const char* text) {
    // No lock is taken, so two threads must not change the same object at once. An exception is
    // reported as kUnusable.
    return Guarded(kUnusable, [&] {
        return AddStringData(static_cast<StringListData*>(data), selector, text);
    });
}

CFGSTORE_API int WINAPI CfgStore_DeleteStringData(void* data, DWORD selector, const char* text) {
    return Guarded(kUnusable, [&] {
        return DeleteStringData(static_cast<StringListData*>(data), selector, text);
    });
}

CFGSTORE_API int WINAPI CfgStore_DeleteSomeStringsData(void* data, DWORD selector) {
    return Guarded(kUnusable, [&] {
        return DeleteSomeStringsData(static_cast<StringListData*>(data), selector);
    });
}

CFGSTORE_API char** WINAPI CfgStore_GetArrayData(void* data, DWORD list, DWORD withCompressed) {
    return Guarded<char**>(nullptr, [&]() -> char** {
        if (!HasListTags(data))
            return nullptr;
        // Only the value 1 asks for the compressed extensions; another nonzero value such as 2
        // counts as no.
        auto out = GetArrayData(*static_cast<StringListData*>(data), list, withCompressed == 1);
        return out ? CopyList(*out) : nullptr;
    });
}
