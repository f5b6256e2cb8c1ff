// The MAPI mail-store walkers: every profile's store (item 3), one folder by its entry ids
// (item 0x30000) and one message by its identity (item 0x30001), through the mail helper
// library. Every message found is analysed as a mail message object of class 0x80000004.
#pragma once

#include "KLTEXCOM.h"
#include "enumerators/enumerator.h"
#include "items/mail_ids.h"

namespace scancore {

// Deepest folder nesting walked below a top folder; deeper folders are an error event.
inline constexpr int kMaxMailFolderDepth = 64;
inline constexpr uint32_t kMailFolderTooDeep = 0x20000000 | ERROR_FILENAME_EXCED_RANGE;
// A folder named by entry ids that neither the session nor its top folders can open.
inline constexpr uint32_t kMailFolderNotFound = 0x20000000 | ERROR_PATH_NOT_FOUND;

class MapiProfileEnumerator : public ItemEnumerator {
public:
    MapiProfileEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* cpu, ResumeRecord* resume = nullptr);
    bool Run() override;
    bool IsRecursive() override { return true; }

private:
    void WalkProfile(const Text& profile, int openMode);
};

// The top-folder walk of an open session's store; false when stopped or a folder walk failed.
// storeKind: 0x80000004 for profiles, 0x80000003 for personal store files. The folder paths
// begin with pathPrefix (a personal store file's own path and a backslash).
bool WalkStoreTopFolders(ItemEnumerator& walker, KltexSession* session, uint32_t storeKind,
                         const Text& profile, uint32_t& errorCode, const Text& pathPrefix = Text());

class MapiFolderEnumerator : public ItemEnumerator {
public:
    // A folder of a store walk (item code 0) or of item 0x30000; `folder` as the library gave
    // it (null: open it from `ids`).
    MapiFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                         uint32_t itemCode, const Text& folderPath, KltexSession* mail,
                         KltexFolder* folder, const MapiIdsCopy& ids, bool recursive,
                         const Text& profile);
    // Item 0x30001: the message named by the identity.
    MapiFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                         const MapiMessageIdentity& identity, const Text& messageIdText);
    bool Run() override;
    bool IsRecursive() override { return recursive_; }

    // The walk of an opened folder (store walks call it for each top folder).
    bool WalkFolder(KltexFolder* folder, const Text& path, const MapiIdsCopy& ids, int depth);

private:
    bool WalkMessages(KltexFolder* folder, const Text& path, const MapiIdsCopy& ids);
    bool SingleMessage(KltexFolder* folder);
    bool AnalyseMessage(KltexMessage* record, const Text& messagePath, const MapiIdsCopy& folder);
    KltexFolder* OpenFolder();

    uint32_t mode_; // 0 in a store walk, else the item's code
    Text folderPath_;
    KltexSession* mail_;
    KltexFolder* folder_;
    MapiIdsCopy ids_;
    bool recursive_;
    Text profile_;
    MapiIdsCopy messageIds_;
    Text messageIdText_;
    Text messagePath_;
};

} // namespace scancore
