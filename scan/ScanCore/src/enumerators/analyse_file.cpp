// What the file walkers share: analysing one virtual file, drive names, the resume record.
#include "enumerators/fs_enumerators.h"

#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"

#include <cstring>

namespace scancore {

// A walker without makers of its own gets the static pair, so the returned reference outlives the
// call in that case.
const ObjectMakers& MakersOf(const ItemEnumerator& walker) {
    static const ObjectMakers modules{&CreateFileAnalizable, &CreateBootSectorAnalizable};
    return walker.Makers() ? *walker.Makers() : modules;
}

// An object that wants no second pass leaves an earlier pending one in place; otherwise Drop
// closes the earlier handle before it is overwritten.
void PendingPass::TakeFrom(Analizable& object) {
    if (!object.WantsSecondPass())
        return;
    Drop();
    pending_ = true;
    name_ = object.PendingName();
    handle_ = object.TakeWritableHandle();
}

// The handle passes to the caller, who must close it; zeroing it here keeps Drop from closing it a
// second time.
EA_WORD PendingPass::Take(Text& name) {
    EA_WORD handle = handle_;
    name = name_;
    pending_ = false;
    handle_ = 0;
    return handle;
}

void PendingPass::Drop() {
    if (handle_)
        session_.VFClose(handle_);
    handle_ = 0;
    pending_ = false;
}

bool AnalyseVirtualFile(ItemEnumerator& walker, const Text* name, int mode, uint32_t objectClass,
                        PendingPass& pass, const KnownResult* known) {
    AnalysisSystem& session = walker.Session();
    Text target;
    EA_WORD handle = 0;
    if (name)
        target = *name;
    else
        handle = pass.Take(target);
    // A null name means the second pass: its kept handle is used if there is one, otherwise the
    // file is opened again by the pending name.
    OpenedFile file(session, handle ? handle : session.VFOpen("DIS", target, Word(OpenMode(mode))));
    if (!file) {
        walker.Notifier().SendEvent(kErrorEvent, uint32_t(session.VFGetLastError()));
        return true;
    }
    if (known && known->kind)
        objectClass = known->kind;
    AnalizablePtr object =
        MakersOf(walker).file(file.Get(), session, walker.Notifier(), walker.Cpu(), objectClass,
                              walker.Value(), 0, known ? known->path : Text());
    if (!object)
        throw std::bad_alloc();
    object->SetAccessMode(mode);
    if (known) {
        object->SetKnownResult(known->detection, known->noticeCode, known->classCode);
        if (known->chain && !known->chain->empty())
            object->SetInheritedDetections(known->chain->data());
    }
    if (object->NeedsExclusiveAccess())
        file.Close(); // the object opens its content itself
    int result = object->Analyse();
    // Must come before the reset, because the pending name and the writable handle are taken out
    // of the object.
    pass.TakeFrom(*object);
    object.reset();
    file.Close();
    // Only a stop ends the walk; a file that could not be opened also returned true above, so the
    // walker goes on to the next one.
    return result != code::kStopped;
}

Text DriveName(int drive) {
    return Text(1, char('A' + drive)) + ":";
}

ResumeRecord* UsableResume(ResumeRecord* resume) {
    if (!resume || IsBadReadPtr(resume, sizeof(*resume)) || IsBadWritePtr(resume, sizeof(*resume)))
        return nullptr;
    // The path must have its terminator inside the array, so that later string reads cannot run
    // past the record.
    if (!resume->present || resume->kind != kResumeFileSystem ||
        !memchr(resume->path, 0, sizeof(resume->path)))
        return nullptr;
    return resume;
}

} // namespace scancore
