// The document and attachment steps of the Notes walk: every file attachment of a document is
// extracted into a temporary file of its own, analysed there as a file object and the file
// deleted again.
#include "enumerators/fs_enumerators.h"
#include "enumerators/notes_handles.h"
#include "enumerators/notes_walk.h"
#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <algorithm>
#include <new>

namespace scancore {

namespace {

// A name that makes one component of a display path: its path separators become '_'.
Text PathComponent(const Text& name) {
    Text out = name;
    std::replace(out.begin(), out.end(), '\\', '_');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// parts joined with "\", the empty ones left out.
Text JoinShown(std::initializer_list<Text> parts) {
    Text out;
    for (const Text& part : parts) {
        if (part.empty())
            continue;
        if (!out.empty())
            out += "\\";
        out += part;
    }
    return out;
}

// The temporary file an attachment is extracted into: held open without data access while it
// is analysed (shared for reading, writing and, on NT, deleting), and deleted when its holder
// ends, whatever the analysis did.
class ExtractedFile {
public:
    explicit ExtractedFile(const Text& ansi) : ansi_(ansi) {}
    ~ExtractedFile() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        DeleteFileA(ansi_.c_str()); // an action may have moved or removed it already
    }
    ExtractedFile(const ExtractedFile&) = delete;
    ExtractedFile& operator=(const ExtractedFile&) = delete;

    // Opens the file as the extraction left it: never created anew, so never truncated.
    // False (the system's error set) when it cannot be opened.
    bool Hold() {
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (IsNtPlatform() ? FILE_SHARE_DELETE : 0);
        handle_ = CreateFileA(ansi_.c_str(), 0, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
    }

private:
    Text ansi_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace

bool WalkNotesDocument(ItemEnumerator& walker, const NotesObjectRecord& folder,
                       NotesDocumentRecord* document) {
    AnalysisSystem& session = walker.Session();
    AnalysisNotifier& notifier = walker.Notifier();
    const Text path = JoinShown({ToUtf8(NotesField(folder.path)), ToUtf8(NotesField(folder.name)),
                                 PathComponent(ToUtf8(NotesField(document->title)))});
    const uint32_t count = document->attachments;
    if (count == 0)
        return !notifier.Stopped();
    NotesBinding& notes = session.Notes();
    void* handle = session.NotesHandle();
    NotesOpen<NotesAttachmentRecord> attachment(notes, &CloseNotesAttachment);
    if (notes.NOTES_GetAttachmentsDocument(handle, document, attachment.Slot(), 0) != 0)
        return !notifier.Stopped();
    const uint32_t share = std::max<uint32_t>(1, 100 / count);
    bool result = true;
    do {
        {
            AnalysisNotifier::Level level(notifier, share);
            if (attachment.Get())
                result = AnalyseNotesAttachment(walker, path, attachment.Get());
        }
        attachment.Close();
    } while (result && !notifier.Stopped() &&
             notes.NOTES_GetAttachmentsDocument(handle, document, attachment.Slot(), 1) == 0);
    return result && !notifier.Stopped();
}

bool AnalyseNotesAttachment(ItemEnumerator& walker, const Text& documentPath,
                            NotesAttachmentRecord* attachment) {
    AnalysisSystem& session = walker.Session();
    AnalysisNotifier& notifier = walker.Notifier();
    const Text fileName = PathComponent(ToUtf8(NotesField(attachment->fileName)));
    const Text shown = JoinShown({documentPath, fileName});
    Text utf8, ansi;
    if (!TempFile(utf8, ansi)) {
        notifier.SendEvent(kErrorEvent, GetLastError());
        return !notifier.Stopped();
    }
    ExtractedFile extracted(ansi);
    const int extraction =
        session.Notes().NOTES_AttachmentInFile(session.NotesHandle(), attachment, ansi.c_str(), 0);
    const bool held = extracted.Hold();
    if (extraction != 0) {
        notifier.SendEvent(kErrorEvent, uint32_t(extraction) | kNotesFamily);
        return !notifier.Stopped();
    }
    if (!held) { // the extraction left no file to analyse
        notifier.SendEvent(kErrorEvent, GetLastError());
        return !notifier.Stopped();
    }
    int mode = kUpdateAccess;
    EA_WORD vf = session.VFOpen("DIS", utf8, Word(OpenMode(mode)));
    if (!vf) {
        mode = kReadAccess;
        vf = session.VFOpen("DIS", utf8, Word(OpenMode(mode)));
    }
    OpenedFile file(session, vf);
    if (!file) {
        notifier.SendEvent(kErrorEvent,
                           uint32_t(session.VFGetLastError()) | uint32_t(code::kAccessFamily));
        return !notifier.Stopped();
    }
    AnalizablePtr object = MakersOf(walker).file(file.Get(), session, notifier, walker.Cpu(),
                                                 objclass::kMailPart, walker.Value(), 0, Text());
    if (!object) {
        notifier.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return !notifier.Stopped();
    }
    if (auto* named = dynamic_cast<FileAnalizable*>(object.get()))
        named->GiveNames(fileName, shown);
    object->SetAccessMode(mode);
    if (object->NeedsExclusiveAccess())
        file.Close(); // the object opens its content itself
    const bool result = object->Analyse() != objopt::kStopped;
    object.reset();
    file.Close();
    return result && !notifier.Stopped();
}

} // namespace scancore
