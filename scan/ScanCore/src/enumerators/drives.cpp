// Boot sectors, whole drives and the drives of a type.
#include "enumerators/fs_enumerators.h"

#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/bindings.h"

namespace scancore {
namespace {

constexpr uint32_t kOptionNetworkDrives = 1028;

// Shares of a drive's parts, in percent of the drive.
constexpr uint32_t kBootShare = 5;
constexpr uint32_t kBootOnlyShare = 100;
constexpr uint32_t kTreeShare = 95;
constexpr uint32_t kDriveBootShare = 1;
constexpr uint32_t kDriveTreeShare = 99;

// GetDriveTypeA expects a root path with its trailing backslash, so drive 2 is asked about as
// "C:\".
UINT TypeOfDrive(int drive) {
    return GetDriveTypeA((DriveName(drive) + "\\").c_str());
}

} // namespace

BootSectorEnumerator::BootSectorEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                           CpuLimiterClient* cpu, int drive, bool repeat,
                                           uint32_t value)
    : ItemEnumerator(session, notifier, cpu, itemcode::kBootSector, value), drive_(drive),
      repeat_(repeat), name_(DriveName(drive)) {}

// Analyses the boot sector once, or again for each further disk when repeat_ is set, the drive is
// removable and the user agrees. A sector that cannot be opened ends the loop without an event.
bool BootSectorEnumerator::Run() {
    for (;;) {
        OpenedFile sector(session_, Word(session_.As().AS_VFOpen(session_.Context(), Word("SEC"),
                                                                 Word(drive_), 0)));
        if (!sector)
            break;
        int result = 0;
        // Unregistered factories are reported but do not leave the loop, so the sector is still
        // closed below and the repeat question can still be asked.
        try {
            AnalizablePtr object = MakersOf(*this).bootSector(
                sector.Get(), session_, notifier_, cpu_, kFileSystemObject, value_, drive_);
            if (object)
                result = object->Analyse();
        } catch (const MalwareFactories::NotRegistered&) {
            notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
        }
        // Closed before the question, so this handle is not held on the old disk while the user
        // changes it.
        sector.Close();
        // Another disk in a removable drive: only on the user's yes, asked after each round.
        if (result == code::kStopped || !repeat_ || TypeOfDrive(drive_) != DRIVE_REMOVABLE ||
            !notifier_.AskYesNo())
            break;
    }
    // Fills the level even when the loop ended early, for example on a drive whose sector did not
    // open.
    notifier_.SetLevelProgress(100);
    return true;
}

DriveEnumerator::DriveEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                 CpuLimiterClient* cpu, int drive, bool repeat, uint32_t value)
    : ItemEnumerator(session, notifier, cpu, itemcode::kDrive, value), drive_(drive),
      repeat_(repeat), name_(DriveName(drive)) {}

bool DriveEnumerator::Run() {
    try {
        bool bootDone;
        {
            // The inner block ends the boot sector's 1 percent level before the 99 percent level
            // of the tree begins; the two must follow each other, not nest.
            AnalysisNotifier::Level share(notifier_, kDriveBootShare);
            BootSectorEnumerator boot(session_, notifier_, cpu_, drive_, repeat_, value_);
            boot.SetObjectMakers(makers_);
            bootDone = boot.Run();
        }
        AnalysisNotifier::Level share(notifier_, kDriveTreeShare);
        // The null resume record makes a single drive start from its root each time.
        FolderEnumerator tree(session_, notifier_, cpu_, name_, true, value_, nullptr);
        tree.SetObjectMakers(makers_);
        // The tree is walked only if the boot part returned true.
        return bootDone && tree.Run();
    } catch (const std::bad_alloc&) {
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return false;
    }
}

DrivesByTypeEnumerator::DrivesByTypeEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                               CpuLimiterClient* cpu, UINT driveType,
                                               bool bootSectorsOnly, uint32_t value,
                                               ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemcode::kAllDrives, value, resume),
      driveType_(driveType), bootSectorsOnly_(bootSectorsOnly) {}

// Picks the drives first and walks them afterwards, because each drive's progress share depends on
// how many were taken.
bool DrivesByTypeEnumerator::Run() {
    try {
        bool network = session_.OptionInt(kOptionNetworkDrives) != 0;
        std::vector<int> taken;
        for (int drive = 0; drive < 26; ++drive) {
            UINT type = TypeOfDrive(drive);
            if (type == DRIVE_NO_ROOT_DIR)
                continue;
            // With driveType_ 0, all existing drives are taken except network ones, which need
            // option 1028. A given type must match exactly and ignores the option, so asking for
            // DRIVE_REMOTE takes network drives even when it is off.
            if (driveType_ ? type == driveType_ : (type != DRIVE_REMOTE || network))
                taken.push_back(drive);
        }
        // A resume position on one of the taken drives skips the drives before it.
        size_t first = 0;
        if (ResumeRecord* resume = UsableResume(resume_)) {
            char letter = resume->path[0];
            // Either letter case works: "d" and "D" both give 3. If that drive was not taken,
            // first stays 0 and all taken drives are walked.
            int drive = letter >= 'a' && letter <= 'z' ? letter - 'a' : letter - 'A';
            for (size_t i = 0; i < taken.size(); ++i)
                if (taken[i] == drive)
                    first = i;
        }
        bool goingOn = true;
        // The test avoids dividing by zero when no drive was taken. Three drives get 33 percent
        // each; drives skipped by a resume still count, so resuming at the third of four leaves
        // each at 25.
        uint32_t driveShare = taken.empty() ? 0 : uint32_t(100 / taken.size());
        for (size_t i = first; i < taken.size(); ++i) {
            AnalysisNotifier::Level drive(notifier_, driveShare);
            {
                AnalysisNotifier::Level part(notifier_,
                                             bootSectorsOnly_ ? kBootOnlyShare : kBootShare);
                // Repeat is false here, so a scan over several drives does not stop to ask for
                // another disk.
                BootSectorEnumerator boot(session_, notifier_, cpu_, taken[i], false, 0);
                boot.SetObjectMakers(makers_);
                notifier_.ItemBegin(itemcode::kBootSector);
                // After a walker returns false the loop still runs through the remaining drives,
                // sending their begin and end events in pairs without walking anything.
                if (goingOn)
                    goingOn = boot.Run();
                notifier_.ItemEnd(itemcode::kBootSector);
            }
            // Boot-only scans gave the sector the drive's full 100 percent above, so nothing is
            // left for a tree.
            if (bootSectorsOnly_)
                continue;
            AnalysisNotifier::Level part(notifier_, kTreeShare);
            FolderEnumerator tree(session_, notifier_, cpu_, DriveName(taken[i]), true, 0, resume_);
            tree.SetObjectMakers(makers_);
            notifier_.ItemBegin(itemcode::kFolder);
            if (goingOn)
                goingOn = tree.Run();
            notifier_.ItemEnd(itemcode::kFolder);
        }
        return goingOn;
    } catch (const std::bad_alloc&) {
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return false;
    }
}

} // namespace scancore
