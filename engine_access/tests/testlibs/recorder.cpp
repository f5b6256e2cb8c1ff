// The recorder behind every recording library of the engine access tests (see recorder.h).
#include "recorder.h"

#include "kernel/paths.h"
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Call {
    std::string name;
    intptr_t args[9];
};

struct VirtualFile {
    FILE* f = nullptr;
    std::string host;
    bool part = false;
};

struct State {
    std::mutex mu;
    std::vector<Call> calls;
    // A set answer wins over an entry in `later` for the same name; either one skips Work.
    std::map<std::string, intptr_t> answers;
    std::map<std::string, std::pair<int, intptr_t>> later; // calls still to work, then answer
    // Handles are the addresses of these strings' characters. Map nodes do not move on insert, so
    // an address stays good once handed out.
    std::map<std::string, std::string> handles;            // lib -> the handle's storage
    std::map<intptr_t, int> validity;                      // definition-file handle -> item 3
    std::string names;
};

// Created on first use and never deleted, so calls made while the process shuts down still find
// it.
State& state() {
    static State* s = new State;
    return *s;
}

// The same library name gives the same handle, which reads as text such as "handle of VFS". The
// caller must hold `mu`, since this may insert.
intptr_t Handle(const char* lib) {
    State& s = state();
    auto it = s.handles.find(lib);
    if (it == s.handles.end())
        it = s.handles.emplace(lib, std::string("handle of ") + lib).first;
    return reinterpret_cast<intptr_t>(it->second.c_str());
}

// Children started by the process tests stop inside a named call: they signal
// "EA_REC_INSIDE" and sleep until they are killed.
void MaybeHang(const char* name) {
    const char* hang = getenv("EA_REC_HANG");
    if (!hang || strcmp(hang, name) != 0)
        return;
    // Manual reset keeps the event signalled however late the waiting process looks. If an event
    // of this name exists already, that one is opened and set.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "EA_REC_INSIDE");
    SetEvent(ev);
    for (;;)
        Sleep(1000);
}

// Runs before `mu` is taken, so a sleeping call does not block the others. EA_REC_DELAY_VFSOpen=50
// holds each VFSOpen for 50 ms.
void MaybeDelay(const char* name) {
    std::string var = std::string("EA_REC_DELAY_") + name;
    if (const char* ms = getenv(var.c_str()))
        Sleep(static_cast<DWORD>(atoi(ms)));
}

// Word 0 is the library handle, so the parameters start at a[1]. Null or unknown kinds and failed
// opens give 0.
intptr_t Open(intptr_t* a) {
    const char* kind = reinterpret_cast<const char*>(a[1]);
    if (!kind)
        return 0;
    if (strcmp(kind, "DIS") == 0) {
        std::string host;
        const char* path = reinterpret_cast<const char*>(a[2]);
        const char* mode = reinterpret_cast<const char*>(a[3]);
        if (!path || !mode || !winlayer::host_path(path, host))
            return 0;
        FILE* f = fopen(host.c_str(), mode);
        if (!f)
            return 0;
        return reinterpret_cast<intptr_t>(new VirtualFile{f, host, false});
    }
    if (strcmp(kind, "SIG") == 0) {
        auto* file = reinterpret_cast<VirtualFile*>(a[2]);
        if (!file || !a[3])
            return 0;
        // The part reopens the host file by name, so it has its own read position and outlives the
        // closing of the file it came from.
        FILE* f = fopen(file->host.c_str(), "rb");
        return f ? reinterpret_cast<intptr_t>(new VirtualFile{f, file->host, true}) : 0;
    }
    return 0;
}

intptr_t Copy(VirtualFile* to, VirtualFile* from) {
    if (!to || !from)
        return 1;
    // Only the source is rewound; the target is written from its current position.
    rewind(from->f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), from->f)) > 0)
        if (fwrite(buffer, 1, n, to->f) != n)
            return 1;
    // Flushing lets a part opened separately over the same host file see the copied bytes.
    return fflush(to->f) == 0 ? 0 : 1;
}

// Restores the position afterwards, so a VFSRead that follows carries on where the last one
// stopped.
long Length(VirtualFile* v) {
    long at = ftell(v->f);
    fseek(v->f, 0, SEEK_END);
    long n = ftell(v->f);
    fseek(v->f, at, SEEK_SET);
    return n;
}

// What the named function does when no answer is set.
intptr_t Work(const char* lib, const std::string& name, intptr_t* a) {
    // ea_rec_call holds `mu` here. The mutex is not recursive, so nothing below may lock it again
    // or call an ea_rec_ function.
    State& s = state();
    if (name == "VFSOpen")
        return Open(a);
    if (name == "VFSClose") {
        auto* v = reinterpret_cast<VirtualFile*>(a[1]);
        if (v) {
            fclose(v->f);
            delete v;
        }
        return 0;
    }
    if (name == "VFSCopy")
        return Copy(reinterpret_cast<VirtualFile*>(a[1]), reinterpret_cast<VirtualFile*>(a[2]));
    if (name == "VFSDelete")
        return remove(reinterpret_cast<VirtualFile*>(a[1])->host.c_str()) == 0 ? 0 : 1;
    if (name == "VFSRename") {
        std::string to;
        auto* v = reinterpret_cast<VirtualFile*>(a[1]);
        if (!winlayer::host_path(reinterpret_cast<const char*>(a[2]), to))
            return 1;
        if (rename(v->host.c_str(), to.c_str()) != 0)
            return 1;
        // A later delete, rename or "SIG" open goes by this name, so it has to follow the file.
        v->host = to;
        return 0;
    }
    if (name == "VFSMove") { // to a file name, replacing what is there
        std::string to;
        auto* v = reinterpret_cast<VirtualFile*>(a[1]);
        // Two codes keep the failures apart: 3 for a path that cannot be mapped, 4 for a rename
        // that failed.
        if (!winlayer::host_path(reinterpret_cast<const char*>(a[2]), to))
            return 3;
        if (rename(v->host.c_str(), to.c_str()) != 0)
            return 4;
        v->host = to;
        return 0;
    }
    if (name == "VFSFilelength")
        return Length(reinterpret_cast<VirtualFile*>(a[1]));
    if (name == "VFSRead") {
        auto* v = reinterpret_cast<VirtualFile*>(a[1]);
        // A short read or the end of the file shows only in the count stored through a[4]; the
        // result stays 0.
        size_t n = fread(reinterpret_cast<void*>(a[2]), 1, static_cast<size_t>(a[3]), v->f);
        *reinterpret_cast<int*>(a[4]) = static_cast<int>(n);
        return 0;
    }
    if (name == "SVInitialize") {
        *reinterpret_cast<intptr_t*>(a[0]) = Handle(lib);
        return 0;
    }
    if (name == "MDFSInitializeMalwareDefinitionFileSystem") {
        intptr_t h = Handle(lib);
        int valid = 0;
        // For kinds 0, 1 and 2, a[0] must be an open virtual file. It counts as valid when its
        // first five bytes are "VALID"; a shorter file or another kind gives 0.
        if (a[1] == 1 || a[1] == 0 || a[1] == 2) {
            auto* v = reinterpret_cast<VirtualFile*>(a[0]);
            char head[5] = {};
            rewind(v->f);
            valid = fread(head, 1, 5, v->f) == 5 && memcmp(head, "VALID", 5) == 0;
        }
        // There is one handle per library, so a second initialise overwrites the verdict of the
        // first.
        s.validity[h] = valid;
        return h;
    }
    if (name == "MDFSGetInfoInt") {
        if (a[1] == 3)
            *reinterpret_cast<int*>(a[2]) = s.validity[a[0]];
        return 0;
    }
    // Has to stay below the two exact initialise names above, which would match this test too.
    if (name.find("Initialize") != std::string::npos)
        return Handle(lib);
    if (name == "U34" || name == "U35" || name == "U22")
        return 1;
    return 0;
}

} // namespace

extern "C" intptr_t ea_rec_call(const char* lib, const char* name, const intptr_t* args) {
    MaybeHang(name);
    MaybeDelay(name);
    State& s = state();
    intptr_t a[9];
    memcpy(a, args, sizeof(a));
    {
        // The call is recorded before any answer is looked up, so counts and arguments include
        // calls that never reach Work.
        std::lock_guard<std::mutex> lock(s.mu);
        Call c{name, {}};
        memcpy(c.args, a, sizeof(a));
        s.calls.push_back(c);
        s.names += name;
        s.names += ';';
        auto it = s.answers.find(name);
        if (it != s.answers.end())
            return it->second;
        auto later = s.later.find(name);
        // Tests the counter, then lowers it. With `calls` 2, the first two calls see 2 and 1 and
        // do their work; the third sees 0 and gets the value, as do those after it.
        if (later != s.later.end() && later->second.first-- <= 0)
            return later->second.second;
    }
    // The lock was dropped in between, so another thread's call may be recorded before this one
    // does its work.
    std::lock_guard<std::mutex> lock(s.mu);
    return Work(lib, name, a);
}

// Handles and validity verdicts survive a reset, so a handle that a caller still keeps goes on
// working.
extern "C" void ea_rec_reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.answers.clear();
    s.later.clear();
    s.names.clear();
}

extern "C" void ea_rec_answer(const char* name, intptr_t value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.answers[name] = value;
}

extern "C" void ea_rec_answer_after(const char* name, int calls, intptr_t value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.later[name] = {calls, value};
}

extern "C" int ea_rec_count(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    int n = 0;
    for (auto& c : s.calls)
        n += c.name == name;
    return n;
}

extern "C" bool ea_rec_last(const char* name, intptr_t* args) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Searches from the newest call back; when nothing matches, `args` is left untouched.
    for (auto it = s.calls.rbegin(); it != s.calls.rend(); ++it)
        if (it->name == name) {
            memcpy(args, it->args, sizeof(it->args));
            return true;
        }
    return false;
}

extern "C" intptr_t ea_rec_handle(const char* lib) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return Handle(lib);
}

extern "C" const char* ea_rec_names() {
    // Points into the live string, so read it before the next recorded call or reset changes that
    // string.
    return state().names.c_str();
}
