// The personal mail-store file: while option 1030 is set it is opened as a mail store through
// the mail helper library and its top folders are walked like a profile's store; otherwise it
// is analysed as a file.
#include "enumerators/enumerator.h"
#include "enumerators/mapi_walk.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

namespace scancore {

namespace {

constexpr DWORD kStoreFileCorrupt = 1392; // ERROR_FILE_CORRUPT

// The walker the store's top-folder walk runs under: the store file's session, notifier and
// CPU limiter client.
class PstStoreWalker final : public ItemEnumerator {
public:
    PstStoreWalker(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu)
        : ItemEnumerator(session, notifier, cpu, itemcode::kMapiFolder) {}
    bool Run() override { return true; }
};

} // namespace

MailStoreFile::MailStoreFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                             CpuLimiterClient* runContext, uint32_t objectClass, uint32_t flag2)
    : FileAnalizable(content, session, notifier, runContext, objectClass, objkind::kCompressedFile,
                     0, 0, flag2) {}

bool MailStoreFile::NeedsExclusiveAccess() {
    return session_.OptionInt(objopt::kMailStores) != 0;
}

int MailStoreFile::Analyse() {
    if (!session_.OptionInt(objopt::kMailStores))
        return Analizable::Analyse();
    ExComBinding* excom = nullptr;
    KltexSession* mail = nullptr;
    KltexPstStore* store = nullptr;
    try {
        excom = &session_.ExCom();
        // The walker closed the content for this object: without a mail client the store is
        // neither opened nor read as bytes.
        if (!MailClientReady())
            throw Win32Exception(uint32_t(objopt::kMailStoreNotAvailable) & 0xFFFF);
        if (excom->Ex_AbrirSesionPST(nullptr, 0, FullPath().c_str(), &mail, &store) != 0 || !mail) {
            DWORD e = GetLastError();
            mail = nullptr;
            store = nullptr;
            throw Win32Exception(e ? e : kStoreFileCorrupt);
        }
        PstStoreWalker walker(session_, notifier_, runContext_);
        uint32_t walkError = 0;
        WalkStoreTopFolders(walker, mail, objclass::kMailStoreMember, Text(), walkError,
                            currentName_ + "\\");
        bool stopped = notifier_.Stopped();
        KltexSession* closing = mail;
        mail = nullptr;
        // A store whose changes could not be written back is an error of the file: its
        // messages were reported as acted on.
        if (excom->Ex_CerrarSesionPST(closing, store) != 0) {
            store = nullptr;
            DWORD e = GetLastError();
            throw Win32Exception(e ? e : ERROR_WRITE_FAULT);
        }
        store = nullptr;
        if (stopped) {
            SetError(objopt::kStopped);
            return objopt::kStopped;
        }
        return Error();
    } catch (const Win32Exception& e) {
        if (mail && excom)
            excom->Ex_CerrarSesionPST(mail, store);
        SetError(objopt::kWin32Family | int32_t(e.GetErrorCode()));
    } catch (...) {
        if (mail && excom)
            excom->Ex_CerrarSesionPST(mail, store);
        SetError(objopt::kUnexpected);
    }
    notifier_.SendEvent(event::kError, info_.error);
    return Error();
}

} // namespace scancore
