// The file kinds of analysable objects: the file base and its three variants chosen by the
// factory (CreateFileAnalizable), and the boot sector.
#pragma once

#include "objects/analizable.h"
#include "objects/engine_calls.h"

namespace scancore {

// Format code of multi-part files (their members are opened while option 1804 is set).
constexpr int32_t kMultiPartFormat = 104;

// Files found on disks, of processes, taken from mail, members of containers.
class FileAnalizable : public Analizable {
public:
    // Names the object from information 1 and 2 of the content and reads its file kind
    // (information 0, mapped by the session) and size; flag1 and flag2 are the creator's.
    FileAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                   CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind,
                   uint32_t origin, uint32_t flag1, uint32_t flag2);

    uint32_t GetCounterBase() override; // 123 for disk files, else 3
    uint32_t GetReportCategory() override;
    bool IsReported() override { return reported_; }
    void SetReported() override { reported_ = true; }
    void SetDetached() override { detached_ = true; }
    bool IsDetached() override { return detached_; }
    int GetFileKind() override { return int(info_.kindData.file.fileKind); }
    uint32_t GetObjectAnswers() override { return 0xFF; }
    void SetDigest(const uint8_t* digest) override;
    bool IsExtraCheckEligible() override;
    bool AllowsRestartOperations() override { return true; }

    // Names given by the creator instead of the content's (members of MIME containers,
    // members of detached containers).
    void GiveNames(const Text& displayUtf8, const Text& fullUtf8) {
        SetNames(displayUtf8, fullUtf8);
    }

protected:
    bool reported_ = false;
    bool detached_ = false;
};

// A compressed or multi-part file: its members are analysed as files of their own.
class CompressedFile : public FileAnalizable {
public:
    CompressedFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                   CpuLimiterClient* runContext, uint32_t objectClass, uint32_t origin,
                   const Text& nameHint);
    ~CompressedFile() override;
    int Analyse() override;
    void BeforeQuarantine() override;
    void AfterQuarantine() override;

    const Text& NameHint() const { return nameHint_; }

private:
    // Walks the members; true when an action on the container is needed (the count of
    // infected members in infected).
    bool OpenMembers(uint32_t& infected);
    // Reopens the container raw or writable for a member that needs it and finds the member
    // again by its full path in a new search (member 0 when it is not there); false when the
    // container could not be reopened and the first content stays in use.
    bool ReopenForMember(const Text& memberPath, Finder& members, EA_WORD& member);
    bool MemberNeedsReopening(EA_WORD member);
    void ContainerAction(uint32_t infected);
    void CloseContainerReopening();
    bool MatchesHint(const Text& name);
    Text Normalised(const Text& name);

    bool rawReopened_ = false;
    bool writableReopened_ = false;
    EA_WORD containerSaved_ = 0;
    bool hasHint_ = false;
    Text nameHint_;
};

// A plain file: its alternate data streams are analysed first.
class PlainFile : public FileAnalizable {
public:
    PlainFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
              CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind, uint32_t origin,
              uint32_t flag1, uint32_t flag2);
    int Analyse() override;
};

// A personal mail-store file: opened as a mail store while option 1030 is set.
class MailStoreFile : public FileAnalizable {
public:
    MailStoreFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                  CpuLimiterClient* runContext, uint32_t objectClass, uint32_t flag2);
    int Analyse() override;
    bool NeedsExclusiveAccess() override;
};

// The boot sector of a drive.
class BootSectorAnalizable : public Analizable {
public:
    BootSectorAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                         CpuLimiterClient* runContext, uint32_t objectClass, uint32_t origin,
                         int drive);
    uint32_t GetCounterBase() override { return 33; }
    uint32_t GetObjectAnswers() override { return 0x09; }
    bool Disinfect(MalwarePtr& detection, bool flag) override;
    bool Delete(MalwarePtr&, bool) override { return false; }
    bool Rename(MalwarePtr&, bool) override { return false; }
    bool Move(MalwarePtr&, bool) override { return false; }
    bool MoveToQuarantine(MalwarePtr&) override { return false; }
    bool CopyToQuarantine(MalwarePtr&) override { return false; }
    bool Copy(MalwarePtr&, bool) override { return false; }

    // "?:" with the drive letter, through the print format of option 6145 when it has one.
    static Text DriveName(int drive, const Text& format);
};

} // namespace scancore
