// Registry helpers and product values. Every helper opens its key, does one operation and
// closes the key; no key stays open between calls.
#include "common/registry_helpers.h"

#include "machine_key.h"
#include "registry_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <iterator>
#include <vector>

namespace {

// Reads, writes, enumerates and deletes registry data, and builds the product's settings on top of
// that. The generic functions share a self-closing key object and a few internal readers and
// writers, and string reads pass through one routine that guarantees a terminator. Product
// settings are reached either directly by path, mostly with a default for a failed read, or by id
// through a table. That table is enabled by a product code which is read once, cached under a
// mutex and dropped when the machine root changes. The id-based getters report their outcome
// through the thread's last error.
constexpr REGSAM kDeleteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF); // E_UNEXPECTED

// An open key that closes itself.
class Key {
public:
    Key() = default;
    ~Key() { close(); }
    // A copy would hold the same handle and close it a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG open(HKEY hive, const char* subKey, REGSAM access) {
        // Closing first lets one object be opened again without leaking the earlier handle;
        // RegKeyReadWriteHKLM depends on this.
        close();
        return RegOpenKeyExA(hive, subKey, 0, access, &key_);
    }
    LONG create(HKEY hive, const char* subKey, REGSAM access) {
        close();
        return RegCreateKeyExA(hive, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                               &key_, nullptr);
    }
    // Hands back the close result so that SetCountryCode can report it, and clears the handle so
    // that the destructor does not close it again. With no open key it answers ERROR_SUCCESS.
    LONG close() {
        LONG rc = ERROR_SUCCESS;
        if (key_)
            rc = RegCloseKey(key_);
        key_ = nullptr;
        return rc;
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

bool is_string_type(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Reads a string value of an open key into buffer (or asks its size with a null buffer). On
// success the text is terminated inside the buffer and *size counts the terminator.
LONG query_string(HKEY key, const char* valueName, char* buffer, DWORD* size) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    if (!buffer) {
        // A size query reports the stored byte count as it is. Text stored without a terminator
        // needs one byte more than this, which GetProductString allows for.
        LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, size);
        if (rc == ERROR_SUCCESS && !is_string_type(type))
            return ERROR_INVALID_DATA;
        return rc;
    }
    DWORD capacity = *size;
    // A zero capacity must leave here, because the failure path below writes buffer[0].
    if (capacity == 0)
        return ERROR_MORE_DATA;
    // The call works on a copy of the size, so *size keeps the caller's capacity after a failure
    // and does not become the needed size.
    DWORD got = capacity;
    LONG rc =
        RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got);
    if (rc == ERROR_SUCCESS && !is_string_type(type))
        rc = ERROR_INVALID_DATA;
    // The registry may hold text without its terminator. "ABC" stored as 3 bytes fits a capacity
    // of 4, where got becomes 4, but gives ERROR_MORE_DATA with a capacity of 3.
    if (rc == ERROR_SUCCESS && (got == 0 || buffer[got - 1] != '\0')) {
        if (got >= capacity)
            rc = ERROR_MORE_DATA; // no room left for the terminator
        else
            buffer[got++] = '\0';
    }
    if (rc != ERROR_SUCCESS) {
        // A failed read leaves an empty string, so partial data or data of a wrong type does not
        // reach a caller that ignores the code.
        buffer[0] = '\0';
        return rc;
    }
    *size = got;
    return ERROR_SUCCESS;
}

LONG read_string(HKEY hive, const char* subKey, const char* valueName, char* buffer, DWORD* size,
                 REGSAM access = KEY_READ) {
    // A null buffer is an error here, whereas RegReadStringEx lets it through as a size query.
    if (!buffer || !size)
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG rc = key.open(hive, subKey, access);
    if (rc != ERROR_SUCCESS)
        return rc;
    return query_string(key.get(), valueName, buffer, size);
}

LONG read_dword(HKEY hive, const char* subKey, const char* valueName, DWORD* out) {
    if (!out)
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG rc = key.open(hive, subKey, KEY_READ);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD value = 0, size = sizeof value;
    rc = RegQueryValueExA(key.get(), valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                          &size);
    // The size is checked but the type is not, so any value of exactly four bytes is accepted. A
    // longer one already fails in the query with ERROR_MORE_DATA; a shorter one is caught here.
    if (rc == ERROR_SUCCESS && size != sizeof value)
        rc = ERROR_INVALID_DATA;
    // *out is written on success alone, so the caller's preset value survives a failure.
    if (rc == ERROR_SUCCESS)
        *out = value;
    return rc;
}

LONG write_value(HKEY hive, const char* subKey, const char* valueName, DWORD type, const void* data,
                 DWORD size) {
    // Null data with size 0 is allowed and writes an empty value.
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    Key key;
    // The key is opened, not created, so writing below a missing key fails. RegCreateKeyIfMissing
    // has to run first where the key may be absent.
    LONG rc = key.open(hive, subKey, KEY_WRITE);
    if (rc != ERROR_SUCCESS)
        return rc;
    return RegSetValueExA(key.get(), valueName, 0, type, static_cast<const BYTE*>(data), size);
}

// A quoted text ("\"C:\\Folder\\\"") loses its opening quote and, when it has one, its closing
// quote; any other last character stays.
void strip_quotes(char* text) {
    if (text[0] != '"')
        return;
    size_t n = std::strlen(text);
    // Moving n bytes from the second character takes n - 1 characters and the terminator. For
    // "C:\A" in quotes n is 6; after the move n is 5, text[4] is the closing quote, and C:\A
    // remains.
    std::memmove(text, text + 1, n); // moves the terminator too
    --n;
    // A text of one lone quote leaves n at 0, and the test keeps the index from going below the
    // start.
    if (n > 0 && text[n - 1] == '"')
        text[n - 1] = '\0';
}

bool read_unquoted(const char* subKey, const char* valueName, char* buffer, DWORD size) {
    if (!RegReadString(HKEY_LOCAL_MACHINE, subKey, valueName, buffer, size))
        return false;
    // The quotes are removed in place after the read, so the buffer must have room for the quoted
    // form.
    strip_quotes(buffer);
    return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date; a day beyond the month's end counts on
// into the next month.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, which puts the leap day
    // at the end of the counted year.
    y -= m <= 2;
    // Subtracting 399 from a negative year makes the division round down. Year -1 gives era -1 and
    // a year of era of 399, so yoe stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. For 1970-01-01 y is 1969, era 4, yoe 369 and doy 306; doe is then
    // 135080, and 584388 + 135080 - 719468 gives 0. The unsigned sum with -3 wraps to the right
    // month: March gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

// ---- Generic helpers ---------------------------------------------------------------------

bool RegReadBinary(HKEY hive, const char* subKey, const char* valueName, void* buffer,
                   DWORD* size) {
    if (!buffer || !size)
        return false;
    Key key;
    if (key.open(hive, subKey, KEY_READ) != ERROR_SUCCESS)
        return false;
    // *size goes in as the buffer's capacity and comes out as the byte count. The type is not
    // checked, and text read this way gets no added terminator.
    return RegQueryValueExA(key.get(), valueName, nullptr, nullptr, static_cast<BYTE*>(buffer),
                            size) == ERROR_SUCCESS;
}

bool RegWriteBinary(HKEY hive, const char* subKey, const char* valueName, const void* data,
                    DWORD size) {
    return write_value(hive, subKey, valueName, REG_BINARY, data, size) == ERROR_SUCCESS;
}

bool RegReadString(HKEY hive, const char* subKey, const char* valueName, char* buffer,
                   DWORD bufferSize, REGSAM extraAccess) {
    DWORD size = bufferSize;
    // extraAccess is added to the read right, for example to choose a registry view. The length
    // read is not handed back.
    return read_string(hive, subKey, valueName, buffer, &size, KEY_READ | extraAccess) ==
           ERROR_SUCCESS;
}

LONG RegReadStringEx(HKEY hive, const char* subKey, const char* valueName, char* buffer,
                     DWORD* size) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG rc = key.open(hive, subKey, KEY_READ);
    if (rc != ERROR_SUCCESS)
        return rc;
    // A null buffer is passed on and makes this a size query, so a caller can ask for the size,
    // allocate and call again.
    return query_string(key.get(), valueName, buffer, size);
}

bool RegReadSz(HKEY hive, const char* subKey, const char* valueName, char* buffer, DWORD* size) {
    return read_string(hive, subKey, valueName, buffer, size) == ERROR_SUCCESS;
}

bool RegReadSzHKLM(const char* subKey, const char* valueName, char* buffer, DWORD* size) {
    return RegReadSz(HKEY_LOCAL_MACHINE, subKey, valueName, buffer, size);
}

bool RegWriteString(HKEY hive, const char* subKey, const char* valueName, const char* text) {
    if (!text)
        return false;
    // The terminator is counted because it is stored with the text.
    size_t n = std::strlen(text) + 1;
    // The registry takes a DWORD size; without this test a longer text would be cut by the cast
    // below.
    if (n > 0xFFFFFFFFu)
        return false;
    return write_value(hive, subKey, valueName, REG_SZ, text, static_cast<DWORD>(n)) ==
           ERROR_SUCCESS;
}

bool RegWriteStringHKLM(const char* subKey, const char* valueName, const char* text) {
    return RegWriteString(HKEY_LOCAL_MACHINE, subKey, valueName, text);
}

bool RegWriteMultiSz(HKEY hive, const char* subKey, const char* valueName, const char* data,
                     DWORD size) {
    // The data is written as given, so the caller supplies the terminator of each string and the
    // extra one that ends the list, and counts them all in size.
    return write_value(hive, subKey, valueName, REG_MULTI_SZ, data, size) == ERROR_SUCCESS;
}

bool RegReadDword(HKEY hive, const char* subKey, const char* valueName, DWORD* out) {
    return read_dword(hive, subKey, valueName, out) == ERROR_SUCCESS;
}

bool RegReadDwordHKLM(const char* subKey, const char* valueName, DWORD* out) {
    return RegReadDword(HKEY_LOCAL_MACHINE, subKey, valueName, out);
}

bool RegWriteDword(HKEY hive, const char* subKey, const char* valueName, DWORD value) {
    return write_value(hive, subKey, valueName, REG_DWORD, &value, sizeof value) == ERROR_SUCCESS;
}

bool RegWriteDwordHKLM(const char* subKey, const char* valueName, DWORD value) {
    return RegWriteDword(HKEY_LOCAL_MACHINE, subKey, valueName, value);
}

bool RegValueExistsHKLM(const char* subKey, const char* valueName) {
    Key key;
    if (key.open(HKEY_LOCAL_MACHINE, subKey, KEY_READ) != ERROR_SUCCESS)
        return false;
    // Null for type, data and size asks about presence alone, so a value of any type or length
    // counts.
    return RegQueryValueExA(key.get(), valueName, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

bool RegDeleteValueEx(HKEY hive, const char* subKey, const char* valueName) {
    Key key;
    LONG rc = key.open(hive, subKey, kDeleteAccess);
    // A missing key means the value is absent too, which is the wanted result. A missing value is
    // treated the same way below.
    if (rc == ERROR_FILE_NOT_FOUND)
        return true;
    if (rc != ERROR_SUCCESS)
        return false;
    rc = RegDeleteValueA(key.get(), valueName);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool RegDeleteValueHKLM(const char* subKey, const char* valueName) {
    return RegDeleteValueEx(HKEY_LOCAL_MACHINE, subKey, valueName);
}

bool RegCreateKeyIfMissing(HKEY hive, const char* subKey) {
    Key key;
    // RegCreateKeyExA opens a key that already exists and leaves its contents alone, so success
    // means the key is there and can be written, not that it is new.
    return key.create(hive, subKey, KEY_WRITE) == ERROR_SUCCESS;
}

bool RegCreateKeyIfMissingHKLM(const char* subKey) {
    return RegCreateKeyIfMissing(HKEY_LOCAL_MACHINE, subKey);
}

bool RegKeyReadWriteHKLM(const char* subKey) {
    Key key;
    if (key.open(HKEY_LOCAL_MACHINE, subKey, KEY_READ) != ERROR_SUCCESS)
        return false;
    // The second open closes the read handle first. Both rights are tried in turn, and nothing is
    // written to the key.
    return key.open(HKEY_LOCAL_MACHINE, subKey, KEY_WRITE) == ERROR_SUCCESS;
}

DWORD RegCountValuesHKLM(const char* subKey) {
    Key key;
    if (key.open(HKEY_LOCAL_MACHINE, subKey, KEY_READ) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0;
    for (;;) {
        char name[kRegNameLimit];
        DWORD len = sizeof name;
        LONG rc = RegEnumValueA(key.get(), count, name, &len, nullptr, nullptr, nullptr, nullptr);
        // ERROR_MORE_DATA means a name longer than the buffer, and that value still counts. Any
        // other error, including the normal end of the list, stops the count at the number
        // reached.
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
            break;
        ++count;
    }
    return count;
}

// On success the caller owns *list, an array of allocated names ended by a null pointer, and
// releases it with RegFreeSubkeyList. A key without subkeys also returns 0 but leaves an array
// holding just the end marker, whereas a failure leaves *list null.
DWORD RegEnumSubkeys(HKEY hive, const char* subKey, char*** list) {
    if (!list)
        return 0;
    *list = nullptr;
    Key key;
    if (key.open(hive, subKey, KEY_READ) != ERROR_SUCCESS)
        return 0;
    std::vector<char*> names;
    try {
        for (DWORD index = 0;; ++index) {
            char name[kRegNameLimit];
            // len goes in as the buffer size and must be reset for each name, because the call
            // overwrites it with the length without the terminator.
            DWORD len = sizeof name;
            LONG rc =
                RegEnumKeyExA(key.get(), index, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_MORE_DATA)
                continue; // a name beyond the limit is left out
            if (rc != ERROR_SUCCESS)
                break;
            char* copy = static_cast<char*>(std::malloc(len + 1));
            if (!copy)
                break;
            std::memcpy(copy, name, len);
            copy[len] = '\0';
            names.push_back(copy);
        }
        // calloc clears the additional last entry, which becomes the end marker that
        // RegFreeSubkeyList and DeleteKeyForAllUsers look for.
        char** array = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
        if (!array)
            throw std::bad_alloc();
        std::memcpy(array, names.data(), names.size() * sizeof(char*));
        *list = array;
        return static_cast<DWORD>(names.size());
    } catch (...) {
        // The array has not been handed out when control gets here, so the collected names are
        // released at this point.
        for (char* n : names)
            std::free(n);
        return 0;
    }
}

void RegFreeSubkeyList(char*** list) {
    if (!list || !*list)
        return;
    // The walk ends at the null pointer, so a list changed by a caller must keep that marker.
    for (char** p = *list; *p; ++p)
        std::free(*p);
    std::free(*list);
    *list = nullptr;
}

LONG RegFirstSubkeyName(HKEY key, char* name, DWORD* size) {
    DWORD subkeys = 0;
    LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
    // A key without subkeys returns ERROR_SUCCESS with name and *size untouched. The caller should
    // empty name beforehand to tell this case from a found name.
    if (rc != ERROR_SUCCESS || subkeys == 0)
        return rc;
    if (!name || !size)
        return ERROR_INVALID_PARAMETER;
    return RegEnumKeyExA(key, 0, name, size, nullptr, nullptr, nullptr, nullptr);
}

namespace common_detail {

// Empties the key and then removes it, calling itself for each subkey. The first error ends the
// work and is returned, and what was deleted by then stays deleted.
LONG DeleteKeyTreeByHand(HKEY parent, const char* subKey) {
    Key key;
    LONG rc = key.open(parent, subKey, KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD values = 0, subkeys = 0, maxSubkey = 0, maxValue = 0;
    rc = RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr,
                          &values, &maxValue, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::vector<char> name;
    try {
        // The reported lengths leave out the terminator, so the larger one needs at least one more
        // character. One buffer serves both loops; each recursive call has its own.
        name.resize(std::max(maxSubkey, maxValue) + 2);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Deleting an entry shifts the ones after it, so counting down keeps the remaining indexes
    // valid. With 3 values i runs 2, 1, 0, and with none the loop is skipped.
    for (DWORD i = values; i-- > 0;) {
        DWORD len = static_cast<DWORD>(name.size());
        rc = RegEnumValueA(key.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS)
            rc = RegDeleteValueA(key.get(), name.data());
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    for (DWORD i = subkeys; i-- > 0;) {
        DWORD len = static_cast<DWORD>(name.size());
        rc = RegEnumKeyExA(key.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS)
            rc = DeleteKeyTreeByHand(key.get(), name.data());
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    RegFlushKey(key.get());
    // An open handle would keep the deleted key alive until it was closed, so the key is released
    // before the deletion.
    key.close();
    // RegDeleteKeyA refuses a key that still has subkeys, which is why the loop above must have
    // finished.
    return RegDeleteKeyA(parent, subKey);
}

} // namespace common_detail

bool RegDeleteKeyTree(HKEY hive, const char* subKey) {
    using ShDeleteKey = LSTATUS(WINAPI*)(HKEY, LPCSTR);
    LONG rc = ERROR_SUCCESS;
    bool done = false;
    if (HMODULE shell = LoadLibraryA("SHLWAPI.DLL")) {
        if (auto fn = reinterpret_cast<ShDeleteKey>(GetProcAddress(shell, "SHDeleteKeyA"))) {
            rc = fn(hive, subKey);
            // A key that is already absent counts as done. Any other failure of the helper, like a
            // missing helper, leads to the deletion by hand.
            done = rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
        }
        FreeLibrary(shell);
    }
    if (done) {
        // The code is set after FreeLibrary, which could otherwise overwrite it. Here true can
        // come with ERROR_FILE_NOT_FOUND as the last error.
        SetLastError(static_cast<DWORD>(rc));
        return true;
    }
    rc = common_detail::DeleteKeyTreeByHand(hive, subKey);
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

bool DeleteKeyForAllUsers(const char* subKey) {
    if (!subKey)
        return false;
    char** users = nullptr;
    // A null subkey opens HKEY_USERS itself, so the names are those of the user hives loaded at
    // the moment.
    RegEnumSubkeys(HKEY_USERS, nullptr, &users);
    bool ok = true;
    try {
        for (char** p = users; p && *p; ++p) {
            std::string path = *p;
            if (path.empty() || path.back() != '\\')
                path += '\\';
            path += subKey;
            // The deletion stands before "&& ok", so one user's failure is remembered without
            // skipping the users that follow.
            ok = RegDeleteKeyTree(HKEY_USERS, path.c_str()) && ok;
        }
    } catch (...) {
        ok = false;
    }
    RegFreeSubkeyList(&users);
    return ok;
}

// ---- Product values ----------------------------------------------------------------------

bool GetProductDir(char* buffer, DWORD size) {
    return read_unquoted(kProductKeyPath, "Dir", buffer, size);
}

bool GetSetupPath(char* buffer, DWORD size) {
    return read_unquoted(kSetupKeyPath, "Path", buffer, size);
}

DWORD GetProductId() {
    DWORD id = 0;
    // The default stands in for a failed read; a stored 0 is returned as 0.
    return RegReadDwordHKLM(kProductKeyPath, "PRODUCT_ID", &id) ? id : kDefaultProductId;
}

DWORD GetProductLanguage() {
    DWORD language = 0;
    return RegReadDwordHKLM(kProductKeyPath, "Language", &language) ? language : kDefaultLanguage;
}

bool GetProductVersionText(char* buffer, DWORD size) {
    return RegReadString(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", buffer, size);
}

DWORD GetCountryCode() {
    DWORD code = 0;
    return RegReadDwordHKLM(kProductKeyPath, "CountryCode", &code) ? code : kDefaultCountryCode;
}

LONG SetCountryCode(DWORD value) {
    Key key;
    LONG rc = key.open(HKEY_LOCAL_MACHINE, kProductKeyPath, kDeleteAccess);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExA(key.get(), "CountryCode", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof value);
    // The key is closed by hand because the destructor would discard the close result.
    LONG closed = key.close();
    return rc != ERROR_SUCCESS ? rc : closed; // a failed write is the answer, not the close
}

namespace {

struct ProductValueRow {
    int id;
    ProductValueInfo info;
};

// The row order matters: GetProductValueInfo takes the PRODUCT_ID row directly at index
// kProductValueProductId - 1. A new row must not move it.
constexpr ProductValueRow kProductValues[] = {
    {kProductValueDir, {1, 0, kProductKeyTablePath, "Dir", 1}},
    {kProductValueProduct, {1, 0, kProductKeyTablePath, "Product", 1}},
    {kProductValueVersion, {1, 0, kProductKeyTablePath, "Version", 1}},
    {kProductValueLanguage, {1, 0, kProductKeyTablePath, "Language", 0}},
    {kProductValueUnits, {1, 0, kProductKeyTablePath, "Units", 0}},
    {kProductValueProductId, {1, 0, kProductKeyTablePath, "PRODUCT_ID", 0}},
    {kProductValueIgnore, {1, 0, kProductKeyTablePath, "Ignore", 0}},
};

// The product code read for the table, and the active table, per machine root.
struct ProductTableState {
    // Guards all the fields below.
    std::mutex lock;
    // The machine root that the cached code and table belong to.
    std::string machine;
    // Separate from code, since a failed read also leaves 0 there and is not repeated for the same
    // root.
    bool codeRead = false;
    DWORD code = 0;
    const ProductValueRow* table = nullptr;
    size_t rows = 0;
};

ProductTableState& table_state() {
    // Built at the first call, which the language makes safe between threads and independent of
    // the order of static objects.
    static ProductTableState state;
    return state;
}

HKEY hive_of(const ProductValueInfo& info) {
    return info.localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

} // namespace

bool GetProductValueInfo(int id, ProductValueInfo* out) {
    if (!out)
        return false;
    // This id is answered without the cache because reading the product code needs it. Otherwise
    // the lookup would call itself without end.
    if (id == kProductValueProductId) {
        *out = kProductValues[kProductValueProductId - 1].info;
        return true;
    }
    try {
        ProductTableState& s = table_state();
        std::string machine = common_detail::MachineKey();
        std::unique_lock<std::mutex> guard(s.lock);
        // Another machine root drops the cached code and table, so values chosen for the earlier
        // root are not reused.
        if (s.machine != machine) {
            s.machine = machine;
            s.codeRead = false;
            s.table = nullptr;
            s.rows = 0;
        }
        if (!s.codeRead) {
            guard.unlock(); // the read below comes back here only for id 6
            // GetProductDword sets the last error, so the caller's is put back afterwards and the
            // lookup leaves no trace of this inner read.
            DWORD lastError = GetLastError();
            DWORD code = GetProductDword(kProductValueProductId);
            SetLastError(lastError);
            guard.lock();
            s.code = code;
            s.codeRead = true;
        }
        // Other codes, including the 0 of a failed read, leave rows at 0, and then every id except
        // the product id is unknown.
        if (s.code == 1 || s.code == 6 || s.code == 8) {
            s.table = kProductValues;
            s.rows = std::size(kProductValues);
        }
        for (size_t i = 0; i < s.rows; ++i) {
            if (s.table[i].id == id) {
                *out = s.table[i].info;
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

DWORD GetProductDword(int id) {
    ProductValueInfo info;
    if (!GetProductValueInfo(id, &info)) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return 0;
    }
    if (info.isString) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    DWORD value = 0;
    LONG rc = read_dword(hive_of(info), info.subKey, info.valueName, &value);
    // A returned 0 is ambiguous by itself. The last error is ERROR_SUCCESS for a stored 0 and an
    // error code when the read failed.
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS ? value : 0;
}

std::string GetProductString(int id) {
    std::string result;
    ProductValueInfo info;
    if (!GetProductValueInfo(id, &info)) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return result;
    }
    if (!info.isString) {
        SetLastError(ERROR_INVALID_DATA);
        return result;
    }
    try {
        DWORD size = 0;
        LONG rc = RegReadStringEx(hive_of(info), info.subKey, info.valueName, nullptr, &size);
        if (rc == ERROR_SUCCESS) {
            // One byte beyond the reported size leaves room for a missing terminator. "ABC" stored
            // as 3 bytes gives a buffer of 4, and query_string adds the terminator.
            std::vector<char> buffer(size_t(size) + 1, '\0');
            size = size + 1;
            // If the value grew between the two reads, this one fails with ERROR_MORE_DATA and the
            // result stays empty.
            rc = RegReadStringEx(hive_of(info), info.subKey, info.valueName, buffer.data(), &size);
            if (rc == ERROR_SUCCESS)
                result.assign(buffer.data());
        }
        SetLastError(static_cast<DWORD>(rc));
    } catch (...) {
        result.clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return result;
}

std::string GetProductDirString() {
    return GetProductString(kProductValueDir);
}
std::string GetProductNameString() {
    return GetProductString(kProductValueProduct);
}
std::string GetProductVersionString() {
    return GetProductString(kProductValueVersion);
}
DWORD GetProductLanguageDword() {
    // A failure gives 0 here, unlike GetProductLanguage, which falls back on kDefaultLanguage.
    return GetProductDword(kProductValueLanguage);
}
DWORD GetProductIdDword() {
    return GetProductDword(kProductValueProductId);
}

std::string GetFirewallProductName() {
    try {
        return "Qimra DeskWard Firewall";
    } catch (...) {
        return std::string();
    }
}

// Both buffers must hold kMailClientPathSize bytes. path receives a folder built from one value,
// and dataDir an entry of the ini file named by another.
LONG GetMailClientDataDir(char* path, char* dataDir) {
    if (!path || !dataDir)
        return ERROR_INVALID_PARAMETER;
    path[0] = '\0';
    dataDir[0] = '\0';
    Key key;
    LONG rc = key.open(HKEY_LOCAL_MACHINE, kMailClientKeyPath, KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD size = kMailClientPathSize;
    rc = query_string(key.get(), "PathnServer", path, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    static constexpr char kFolder[] = "KltNotes";
    size_t n = std::strlen(path);
    bool slash = n > 0 && path[n - 1] == '\\';
    // The room needed is the text, a backslash if missing, and the folder with its terminator.
    // C:\N has n = 4, so 4 + 1 + 9 = 14 bytes are needed.
    if (n + (slash ? 0 : 1) + sizeof kFolder > kMailClientPathSize) {
        path[0] = '\0';
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (!slash)
        path[n++] = '\\';
    std::memcpy(path + n, kFolder, sizeof kFolder);

    char ini[kMailClientPathSize];
    size = sizeof ini;
    rc = query_string(key.get(), "Pathnotesini", ini, &size);
    // An ini file without the entry gives an empty dataDir and still ERROR_SUCCESS. If the ini
    // value itself cannot be read, path stays filled and the error is returned.
    if (rc == ERROR_SUCCESS)
        GetPrivateProfileStringA("Notes", "Directory", "", dataDir, kMailClientPathSize, ini);
    return rc;
}

bool IsOldFilesUpdateAllowed(int year, int month, int day, int days) {
    DWORD allowed = 0;
    if (!RegReadDwordHKLM(kBehaviourKeyPath, "AllowOldFilesUpdate", &allowed) || allowed == 0)
        return false;
    char text[kUpgradeDateSize];
    if (!RegReadString(HKEY_LOCAL_MACHINE, kBehaviourKeyPath, "LastUpgradeDate", text,
                       sizeof text) ||
        text[0] == '\0')
        return false;
    int d = 0, m = 0, y = 0;
    // The stored text is day, month, year, so 5-3-2024 is 5 March.
    if (std::sscanf(text, "%d-%d-%d", &d, &m, &y) != 3)
        return false;
    // Checking the ranges first keeps the unsigned casts below valid. A day such as 31 February
    // passes and counts on into March.
    if (y <= 0 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    long long stored = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    long long given =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Stored 1-3-2024 and given 31 March 2024 are 30 days apart, so days = 30 allows the update
    // and 31 does not. A given date before the stored one makes the difference negative.
    return given - stored >= days;
}
