// The registry store: keys and values of one machine root in registry.db (SQLite, WAL mode),
// reached through one connection per process that reopens when the machine root changes.
// Names given to this interface are UTF-8; the API functions convert A and W text to it.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace winlayer::reg {

// How long a statement waits for another process's write lock before failing with
// ERROR_REGISTRY_IO_FAILED.
constexpr int kBusyTimeoutMs = 15000;
// How often a call checks that registry.db is still the file the connection opened.
constexpr int64_t kFileCheckIntervalNs = 200'000'000;
// Schema version written into PRAGMA user_version of a new registry.db; a database of an
// earlier version is brought up to it when opened (2: the value order index).
constexpr int kSchemaVersion = 2;
// Row ids of the two hives; every other key descends from one of them.
constexpr int64_t kMachineKeyId = 1; // HKEY_LOCAL_MACHINE
constexpr int64_t kUsersKeyId = 2;   // HKEY_USERS

// A registry failure carrying its Windows code; thrown inside the family, turned into the
// function's result by the exported functions.
struct Failure {
    LONG code;
};

// How the bytes of a string value were written: by an A function (ANSI code page) or a W
// function (UTF-16). Non-string values are always Bytes.
enum class Enc : int { Bytes = 0, Ansi = 1, Wide = 2 };

struct Value {
    std::string name; // as first written
    DWORD type = REG_NONE;
    Enc enc = Enc::Bytes;
    std::string data;
};

struct SubKey {
    std::string name; // as first written
    std::string cls;
    int64_t mtime = 0; // FILETIME ticks
};

struct KeyInfo {
    std::string cls;
    DWORD subkeys = 0, values = 0;
    DWORD max_subkey_chars = 0, max_class_chars = 0, max_value_name_chars = 0;
    std::vector<Value> all_values; // for the caller's own size rules
    int64_t mtime = 0;
    size_t sd_size = 0;
};

// Upper-case fold of a UTF-8 name: ASCII and the letters of code page 1252.
std::string fold_name(std::string_view utf8);
// Number of characters of a UTF-8 name.
size_t name_chars(std::string_view utf8);
// FILETIME ticks of the current time.
int64_t filetime_now();

// The open registry of the current machine root. Use it only through Session, which holds the
// process-wide lock for the duration of one call.
class Store {
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Identifies this connection; key handles remember it so that a handle of a previous
    // machine root answers ERROR_INVALID_HANDLE.
    uint64_t serial() const { return serial_; }

    // Child key by name (case-insensitive), 0 when missing.
    int64_t find_child(int64_t parent, std::string_view name);
    // Whether the key last found by find_child has a security descriptor.
    bool last_has_sd() const { return last_has_sd_; }
    // Child key, created when missing (the caller runs inside a Txn); `created` tells which.
    int64_t create_child(int64_t parent, std::string_view name, std::string_view cls,
                         bool& created);
    bool key_exists(int64_t id);
    int64_t parent_of(int64_t id); // -1 when missing
    bool has_children(int64_t id);

    std::optional<Value> get_value(int64_t key, std::string_view name);
    void set_value(int64_t key, std::string_view name, DWORD type, Enc enc, std::string_view data);
    bool delete_value(int64_t key, std::string_view name);
    // Deletes a key and its values (and, with `tree`, everything below it).
    void delete_key(int64_t id, bool tree);
    // Deletes everything below a key and its values, keeping the key.
    void empty_key(int64_t id);
    void touch(int64_t id);

    // The index-th subkey (case-insensitive name order) and value (order of writing). A walk
    // that asks for index, index + 1, ... while the database does not change steps from the
    // previous entry instead of counting from the start.
    std::optional<SubKey> subkey_at(int64_t key, DWORD index);
    std::optional<Value> value_at(int64_t key, DWORD index);
    KeyInfo info(int64_t key);

    std::optional<std::string> security(int64_t key); // empty optional: no descriptor
    void set_security(int64_t key, std::string_view sd);

    // True when the simulated machine is a 64-bit Windows (PROCESSOR_ARCHITECTURE is AMD64 or
    // IA64). Cached until the database changes.
    bool machine_64bit();

    void checkpoint();

    // A read transaction for a call that runs several statements, so that they share one
    // snapshot and one round of file locks; it ends with the Session, or when a write
    // transaction starts.
    void begin_read();
    void end_read() noexcept;

    // A write transaction (BEGIN IMMEDIATE); rolled back unless commit() ran.
    class Txn {
    public:
        explicit Txn(Store& s);
        ~Txn();
        void commit();

    private:
        Store& s_;
        bool done_ = false;
    };

private:
    friend class Session;
    friend struct StoreOpener;
    Store() = default;
    // The database's state as this connection sees it: PRAGMA data_version (moves with
    // other connections' commits) and this connection's count of changed rows.
    using ChangeStamp = std::pair<int64_t, int64_t>;
    ChangeStamp change_stamp();
    // Where the last enumeration of a key stopped: its index, the row it gave (value row id or
    // folded subkey name) and the change stamp of that moment.
    struct EnumCursor {
        DWORD index = 0;
        int64_t id = 0;
        std::string folded;
        ChangeStamp stamp;
    };
    static EnumCursor* continuing(std::unordered_map<int64_t, EnumCursor>& cursors, int64_t key,
                                  DWORD index, const ChangeStamp& now);
    static void remember(std::unordered_map<int64_t, EnumCursor>& cursors, int64_t key,
                         EnumCursor cursor);
    sqlite3_stmt* stmt(int which);
    void exec(const char* sql);
    void seed();
    void prepare_all();

    sqlite3* db_ = nullptr;
    std::string root_;
    uint64_t dev_ = 0, ino_ = 0;
    int64_t checked_ns_ = 0; // CLOCK_MONOTONIC_COARSE of the last file check
    uint64_t serial_ = 0;
    std::vector<sqlite3_stmt*> stmts_;
    int64_t cached_version_ = -1;
    uint64_t local_writes_ = 0, cached_writes_ = ~0ull;
    bool machine64_ = false;
    bool reading_ = false;
    bool last_has_sd_ = false;
    std::unordered_map<int64_t, EnumCursor> key_cursors_, value_cursors_; // by key row id
};

// Holds the process-wide registry lock and the store of the current machine root (opened,
// created and seeded on first use). Throws Failure when registry.db cannot be opened or is
// corrupt (ERROR_REGISTRY_CORRUPT).
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Store& store() { return *store_; }

private:
    std::unique_lock<std::mutex> lock_;
    Store* store_ = nullptr;
};

// Maps a SQLite result code to the Windows code of a registry failure.
LONG sqlite_to_win(int rc);

// Helpers for the other families: read one value under a predefined key (or an open key) with
// the calling process's registry view. ERROR_SUCCESS, or the code RegQueryValueExA would give.
LONG read_value(HKEY root, const char* subkey, const char* name, DWORD& type, std::string& data);
// The text of a REG_SZ / REG_EXPAND_SZ value without its terminator, or `fallback`.
std::string read_string(HKEY root, const char* subkey, const char* name,
                        const std::string& fallback);
// A REG_DWORD value, or `fallback`.
DWORD read_dword(HKEY root, const char* subkey, const char* name, DWORD fallback);

// Accessors for the security family (RegGetKeySecurity / RegSetKeySecurity): the self-relative
// descriptor kept with an open key (empty when the key has none), and the rights its handle was
// opened with. Results as the registry functions give them (ERROR_INVALID_HANDLE, ...).
LONG key_security_get(HKEY key, std::string& sd);
LONG key_security_set(HKEY key, const void* sd, size_t len);
LONG key_granted_access(HKEY key, ACCESS_MASK& granted);

} // namespace winlayer::reg
