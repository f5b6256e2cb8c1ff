// The mail message kind: the attachment walk and the write-back of each attachment.
#include "objects/mail_message.h"

#include "enumerators/virtual_file.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <cstring>

namespace scancore {

// The result is sorted by what happened to the attachment: removal and renaming are tested first,
// then the range of results that leave the content alone. An infected attachment that was only
// reported also gets 7, which is why AnalyseFile looks at the result again.
int WriteBackOperation(uint32_t reportedResult) {
    if (reportedResult == uint32_t(state::kDeleted) || reportedResult == uint32_t(state::kRemoved))
        return 6;
    if (reportedResult == uint32_t(state::kRenamed))
        return 5;
    if (reportedResult >= uint32_t(state::kNotAnalysed) &&
        reportedResult <= uint32_t(state::kSuspicious))
        return 7;
    return 4;
}

MailMessageAnalizable::MailMessageAnalizable(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* runContext, uint32_t objectClass,
                                             uint32_t origin, KltexMessage* record,
                                             const Text& path)
    : Analizable(0, session, notifier, runContext, objectClass, objkind::kMailMessage, origin),
      record_(record) {
    size_t slash = path.rfind('\\');
    SetNames(slash == Text::npos ? path : path.substr(slash + 1), path);
    // The identifier field has room for 24 bytes of the entry id here: a 70-byte id is cut to its
    // first 24, and a 16-byte id is followed by zeros. Without a record the field stays zero.
    std::memset(info_.kindData.raw, 0, sizeof info_.kindData.raw);
    if (record_)
        std::memcpy(info_.kindData.raw, record_->entryId,
                    std::min<size_t>(24, record_->entryIdSize));
}

void MailMessageAnalizable::SetIdentity(std::vector<uint8_t> identity) {
    identity_ = std::move(identity);
    // Filled after the move, because ids_ points into the buffer that identity_ now owns. The
    // attachments get a pointer to ids_, so this object must outlive their analysis.
    ids_ = {uint32_t(identity_.size()), identity_.empty() ? nullptr : identity_.data()};
    SetMailAttachmentIds(identity_.empty() ? nullptr : &ids_);
}

int MailMessageAnalizable::Analyse() {
    try {
        if (!notifier_.SetCurrentObject(currentName_) || !notifier_.ObjectBegins())
            return objopt::kStopped;
        // The inner block ends the notifier's level before the message is counted and its end is
        // reported.
        bool completed;
        {
            AnalysisNotifier::Level level(notifier_, 50);
            completed = WalkAttachments();
        }
        notifier_.CountAnalysed(*this);
        state_ = ClosingState(state_);
        info_.result = uint32_t(state_);
        // ObjectEnds comes first so that a stopped walk still reports the end of the message that
        // ObjectBegins opened.
        bool going = notifier_.ObjectEnds() && completed;
        return going ? Error() : objopt::kStopped;
    } catch (...) {
        StoreException();
        return Error();
    }
}

bool MailMessageAnalizable::WalkAttachments() {
    // A message without a record counts as fully walked, not as stopped.
    if (!record_)
        return true;
    ExComBinding& excom = session_.ExCom();
    KltexAttachment* attachment = nullptr;
    bool going = true;
    // The second argument steers the helper's walk: 1 fetches the first attachment, 2 the next and
    // 3 ends the walk. Answer 0 brings a file and 4 an embedded message; another answer ends the
    // loop.
    for (int r = excom.Ex_ObtenerAttach(record_, 1, &attachment); going && (r == 0 || r == 4);
         r = excom.Ex_ObtenerAttach(record_, 2, &attachment)) {
        if (!attachment)
            break;
        going = r == 4 ? AnalyseEmbedded(*attachment) : AnalyseFile(*attachment);
        if (notifier_.Stopped())
            going = false;
    }
    // Made after a stop as well, which is why the loop clears going instead of returning.
    excom.Ex_ObtenerAttach(record_, 3, &attachment);
    return going;
}

bool MailMessageAnalizable::AnalyseEmbedded(KltexAttachment& attachment) {
    ExComBinding& excom = session_.ExCom();
    KltexMessage* inner = nullptr;
    // An embedded message that is absent or cannot be opened is passed over, and the walk goes on
    // with the next attachment.
    if (!attachment.embedded || excom.Ex_GenerarMensageStr(attachment.embedded, &inner) != 0 ||
        !inner)
        return true;
    Text subject = ToUtf8(inner->subject);
    // The embedded message runs through the same Analyse, so messages nested in it are handled by
    // recursion. Its path grows by one step each time: "Inbox\Outer" with subject "Inner" gives
    // "Inbox\Outer\Inner".
    MailMessageAnalizable message(session_, notifier_, runContext_, objclass::kMailAttachment,
                                  info_.origin, inner, currentName_ + "\\" + subject);
    // The embedded message gets a copy of the outer identity, so its own attachments are also
    // named by the outermost message.
    if (!identity_.empty())
        message.SetIdentity(identity_);
    message.SetInheritedDetections(inherited_);
    int result = message.Analyse();
    MergeChildState(int32_t(message.Info().result));
    // The embedded message's changes are kept by writing it back into this message.
    if (inner->changes && excom.Ex_GuardarFicheroAttach2(record_, &attachment, 7) == 0)
        changed_ = true;
    // Released only after changes has been read and the message written back; the analysed object
    // holds this record without owning it.
    excom.Ex_LiberarMensageStr(inner);
    // A stop is passed on only here, after the state was merged and changes were written back.
    return result != objopt::kStopped;
}

bool MailMessageAnalizable::AnalyseFile(KltexAttachment& attachment) {
    Text name = ToUtf8(attachment.name);
    Text path = currentName_ + "\\" + name;
    // The engine opens the attachment's file at attachment.path, while the path below the message
    // is handed along as the third argument.
    OpenedFile file(session_,
                    session_.VFOpen("EX_", Text(attachment.path), Word(FromUtf8(path).c_str())));
    if (!file)
        return true; // an attachment that cannot be opened is passed over
    AnalizablePtr object = CreateFileAnalizable(file.Get(), session_, notifier_, runContext_,
                                                objclass::kMailAttachment, info_.origin, 1);
    if (!object)
        throw std::bad_alloc();
    if (auto* named = dynamic_cast<FileAnalizable*>(object.get()))
        named->GiveNames(name, path);
    object->SetMailAttachmentIds(mailIds_);
    object->SetInheritedDetections(inherited_);
    // The object has already taken its size and kind from the content when it was built, so the
    // file can be closed before an analysis that needs it exclusively.
    if (object->NeedsExclusiveAccess())
        file.Close();
    int result = object->Analyse();
    // Closed before the write-back, so that the scan no longer holds the attachment's file when
    // the helper library stores it.
    file.Close();
    // Written back even when its report stopped the walk: the client was told of the action.
    uint32_t reported = object->Info().result;
    MergeChildState(int32_t(reported));
    int operation = WriteBackOperation(reported);
    // Operation 7 alone does not mean that nothing is written. A clean attachment that was not
    // rescanned skips the helper call, while an infected or rescanned one is passed to it with 7.
    bool unchanged =
        operation == 7 && reported != uint32_t(state::kInfected) && !object->Rescanned();
    // changed_ needs both a successful call and an operation other than 7: a deleted attachment
    // gives 6 and sets it when the helper answers 0, an infected one left in place does not.
    if (!unchanged &&
        session_.ExCom().Ex_GuardarFicheroAttach2(record_, &attachment, operation) == 0 &&
        operation != 7)
        changed_ = true;
    return result != objopt::kStopped;
}

} // namespace scancore
