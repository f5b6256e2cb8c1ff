// The MAPI mail-store walkers over the mail helper library.
#include "enumerators/mapi_walk.h"

#include "enumerators/mapi_profiles.h"
#include "enumerators/walk_errors.h"
#include "items/item_types.h"
#include "notify/notifier.h"
#include "objects/mail_message.h"
#include "objects/options.h"
#include "session/session.h"

#include <new>

namespace scancore {

namespace {

constexpr uint32_t kOptionDeletedItems = 1031; // walk the top folders of kind 1 too
constexpr uint32_t kOptionSessionMode = 1032;
constexpr uint32_t kOptionProfileName = 1033;
constexpr uint32_t kOptionStoreFlag = 1041;
constexpr uint32_t kProfileStore = 0x80000004;
constexpr uint32_t kPersonalStore = 0x80000003;
constexpr uint32_t kWalkItem = 0;
constexpr uint32_t kMessageItem = itemcode::kMapiMessage;

// Takes ownership of the bytes behind the library's pointers, so the ids no longer depend on the
// record they came from. A null pointer gives an empty identifier, whatever size is stated beside
// it.
MapiIdsCopy CopyOf(const KltexEntryIds& ids) {
    MapiIdsCopy out;
    const auto* entry = static_cast<const uint8_t*>(ids.entryId);
    const auto* store = static_cast<const uint8_t*>(ids.storeId);
    if (entry)
        out.entry.assign(entry, entry + ids.entryIdSize);
    if (store)
        out.store.assign(store, store + ids.storeIdSize);
    out.attach = ids.attachId;
    return out;
}

// The reverse of CopyOf, but without copying: the result points into the vectors of `ids`, which
// must outlive it and stay unchanged while the library uses it.
KltexEntryIds Aim(const MapiIdsCopy& ids) {
    return {ids.entry.data(), uint32_t(ids.entry.size()), ids.store.data(),
            uint32_t(ids.store.size()), ids.attach};
}

// The message's own ids: its entry identifier and the folder's store.
MapiIdsCopy IdsOfMessage(const KltexMessage& record, const MapiIdsCopy& folder) {
    MapiIdsCopy out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.entryId);
    // The stated size is capped by the record's own field, so a larger value cannot make the copy
    // read past it.
    out.entry.assign(bytes, bytes + std::min<size_t>(record.entryIdSize, sizeof record.entryId));
    out.store = folder.store;
    return out;
}

// The message's name in its folder: its subject, or "(no subject)".
Text NameOf(const KltexMessage& record) {
    Text subject = ToUtf8(record.subject);
    // The backslash separates path levels, and the message constructor takes the folder path by
    // cutting at the last one. A subject "a\b" therefore becomes "a_b"; left as it was, "a" would
    // be taken for a folder.
    for (char& c : subject)
        if (c == '\\')
            c = '_';
    return subject.empty() ? Text("(no subject)") : subject;
}

// Used when a folder walker has to open its own session. Unlike ChooseMapiProfile it does not look
// at the number of profiles, so mode 3 gives 2 here even when there is just one.
int OpenModeOf(int32_t mode) {
    switch (mode) {
    case 2:
        return 1;
    case 3:
        return 2;
    case 6:
        return 4;
    default:
        return 3;
    }
}

} // namespace

MapiProfileEnumerator::MapiProfileEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* cpu, ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMapiProfiles, 0, resume) {}

// Opens one session, walks its top folders and closes it again. Exceptions end here as an error
// event, so in mode 4 one failing profile does not keep the next from being walked. `mail` and
// `excom` are declared outside the try block so that the handler can close a session that was
// already open.
void MapiProfileEnumerator::WalkProfile(const Text& profile, int openMode) {
    KltexSession* mail = nullptr;
    ExComBinding* excom = nullptr;
    try {
        excom = &session_.ExCom();
        Text ansi = FromUtf8(profile);
        // An empty profile is passed as a null name. A session that does not open is left without
        // an event.
        if (excom->Ex_AbrirSesion(nullptr, profile.empty() ? nullptr : ansi.c_str(), 0, openMode,
                                  &mail) != 0 ||
            !mail)
            return;
        uint32_t error = 0;
        // The returned result and code are not used here: a listing that cannot start has already
        // sent its event, and Run checks for a stop itself.
        WalkStoreTopFolders(*this, mail, kProfileStore, profile, error);
        excom->Ex_CerrarSesion(mail);
    } catch (...) {
        if (mail && excom)
            excom->Ex_CerrarSesion(mail);
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
}

bool MapiProfileEnumerator::Run() {
    try {
        // Called only to find out whether the helper library can be bound, so that a failure is
        // reported once here and not again for each profile.
        session_.ExCom();
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return true;
    }
    if (!MailClientReady())
        return true;
    MapiProfileList profiles = ListMapiProfiles();
    // No session is opened without a listed profile, not even in mode 1, which passes no name.
    if (profiles.names.empty())
        return true;
    int32_t mode = session_.OptionInt(kOptionSessionMode);
    if (mode == 4) {
        // Every profile by name; a stop ends the walk between profiles too.
        for (const Text& name : profiles.names) {
            if (notifier_.Stopped())
                break;
            WalkProfile(name, 1);
        }
        return true;
    }
    MapiProfileChoice choice =
        ChooseMapiProfile(mode, profiles, session_.OptionText(kOptionProfileName));
    // Stored before the walk, because MapiFolderEnumerator::Run reads option 1033 when it has to
    // open a session of its own.
    if (choice.storesName)
        session_.LockConfiguration()->SetAnalysisOption(
            kOptionProfileName, reinterpret_cast<uintptr_t>(choice.profile.c_str()));
    if (choice.walk)
        WalkProfile(choice.profile, choice.openMode);
    return true;
}

// Lists the top folders of an open session and walks each with a folder walker of its own. The
// listing is driven by the step argument: 1 starts it, 2 moves on, 3 ends it. A return of 0 means
// a folder was given and 2 that there are no more; other values are errors. The session stays the
// caller's to close.
bool WalkStoreTopFolders(ItemEnumerator& walker, KltexSession* mail, uint32_t storeKind,
                         const Text& profile, uint32_t& errorCode, const Text& pathPrefix) {
    AnalysisSystem& session = walker.Session();
    AnalysisNotifier& notifier = walker.Notifier();
    errorCode = 0;
    ExComBinding& excom = session.ExCom();
    // Option 1041 counts only for a personal store; a profile store is listed with 0. All steps of
    // one listing get the same flag.
    int flag = storeKind == kPersonalStore && session.OptionInt(kOptionStoreFlag) == 1 ? 1 : 0;
    bool walkDeleted = session.OptionInt(kOptionDeletedItems) != 0;
    bool result = true;
    KltexTopFolder* top = nullptr;
    int r = excom.Ex_ObtenerCarpetasPrincipalesEx(mail, &top, 1, 1, flag);
    // A listing that cannot start sets errorCode and sends the event as well, and returns without
    // the closing step.
    if (r != 0 && r != 2) {
        errorCode = uint32_t(r);
        notifier.SendEvent(kErrorEvent, errorCode);
        return false;
    }
    for (; r == 0 && top && !notifier.Stopped();
         r = excom.Ex_ObtenerCarpetasPrincipalesEx(mail, &top, 2, 1, flag)) {
        // The `continue` still runs the loop's step expression, so a skipped folder does not hold
        // up the listing.
        if (top->kind == 1 && !walkDeleted)
            continue;
        AnalysisNotifier::Level level(notifier, 100);
        MapiIdsCopy ids = CopyOf(top->ids);
        Text path = pathPrefix + ToUtf8(top->name);
        // WalkFolder is called directly instead of Run: session and folder are already open, so
        // nothing has to be looked up or opened again.
        MapiFolderEnumerator folder(session, notifier, walker.Cpu(), kWalkItem, path, mail,
                                    top->folder, ids, true, profile);
        folder.SetObjectMakers(walker.Makers());
        result = folder.WalkFolder(top->folder, path, ids, 0);
    }
    if (r != 0 && r != 2)
        errorCode = uint32_t(r); // the listing ended on an error: no event
    // Reached after a stop or a mid-way error too, so a listing that was started is also ended.
    excom.Ex_ObtenerCarpetasPrincipalesEx(mail, &top, 3, 1, flag);
    return result && !notifier.Stopped();
}

// The session and folder are borrowed. Either may be null: Run then opens a session from the
// options, or finds the folder by its ids.
MapiFolderEnumerator::MapiFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                           CpuLimiterClient* cpu, uint32_t itemCode,
                                           const Text& folderPath, KltexSession* mail,
                                           KltexFolder* folder, const MapiIdsCopy& ids,
                                           bool recursive, const Text& profile)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMapiFolder), mode_(itemCode),
      folderPath_(folderPath), mail_(mail), folder_(folder), ids_(ids), recursive_(recursive),
      profile_(profile) {}

// Only identifiers are known here, so Run obtains the session by the profile name and the folder
// by its ids before it looks for the message.
MapiFolderEnumerator::MapiFolderEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                           CpuLimiterClient* cpu,
                                           const MapiMessageIdentity& identity,
                                           const Text& messageIdText)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMapiFolder), mode_(kMessageItem),
      mail_(nullptr), folder_(nullptr), ids_(identity.folder), recursive_(false),
      profile_(identity.profile), messageIds_(identity.message), messageIdText_(messageIdText),
      messagePath_(identity.messagePath) {
    // "Inbox\Sub\Hello" gives the folder path "Inbox\Sub"; a path without a backslash gives an
    // empty one.
    size_t slash = messagePath_.rfind('\\');
    folderPath_ = slash == Text::npos ? Text() : messagePath_.substr(0, slash);
}

// Tries the ids directly first. If that fails, it asks for the top folder belonging to them and
// opens the ids in that record. Null means both ways failed, which Run reports.
KltexFolder* MapiFolderEnumerator::OpenFolder() {
    ExComBinding& excom = session_.ExCom();
    KltexEntryIds ids = Aim(ids_);
    KltexFolder* folder = nullptr;
    if (excom.Ex_ObtenerObjetoDeEntryID(mail_, &folder, &ids) == 0 && folder)
        return folder;
    // Through the top folder that holds the ids.
    int flag = mode_ != kMessageItem && session_.OptionInt(kOptionStoreFlag) == 1 ? 1 : 0;
    KltexTopFolder* top = nullptr;
    if (excom.Ex_ObtenerCarpetaEspecificaEx(mail_, &top, &ids, flag) == 0 && top &&
        excom.Ex_ObtenerObjetoDeEntryID(mail_, &folder, &top->ids) == 0 && folder)
        return folder;
    return nullptr;
}

// Gets a session and a folder, then analyses either one message or the folder's tree. Failures
// along the way do not make the result false; only a stop does.
bool MapiFolderEnumerator::Run() {
    bool opened = false;
    ExComBinding* excom = nullptr;
    try {
        excom = &session_.ExCom();
        if (mode_ == kMessageItem)
            mail_ = static_cast<KltexSession*>(session_.GetMailSession(profile_));
        // Also reached in message mode, when GetMailSession returned nothing. `opened` records
        // that the session belongs to this run: one passed in or obtained from the analysis
        // session must not be closed here.
        if (!mail_) {
            int mode = OpenModeOf(session_.OptionInt(kOptionSessionMode));
            Text name = FromUtf8(session_.OptionText(kOptionProfileName));
            if (excom->Ex_AbrirSesion(nullptr, name.c_str(), 0, mode, &mail_) == 0 && mail_)
                opened = true;
        }
        if (mail_) {
            KltexFolder* folder = folder_ ? folder_ : OpenFolder();
            if (!folder) {
                // A folder that cannot be opened: reported, and the run goes on.
                notifier_.SendEvent(kErrorEvent, kMailFolderNotFound);
            } else if (mode_ == kMessageItem) {
                SingleMessage(folder);
            } else {
                WalkFolder(folder, folderPath_, ids_, 0);
            }
        }
        if (opened)
            excom->Ex_CerrarSesion(mail_);
        return !notifier_.Stopped();
    } catch (...) {
        if (opened && excom)
            excom->Ex_CerrarSesion(mail_);
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return !notifier_.Stopped();
    }
}

// Walks the subfolders first, then the folder's own messages, calling itself one level deeper for
// each subfolder. `path` is the name results are reported under, while `ids` goes into the
// identity of each message.
bool MapiFolderEnumerator::WalkFolder(KltexFolder* folder, const Text& path, const MapiIdsCopy& ids,
                                      int depth) {
    ExComBinding& excom = session_.ExCom();
    KltexFolderInfo info{};
    info.size = sizeof info;
    bool known = excom.Ex_ObtenerInfoCarpeta(folder, &info) == 0;
    // After a failed call the counts cannot be relied on. Zeroing them skips both halves, so such
    // a folder is passed over without an event.
    if (!known)
        info.subfolders = info.messages = 0;
    bool result = true;
    if (recursive_ && info.subfolders) {
        AnalysisNotifier::Level level(notifier_, 50);
        // Top folders start at depth 0. At the limit only the subfolders are left out; `result`
        // stays true, so this folder's messages are still walked.
        if (depth >= kMaxMailFolderDepth) {
            notifier_.SendEvent(kErrorEvent, kMailFolderTooDeep);
        } else {
            KltexSubFolder* sub = nullptr;
            int r = excom.Ex_ObtenerSubCarpetas(folder, &sub, 1);
            for (; (r == 0 || r == 11) && !notifier_.Stopped();
                 r = excom.Ex_ObtenerSubCarpetas(folder, &sub, 2)) {
                // Code 11 means this step gave no folder but the listing can continue, so unlike
                // other errors it does not end the loop.
                if (r == 11 || !sub)
                    continue;
                // With 3 subfolders each gets 100 / 4 = 25; the added one also keeps the divisor
                // above zero.
                AnalysisNotifier::Level share(notifier_, 100 / (info.subfolders + 1));
                result = WalkFolder(sub->folder, path + "\\" + ToUtf8(sub->name), CopyOf(sub->ids),
                                    depth + 1);
            }
            if (r != 2 && r != 0)
                notifier_.SendEvent(kErrorEvent, uint32_t(r));
            excom.Ex_ObtenerSubCarpetas(folder, &sub, 3);
        }
    }
    // A false result from the subfolder walk skips the messages. A recursive walk gives them a
    // level of 50, the subfolders having had the other 50; otherwise they get 100.
    if (info.messages && result) {
        AnalysisNotifier::Level level(notifier_, recursive_ ? 50 : 100);
        result = WalkMessages(folder, path, ids);
    }
    return result && !notifier_.Stopped();
}

// The listing is opened by info.path, the library's own path, so the folder information is fetched
// again here; `path` only names the messages. The same `walk` object goes through steps 1, 2 and 3
// and ties them into one listing.
bool MapiFolderEnumerator::WalkMessages(KltexFolder* folder, const Text& path,
                                        const MapiIdsCopy& ids) {
    ExComBinding& excom = session_.ExCom();
    KltexFolderInfo info{};
    info.size = sizeof info;
    if (excom.Ex_ObtenerInfoCarpeta(folder, &info) != 0)
        return !notifier_.Stopped();
    KltexWalk walk;
    KltexMessageRef* message = nullptr;
    int r = excom.Ex_ObtenerMensajesEnCarpeta(info.path, 1, &walk, &message);
    if (r != 0 && r != 2) {
        notifier_.SendEvent(kErrorEvent, uint32_t(r));
        return !notifier_.Stopped();
    }
    bool result = true;
    // With 4 messages the share is 20; with 150 the integer division gives 0, which is raised to 1
    // below.
    uint32_t share = 100 / (info.messages + 1);
    for (; r == 0 && message && !notifier_.Stopped();
         r = excom.Ex_ObtenerMensajesEnCarpeta(info.path, 2, &walk, &message)) {
        AnalysisNotifier::Level level(notifier_, share ? share : 1);
        KltexMessage* record = nullptr;
        // A message whose record cannot be generated is skipped without an event, and the loop
        // moves on to the next.
        if (excom.Ex_GenerarMensageStr(message, &record) != 0 || !record)
            continue;
        result = AnalyseMessage(record, path + "\\" + NameOf(*record), ids);
        // Released only after the analysis, since the message object works on this record.
        excom.Ex_LiberarMensageStr(record);
    }
    excom.Ex_ObtenerMensajesEnCarpeta(info.path, 3, &walk, &message);
    return result && !notifier_.Stopped();
}

// Finds the message by its stored entry identifier and analyses it. False also stands for a
// message that could not be found or read; Run ignores the value and sends no event for it.
bool MapiFolderEnumerator::SingleMessage(KltexFolder* folder) {
    ExComBinding& excom = session_.ExCom();
    KltexEntryIds ids = Aim(messageIds_);
    KltexMessageRef* message = nullptr;
    if (excom.Ex_ObtenerMensajeByEntryID(mail_, folder, &ids, &message, 1) != 0 || !message)
        return false;
    KltexMessage* record = nullptr;
    if (excom.Ex_GenerarMensageStr(message, &record) != 0 || !record)
        return false;
    // The stored path is preferred, so the message is reported under its earlier name even if its
    // subject would now give another.
    Text path = messagePath_.empty() ? folderPath_ + "\\" + NameOf(*record) : messagePath_;
    bool result = AnalyseMessage(record, path, ids_);
    excom.Ex_LiberarMensageStr(record);
    return result;
}

// Shared by the folder walk and the single-message walk. False tells the caller to stop walking.
bool MapiFolderEnumerator::AnalyseMessage(KltexMessage* record, const Text& messagePath,
                                          const MapiIdsCopy& folder) {
    MailMessageAnalizable object(session_, notifier_, cpu_, objclass::kMailAttachment, 0, record,
                                 messagePath);
    std::vector<uint8_t> identity;
    // The identity carries the profile, path and ids from which the message constructor can reach
    // the message again. If it cannot be built, the message is analysed without one.
    if (BuildMapiMessageIdentity(profile_, messagePath, folder, IdsOfMessage(*record, folder),
                                 identity))
        object.SetIdentity(std::move(identity));
    int result = objopt::kStopped;
    // OpenContainer and CloseContainer must stay paired on the same path. That is why an exception
    // from the analysis is caught and turned into 0 instead of leaving the method before the
    // close.
    session_.OpenContainer(messagePath);
    try {
        result = object.Analyse();
    } catch (...) {
        result = 0;
    }
    session_.CloseContainer(messagePath);
    return result != objopt::kStopped && !notifier_.Stopped();
}

} // namespace scancore
