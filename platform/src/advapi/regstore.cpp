// The registry store in SQLite: schema, connection per machine root, seeding of a new
// registry.db with the machine identity defaults.
//
// Durability: WAL mode with synchronous=FULL, so every committed transaction survives a crash
// of the program and of the system. Several processes share the file; a writer waits up to
// kBusyTimeoutMs for another writer. A file that is not a registry database is reported
// (ERROR_REGISTRY_CORRUPT / ERROR_BADDB) and left untouched for inspection.
#include "regstore.h"

#include "core/root.h"
#include "core/textconv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

namespace winlayer::reg {
namespace {

// Each enumerator is the index of its text in kStatements and of its prepared statement in stmts_.
// A new entry must go to the same position in both lists; the array bound S_COUNT does not catch
// two swapped lines.
enum StmtId {
    S_FIND,
    S_INSERT_KEY,
    S_PARENT,
    S_HASCHILD,
    S_GETVAL,
    S_SETVAL,
    S_DELVAL,
    S_CHILDREN,
    S_DELKEYVALS,
    S_DELKEY,
    S_TOUCH,
    S_SUBKEY_AT,
    S_SUBKEY_AFTER,
    S_SUBKEY_FROM,
    S_VALUE_AT,
    S_VALUE_AFTER,
    S_INFO_KEY,
    S_INFO_SUBKEYS,
    S_ALL_VALUES,
    S_GET_SD,
    S_SET_SD,
    S_DATA_VERSION,
    S_BEGIN,
    S_BEGIN_READ,
    S_COMMIT,
    S_ROLLBACK,
    S_COUNT
};

// Adjacent literals without a comma between them join into one entry, as in the insert into vals.
// On conflict that statement leaves name and id alone, so an overwritten value keeps its first
// spelling and its place in the enumeration order.
const char* const kStatements[S_COUNT] = {
    "SELECT id, sd IS NOT NULL FROM keys WHERE parent=?1 AND folded=?2",
    "INSERT INTO keys(parent,name,folded,class,mtime) VALUES(?1,?2,?3,?4,?5)",
    "SELECT parent FROM keys WHERE id=?1",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "SELECT name,type,enc,data FROM vals WHERE key=?1 AND folded=?2",
    "INSERT INTO vals(key,name,folded,type,enc,data) VALUES(?1,?2,?3,?4,?5,?6) "
    "ON CONFLICT(key,folded) DO UPDATE SET type=excluded.type,enc=excluded.enc,data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND folded=?2",
    "SELECT id FROM keys WHERE parent=?1",
    "DELETE FROM vals WHERE key=?1",
    "DELETE FROM keys WHERE id=?1",
    "UPDATE keys SET mtime=?2 WHERE id=?1",
    "SELECT name,class,mtime,folded FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT name,class,mtime,folded FROM keys WHERE parent=?1 AND folded>?2 ORDER BY folded "
    "LIMIT 1",
    "SELECT name,class,mtime,folded FROM keys WHERE parent=?1 AND folded>=?2 ORDER BY folded "
    "LIMIT 1",
    "SELECT name,type,enc,data,id FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name,type,enc,data,id FROM vals WHERE key=?1 AND id>?2 ORDER BY id LIMIT 1",
    "SELECT class,mtime,length(sd) FROM keys WHERE id=?1",
    "SELECT name,class FROM keys WHERE parent=?1",
    "SELECT name,type,enc,data FROM vals WHERE key=?1 ORDER BY id",
    "SELECT sd FROM keys WHERE id=?1",
    "UPDATE keys SET sd=?2 WHERE id=?1",
    "PRAGMA data_version",
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

// The two inserted rows must carry the ids kMachineKeyId and kUsersKeyId; their parent 0 is the id
// of no row. AUTOINCREMENT keeps the id of a deleted key from being given to a later key, so an
// old id cannot come to mean a different key.
const char* const kSchema =
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', sd BLOB,"
    " mtime INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX keys_child ON keys(parent, folded);"
    "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL,"
    " folded TEXT NOT NULL, type INTEGER NOT NULL, enc INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX vals_name ON vals(key, folded);"
    "CREATE INDEX vals_order ON vals(key);"
    "INSERT INTO keys(id,parent,name,folded) VALUES(1,0,'HKEY_LOCAL_MACHINE','HKEY_LOCAL_MACHINE'),"
    " (2,0,'HKEY_USERS','HKEY_USERS');";

// Added by schema version 2: the values of a key in the order they were written (the rowid
// follows the key in the index), so that enumeration reads them without sorting.
const char* const kValueOrderIndex = "CREATE INDEX IF NOT EXISTS vals_order ON vals(key)";

// Enumeration positions remembered per kind; more keys walked at once than this start afresh.
constexpr size_t kMaxEnumCursors = 64;

std::atomic<uint64_t> g_serial{0};

// Resets a statement when the scope ends, so that its read lock is released.
class Use {
public:
    Use(sqlite3_stmt* s) : s_(s) {}
    // Clearing the bindings after the reset keeps a parameter of this use from showing up in the
    // next one, since the prepared statements are shared by all calls.
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* operator->() { return s_; }
    operator sqlite3_stmt*() { return s_; }

private:
    sqlite3_stmt* s_;
};

void check(int rc) {
    if (rc != SQLITE_OK)
        throw Failure{sqlite_to_win(rc)};
}

// Returns true for a row and false when the statement has finished. Writing statements end with
// false, so their callers ignore the result and rely on the exception for errors.
bool step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw Failure{sqlite_to_win(rc)};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers pass temporaries such as
// fold_name(name), which are gone before the statement is stepped.
void bind_text(sqlite3_stmt* s, int i, std::string_view t) {
    check(sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT));
}

void bind_blob(sqlite3_stmt* s, int i, std::string_view b) {
    // Binding a null pointer would store NULL, which the NOT NULL data column refuses; a
    // zero-length blob keeps empty data distinct from no data.
    if (b.empty())
        check(sqlite3_bind_zeroblob(s, i, 0));
    else
        check(sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT));
}

std::string col_text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i))
             : std::string();
}

// SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an empty
// string. A caller that must tell them apart looks at the column type first, as security() does.
std::string col_blob(sqlite3_stmt* s, int i) {
    const void* b = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    return b && n > 0 ? std::string(static_cast<const char*>(b), static_cast<size_t>(n))
                      : std::string();
}

// Relies on the column order name, type, enc, data, which every statement read through it starts
// with; extra columns such as the row id must follow these. The type is read as 64 bits because a
// DWORD above 0x7FFFFFFF does not fit a signed int.
Value read_value_row(sqlite3_stmt* s) {
    Value v;
    v.name = col_text(s, 0);
    v.type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    v.enc = static_cast<Enc>(sqlite3_column_int(s, 2));
    v.data = col_blob(s, 3);
    return v;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as themselves with len 1 and
// ok false.
uint32_t decode_utf8(std::string_view s, size_t i, size_t& len, bool& ok) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    ok = true;
    len = 1;
    if (b < 0x80)
        return b;
    size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // A length of 0 means a stray continuation byte or a byte that cannot start a sequence; the
    // second test catches a sequence cut off by the end of the string.
    if (n == 0 || i + n > s.size()) {
        ok = false;
        return b;
    }
    // Keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F, which leaves
    // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    uint32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cb = static_cast<unsigned char>(s[i + k]);
        // len is still 1 here, so the caller steps over the lead byte alone and decodes the
        // following bytes afresh.
        if ((cb & 0xC0) != 0x80) {
            ok = false;
            return b;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    len = n;
    return c;
}

uint32_t fold_char(uint32_t c) {
    if (c >= 'a' && c <= 'z')
        return c - 32;
    // In this range the capital lies 32 below the small letter, so 0xE9 becomes 0xC9. 0xF7 is the
    // division sign; subtracting 32 would turn it into the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 32;
    switch (c) {
    case 0xFF:
        return 0x178; // y diaeresis
    case 0x161:
        return 0x160; // s caron
    case 0x153:
        return 0x152; // oe
    case 0x17E:
        return 0x17D; // z caron
    default:
        return c;
    }
}

// The one store of the process. It may be touched only with store_mutex() held, which Session
// does.
std::unique_ptr<Store>& current() {
    static std::unique_ptr<Store> s;
    return s;
}

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::string value_as_utf8(const Value& v) {
    std::string out;
    if (v.enc == Enc::Wide) {
        // Halving the size drops an odd last byte, so the copy stays within both buffers.
        std::u16string w(v.data.size() / 2, u'\0');
        std::memcpy(w.data(), v.data.data(), w.size() * 2);
        out = utf16_to_utf8(w.data(), static_cast<ptrdiff_t>(w.size()));
    } else {
        out = v.data;
    }
    // Stored strings usually carry their terminator, as seed() writes them; cutting at the first
    // NUL lets the result be compared with plain text.
    size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
    return out;
}

} // namespace

LONG sqlite_to_win(int rc) {
    // The low byte of an extended SQLite code is its primary code, so the detailed variants fall
    // into the same cases: SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR.
    switch (rc & 0xFF) {
    case SQLITE_OK:
        return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return ERROR_CANTWRITE;
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
        return ERROR_BADDB;
    default: // SQLITE_BUSY after the timeout, SQLITE_IOERR, ...
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// The result is stored in the folded columns and used for every lookup by name, and it sets the
// subkey order. If the folding changes, rows already in a database are no longer found under their
// names.
std::string fold_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        bool ok;
        uint32_t c = decode_utf8(s, i, len, ok);
        // Invalid bytes are copied as they are, so names that differ only in such bytes stay
        // different.
        if (!ok)
            out += s[i];
        else if (c < 0x80)
            out += static_cast<char>(fold_char(c));
        else
            append_utf8(out, fold_char(c));
        i += len;
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, that is, one per sequence: the two bytes
// C3 A9 count as one character.
size_t name_chars(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

int64_t filetime_now() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A FILETIME tick is 100 ns, and the constant is the distance in ticks from 1601, where
    // FILETIME starts, to 1970, where the system clock starts.
    return ns / 100 + 116444736000000000LL;
}

// ---- Store -------------------------------------------------------------------------------

Store::~Store() {
    // The statements go before the connection they belong to. Finalizing a null pointer does
    // nothing, so this also works when prepare_all() stopped halfway.
    for (sqlite3_stmt* s : stmts_)
        sqlite3_finalize(s);
    if (db_)
        sqlite3_close_v2(db_);
}

sqlite3_stmt* Store::stmt(int which) {
    return stmts_[static_cast<size_t>(which)];
}

void Store::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    check(rc);
}

void Store::begin_read() {
    // SQLite refuses a BEGIN inside a transaction. With autocommit off a write transaction is
    // already running, and its statements see a consistent state without this one.
    if (reading_ || !sqlite3_get_autocommit(db_))
        return;
    Use u(stmt(S_BEGIN_READ));
    step(u);
    reading_ = true;
}

void Store::end_read() noexcept {
    if (!reading_)
        return;
    reading_ = false;
    Use u(stmt(S_COMMIT));
    // Calls sqlite3_step directly because step() can throw, which a noexcept function called from
    // the Session destructor must not do.
    sqlite3_step(u);
}

// An open read transaction has to end first, or BEGIN IMMEDIATE would fail. IMMEDIATE takes the
// write lock here, so the wait for another writer happens before any change is made. If this
// throws, the destructor does not run and there is nothing to roll back.
Store::Txn::Txn(Store& s) : s_(s) {
    s_.end_read();
    Use u(s_.stmt(S_BEGIN));
    step(u);
}

Store::Txn::~Txn() {
    // Also true when commit() threw, because done_ is set only after COMMIT has succeeded. The
    // result of the rollback is ignored so that nothing leaves the destructor.
    if (!done_) {
        Use u(s_.stmt(S_ROLLBACK));
        sqlite3_step(u);
    }
}

void Store::Txn::commit() {
    Use u(s_.stmt(S_COMMIT));
    step(u);
    done_ = true;
    ++s_.local_writes_;
}

int64_t Store::find_child(int64_t parent, std::string_view name) {
    Use u(stmt(S_FIND));
    sqlite3_bind_int64(u, 1, parent);
    bind_text(u, 2, fold_name(name));
    // On a miss last_has_sd_ keeps the answer of an earlier lookup, so last_has_sd() means
    // something only after a nonzero result. Row ids start at 1, which leaves 0 free for
    // "missing".
    if (!step(u))
        return 0;
    last_has_sd_ = sqlite3_column_int(u, 1) != 0;
    return sqlite3_column_int64(u, 0);
}

int64_t Store::create_child(int64_t parent, std::string_view name, std::string_view cls,
                            bool& created) {
    created = false;
    // An existing key is returned unchanged: cls is not applied to it and its time is not updated.
    if (int64_t id = find_child(parent, name))
        return id;
    {
        Use u(stmt(S_INSERT_KEY));
        sqlite3_bind_int64(u, 1, parent);
        bind_text(u, 2, name);
        bind_text(u, 3, fold_name(name));
        bind_text(u, 4, cls);
        sqlite3_bind_int64(u, 5, filetime_now());
        step(u);
    }
    created = true;
    int64_t id = sqlite3_last_insert_rowid(db_);
    // A new subkey counts as a change of the parent, so the parent's time moves too.
    touch(parent);
    return id;
}

int64_t Store::parent_of(int64_t id) {
    Use u(stmt(S_PARENT));
    sqlite3_bind_int64(u, 1, id);
    return step(u) ? sqlite3_column_int64(u, 0) : -1;
}

bool Store::key_exists(int64_t id) {
    // The hives have parent 0 and a missing row gives -1, so the test must include 0.
    return parent_of(id) >= 0;
}

bool Store::has_children(int64_t id) {
    Use u(stmt(S_HASCHILD));
    sqlite3_bind_int64(u, 1, id);
    return step(u);
}

std::optional<Value> Store::get_value(int64_t key, std::string_view name) {
    Use u(stmt(S_GETVAL));
    sqlite3_bind_int64(u, 1, key);
    bind_text(u, 2, fold_name(name));
    if (!step(u))
        return std::nullopt;
    return read_value_row(u);
}

// Inserts or overwrites in one statement. The time of the key is not updated here or in
// delete_value(); that takes a separate touch().
void Store::set_value(int64_t key, std::string_view name, DWORD type, Enc enc,
                      std::string_view data) {
    Use u(stmt(S_SETVAL));
    sqlite3_bind_int64(u, 1, key);
    bind_text(u, 2, name);
    bind_text(u, 3, fold_name(name));
    sqlite3_bind_int64(u, 4, type);
    sqlite3_bind_int(u, 5, static_cast<int>(enc));
    bind_blob(u, 6, data);
    step(u);
}

bool Store::delete_value(int64_t key, std::string_view name) {
    Use u(stmt(S_DELVAL));
    sqlite3_bind_int64(u, 1, key);
    bind_text(u, 2, fold_name(name));
    step(u);
    // The count is that of the DELETE just run: 1 or 0, as (key, folded) is unique.
    return sqlite3_changes(db_) > 0;
}

void Store::touch(int64_t id) {
    Use u(stmt(S_TOUCH));
    sqlite3_bind_int64(u, 1, id);
    sqlite3_bind_int64(u, 2, filetime_now());
    step(u);
}

void Store::empty_key(int64_t id) {
    // The child ids are collected before any is deleted, because delete_key() comes back here for
    // each child and uses the same prepared S_CHILDREN statement. The inner scope resets it before
    // the recursion starts.
    std::vector<int64_t> todo;
    {
        Use u(stmt(S_CHILDREN));
        sqlite3_bind_int64(u, 1, id);
        while (step(u))
            todo.push_back(sqlite3_column_int64(u, 0));
    }
    for (int64_t child : todo)
        delete_key(child, true);
    Use u(stmt(S_DELKEYVALS));
    sqlite3_bind_int64(u, 1, id);
    step(u);
}

void Store::delete_key(int64_t id, bool tree) {
    // Read before the row is gone, since the parent's time is updated at the end. Without `tree`
    // the subkeys are not looked at, so the caller must know there are none; their rows would
    // otherwise keep a parent id that no longer exists.
    int64_t parent = parent_of(id);
    if (tree) {
        empty_key(id);
    } else {
        Use u(stmt(S_DELKEYVALS));
        sqlite3_bind_int64(u, 1, id);
        step(u);
    }
    {
        Use u(stmt(S_DELKEY));
        sqlite3_bind_int64(u, 1, id);
        step(u);
    }
    // Leaves out 0, the parent of a hive, and -1, the answer for a key that did not exist.
    if (parent > 0)
        touch(parent);
}

// Both numbers are needed: data_version moves only for commits of other connections, and
// total_changes only for rows changed through this one, including those not yet committed.
Store::ChangeStamp Store::change_stamp() {
    int64_t version;
    {
        Use u(stmt(S_DATA_VERSION));
        version = step(u) ? sqlite3_column_int64(u, 0) : -1;
    }
    return {version, sqlite3_total_changes64(db_)};
}

// Enumeration by index, as the callers walk: index 0, 1, 2, ... (or the same index again after
// a short buffer). A position counts from the start of the key's order, which holds only while
// nothing changed: so the row after the one last given is looked up by its order key (a step
// in the index) when the database is as it was then, and by counting from the start otherwise.
// Both give the same row.
Store::EnumCursor* Store::continuing(std::unordered_map<int64_t, EnumCursor>& cursors, int64_t key,
                                     DWORD index, const ChangeStamp& now) {
    auto it = cursors.find(key);
    if (it == cursors.end() || it->second.stamp != now)
        return nullptr;
    // Widened to 64 bits so that at + 1 cannot wrap: after index 0xFFFFFFFF, a request for index 0
    // must not pass as the next one.
    uint64_t at = it->second.index;
    return index == at || index == at + 1 ? &it->second : nullptr;
}

void Store::remember(std::unordered_map<int64_t, EnumCursor>& cursors, int64_t key,
                     EnumCursor cursor) {
    // A full map is emptied as a whole, but only when a new key comes in. That costs the dropped
    // walks one count from the start and changes no result.
    if (cursors.size() >= kMaxEnumCursors && !cursors.count(key))
        cursors.clear();
    cursors[key] = std::move(cursor);
}

std::optional<SubKey> Store::subkey_at(int64_t key, DWORD index) {
    ChangeStamp now = change_stamp();
    EnumCursor* from = continuing(key_cursors_, key, index, now);
    // If index 4 gave the folded name FONTS, asking for 4 again looks for folded >= FONTS and
    // asking for 5 looks for folded > FONTS. Any other index, or a changed database, counts with
    // OFFSET.
    int which = !from ? S_SUBKEY_AT : index == from->index ? S_SUBKEY_FROM : S_SUBKEY_AFTER;
    Use u(stmt(which));
    sqlite3_bind_int64(u, 1, key);
    if (from)
        bind_text(u, 2, from->folded);
    else
        sqlite3_bind_int64(u, 2, index);
    if (!step(u)) {
        // From here on `from` may dangle, as it does after remember(). That is harmless because
        // bind_text() has already copied the name it pointed to.
        key_cursors_.erase(key);
        return std::nullopt;
    }
    remember(key_cursors_, key, EnumCursor{index, 0, col_text(u, 3), now});
    return SubKey{col_text(u, 0), col_text(u, 1), sqlite3_column_int64(u, 2)};
}

std::optional<Value> Store::value_at(int64_t key, DWORD index) {
    ChangeStamp now = change_stamp();
    EnumCursor* from = continuing(value_cursors_, key, index, now);
    Use u(stmt(from ? S_VALUE_AFTER : S_VALUE_AT));
    sqlite3_bind_int64(u, 1, key);
    // With row id 17 given for index 3, asking for 3 again binds 16 and asking for 4 binds 17; the
    // statement takes the first id above the bound one.
    if (from) // row ids are integers: "from the same row" is "after the one before it"
        sqlite3_bind_int64(u, 2, index == from->index ? from->id - 1 : from->id);
    else
        sqlite3_bind_int64(u, 2, index);
    if (!step(u)) {
        value_cursors_.erase(key);
        return std::nullopt;
    }
    remember(value_cursors_, key, EnumCursor{index, sqlite3_column_int64(u, 4), {}, now});
    return read_value_row(u);
}

// Runs three statements. They describe one state of the database only if the caller has a read or
// write transaction open, since each would otherwise see its own snapshot.
KeyInfo Store::info(int64_t key) {
    KeyInfo ki;
    {
        Use u(stmt(S_INFO_KEY));
        sqlite3_bind_int64(u, 1, key);
        if (!step(u))
            throw Failure{ERROR_KEY_DELETED};
        ki.cls = col_text(u, 0);
        ki.mtime = sqlite3_column_int64(u, 1);
        // length(sd) is NULL for a key without a descriptor, which SQLite converts to 0.
        ki.sd_size = static_cast<size_t>(sqlite3_column_int64(u, 2));
    }
    {
        Use u(stmt(S_INFO_SUBKEYS));
        sqlite3_bind_int64(u, 1, key);
        while (step(u)) {
            ++ki.subkeys;
            ki.max_subkey_chars =
                std::max(ki.max_subkey_chars, static_cast<DWORD>(name_chars(col_text(u, 0))));
            ki.max_class_chars =
                std::max(ki.max_class_chars, static_cast<DWORD>(name_chars(col_text(u, 1))));
        }
    }
    Use u(stmt(S_ALL_VALUES));
    sqlite3_bind_int64(u, 1, key);
    while (step(u)) {
        ki.all_values.push_back(read_value_row(u));
        ++ki.values;
        ki.max_value_name_chars = std::max(
            ki.max_value_name_chars, static_cast<DWORD>(name_chars(ki.all_values.back().name)));
    }
    return ki;
}

std::optional<std::string> Store::security(int64_t key) {
    Use u(stmt(S_GET_SD));
    sqlite3_bind_int64(u, 1, key);
    // No row means the key was deleted while the caller still held its id; a row with NULL means
    // the key has no descriptor of its own.
    if (!step(u))
        throw Failure{ERROR_KEY_DELETED};
    if (sqlite3_column_type(u, 0) == SQLITE_NULL)
        return std::nullopt;
    return col_blob(u, 0);
}

void Store::set_security(int64_t key, std::string_view sd) {
    Use u(stmt(S_SET_SD));
    sqlite3_bind_int64(u, 1, key);
    // An empty descriptor is stored as NULL, so that security() reports none and find_child() sets
    // last_has_sd_ to false.
    if (sd.empty())
        sqlite3_bind_null(u, 2);
    else
        bind_blob(u, 2, sd);
    step(u);
}

bool Store::machine_64bit() {
    int64_t version;
    {
        Use u(stmt(S_DATA_VERSION));
        version = step(u) ? sqlite3_column_int64(u, 0) : -1;
    }
    // data_version covers other connections and local_writes_ the commits of this one.
    // cached_writes_ starts at the largest value while local_writes_ starts at 0, so the first
    // call does the lookup.
    if (version == cached_version_ && local_writes_ == cached_writes_)
        return machine64_;
    int64_t id = kMachineKeyId;
    for (const char* part :
         {"SYSTEM", "CurrentControlSet", "Control", "Session Manager", "Environment"}) {
        id = find_child(id, part);
        if (!id)
            break;
    }
    // A missing key or value counts as a 32-bit machine. The comparison is with folded text, so
    // "amd64" matches too.
    bool is64 = false;
    if (id) {
        if (auto v = get_value(id, "PROCESSOR_ARCHITECTURE")) {
            std::string arch = fold_name(value_as_utf8(*v));
            is64 = arch == "AMD64" || arch == "IA64";
        }
    }
    machine64_ = is64;
    // The version was read before the lookup. If another process commits in between, the next call
    // sees a different version and looks again.
    cached_version_ = version;
    cached_writes_ = local_writes_;
    return is64;
}

void Store::checkpoint() {
    // A passive checkpoint copies what it can without waiting for readers or writers. Busy or
    // locked is no failure, because what was not copied stays in the WAL file for a later
    // checkpoint.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        throw Failure{sqlite_to_win(rc)};
}

// ---- Seed --------------------------------------------------------------------------------

void Store::seed() {
    // Creates each part of a backslash-separated path that is missing and returns the id of the
    // last one. For "A\B" the parts start at 0 and 2, and pos = 4 then ends the loop.
    auto path = [this](int64_t root, std::string_view p) {
        int64_t id = root;
        size_t pos = 0;
        while (pos <= p.size()) {
            size_t end = p.find('\\', pos);
            if (end == std::string_view::npos)
                end = p.size();
            bool created;
            id = create_child(id, p.substr(pos, end - pos), "", created);
            pos = end + 1;
        }
        return id;
    };
    auto sz = [this](int64_t key, const char* name, std::string_view text, DWORD type = REG_SZ) {
        std::string data(text);
        // The terminator is part of the stored data, so "5.1" takes 4 bytes.
        data += '\0';
        set_value(key, name, type, Enc::Ansi, data);
    };
    auto dword = [this](int64_t key, const char* name, DWORD v) {
        set_value(key, name, REG_DWORD, Enc::Bytes,
                  std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
    };
    const int64_t M = kMachineKeyId, U = kUsersKeyId;

    int64_t cv = path(M, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    sz(cv, "ProductName", "Microsoft Windows XP");
    sz(cv, "CurrentVersion", "5.1");
    sz(cv, "CurrentBuildNumber", "2600");
    sz(cv, "CurrentBuild", "2600.xpsp.080413-2111");
    sz(cv, "CSDVersion", "Service Pack 3");
    sz(cv, "CurrentType", "Uniprocessor Free");
    sz(cv, "SystemRoot", "C:\\WINDOWS");
    sz(cv, "RegisteredOwner", "User");
    sz(cv, "RegisteredOrganization", "");
    int64_t wcv = path(M, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    sz(wcv, "ProgramFilesDir", "C:\\Program Files");
    sz(wcv, "CommonFilesDir", "C:\\Program Files\\Common Files");
    path(M, "SOFTWARE\\Classes");

    int64_t po = path(M, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions");
    sz(po, "ProductType", "WinNT");
    // An empty list is a single NUL. The explicit length is needed because a view built from the
    // literal alone would stop at the NUL and be empty.
    set_value(po, "ProductSuite", REG_MULTI_SZ, Enc::Ansi, std::string_view("\0", 1));
    int64_t cp = path(M, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage");
    sz(cp, "ACP", "1252");
    sz(cp, "OEMCP", "850");
    int64_t lang = path(M, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language");
    sz(lang, "Default", "0409");
    sz(lang, "InstallLanguage", "0409");
    int64_t cn = path(M, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName");
    sz(cn, "ComputerName", "WINLAYER-PC");
    int64_t env = path(M, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
    // machine_64bit() reads this value, so a new registry describes a 32-bit machine.
    sz(env, "PROCESSOR_ARCHITECTURE", "x86");
    sz(env, "OS", "Windows_NT");
    int64_t wl = path(M, "SYSTEM\\WinLayer");
    dword(wl, "ServicePackMajor", 3);
    dword(wl, "ServicePackMinor", 0);
    dword(wl, "SuiteMask", 0x0100); // VER_SUITE_SINGLEUSERTS, as a workstation reports it
    dword(wl, "ServerR2", 0);
    dword(wl, "CleanBoot", 0);

    for (const char* user : {".DEFAULT", "S-1-5-18"}) {
        int64_t intl = path(U, std::string(user) + "\\Control Panel\\International");
        sz(intl, "Locale", "00000409");
    }
}

// ---- Opening -----------------------------------------------------------------------------

struct StoreOpener {
    static std::unique_ptr<Store> open(const std::string& root) {
        std::unique_ptr<Store> s(new Store());
        s->root_ = root;
        s->serial_ = ++g_serial;
        if (!make_dirs(root))
            throw Failure{ERROR_CANTOPEN};
        std::string file = root + "/registry.db";
        // The handle goes straight into the Store, so if check() throws, the destructor closes it.
        // NOMUTEX leaves out SQLite's own locking of the connection; the lock held by Session
        // takes its place.
        int rc = sqlite3_open_v2(file.c_str(), &s->db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        check(rc);
        sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
        s->exec("PRAGMA journal_mode=WAL");
        s->exec("PRAGMA synchronous=FULL");
        int version = user_version(*s);
        // A version above kSchemaVersion takes neither branch and is used as it is, provided that
        // its tables accept the statements.
        if (version > 0 && version < kSchemaVersion)
            upgrade(*s);
        if (version == 0) {
            s->exec("BEGIN IMMEDIATE");
            try {
                // Two processes can both have read version 0 before the lock. The second one to
                // get the lock finds the version set and leaves the database alone.
                if (user_version(*s) == 0) {
                    s->exec(kSchema);
                    // The statements can be compiled only once the tables exist, and seed() writes
                    // through them, so the order is schema, statements, seed.
                    s->prepare_all();
                    s->seed();
                    // Part of the same transaction: a crash leaves either version 0 with no tables
                    // or a fully seeded database.
                    s->exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
                }
                s->exec("COMMIT");
            } catch (...) {
                // Does not go through exec(), which could throw and replace the error being passed
                // on.
                sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
        // Still empty when the database existed already or another process has just created it.
        if (s->stmts_.empty())
            s->prepare_all();
        struct stat st;
        if (stat(file.c_str(), &st) == 0) {
            s->dev_ = st.st_dev;
            s->ino_ = st.st_ino;
        }
        return s;
    }

    // Brings a registry.db of an earlier schema up to date: version 1 lacks the value order
    // index. Another process may be doing the same; the version is read again under the write
    // lock. A database that cannot be written (read-only file, busy writer) is used as it is.
    static void upgrade(Store& s) {
        try {
            s.exec("BEGIN IMMEDIATE");
        } catch (const Failure&) {
            return;
        }
        try {
            if (user_version(s) < kSchemaVersion) {
                s.exec(kValueOrderIndex);
                s.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
            }
            s.exec("COMMIT");
        } catch (const Failure&) {
            // The missing index affects only speed, so a failed upgrade is undone and the
            // connection goes on.
            sqlite3_exec(s.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

    // Prepares its own statement because it runs before prepare_all(). The statement is finalized
    // before the throw so that it is not leaked.
    static int user_version(Store& s) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(s.db_, "PRAGMA user_version", -1, &st, nullptr));
        int rc = sqlite3_step(st);
        int v = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW)
            throw Failure{sqlite_to_win(rc)};
        return v;
    }
};

void Store::prepare_all() {
    // Filled with null pointers first, so that the destructor can go through the whole vector if a
    // later prepare fails.
    stmts_.assign(S_COUNT, nullptr);
    for (int i = 0; i < S_COUNT; ++i) {
        int rc = sqlite3_prepare_v3(db_, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT,
                                    &stmts_[static_cast<size_t>(i)], nullptr);
        if (rc != SQLITE_OK) // a database of another schema
            throw Failure{(rc & 0xFF) == SQLITE_ERROR ? LONG(ERROR_BADDB) : sqlite_to_win(rc)};
    }
}

// The lock is taken before the store is looked at and lasts as long as the Session, so calls from
// several threads run one after another. Creating a second Session in the same thread would block
// on the same mutex.
Session::Session() : lock_(store_mutex()) {
    std::string root = machine_root();
    auto& cur = current();
    if (cur && cur->root_ == root) {
        // A registry.db replaced under the same root (the root removed and made again) is
        // noticed by its inode, looked at no more often than kFileCheckIntervalNs.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        // Within the interval the store is reused without a stat(), so a replaced file can go
        // unnoticed for up to 200 ms.
        if (ns - cur->checked_ns_ < kFileCheckIntervalNs) {
            store_ = cur.get();
            return;
        }
        struct stat st;
        std::string file = root + "/registry.db";
        if (stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == cur->dev_ &&
            static_cast<uint64_t>(st.st_ino) == cur->ino_) {
            cur->checked_ns_ = ns;
            store_ = cur.get();
            return;
        }
    }
    // The old connection is closed before the new one opens. If opening throws, current() stays
    // empty and the next Session tries again. A new store has a new serial, which tells handles of
    // the old one apart.
    cur.reset();
    cur = StoreOpener::open(root);
    store_ = cur.get();
}

Session::~Session() {
    // The body of the destructor runs before lock_ is released, so the read transaction ends while
    // the store still belongs to this thread.
    if (store_)
        store_->end_read();
}

} // namespace winlayer::reg
