// Pack files of element reports: archives of the engine's file-scanning family whose entries
// are in-memory report files named after their element. A pack being written lives as
// "<path>.<pid>.tmp" and takes its name only once complete, so a pack file is never half
// written. The family is initialised while any archive is open.
#pragma once

#include "bindings.h"

#include <memory>
#include <mutex>
#include <string>

namespace qmanager {

class PackArchive {
public:
    PackArchive(void* context, std::string engineFolder);
    ~PackArchive();

    struct Handle;
    // A new pack at `path` for writing: null with the last error (3 the folder is missing).
    Handle* Create(const std::string& path);
    // An existing pack for reading: null with the last error (2 when absent).
    Handle* OpenExisting(const std::string& path);
    int Add(Handle* h, void* vfile);
    // The packed entries in order: null at the end with last error 259.
    void* First(Handle* h);
    void* Next(Handle* h);
    // Completes a written pack (renamed into place) or drops it (`keep` false).
    int Close(Handle* h, bool keep = true);

    qelement::bind::AnalysisSystem& As() { return *as_; }

private:
    int Bind();
    void Release();

    void* context_;
    std::string folder_;
    std::mutex lock_;
    uint32_t open_ = 0;
    std::unique_ptr<qelement::bind::AnalysisSystem> as_;
    std::unique_ptr<qelement::bind::FileScanning> fss_;
};

} // namespace qmanager
