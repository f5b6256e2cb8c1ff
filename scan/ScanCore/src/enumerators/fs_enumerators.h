// Walkers of the file system and of the whole computer: all drives of a type, one drive, its
// boot sector, a folder tree, one named object. Each creates one file or boot-sector object per
// thing found, analyses it and destroys it before it moves on.
#pragma once

#include "enumerators/enumerator.h"
#include "objects/analizable.h"

namespace scancore {

class DetectionAhead;

class FolderWalk;

// Object class the file-system walkers give their objects (files, folders, boot sectors).
inline constexpr uint32_t kFileSystemObject = 0x80000002;

// The factories the walkers create their objects with.
struct ObjectMakers {
    decltype(&CreateFileAnalizable) file;
    decltype(&CreateBootSectorAnalizable) bootSector;
};
// The walker's makers: its own when set, else the objects module's.
const ObjectMakers& MakersOf(const ItemEnumerator& walker);

// Access modes of an analysed virtual file.
inline constexpr int kReadAccess = 1;   // "rb"
inline constexpr int kUpdateAccess = 2; // "r+b"

// A second pass that an analysed object asked for: its writable reopening of the content to
// analyse in update mode (owned here until analysed), or when it left none its name to open
// again. A pass never taken closes the handle.
class PendingPass {
public:
    explicit PendingPass(AnalysisSystem& session) : session_(session) {}
    ~PendingPass() { Drop(); }
    PendingPass(const PendingPass&) = delete;
    PendingPass& operator=(const PendingPass&) = delete;

    bool Pending() const { return pending_; }
    const Text& Name() const { return name_; }
    // Takes the second pass of an analysed object, if it asks for one.
    void TakeFrom(Analizable& object);
    // The pass's handle, now the caller's (0 when there is none); clears the pass.
    EA_WORD Take(Text& name);

private:
    void Drop();
    AnalysisSystem& session_;
    bool pending_ = false;
    Text name_;
    EA_WORD handle_ = 0;
};

// Opens the named file ("DIS"), analyses it as a file object of the given class with the
// walker's object value, and closes it. Without a name the pending second pass of the previous
// object is analysed. A file that cannot be opened is reported (error event with the engine access
// layer's last error) and skipped. A known result (a late engine result being acted on) gives
// the object its class, path, detection and chain. False only when the analysis answered stop.
bool AnalyseVirtualFile(ItemEnumerator& walker, const Text* name, int mode, uint32_t objectClass,
                        PendingPass& pass, const KnownResult* known = nullptr);

class BootSectorEnumerator : public ItemEnumerator {
public:
    // drive: 0 for A; repeat: after a removable drive ask whether another disk follows.
    BootSectorEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                         int drive, bool repeat, uint32_t value);
    bool Run() override; // true also after a stop: the caller sees it at the next notification
    const char* GetWalkedName() override { return name_.c_str(); }

private:
    int drive_;
    bool repeat_;
    Text name_;
};

class FolderEnumerator : public ItemEnumerator {
public:
    FolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                     const Text& path, bool recursive, uint32_t value, ResumeRecord* resume);
    bool Run() override;
    const char* GetWalkedName() override { return path_.c_str(); }
    bool IsRecursive() override { return recursive_; }

private:
    enum class Entry { Done, Stopped, Broken };
    static int WINAPI Progress(unsigned percentage, void* context);
    void AnalyseFolderItself();
    bool WalkEntries(FolderWalk& walk, Text found); // false when the walk must stop
    Entry AnalyseEntry(FolderWalk& walk, Text& found, bool& have, bool& movedOn, int access,
                       PendingPass& pass);
    Text path_;
    bool recursive_;
    DetectionAhead* ahead_ = nullptr; // while the walk runs with detection threads
    uint32_t lastProgress_ = 0;
    uint32_t pendingShare_ = 0;
};

class DriveEnumerator : public ItemEnumerator {
public:
    DriveEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                    int drive, bool repeat, uint32_t value);
    bool Run() override;
    const char* GetWalkedName() override { return name_.c_str(); }
    bool IsRecursive() override { return true; }

private:
    int drive_;
    bool repeat_;
    Text name_;
};

class DrivesByTypeEnumerator : public ItemEnumerator {
public:
    // driveType: a DRIVE_ kind, or 0 for every kind (network drives only with option 1028).
    DrivesByTypeEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                           CpuLimiterClient* cpu, UINT driveType, bool bootSectorsOnly,
                           uint32_t value, ResumeRecord* resume);
    bool Run() override;

private:
    UINT driveType_;
    bool bootSectorsOnly_;
};

class ObjectEnumerator : public ItemEnumerator {
public:
    ObjectEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                     const Text& name, uint32_t value, const char* secondName = nullptr);
    bool Run() override;
    const char* GetWalkedName() override { return name_.c_str(); }

private:
    Text name_;
    Text secondName_; // kept with the item; the walk does not use it
};

class ComputerEnumerator : public ItemEnumerator {
public:
    ComputerEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                       ResumeRecord* resume);
    bool Run() override;
};

// Drive name of a drive index ("C:" for 2).
Text DriveName(int drive);
// The resume record when it can be used: readable, present, of kind 2, and its path text
// terminated within its field; null otherwise.
ResumeRecord* UsableResume(ResumeRecord* resume);

} // namespace scancore
