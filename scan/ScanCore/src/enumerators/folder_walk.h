// One folder walk of the file-scanning subsystem: its entries as full paths, the walk state the
// subsystem writes, and the close when the holder ends.
#pragma once

#include "core/text.h"

#include <cstdint>

namespace scancore {

class AnalysisSystem;

// Where a walk resumes (size first).
struct FolderStartPoint {
    uint32_t size;
    const char* path;
};

// Written by the subsystem during a walk.
struct FolderWalkState {
    uint32_t size;
    uint32_t status; // 1 failed, 3 ended, anything else: going on
    uint32_t reserved;
};
inline constexpr uint32_t kWalkFailed = 1;
inline constexpr uint32_t kWalkEnded = 3;

// Attribute masks of a walk: files, and with 0x10 the folders walked into at any depth.
inline constexpr uint32_t kWalkFiles = 0x27;
inline constexpr uint32_t kWalkTree = 0x37;

// Progress callback: the share of the walk done so far; 0 ends the walk.
typedef int(WINAPI* FolderProgress)(unsigned percentage, void* context);

class FolderWalk {
public:
    explicit FolderWalk(AnalysisSystem& session);
    ~FolderWalk();
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // The first entry, or null when the walk did not start; startPath may be null.
    const char* First(const Text& pattern, const char* startPath, uint32_t mask,
                      FolderProgress progress, void* context);
    const char* Next();
    bool IsFolderEntry(); // information 1.1 of the walk is 2
    int LastError();      // the subsystem's last error
    uint32_t Status() const { return state_.status; }
    bool Going() const { return state_.status != kWalkFailed && state_.status != kWalkEnded; }
    void Close();

private:
    AnalysisSystem& session_;
    void* walk_ = nullptr;
    FolderWalkState state_{sizeof(FolderWalkState), 0, 0};
    FolderStartPoint start_{sizeof(FolderStartPoint), nullptr};
};

} // namespace scancore
