// The mail client's store walkers over its folder and message library.
#include "enumerators/mail_client.h"

#include "config/config.h"
#include "enumerators/folder_walk.h"
#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/descriptor.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/engine_calls.h"
#include "objects/mail_client_message.h"
#include "objects/options.h"
#include "session/session.h"

#include <cstring>
#include <new>
#include <strings.h>

namespace scancore {

// Walks the mail client's stores through its library and analyses each message as a mail object. A
// store walker asks the library which version bits are set, picks one store kind from them, and
// goes through the top folders, or through every identity first when so configured. Each top
// folder gets a folder walker, which goes down the subfolders and then reads the folder's
// messages, from library records or from message files. Library listings follow one order: step 1
// opens, step 2 moves on, step 3 ends, and step 3 is due once step 1 has succeeded. False travels
// back up to stop the run.
static_assert(sizeof(MailClientFolderRecord) == sizeof(OE_ID_CARPETA));
static_assert(sizeof(MailClientMessageRecord) == sizeof(OE_ID_MENSAJE));

namespace {

// The kind goes with the library's folder and message calls and chooses the path here: 5 and 6
// need an identity selected first, 7 and 8 have their messages read as files, and 1 and 4 need
// neither.
constexpr int kRecordKind1 = 1, kRecordKind4 = 4, kIdentityKind5 = 5, kIdentityKind6 = 6;
constexpr int kFileKind7 = 7, kFileKind8 = 8;
constexpr int kEveryIdentity = 4;
constexpr int kStatusClean = 0x1001;
// File-scanning settings around a message-file walk.
constexpr int kFssContextValue = 18, kFssMessageFiles = 3;
// Longest identity list taken from the library.
constexpr size_t kMaxIdentities = 1024;
// First size of the subject buffer (characters; it doubles while short).
constexpr size_t kSubjectChars = 256;
constexpr int kChangedInfo = 6;

// A text field of a library record, up to its terminator or its end.
template <size_t N> Text RecordText(const char (&field)[N]) {
    return ToUtf8(Text(field, strnlen(field, N)));
}

bool IsIdentityKind(int kind) {
    return kind == kIdentityKind5 || kind == kIdentityKind6;
}

bool EndsWithNoCase(const Text& text, const char* tail) {
    size_t n = std::strlen(tail);
    // The size test comes first, since a text shorter than the tail would put the pointer before
    // its start.
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The message's name in its folder: its subject, or "(no subject)".
Text MailClientMessageName(AnalysisSystem& session, EA_WORD vf) {
    Text subject;
    try {
        subject = ToUtf8(session.GetMimeText(vf, 2, kSubjectChars));
    } catch (...) {
        subject.clear(); // no readable header: the message still is analysed
    }
    // A backslash separates the levels of an object path, and Run cuts a part's path at its last
    // one. A subject "a\b" therefore becomes "a_b" and stays one level.
    for (char& c : subject)
        if (c == '\\')
            c = '_';
    return subject.empty() ? Text("(no subject)") : subject;
}

// Packs the three library ids and the store kind between two copies of the magic value, as plain
// bytes that the mail object carries as its identity.
std::vector<uint8_t> MessageIdentityOf(const OE_MENSAJE& m, int kind) {
    MailClientMessageIdentity id{
        kMailClientIdentityMagic, m.message, m.folder, m.identity, uint32_t(kind),
        kMailClientIdentityMagic};
    std::vector<uint8_t> out(sizeof id);
    std::memcpy(out.data(), &id, sizeof id);
    return out;
}

} // namespace

// Modes 1 and 5 start the library with a null name, modes 2 and 3 with the configured name, and
// other modes leave it as it is. Mode 4 returns early because IdentitiesWalk starts each identity
// itself. Kinds other than 5 and 6 are not touched.
void SelectMailClientIdentity(ItemEnumerator& walker, int kind) {
    AnalysisSystem& session = walker.Session();
    int32_t mode = session.OptionInt(kOptionIdentityMode);
    if (!IsIdentityKind(kind) || mode == kEveryIdentity)
        return;
    OeBinding& oe = session.Oe();
    if (mode == 1 || mode == 5) {
        oe.OE_IniciarIdentities(nullptr, kind);
    } else if (mode == 2 || mode == 3) {
        Text name = FromUtf8(session.OptionText(kOptionIdentityName));
        oe.OE_IniciarIdentities(name.data(), kind);
    }
}

MailClientEnumerator::MailClientEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                           CpuLimiterClient* cpu)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMailClientStore) {}

// A library that cannot be loaded or asked is reported here. The callers then return true, so the
// run goes on with its next item.
bool MailClientEnumerator::Bind() {
    try {
        versionBits_ = uint32_t(session_.Oe().OE_ObtenerVersionOE());
        return true;
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return false;
    }
}

// Walks the store of the identity now selected. A store that gives no top folder listing counts as
// nothing to do, not as a failure.
bool MailClientEnumerator::StoreWalk(int kind) {
    if (session_.OptionInt(kOptionIdentityMode) != kEveryIdentity)
        SelectMailClientIdentity(*this, kind);
    OeBinding& oe = session_.Oe();
    OE_CARPETA* top = nullptr;
    if (oe.OE_ObtenerCarpetasPrincipales(&top, 1, kind) != 0 || !top)
        return !notifier_.Stopped();
    // The inner test avoids a division by zero. Three top folders give 33 each; 250 give 0, which
    // the level below raises to 1.
    uint32_t share = 100 / (top->topFolders ? top->topFolders : 1);
    bool result = true;
    while (result && !notifier_.Stopped()) {
        AnalysisNotifier::Level level(notifier_, share ? share : 1);
        if (oe.OE_ObtenerCarpetasPrincipales(&top, 2, kind) != 0 || !top)
            break;
        Text name = RecordText(top->name);
        // The record stays zeroed when the library's pointer is null or cannot be read.
        OE_ID_CARPETA data{};
        if (top->data && IsReadable(top->data, sizeof data))
            data = *top->data;
        // WalkFolder is called directly instead of Run: the folder is already in hand, so it needs
        // no lookup by its record and no second identity selection.
        MailClientFolderEnumerator folder(session_, notifier_, cpu_, name, data, true, kind);
        folder.SetObjectMakers(makers_);
        result = folder.WalkFolder(top, name, 0);
    }
    // Reached after a stop or a failed step as well, so that the listing opened by step 1 is
    // ended.
    oe.OE_ObtenerCarpetasPrincipales(&top, 3, kind);
    return result && !notifier_.Stopped();
}

// Only mode 4 goes through the whole identity list; every other mode walks the single store that
// StoreWalk selects.
bool MailClientEnumerator::IdentitiesWalk(int kind) {
    if (session_.OptionInt(kOptionIdentityMode) != kEveryIdentity)
        return StoreWalk(kind);
    OeBinding& oe = session_.Oe();
    char** list = oe.OE_ObtenerIdentities(nullptr, kind);
    if (!list)
        return true;
    size_t count = 0;
    // The list ends at a null pointer; the limit bounds the count if none comes.
    while (count < kMaxIdentities && list[count])
        ++count;
    bool result = true;
    for (size_t i = 0; i < count && result && !notifier_.Stopped(); ++i) {
        // The loop body runs only with a count of at least 1, so the division holds; three
        // identities get 33 each.
        AnalysisNotifier::Level level(notifier_, uint32_t(100 / count));
        // Looking one character past the limit is enough to tell a name that just fits from one
        // that is too long, without reading further.
        if (strnlen(list[i], kMailClientIdentityLimit + 1) > kMailClientIdentityLimit) {
            notifier_.SendEvent(kErrorEvent, kMailClientIdentityTooLong);
            continue;
        }
        // An identity the library answers with 0 is passed over and the next one is tried.
        if (oe.OE_IniciarIdentities(list[i], kind))
            result = StoreWalk(kind);
    }
    oe.OE_LiberarIdentities(&list);
    return result;
}

// The bits are tested from the lowest up and the first one set decides, so only one store is
// walked: bits 0x3 give kind 1, never kind 4. With none of them set there is nothing to walk and
// the run goes on.
bool MailClientStoreEnumerator::Run() {
    try {
        if (!Bind())
            return true;
        bool wholeComputer = session_.LockConfiguration()->ScanScope() == kScopeComputer;
        if (versionBits_ & 0x1)
            return StoreWalk(kRecordKind1);
        if (versionBits_ & 0x2)
            return StoreWalk(kRecordKind4);
        if (versionBits_ & 0x4)
            return IdentitiesWalk(kIdentityKind5);
        if (versionBits_ & 0x8)
            return IdentitiesWalk(kIdentityKind6);
        // Kind 7 keeps its messages as files in directories, and it is left out here when the
        // scope is the whole computer.
        if ((versionBits_ & 0x10) && !wholeComputer)
            return StoreWalk(kFileKind7);
        return true;
    } catch (const std::bad_alloc&) {
        // Lack of memory ends the run, while the other failures below are reported and let it go
        // on unless a stop was asked for.
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return false;
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return !notifier_.Stopped();
    }
}

// The same scheme for the one store kind behind bit 0x20, also left out when the scope is the
// whole computer.
bool MailClientNewStoreEnumerator::Run() {
    try {
        if (!Bind())
            return true;
        if ((versionBits_ & 0x20) && session_.LockConfiguration()->ScanScope() != kScopeComputer)
            return StoreWalk(kFileKind8);
        return true;
    } catch (const std::bad_alloc&) {
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return false;
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return !notifier_.Stopped();
    }
}

MailClientFolderEnumerator::MailClientFolderEnumerator(
    AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
    const Text& folderPath, const OE_ID_CARPETA& data, bool recursive, int kind)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMailClientFolder), folderPath_(folderPath),
      data_(data), recursive_(recursive), kind_(kind), mode_(itemcode::kMailClientFolder) {}

// Builds the walker for one message: mode_ makes Run look up the message instead of the folder,
// and data_ is not used.
MailClientFolderEnumerator::MailClientFolderEnumerator(
    AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
    const Text& folderPath, const Text& messagePath, const MailClientMessageRecord& message,
    bool recursive, int kind)
    : ItemEnumerator(session, notifier, cpu, itemcode::kMailClientFolder), folderPath_(folderPath),
      recursive_(recursive), kind_(kind), mode_(itemcode::kMailClientMessage),
      messagePath_(messagePath) {
    // The size assertions at the top guard this raw copy between the item's record and the
    // library's type.
    std::memcpy(&message_, message.bytes, sizeof message_);
}

// Looks up one stored folder or message by its record and analyses it. Failures are reported but
// do not end the run, not even lack of memory; only a stop gives false.
bool MailClientFolderEnumerator::Run() {
    OeBinding* oe = nullptr;
    try {
        oe = &session_.Oe();
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
        return true;
    }
    try {
        if (session_.OptionInt(kOptionIdentityMode) != kEveryIdentity)
            SelectMailClientIdentity(*this, kind_);
        if (mode_ == itemcode::kMailClientFolder) {
            OE_CARPETA* folder = nullptr;
            // The library takes a writable pointer, so it gets a copy and data_ keeps its value;
            // the same copy serves the closing step.
            OE_ID_CARPETA data = data_;
            if (oe->OE_ObtenerCarpetaDeEntryID(&data, &folder, 1, kind_) != 0 || !folder) {
                notifier_.SendEvent(kFolderEvent, kFolderNotFound);
            } else {
                WalkFolder(folder, folderPath_, 0);
                oe->OE_ObtenerCarpetaDeEntryID(&data, &folder, 3, kind_);
            }
        } else {
            OE_MENSAJE* message = nullptr;
            OE_ID_MENSAJE id = message_;
            if (oe->OE_GetMessageByEID(&id, &message, 1, kind_) == 0 && message) {
                // The item names the part a result was reported for (its message is the path
                // before the last backslash, and only that part is analysed again), or only
                // the folder.
                if (messagePath_.empty()) {
                    AnalyseMessage(message, folderPath_);
                } else {
                    // With "Inbox\Hello\a.txt" the message path is "Inbox\Hello" and the whole
                    // text is the part filter. Without a backslash the message path is empty.
                    size_t slash = messagePath_.rfind('\\');
                    AnalyseMessage(message,
                                   slash == Text::npos ? Text() : messagePath_.substr(0, slash),
                                   messagePath_);
                }
                oe->OE_GetMessageByEID(&id, &message, 3, kind_);
            }
        }
    } catch (const std::bad_alloc&) {
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return !notifier_.Stopped();
}

// Subfolders come first and the folder's own messages after them, each half taking 50 of the
// progress. depth is 0 for the folder a walk starts with and grows by one per level.
bool MailClientFolderEnumerator::WalkFolder(OE_CARPETA* folder, const Text& path, int depth) {
    if (!folder) {
        notifier_.SendEvent(kFolderEvent, kFolderNotFound);
        return !notifier_.Stopped();
    }
    OeBinding& oe = session_.Oe();
    bool result = true;
    if (recursive_) {
        AnalysisNotifier::Level level(notifier_, 50);
        OE_CARPETA* sub = nullptr;
        // Only the descent ends at the limit; the messages of this folder are still read below.
        if (depth >= kMaxMailClientFolderDepth) {
            // User data may nest without end; the walk stops going down here.
            notifier_.SendEvent(kErrorEvent, kMailClientFolderTooDeep);
        } else if (oe.OE_ObtenerSubCarpetas(folder, &sub, 1, kind_) == 0 && sub) {
            // The added one keeps the divisor above zero: three subfolders get 25 each, and a
            // share of 0 is raised to 1 below.
            uint32_t share = 100 / (folder->subfolders + 1);
            while (result && !notifier_.Stopped()) {
                if (oe.OE_ObtenerSubCarpetas(folder, &sub, 2, kind_) != 0 || !sub)
                    break;
                AnalysisNotifier::Level one(notifier_, share ? share : 1);
                result = WalkFolder(sub, path + "\\" + RecordText(sub->name), depth + 1);
            }
            oe.OE_ObtenerSubCarpetas(folder, &sub, 3, kind_);
        }
    }
    {
        AnalysisNotifier::Level level(notifier_, 50);
        if (result)
            result = kind_ == kFileKind7 || kind_ == kFileKind8 ? WalkMessageFiles(folder, path)
                                                                : WalkMessages(folder, path);
    }
    return result && !notifier_.Stopped();
}

// Steps through the folder's message records. An answer of 2 or a null message ends the walk;
// another nonzero answer skips one message.
bool MailClientFolderEnumerator::WalkMessages(OE_CARPETA* folder, const Text& path) {
    OeBinding& oe = session_.Oe();
    OE_MENSAJE* message = nullptr;
    if (oe.OE_ObtenerMensajes(folder, &message, 1, kind_) != 0 || !message)
        return !notifier_.Stopped();
    uint32_t share = 100 / (folder->messages + 1);
    bool result = true;
    int failedInRow = 0;
    while (result && !notifier_.Stopped()) {
        AnalysisNotifier::Level level(notifier_, share ? share : 1);
        int r = oe.OE_ObtenerMensajes(folder, &message, 2, kind_);
        if (r == 2 || !message)
            break;
        if (r != 0) {
            // The library moves past a message it cannot give; one that fails every step
            // would never end the walk.
            if (++failedInRow >= kMaxFailedMessageSteps) {
                notifier_.SendEvent(kErrorEvent, kMailClientMessagesFailing);
                break;
            }
            continue;
        }
        // Only failures in a row count, so scattered bad messages in a large folder do not end its
        // walk.
        failedInRow = 0;
        result = AnalyseMessage(message, path);
    }
    oe.OE_ObtenerMensajes(folder, &message, 3, kind_);
    return result && !notifier_.Stopped();
}

// Opens the message's bytes as a memory file, analyses it, and tells the library whether to keep
// or replace the stored message. Without partPath, folderPath is the folder and the message's name
// is added; with it, folderPath already names the message. False only on a stop.
bool MailClientFolderEnumerator::AnalyseMessage(OE_MENSAJE* m, const Text& folderPath,
                                                const Text& partPath) {
    // A message without bytes is passed over.
    if (!m->bytes || !m->length || !IsReadable(m->bytes, m->length))
        return !notifier_.Stopped();
    OeBinding& oe = session_.Oe();
    // The open call takes the length by address, so it gets a copy and the record's own field is
    // not exposed to it.
    uint32_t length = m->length;
    OpenedFile file(session_, Word(session_.As().AS_VFOpen(session_.Context(), Word("MEM"),
                                                           Word(m->bytes), Word(&length))));
    if (!file)
        return !notifier_.Stopped();
    Text path = partPath.empty() ? folderPath + "\\" + MailClientMessageName(session_, file.Get())
                                 : folderPath;
    int result = 0;
    session_.OpenContainer(path);
    try {
        AnalizableMailMessage object(file.Get(), session_, notifier_, cpu_, objclass::kMimePart,
                                     mode_, path);
        object.SetIdentity(MessageIdentityOf(*m, kind_));
        object.SetStoreKind(kind_);
        object.SetPartFilter(partPath);
        result = object.Analyse();
        // A clean message that the object did not keep is saved with flag 0, which leaves replaced
        // and the new length and bytes untouched.
        if (object.Status() == uint32_t(kStatusClean) && !object.KeptMessage()) {
            oe.OE_GuardarMensajeTCP(m, 0, kind_);
        } else {
            m->replaced = 1;
            int64_t size = session_.VFFilelength(file.Get());
            // A length that is zero, negative or too large for the 32-bit field becomes 0, and
            // then no new bytes are handed over.
            m->newLength = size > 0 && size < int64_t(UINT32_MAX) ? uint32_t(size) : 0;
            std::vector<char> bytes;
            int32_t changed = 0;
            ea::InfoInt(session_, file.Get(), kChangedInfo, changed);
            if (changed && m->newLength) {
                // One zero byte follows the content: 10 bytes of message take a buffer of 11.
                // newBytes is set only after a complete read, so a partly read message is never
                // offered.
                bytes.assign(size_t(m->newLength) + 1, 0);
                if (session_.VFSeek(file.Get(), 0, 0) == 0 &&
                    session_.VFRead(file.Get(), 1, m->newLength, bytes.data()) == int(m->newLength))
                    m->newBytes = bytes.data();
            }
            oe.OE_GuardarMensajeTCP(m, 1, kind_);
            // The buffer ends with this block while the library's record lives on, so the pointer
            // must not stay in it.
            m->newBytes = nullptr;
        }
    } catch (...) {
        m->newBytes = nullptr; // the message's failure does not end the walk
    }
    file.Close();
    // Reached after a failure too, since the handler above swallows it; each opened container is
    // thus closed under the same path.
    session_.CloseContainer(path);
    return result != objopt::kStopped && !notifier_.Stopped();
}

// Reads a folder whose messages are single files in the directory its record names. Setting 3 of
// the file-scanning subsystem is 1 during the walk and 0 again after it. A folder without a
// directory counts as done.
bool MailClientFolderEnumerator::WalkMessageFiles(OE_CARPETA* folder, const Text& path) {
    Text directory = RecordText(folder->directory);
    if (directory.empty())
        return true;
    FssBinding& fss = session_.Fss();
    fss.FSS_SetConfigInt(session_.Context(), kFssContextValue, 0);
    fss.FSS_SetConfigInt(session_.Context(), kFssMessageFiles, 1);
    bool result = true;
    {
        // Files only: the library lists the subfolders, which the folder walk goes through.
        FolderWalk walk(session_);
        // The entry moves on in the loop header, so each continue below still reaches the next
        // file.
        for (const char* entry =
                 walk.First(directory + "\\*.*", nullptr, kWalkFiles, nullptr, nullptr);
             entry && result && walk.Going() && !notifier_.Stopped(); entry = walk.Next()) {
            Text name = entry;
            if (!EndsWithNoCase(name, ".eml") && !EndsWithNoCase(name, ".nws"))
                continue;
            OpenedFile file(session_, session_.VFOpen("DIS", name, Word("r+b")));
            if (!file) {
                notifier_.SendEvent(kErrorEvent, uint32_t(session_.VFGetLastError()));
                continue;
            }
            // An empty file, or one whose length cannot be told, holds no message to analyse.
            if (session_.VFFilelength(file.Get()) <= 0)
                continue;
            Text messagePath = path + "\\" + MailClientMessageName(session_, file.Get());
            session_.OpenContainer(messagePath);
            try {
                AnalizableMailMessage object(file.Get(), session_, notifier_, cpu_,
                                             objclass::kMimePart, mode_, messagePath);
                // Mode 2 is update access and matches the "r+b" the file was opened with.
                object.SetAccessMode(2);
                object.SetStoreKind(kind_);
                result = object.Analyse() != objopt::kStopped;
            } catch (...) {
                // a message's failure leaves the result as it was
            }
            session_.CloseContainer(messagePath);
        }
    }
    // The inner block has ended by now, so the folder walk is closed before the setting changes
    // back.
    fss.FSS_SetConfigInt(session_.Context(), kFssMessageFiles, 0);
    return result;
}

} // namespace scancore
