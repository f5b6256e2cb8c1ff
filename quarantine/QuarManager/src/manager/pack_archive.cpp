/*
 * Writes and reads archives of virtual files through the scanning subsystem. A writer goes through
 * Create, Add and Close; a reader through OpenExisting, First, Next and Close. Each open handle
 * counts as one use of the engine libraries, which Bind loads for the first and Release frees
 * after the last, so a handle must end in Close. Methods that return a pointer report failure
 * through the thread's last error, the others through their result.
 */
#include "pack_archive.h"

#include "codes.h"
#include "store_file.h"
#include "text.h"

#include "platform/win32.h"

namespace qmanager {

using qelement::W;

// One open pack. The archive member is set for a pack being written and the walk for one being
// read; the temporary name belongs to writers.
struct PackArchive::Handle {
    bool writable = false;
    std::string path, temporary;
    void* file = nullptr;
    void* archive = nullptr;
    void* walk = nullptr;
    // Passed to both the first and the next call of a walk, so it has to live as long as the
    // handle.
    uint32_t state[3] = {12, 0, 0};
};

PackArchive::PackArchive(void* context, std::string engineFolder)
    : context_(context), folder_(std::move(engineFolder)) {}

// Frees the subsystem if handles are still counted as open; after a last Release there is nothing
// left to free.
PackArchive::~PackArchive() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_ && fss_)
        fss_->FSS_FreeFileScanningSubsystem(context_);
}

// Adds one use and loads the libraries if it is the first. A failure drops both objects and leaves
// the count at 0, so the next call starts afresh.
int PackArchive::Bind() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_ > 0) {
        ++open_;
        return 0;
    }
    try {
        as_ = std::make_unique<qelement::bind::AnalysisSystem>(folder_.c_str());
        fss_ = std::make_unique<qelement::bind::FileScanning>(folder_.c_str());
        if (fss_->FSS_InitializeFileScanningSubsystem(context_, 0, 0) != 0) {
            fss_.reset();
            as_.reset();
            return 0x20000001;
        }
        fss_->FSS_SetConfigInt(context_, 2, 1);
    } catch (const DllException& e) {
        fss_.reset();
        as_.reset();
        return static_cast<int>(e.GetErrorCode());
    } catch (...) {
        fss_.reset();
        as_.reset();
        return qelement::kUnexpected;
    }
    open_ = 1;
    return 0;
}

// With two handles open, the first call takes the count from 2 to 1 and the second frees the
// subsystem. That has to happen before the objects it is called through are dropped.
void PackArchive::Release() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_ == 0 || --open_ > 0)
        return;
    fss_->FSS_FreeFileScanningSubsystem(context_);
    fss_.reset();
    as_.reset();
}

PackArchive::Handle* PackArchive::Create(const std::string& path) {
    if (int r = Bind()) {
        SetLastError(static_cast<DWORD>(r));
        return nullptr;
    }
    auto h = std::make_unique<Handle>();
    h->writable = true;
    h->path = path;
    // The process id keeps writers in different processes apart: "a.pak" in process 42 is written
    // as "a.pak.42.tmp". It lies beside the final name, so the rename stays in one folder.
    h->temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    // What a writer of this pack killed before its rename left behind.
    size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos)
        qstore::RemoveDeadWritersFiles(path.substr(0, slash + 1), path.substr(slash + 1));
    h->file = as_->AS_VFOpen(context_, W("DIS"), W(h->temporary.c_str()), W("w+b"));
    int r = h->file ? 0 : static_cast<int>(as_->AS_VFGetLastError(context_));
    if (r == 0 && fss_->FSS_ArchiveCreate(context_, W(h->file), 1, 1, W(&h->archive)) != 0)
        r = fss_->FSS_GetLastError(context_);
    // The file is closed before it is deleted, and the last error is set after the clean-up, which
    // could change it. A code of 0 becomes kUnexpected, because FillPack returns the last error
    // and would report success.
    if (r != 0 || !h->file) {
        if (h->file)
            as_->AS_VFClose(context_, W(h->file));
        DeleteFileA(h->temporary.c_str());
        Release();
        SetLastError(static_cast<DWORD>(r ? r : qelement::kUnexpected));
        return nullptr;
    }
    SetLastError(0);
    return h.release();
}

// Checks that the file exists before binding, so a wrong path does not load the libraries. The
// content is not examined until First.
PackArchive::Handle* PackArchive::OpenExisting(const std::string& path) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(qelement::kNotFound);
        return nullptr;
    }
    if (int r = Bind()) {
        SetLastError(static_cast<DWORD>(r));
        return nullptr;
    }
    auto h = std::make_unique<Handle>();
    h->path = path;
    h->file = as_->AS_VFOpen(context_, W("DIS"), W(path.c_str()), W("rb"));
    if (!h->file) {
        int r = static_cast<int>(as_->AS_VFGetLastError(context_));
        Release();
        SetLastError(static_cast<DWORD>(r ? r : qelement::kNotFound));
        return nullptr;
    }
    SetLastError(0);
    return h.release();
}

int PackArchive::Add(Handle* h, void* vfile) {
    if (!h || !vfile)
        return qelement::kInvalidParameter;
    if (!h->writable || !h->archive)
        return qelement::kAccessDenied;
    fss_->FSS_ArchiveOptions(context_, W(h->archive), 1, 1);
    // The caller has just written into the file, so it is rewound to be added from its start.
    as_->AS_VFSeek(context_, W(vfile), 0, 0);
    if (fss_->FSS_ArchiveAddFile(context_, W(vfile), W(h->archive), 0) != 0) {
        int e = fss_->FSS_GetLastError(context_);
        return e ? e : qelement::kUnexpected;
    }
    return 0;
}

void* PackArchive::First(Handle* h) {
    if (!h) {
        SetLastError(qelement::kInvalidParameter);
        return nullptr;
    }
    // Calling First again restarts the walk, so the earlier one is closed first.
    if (h->walk) {
        fss_->FSS_FindClosePacked(context_, W(h->walk));
        h->walk = nullptr;
    }
    void* e = fss_->FSS_FindFirstPacked(context_, W(h->file), W(&h->walk), W(h->state));
    if (!e) {
        int r = fss_->FSS_GetLastError(context_);
        // The subsystem's code 3 is the end of the entries and becomes kNoMoreItems; other codes
        // pass unchanged.
        SetLastError(static_cast<DWORD>(r == 3 ? qelement::kNoMoreItems : r));
    }
    return e;
}

void* PackArchive::Next(Handle* h) {
    if (!h || !h->walk) {
        SetLastError(static_cast<DWORD>(qelement::kUnexpected));
        return nullptr;
    }
    void* e = fss_->FSS_FindNextPacked(context_, W(h->walk), W(h->state));
    if (!e) {
        // Read before the walk is closed, since closing it could change the subsystem's last
        // error.
        int r = fss_->FSS_GetLastError(context_);
        fss_->FSS_FindClosePacked(context_, W(h->walk));
        h->walk = nullptr;
        SetLastError(static_cast<DWORD>(r == 3 ? qelement::kNoMoreItems : r));
    }
    return e;
}

// Ends the walk, the archive and the file in that order, because the temporary file must be closed
// before it can be reopened, renamed or deleted. An earlier pack of the same name stays in place
// until the rename.
int PackArchive::Close(Handle* h, bool keep) {
    if (!h)
        return qelement::kInvalidParameter;
    int r = 0;
    if (h->walk)
        fss_->FSS_FindClosePacked(context_, W(h->walk));
    if (h->archive && fss_->FSS_ArchiveClose(context_, W(&h->archive)) != 0)
        r = fss_->FSS_GetLastError(context_);
    if (h->file)
        as_->AS_VFClose(context_, W(h->file));
    if (h->writable) {
        if (keep && r == 0) {
            // Flushed, then named: the pack takes its name only when complete.
            HANDLE f = CreateFileA(h->temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (f == INVALID_HANDLE_VALUE || !FlushFileBuffers(f))
                r = static_cast<int>(GetLastError());
            if (f != INVALID_HANDLE_VALUE)
                CloseHandle(f);
            if (r == 0 && !MoveFileExA(h->temporary.c_str(), h->path.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                r = static_cast<int>(GetLastError());
        }
        // Also reached when keep was asked for but closing, flushing or renaming failed, so no
        // partial file remains under the temporary name.
        if (!keep || r != 0)
            DeleteFileA(h->temporary.c_str());
    }
    delete h;
    // Comes last, because it may drop the library objects used by the calls above.
    Release();
    return r;
}

} // namespace qmanager
