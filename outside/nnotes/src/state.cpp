/*
 * Keeps the single state of the process and the steps the exports share. An export locks the
 * state, finds its note by handle, changes the items in memory, and has WriteNote turn them into a
 * file. The helpers take no lock themselves, so the caller must hold it whenever it passes in the
 * state or one of its notes.
 */
#include "state.h"

#include "file_bytes.h"

#include <cstdio>
#include <cstring>

namespace nnotes {

standin::Controls& Controls() {
    static standin::Controls controls;
    return controls;
}

State& st() {
    static State s;
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

DHANDLE NewMemory(State& s, std::string bytes) {
    const DHANDLE h = s.next++;
    s.memory[h] = std::move(bytes);
    return h;
}

Note* FindNote(State& s, NOTEHANDLE h) {
    // The pointer stays valid while other notes come and go, but not after this note is erased.
    auto it = s.notes.find(h);
    return it == s.notes.end() ? nullptr : &it->second;
}

std::string Name(const char* name, WORD length) {
    return name ? std::string(name, length ? strnlen(name, length) : std::strlen(name))
                : std::string();
}

std::string TimeText(const TIMEDATE& t) {
    FILETIME ft{t.Innards[0], t.Innards[1]};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

void SetItem(Note& n, const std::string& name, nnotes::Kind kind, std::vector<std::string> values) {
    // The new item goes to the end, so replacing a value can change the order of items.
    n.doc.remove(name);
    n.doc.items.push_back({name, kind, std::move(values)});
}

// Writes the note into the folder of its database as "<identity>.note".
STATUS WriteNote(State& s, Note& n) {
    auto db = s.dbs.find(n.db);
    if (db == s.dbs.end())
        return ERR_INVALID_HANDLE;
    char name[40];
    // Both halves are padded to eight hex digits: 0x1A2B and 3 give "00001A2B00000003.note".
    std::snprintf(name, sizeof name, "%08lX%08lX.note", (unsigned long)n.oid.Note.Innards[1],
                  (unsigned long)n.oid.Note.Innards[0]);
    return standin::write_file_atomic(db->second + "\\" + name, nnotes::Format(n.doc)) ? NOERROR
                                                                                       : ERR_IO;
}

OID FreshOid(State& s, DBHANDLE db) {
    OID oid{};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    oid.File.Innards[0] = db;
    // The counter separates identities made in this process; the time mixed with the process id
    // below helps separate those of different runs.
    oid.Note.Innards[0] = ++s.oid_counter;
    oid.Note.Innards[1] = now.dwLowDateTime ^ GetCurrentProcessId();
    oid.Sequence = 1;
    return oid;
}

} // namespace nnotes
