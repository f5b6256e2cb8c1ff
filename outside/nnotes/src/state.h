// The process-wide state of the Notes stand-in under one lock: the settings, memory handles,
// open databases and notes; helpers the exports share.
#pragma once

#include "nnotes.h"

#include "documents.h"
#include "standin_control.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nnotes {

standin::Controls& Controls();

// Largest attached file.
inline constexpr size_t kMaxFile = 64u << 20;

struct Note {
    DBHANDLE db = 0;
    OID oid{};
    nnotes::Document doc;
    std::map<DHANDLE, bool> owned; // memory handles freed with the note
};

struct State {
    std::mutex mu;
    bool initialized = false;
    int threads = 0;
    std::map<std::string, std::string> env; // settings file, keys in upper case
    std::string data_dir;
    DWORD next = 1;
    std::map<DHANDLE, std::string> memory;
    std::map<DBHANDLE, std::string> dbs; // folder of each open database
    std::map<NOTEHANDLE, Note> notes;
    DWORD oid_counter = 0;
};

// The one state of the process; the helpers below that take it expect its lock held.
State& st();
std::string Upper(std::string s);
std::string Trim(const std::string& s);
bool IsFolder(const std::string& path);
DHANDLE NewMemory(State& s, std::string bytes); // a new memory handle holding the bytes
Note* FindNote(State& s, NOTEHANDLE h);
std::string Name(const char* name, WORD length); // `length` 0: up to the terminator
std::string TimeText(const TIMEDATE& t);         // "YYYY-MM-DD HH:MM:SS"
// Replaces every item of the name by one new item.
void SetItem(Note& n, const std::string& name, nnotes::Kind kind, std::vector<std::string> values);
STATUS WriteNote(State& s, Note& n); // "<identity>.note" in its database's folder
OID FreshOid(State& s, DBHANDLE db);

} // namespace nnotes

// Every export returning a status starts so: it counts the call and obeys a forced failure or
// answer of the test control.
#define ENTER_STATUS(name)                                                                         \
    auto decision = nnotes::Controls().enter(name);                                                \
    if (decision.fail)                                                                             \
        return ERR_IO;                                                                             \
    if (decision.answer)                                                                           \
        return STATUS(*decision.answer);
