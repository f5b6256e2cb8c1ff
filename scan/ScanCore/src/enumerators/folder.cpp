// The folder walker: the folder itself, then every entry the file-scanning subsystem finds in
// it (and below it when recursive), one file object per entry.
#include "enumerators/folder_walk.h"
#include "enumerators/fs_enumerators.h"

#include "config/config.h"
#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "objects/detection_ahead.h"
#include "objects/options.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <cstring>

namespace scancore {
namespace {

// Context values of the configuration: target 0 is the file-scanning subsystem (its setting
// 18), target 1 the cleaning subsystem.
constexpr int kFileScanningTarget = 0;
constexpr int kCleaningTarget = 1;

// A walk start that failed falls back to the parent folder of the resume position: the text
// loses one trailing backslash and everything after its last backslash. False when no
// backslash is left.
bool ShortenResumePath(char* path) {
    size_t n = strnlen(path, MAX_PATH);
    if (n && path[n - 1] == '\\')
        path[--n] = 0;
    char* last = strrchr(path, '\\');
    if (!last)
        return false;
    last[1] = 0;
    return true;
}

// The next entry; a move that throws is reported and tried once more. False when the second
// try throws as well (the walk cannot go on).
bool MoveOn(FolderWalk& walk, AnalysisNotifier& notifier, Text& found, bool& have) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const char* next = walk.Next();
            have = next != nullptr;
            found = have ? Text(next) : Text();
            return true;
        } catch (...) {
            notifier.SendEvent(kErrorEvent, kWalkUnexpected);
        }
    }
    return false;
}

bool AntiviralRuns(AnalysisSystem& session) {
    try {
        session.Avs();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

FolderEnumerator::FolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                   CpuLimiterClient* cpu, const Text& path, bool recursive,
                                   uint32_t value, ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemcode::kFolder, value, resume), path_(path),
      recursive_(recursive) {}

int WINAPI FolderEnumerator::Progress(unsigned percentage, void* context) {
    auto* self = static_cast<FolderEnumerator*>(context);
    uint32_t value = std::min<uint32_t>(percentage & 0xFFFF, 100);
    self->pendingShare_ = value > self->lastProgress_ ? value - self->lastProgress_ : 0;
    self->lastProgress_ = std::max(self->lastProgress_, value);
    return self->notifier_.SetLevelProgress(value) ? 1 : 0;
}

void FolderEnumerator::AnalyseFolderItself() {
    OpenedFile folder(session_, session_.VFOpen("DIR", path_, Word(OpenMode(kReadAccess))));
    if (!folder)
        return;
    AnalizablePtr object = MakersOf(*this).file(folder.Get(), session_, notifier_, cpu_,
                                                kFileSystemObject, value_, 0, Text());
    if (!object)
        return;
    object->SetFolderMark(true);
    object->Analyse(); // its result does not change the walk
}

FolderEnumerator::Entry FolderEnumerator::AnalyseEntry(FolderWalk& walk, Text& found, bool& have,
                                                       bool& movedOn, int access,
                                                       PendingPass& pass) {
    bool folder = walk.IsFolderEntry();
    // A file the detection threads finished comes with the read handle its detection ran on:
    // the walk opens it only when it asks for another access or nothing came.
    AheadResult ahead;
    bool detected = ahead_ && !folder && ahead_->Take(found, ahead);
    EA_WORD handed = std::exchange(ahead.file, 0);
    if (handed && access != kReadAccess) {
        session_.VFClose(handed);
        handed = 0;
    }
    OpenedFile file(
        session_,
        handed ? handed : session_.VFOpen(folder ? "DIR" : "DIS", found, Word(OpenMode(access))));
    if (!file) {
        // Folders are analysed where the virtual-file library serves folders; a file that
        // cannot be opened is reported.
        if (!folder)
            notifier_.SendEvent(kErrorEvent, uint32_t(session_.VFGetLastError()));
        return Entry::Done;
    }
    AnalizablePtr object = MakersOf(*this).file(file.Get(), session_, notifier_, cpu_,
                                                kFileSystemObject, value_, 0, Text());
    if (!object)
        throw std::bad_alloc();
    object->SetAccessMode(access);
    object->SetFolderMark(folder);
    if (detected)
        object->SetAheadResult(ahead);
    if (object->NeedsExclusiveAccess()) {
        // The walk moves on first so that the entry is free for the object.
        file.Close();
        movedOn = true;
        if (!MoveOn(walk, notifier_, found, have))
            return Entry::Broken;
    }
    if (object->Analyse() == code::kStopped)
        return Entry::Stopped;
    pass.TakeFrom(*object);
    return Entry::Done;
}

bool FolderEnumerator::WalkEntries(FolderWalk& walk, Text found) {
    bool have = true;
    int access = kReadAccess;
    PendingPass pass(session_);
    while (have && walk.Going() && !notifier_.Stopped()) {
        Entry outcome = Entry::Done;
        bool movedOn = false;
        {
            AnalysisNotifier::Level share(notifier_, pendingShare_);
            pendingShare_ = 0;
            if (!session_.IsUnanalysable(found)) {
                try {
                    outcome = AnalyseEntry(walk, found, have, movedOn, access, pass);
                } catch (const MalwareFactories::NotRegistered&) {
                    notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
                } catch (...) {
                    notifier_.SendEvent(kErrorEvent, kWalkUnexpected);
                }
            }
        }
        if (outcome == Entry::Stopped || outcome == Entry::Broken)
            return false;
        if (movedOn)
            continue; // the access mode and a pending second pass stay as they are
        if (!MoveOn(walk, notifier_, found, have))
            return false;
        {
            ConfigAccess config = session_.LockConfiguration();
            access = config->LastContextSent(kFileScanningTarget) ||
                             config->LastContextSent(kCleaningTarget)
                         ? kReadAccess
                         : kUpdateAccess;
        }
        if (pass.Pending()) {
            try {
                if (!AnalyseVirtualFile(*this, nullptr, kUpdateAccess, kFileSystemObject, pass))
                    return false;
            } catch (const MalwareFactories::NotRegistered&) {
                notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
            } catch (...) {
                notifier_.SendEvent(kErrorEvent, kWalkUnexpected);
            }
        }
    }
    return true;
}

bool FolderEnumerator::Run() {
    bool goingOn = true;
    try {
        try {
            AnalyseFolderItself();
        } catch (const MalwareFactories::NotRegistered&) {
            notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
        }
        session_.LockConfiguration()->SendContextValue(kFileScanningTarget, 1);

        FolderWalk walk(session_);
        Text pattern = path_ + "\\*.*";
        uint32_t mask = recursive_ ? kWalkTree : kWalkFiles;
        ResumeRecord* resume = UsableResume(resume_);
        // Detection threads: not for a resumed walk or under the CPU limiter. The antiviral
        // subsystem is started here rather than by the first file; when it cannot start, the
        // walk goes on without threads and the first file reports it as before.
        std::unique_ptr<DetectionAhead> ahead;
        unsigned threads = DetectionAhead::ThreadsFor(session_.OptionInt(objopt::kAnalysisThreads));
        if (threads && !resume && session_.OptionInt(objopt::kCpuLimiter) != 1 &&
            AntiviralRuns(session_))
            ahead = std::make_unique<DetectionAhead>(session_, path_, recursive_, mask, threads,
                                                     2 * size_t(threads));
        ahead_ = ahead.get();
        struct Forget {
            DetectionAhead*& ahead;
            ~Forget() { ahead = nullptr; }
        } forget{ahead_};
        const char* first = walk.First(pattern, resume ? resume->path : nullptr, mask,
                                       &FolderEnumerator::Progress, this);
        while (!first && resume && ShortenResumePath(resume->path))
            first = walk.First(pattern, resume->path, mask, &FolderEnumerator::Progress, this);
        if (first)
            goingOn = WalkEntries(walk, first);
        walk.Close();
        if (!first && walk.Status() == kWalkFailed)
            notifier_.SendEvent(kErrorEvent, uint32_t(walk.LastError()));
    } catch (const AnalysisException&) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    } catch (const Win32Exception&) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return goingOn;
}

} // namespace scancore
