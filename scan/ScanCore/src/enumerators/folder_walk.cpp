// Folder walks through the session's file-scanning binding.
#include "enumerators/folder_walk.h"

#include "enumerators/virtual_file.h"
#include "session/bindings.h"

namespace scancore {

// Wraps one walk of the session's file-scanning binding. First opens it, Next moves it on, and
// both let the subsystem write state_, whose status Going tests. A new First or the destructor
// closes whatever walk is still open.
FolderWalk::FolderWalk(AnalysisSystem& session) : session_(session) {}

FolderWalk::~FolderWalk() {
    // An exception leaving a destructor would end the process, so a failing close is dropped.
    try {
        Close();
    } catch (...) {
    }
}

const char* FolderWalk::First(const Text& pattern, const char* startPath, uint32_t mask,
                              FolderProgress progress, void* context) {
    Close();
    // A status of 1 or 3 left by an earlier walk would make Going false at once.
    state_.status = 0;
    start_.path = startPath;
    void* found =
        session_.Fss().FSS_FindFirstDir(session_.Context(), Word(pattern.c_str()), Word(&walk_),
                                        Word(startPath ? &start_ : nullptr), Word(mask),
                                        Word(progress), Word(context), Word(&state_));
    return static_cast<const char*>(found);
}

const char* FolderWalk::Next() {
    return static_cast<const char*>(
        session_.Fss().FSS_FindNextDir(session_.Context(), Word(walk_), Word(&state_)));
}

bool FolderWalk::IsFolderEntry() {
    return session_.Fss().FSS_GetInfoInt(session_.Context(), Word(walk_), 1, 1) == 2;
}

int FolderWalk::LastError() {
    return session_.Fss().FSS_GetLastError(session_.Context());
}

void FolderWalk::Close() {
    if (walk_)
        session_.Fss().FSS_FindCloseDir(session_.Context(), Word(walk_));
    walk_ = nullptr;
}

} // namespace scancore
