// Update transactions and the element files of the manager.
#include "manager.h"

#include "codes.h"
#include "text.h"

#include <cstring>

namespace qmanager {
namespace {

using qelement::kInvalidParameter;
using qelement::kNotFound;
using qelement::W;

// Leaves the code as the thread's last error and returns null, so a method that hands out a
// pointer can fail in one statement.
template <class T> T* Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return nullptr;
}

// Turns a last error of 0 into the fallback, since a failure reported with code 0 would look like
// success to the caller.
int LastErrorOr(int fallback) {
    DWORD e = GetLastError();
    return e ? static_cast<int>(e) : fallback;
}

} // namespace

// Opens the stored element first, so an unknown identifier fails before a working element is made.
// The working element is an ordinary handle from Create; its entry in updates_ is what tells
// CommitUpdate which stored element to write to.
ElementHandle* QuarantineManager::InitUpdate(const UUID& id, bool copy) {
    auto stored = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!stored || !stored->IsUsable())
        return Fail<ElementHandle>(kNotFound);
    // Create has set the last error itself when it returns null, so it is passed on unchanged.
    ElementHandle* update = Create();
    if (!update)
        return nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // The lock has its own scope here so that it is not held while the element is copied.
        update_handles_.insert(update);
    }
    if (copy) {
        if (int r = update->element->CopyElement(stored.get())) {
            Close(update);
            return Fail<ElementHandle>(r);
        }
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Entered after the copy has succeeded, so a failed copy leaves no open transaction behind.
    updates_[update] = id;
    SetLastError(0);
    return update;
}

// Writes the working element into the stored one and then removes the working container. The
// handle itself stays in elements_, so the caller still has to close it.
int QuarantineManager::CommitUpdate(ElementHandle* update, const QELEMENT_INFO* info) {
    if (!Live(update) || !info)
        return kInvalidParameter;
    if (info->size != qelement::kElementInfoSize)
        return qelement::kInvalidData;
    UUID id{};
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = updates_.find(update);
        if (it != updates_.end()) {
            id = it->second;
            // Looked up and erased under one lock, so two threads cannot both take the same
            // transaction.
            updates_.erase(it);
        }
    }
    auto stored = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!stored || !stored->IsUsable())
        return kNotFound;
    QELEMENT_ENVIRONMENT env = Environment();
    int r = stored->CommitUpdate(update->element.get(), info, &env);
    // kNotFound goes on to the removal just as success does and is still returned at the end.
    // Other errors leave here and keep the working container.
    if (r != 0 && r != kNotFound)
        return r;
    // The working container is no element of the store.
    update->element->Remove();
    return r;
}

// A container that is already gone counts as cancelled. On other errors the entry stays in
// updates_, so the call can be repeated. The handle is not freed here.
int QuarantineManager::CancelUpdate(ElementHandle* update) {
    if (!Live(update))
        return kInvalidParameter;
    int r = update->element->Remove();
    if (r != 0 && r != kNotFound)
        return r;
    std::lock_guard<std::recursive_mutex> g(lock_);
    updates_.erase(update);
    return 0;
}

namespace {

// Flags of 0 accept a file before the size field is looked at. Otherwise the size must be that of
// the structure, and the tests whose flag bits are set must all pass. A wrong size rejects file
// after file, so the caller's walk simply runs to its end.
bool Accepts(qelement::QuarantineElement& e, const FileFilter& f, const std::string& ref) {
    if (f.flags == 0)
        return true;
    if (f.size != sizeof(FileFilter))
        return false;
    qelement::ElementComponent* c = e.ResolveFileReference(ref.c_str());
    if (!c)
        return false;
    // The main component counts as kind 1 and the others by their relation. With flag 0x2 and a
    // kind_mask of 1, a component of relation 2 is rejected, because 2 & 1 is 0.
    uint32_t kind = c == e.GetMainComponent() ? 1 : e.ComponentRelation(c);
    if ((f.flags & 0x2) && !(kind & f.kind_mask))
        return false;
    if (f.flags & 0x1) {
        int64_t v = c->GetContentSize();
        // A negative size counts as 0. Both bounds are exclusive: low 0 and high 100 accept sizes
        // 1 to 99, and a size of 0 can never pass, since no unsigned low lies under it.
        uint64_t value = v > 0 ? static_cast<uint64_t>(v) : 0;
        if (!(f.low < value && value < f.high))
            return false;
    }
    return true;
}

} // namespace

// Gives out two handles, the walk as the result and its first file in out. They are closed
// separately, with FindFileClose and CloseFile.
FileFind* QuarantineManager::FindFirstFile(ElementHandle* h, const FileFilter* filter,
                                           ElementFileHandle** out) {
    if (!Live(h) || !filter || !out)
        return Fail<FileFind>(kInvalidParameter);
    *out = nullptr;
    std::string ref;
    intptr_t cursor = h->element->FindFirstFile(ref);
    if (cursor == -1)
        return Fail<FileFind>(LastErrorOr(qelement::kNoMoreItems));
    auto find = std::make_unique<FileFind>(FileFind{h, cursor, *filter});
    int r = 0;
    // Steps over files the filter rejects. A non-zero code, whether the end of the list or an
    // error, means that nothing was accepted.
    while (r == 0 && !Accepts(*h->element, *filter, ref))
        r = h->element->FindNextFile(cursor, ref);
    if (r != 0) {
        // Nobody receives this cursor, so it is closed here, before Fail sets the last error.
        h->element->CloseFind(cursor);
        return Fail<FileFind>(r);
    }
    // The file handle keeps the element's identifier and not a pointer to it, so it can outlive
    // both the walk and the element handle.
    auto* file = new ElementFileHandle;
    file->id = h->element->GetIdentifier();
    file->reference = ref;
    std::lock_guard<std::recursive_mutex> g(lock_);
    files_.insert(file);
    file_finds_.insert(find.get());
    *out = file;
    SetLastError(0);
    return find.release();
}

int QuarantineManager::FindNextFile(FileFind* f, ElementFileHandle** out) {
    if (!out)
        return kInvalidParameter;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // The element pointer is compared with the live handles before it is followed, so a walk
        // whose element was closed is refused.
        if (!f || !file_finds_.count(f) || !elements_.count(f->element))
            return kInvalidParameter;
    }
    *out = nullptr;
    qelement::QuarantineElement& e = *f->element->element;
    std::string ref;
    int r = e.FindNextFile(f->cursor, ref);
    while (r == 0 && !Accepts(e, f->filter, ref))
        r = e.FindNextFile(f->cursor, ref);
    if (r != 0)
        return r;
    auto* file = new ElementFileHandle;
    file->id = e.GetIdentifier();
    file->reference = ref;
    std::lock_guard<std::recursive_mutex> g(lock_);
    files_.insert(file);
    *out = file;
    return 0;
}

int QuarantineManager::FindFileClose(FileFind* f) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Erasing is the check and the removal in one step, so a second close of the same handle fails
    // here.
    if (!f || !file_finds_.erase(f))
        return kInvalidParameter;
    // When the element handle is already closed its cursor is left alone, and the result is 0.
    int r = elements_.count(f->element) ? f->element->element->CloseFind(f->cursor) : 0;
    delete f;
    return r;
}

// Copies the file's content into an in-memory virtual file, so it stays readable after the
// container is closed. The copy belongs to the file handle and is closed in FreeFile.
void* QuarantineManager::GetElementFile(ElementFileHandle* file) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!file || !files_.count(file))
            return Fail<void>(kInvalidParameter);
        if (file->content) {
            // A repeated call returns the existing copy together with a non-zero last error, so
            // callers must judge success by the pointer.
            SetLastError(static_cast<DWORD>(qelement::kUnexpected));
            return file->content;
        }
    }
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, file->id);
    if (!e || !e->IsUsable())
        return Fail<void>(kNotFound);
    void* source = e->OpenFileContent(file->reference.c_str());
    if (!source)
        return Fail<void>(LastErrorOr(qelement::kUnexpected));
    void* ctx = host_.Context();
    void* copy = as_->AS_VFOpen(ctx, W("MEM"), 0, 0);
    int r = copy ? 0 : LastErrorOr(qelement::kUnexpected);
    if (r == 0) {
        as_->AS_VFSeek(ctx, W(source), 0, 0);
        r = as_->AS_VFCopy(ctx, W(copy), W(source));
    }
    if (r == 0) {
        // Info strings 1 and 2 are carried over one by one. The buffer is one byte longer than the
        // size passed, which keeps a terminating zero for strlen.
        for (int field = 1; field <= 2; ++field) {
            char text[1041] = {};
            if (as_->AS_VFGetInfoString(ctx, W(source), field, W(text), sizeof(text) - 1) == 0)
                as_->AS_VFSetInfoString(ctx, W(copy), field, W(text),
                                        static_cast<intptr_t>(strlen(text)));
        }
        as_->AS_VFSeek(ctx, W(copy), 0, 0);
    } else if (copy) {
        as_->AS_VFClose(ctx, W(copy));
        copy = nullptr;
    }
    e->CloseFileContent(file->reference.c_str());
    e->CloseContainer(true);
    if (!copy)
        return Fail<void>(r);
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The lock was not held during the copying, so the handle is looked up again before it is
    // written to. The copy has no other owner yet and is closed here if the handle is gone.
    if (!files_.count(file)) { // closed meanwhile
        as_->AS_VFClose(ctx, W(copy));
        return Fail<void>(kInvalidParameter);
    }
    file->content = copy;
    SetLastError(0);
    return copy;
}

// The information is fetched once and kept in the file handle, so the pointer given out is valid
// until CloseFile.
int QuarantineManager::GetElementFileInfo(ElementFileHandle* file, QELEMENT_FILE_INFO** out) {
    if (!out)
        return kInvalidParameter;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!file || !files_.count(file))
            return kInvalidParameter;
        if (file->info) {
            *out = file->info;
            return 0;
        }
    }
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, file->id);
    if (!e || !e->IsUsable())
        return kNotFound;
    QELEMENT_FILE_INFO* info = nullptr;
    int r = e->GetElementFileInfo(file->reference.c_str(), &info);
    // The pointer decides, not the code: information that comes with a non-zero code is still kept
    // and returned with that code, while later calls return 0.
    if (!info)
        return r ? r : qelement::kUnexpected;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!files_.count(file)) {
        qelement::QuarantineElement::FreeElementFileInfo(&info);
        return kInvalidParameter;
    }
    file->info = info;
    *out = info;
    return r;
}

// The caller must have taken the handle out of files_ first, because its memory is gone
// afterwards.
void QuarantineManager::FreeFile(ElementFileHandle* f) {
    if (f->content && as_)
        as_->AS_VFClose(host_.Context(), W(f->content));
    if (f->info)
        qelement::QuarantineElement::FreeElementFileInfo(&f->info);
    delete f;
}

int QuarantineManager::CloseFile(ElementFileHandle* file) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!file || !files_.erase(file))
        return kInvalidParameter;
    FreeFile(file);
    return 0;
}

} // namespace qmanager
