// The walkers of the mail client's stores through its folder and message library: the whole
// store (items 4 and 10, also parts of the whole-computer walk), one folder (item 0x40000) and
// one message (item 0x40001). Stores read message by message hand each message's bytes over
// in its record; stores of message files are folders walked through the file-scanning
// subsystem. Every message is analysed as a mail-client message of class 0x80000005, and one
// whose content changed is handed back to the library.
#pragma once

#include "KLTOE.h"
#include "enumerators/enumerator.h"
#include "items/mail_ids.h"

namespace scancore {

// Deepest folder nesting walked below a top folder; deeper folders are an error event.
inline constexpr int kMaxMailClientFolderDepth = 64;
inline constexpr uint32_t kMailClientFolderTooDeep = 0x20000000 | ERROR_FILENAME_EXCED_RANGE;
// Message steps in a row that may fail before the message walk of a folder gives up on it (an
// error event): the library is left to move past a message it cannot give, but a library that
// fails every step would otherwise never end the walk.
inline constexpr int kMaxFailedMessageSteps = 16;
inline constexpr uint32_t kMailClientMessagesFailing = 0x20000000 | ERROR_READ_FAULT;
// Longest identity name of the library's list handed back to it (bytes); a longer one is an
// error event and is not selected.
inline constexpr size_t kMailClientIdentityLimit = 2048;
inline constexpr uint32_t kMailClientIdentityTooLong = 0x20000000 | ERROR_INVALID_NAME;
// Event 3 with value 2: a folder named by its data is not in the store.
inline constexpr int kFolderEvent = 3;
inline constexpr uint32_t kFolderNotFound = 2;

// Options of the identity selection.
inline constexpr uint32_t kOptionIdentityMode = 1034; // 4 every identity; 1, 5 the default one;
                                                      // 2, 3 the one named by option 1035
inline constexpr uint32_t kOptionIdentityName = 1035;

// What the walkers share: the version bits, the identity selection, the store walk.
class MailClientEnumerator : public ItemEnumerator {
public:
    MailClientEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                         CpuLimiterClient* cpu);
    bool IsRecursive() override { return true; }

protected:
    // False when the library cannot be bound (reported); the version bits are then 0.
    bool Bind();
    bool StoreWalk(int kind);
    bool IdentitiesWalk(int kind);

    uint32_t versionBits_ = 0;
};

class MailClientStoreEnumerator : public MailClientEnumerator { // item 4
public:
    using MailClientEnumerator::MailClientEnumerator;
    bool Run() override;
};

class MailClientNewStoreEnumerator : public MailClientEnumerator { // item 10
public:
    using MailClientEnumerator::MailClientEnumerator;
    bool Run() override;
};

// Selects the identity options 1034 and 1035 ask for (store kinds 5 and 6 only).
void SelectMailClientIdentity(ItemEnumerator& walker, int kind);

class MailClientFolderEnumerator : public ItemEnumerator {
public:
    // A top folder of a store walk, or item 0x40000 (folder by its data).
    MailClientFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                               CpuLimiterClient* cpu, const Text& folderPath,
                               const OE_ID_CARPETA& data, bool recursive, int kind);
    // Item 0x40001: one message by its numbers; partPath (the path of a part a result was
    // reported for) may be empty.
    MailClientFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                               CpuLimiterClient* cpu, const Text& folderPath, const Text& partPath,
                               const MailClientMessageRecord& message, bool recursive, int kind);
    bool Run() override;
    const char* GetWalkedName() override { return folderPath_.c_str(); }
    bool IsRecursive() override { return recursive_; }

    // The walk of a listed folder: its subfolders (when recursive) and its messages.
    bool WalkFolder(OE_CARPETA* folder, const Text& path, int depth);

private:
    bool WalkMessages(OE_CARPETA* folder, const Text& path);
    bool WalkMessageFiles(OE_CARPETA* folder, const Text& path);
    // folderPath: the message goes in it under its subject; with partPath, folderPath is the
    // message's own path and only that part of it is analysed.
    bool AnalyseMessage(OE_MENSAJE* message, const Text& folderPath, const Text& partPath = {});

    Text folderPath_;
    OE_ID_CARPETA data_{};
    bool recursive_;
    int kind_;
    uint32_t mode_; // 0x40000, or 0x40001 for one message
    OE_ID_MENSAJE message_{};
    Text messagePath_;
};

} // namespace scancore
