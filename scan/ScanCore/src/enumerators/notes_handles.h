// Open objects of the Notes access library, each closed by its holder's end (an exception
// included), so that no level leaves a database, folder, document or attachment open.
#pragma once

#include "Nkltaur.h"
#include "session/bindings.h"

namespace scancore {

template <class R> class NotesOpen {
public:
    using Closer = int (*)(NotesBinding&, R*);
    NotesOpen(NotesBinding& notes, Closer close, R* object = nullptr)
        : notes_(notes), close_(close), object_(object) {}
    ~NotesOpen() { Close(); }
    NotesOpen(const NotesOpen&) = delete;
    NotesOpen& operator=(const NotesOpen&) = delete;

    R* Get() const { return object_; }
    // Where a listing or open call writes the next object (the previous one is closed first).
    R** Slot() {
        Close();
        return &object_;
    }
    void Close() {
        R* object = object_;
        object_ = nullptr;
        if (object) {
            try {
                close_(notes_, object);
            } catch (...) {
            }
        }
    }

private:
    NotesBinding& notes_;
    Closer close_;
    R* object_;
};

inline int CloseNotesFolder(NotesBinding& notes, NotesObjectRecord* folder) {
    return notes.NOTES_CloseFolder(folder);
}
inline int CloseNotesDocument(NotesBinding& notes, NotesDocumentRecord* document) {
    return notes.NOTES_CloseDocument(document);
}
inline int CloseNotesAttachment(NotesBinding& notes, NotesAttachmentRecord* attachment) {
    return notes.NOTES_CloseAttachment(attachment);
}

} // namespace scancore
