// The Notes walkers: every database of the Notes session (item 5), one database (item
// 0x50001) and one folder (item 0x50002) given by their object records, through the Notes
// access library. The file attachments of the documents are extracted into temporary files and
// analysed as file objects of class 0x80000006 under the display path
// "database\folder\document\file". Nothing is written back into the databases.
//
// The levels do not recurse: the session lists databases, a database its folders, a folder its
// documents, a document its attachments.
#pragma once

#include "Nkltaur.h"
#include "core/text.h"
#include "enumerators/enumerator.h"

#include <memory>

namespace scancore {

// Options: walk the mail databases; walk the other databases.
inline constexpr uint32_t kOptionNotesMailDatabases = 1036;
inline constexpr uint32_t kOptionNotesOtherDatabases = 1037;
// The library's code of a failed extraction is reported with this family bit.
inline constexpr uint32_t kNotesFamily = 0x30000000;

class NotesEnumerator : public ItemEnumerator {
public:
    NotesEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu);
    bool Run() override;
    bool IsRecursive() override { return true; }
};

class NotesDatabaseEnumerator : public ItemEnumerator {
public:
    // record: the database's object record, not owned.
    NotesDatabaseEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                            CpuLimiterClient* cpu, NotesObjectRecord* record);
    // An item's record: the walker works on a copy of its own.
    NotesDatabaseEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                            CpuLimiterClient* cpu, const NotesObjectRecord& record);
    bool Run() override;
    bool IsRecursive() override { return true; }

private:
    std::unique_ptr<NotesObjectRecord> own_;
    NotesObjectRecord* record_;
};

class NotesFolderEnumerator : public ItemEnumerator {
public:
    // record: the folder's object record, not owned.
    NotesFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* cpu, NotesObjectRecord* record);
    // An item's record: the walker works on a copy of its own.
    NotesFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* cpu, const NotesObjectRecord& record);
    bool Run() override;
    bool IsRecursive() override { return true; }

private:
    std::unique_ptr<NotesObjectRecord> own_;
    NotesObjectRecord* record_;
};

// A text field of a Notes record up to its first NUL, never past the field.
template <size_t N> Text NotesField(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n])
        ++n;
    return Text(field, n);
}

// The document step: the document's attachments under folder's path, name and the document's
// title. False when an analysis answered stop.
bool WalkNotesDocument(ItemEnumerator& walker, const NotesObjectRecord& folder,
                       NotesDocumentRecord* document);
// The attachment step: extracts it into a temporary file (deleted again whatever happens),
// analyses that file as the object shown under documentPath\<file name>. False on stop.
bool AnalyseNotesAttachment(ItemEnumerator& walker, const Text& documentPath,
                            NotesAttachmentRecord* attachment);

} // namespace scancore
