// The Notes walkers over the session's Notes access binding: databases, one database, one
// folder.
#include "enumerators/notes_walk.h"

#include "enumerators/notes_handles.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "session/session.h"

#include <algorithm>
#include <cstring>

namespace scancore {

namespace {

// A progress share of 100 split among count entries (at least 1 each).
uint32_t ShareOf(uint32_t count) {
    // The inner max keeps an empty count from dividing by zero, and the outer one keeps long lists
    // from rounding down to nothing: a count of 0 gives 100, 3 gives 33, and 250 gives 100 / 250 =
    // 0, raised to 1.
    return std::max<uint32_t>(1, 100 / std::max<uint32_t>(1, count));
}

// The listing's first call: 0 with an entry; its end is no error.
bool ListingError(int r) {
    // Both the database and the folder listing ask this before sending an event, so an empty
    // listing ends its walk quietly while other codes are reported.
    return r != 0 && r != kNotesNoMoreEntries;
}

} // namespace

NotesEnumerator::NotesEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                 CpuLimiterClient* cpu)
    : ItemEnumerator(session, notifier, cpu, itemcode::kNotes) {}

// Lists the databases and runs one NotesDatabaseEnumerator for each chosen one. False means stop
// and, through the run loop, ends the remaining items too; a failed listing or database therefore
// still answers true unless the notifier has stopped.
bool NotesEnumerator::Run() {
    bool result = true;
    try {
        NotesBinding& notes = session_.Notes();
        void* handle = session_.NotesHandle();
        // Both options are read once, before the listing, so one choice holds for the whole walk.
        const bool mail = session_.OptionInt(kOptionNotesMailDatabases) != 0;
        const bool other = session_.OptionInt(kOptionNotesOtherDatabases) != 0;
        NotesOpen<NotesObjectRecord> database(notes, &CloseNotesFolder);
        // The last argument 0 asks for the first entry; the loop's condition passes 1 for each
        // following one.
        int r = notes.NOTES_GetPrincipalFolders(handle, database.Slot(), 0);
        if (r != 0) {
            if (ListingError(r))
                notifier_.SendEvent(kErrorEvent, uint32_t(r));
            return !notifier_.Stopped();
        }
        do {
            const NotesObjectRecord* listed = database.Get();
            // With mail on and other off, an entry whose mailDatabase is 0 is passed over here,
            // before any record is made for it.
            if (listed && (listed->mailDatabase ? mail : other)) {
                NotesObjectRecord record{};
                // The record lives on this stack frame and the walker keeps only a pointer to it,
                // so it must be declared before the walker and outlive its Run.
                if (notes.NOTES_GetIDtoOBJ(handle, kNotesDatabaseKind, database.Get(), &record) ==
                    0) {
                    NotesDatabaseEnumerator walker(session_, notifier_, cpu_, &record);
                    // The makers are handed down level by level, because the attachment step takes
                    // its file maker from the folder walker it is given.
                    walker.SetObjectMakers(makers_);
                    result = walker.Run();
                }
            }
            database.Close();
            // A false from the inner walk leaves at once, without asking the library for another
            // entry.
            if (!result)
                return false;
        } while (!notifier_.Stopped() &&
                 notes.NOTES_GetPrincipalFolders(handle, database.Slot(), 1) == 0);
    } catch (...) {
        // The exception ends this item only: result is still true here, so the answer depends on
        // the notifier alone.
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return result && !notifier_.Stopped();
}

NotesDatabaseEnumerator::NotesDatabaseEnumerator(AnalysisSystem& session,
                                                 AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                                                 NotesObjectRecord* record)
    : ItemEnumerator(session, notifier, cpu, itemcode::kNotesDatabase), record_(record) {}

// own_ is declared before record_ in the class and so is initialised first; swapping the two
// members would make record_ read an unset pointer.
NotesDatabaseEnumerator::NotesDatabaseEnumerator(AnalysisSystem& session,
                                                 AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                                                 const NotesObjectRecord& record)
    : ItemEnumerator(session, notifier, cpu, itemcode::kNotesDatabase),
      own_(std::make_unique<NotesObjectRecord>(record)), record_(own_.get()) {}

bool NotesDatabaseEnumerator::Run() {
    bool result = true;
    try {
        NotesBinding& notes = session_.Notes();
        void* handle = session_.NotesHandle();
        // The database opened here is closed here as well.
        NotesOpen<NotesObjectRecord> database(notes, &CloseNotesFolder);
        int r = notes.NOTES_GetOBJtoID(handle, record_, database.Slot());
        // A call that succeeds but yields no object is also an error, reported as kNotesBadHandle
        // since there is no library code to send.
        if (r != 0 || !database.Get()) {
            notifier_.SendEvent(kErrorEvent, uint32_t(r ? r : kNotesBadHandle));
            return !notifier_.Stopped();
        }
        NotesObjectRecord& db = *database.Get();
        // The database's name is the path its folders are shown under.
        const Text name = NotesField(db.name);
        // Zeroing the whole field and copying at most one byte less than its size keeps a
        // terminating NUL; a longer name is cut. This must precede the folder listing, which is
        // given db.
        std::memset(db.path, 0, sizeof db.path);
        std::memcpy(db.path, name.data(), std::min(name.size(), sizeof db.path - 1));
        // Declared after database, so on every exit the folder is closed before the database it
        // was listed from.
        NotesOpen<NotesObjectRecord> folder(notes, &CloseNotesFolder);
        r = notes.NOTES_GetSecondaryFolders(handle, &db, folder.Slot(), 0);
        if (r != 0) {
            if (ListingError(r))
                notifier_.SendEvent(kErrorEvent, uint32_t(r));
            return !notifier_.Stopped();
        }
        const uint32_t share = ShareOf(db.count);
        do {
            {
                // The inner scope ends the folder's progress level before the next listing call; a
                // folder whose record cannot be made still gets its level.
                AnalysisNotifier::Level level(notifier_, share);
                NotesObjectRecord record{};
                if (folder.Get() &&
                    notes.NOTES_GetIDtoOBJ(handle, kNotesFolderKind, folder.Get(), &record) == 0) {
                    NotesFolderEnumerator walker(session_, notifier_, cpu_, &record);
                    walker.SetObjectMakers(makers_);
                    result = walker.Run();
                }
            }
            folder.Close();
            if (!result)
                return false;
        } while (!notifier_.Stopped() &&
                 notes.NOTES_GetSecondaryFolders(handle, &db, folder.Slot(), 1) == 0);
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return result && !notifier_.Stopped();
}

NotesFolderEnumerator::NotesFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* cpu, NotesObjectRecord* record)
    : ItemEnumerator(session, notifier, cpu, itemcode::kNotesFolder), record_(record) {}

NotesFolderEnumerator::NotesFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* cpu, const NotesObjectRecord& record)
    : ItemEnumerator(session, notifier, cpu, itemcode::kNotesFolder),
      own_(std::make_unique<NotesObjectRecord>(record)), record_(own_.get()) {}

// Opens the folder from its record and passes its documents one at a time to WalkNotesDocument.
bool NotesFolderEnumerator::Run() {
    bool result = true;
    try {
        NotesBinding& notes = session_.Notes();
        void* handle = session_.NotesHandle();
        NotesOpen<NotesObjectRecord> folder(notes, &CloseNotesFolder);
        // A folder that is no longer there is passed over quietly.
        if (notes.NOTES_GetOBJtoID(handle, record_, folder.Slot()) != 0 || !folder.Get())
            return !notifier_.Stopped();
        NotesOpen<NotesDocumentRecord> document(notes, &CloseNotesDocument);
        int r = notes.NOTES_GetDocumentsFolder(handle, folder.Get(), document.Slot(), 0);
        // The first document is requested before documentsPresent is checked; if the flag is
        // unset, the holder closes whatever that call returned.
        if (r == 0 && folder.Get()->documentsPresent) {
            const uint32_t share = ShareOf(folder.Get()->count);
            do {
                {
                    AnalysisNotifier::Level level(notifier_, share);
                    // The display path is built from record_, the caller's record, and not from
                    // the folder opened here. A null document leaves result true and the walk goes
                    // on.
                    if (document.Get())
                        result = WalkNotesDocument(*this, *record_, document.Get());
                }
                // Closed once its attachments are done, so at most one document of the folder is
                // open at a time.
                document.Close();
            } while (result && !notifier_.Stopped() &&
                     notes.NOTES_GetDocumentsFolder(handle, folder.Get(), document.Slot(), 1) == 0);
        }
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return result ? !notifier_.Stopped() : false;
}

} // namespace scancore
