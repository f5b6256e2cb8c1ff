// The mail client's message kind: the walk of its MIME parts.
#include "objects/mail_client_message.h"

#include "enumerators/virtual_file.h"
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <strings.h>

namespace scancore {

namespace {

// Find statuses that end a part walk.
bool EndsPartWalk(uint32_t status) {
    // Stricter than Finder::Going, which ends a walk at status 1 alone.
    return status == 1 || status == 2 || status == 4 || status == 5;
}

bool WasDeleted(uint32_t reported) {
    return reported == uint32_t(state::kDeleted) || reported == uint32_t(state::kRemoved);
}

} // namespace

AnalizableMailMessage::AnalizableMailMessage(EA_WORD content, AnalysisSystem& session,
                                             AnalysisNotifier& notifier,
                                             CpuLimiterClient* runContext, uint32_t objectClass,
                                             uint32_t origin, const Text& path)
    : Analizable(content, session, notifier, runContext, objectClass, objectClass, origin) {
    size_t slash = path.rfind('\\');
    // The display name is what follows the last backslash: "Inbox\Hello" shows as "Hello", and a
    // path without one is shown whole.
    SetNames(slash == Text::npos ? path : path.substr(slash + 1), path);
}

void AnalizableMailMessage::SetIdentity(std::vector<uint8_t> identity) {
    identity_ = std::move(identity);
    // ids_ points into the buffer of identity_, and the parts receive a pointer to ids_. Both
    // members must therefore stay in place while parts are analysed, and ids_ has to be filled
    // again whenever identity_ changes. An empty identity is handed on as null.
    ids_ = {uint32_t(identity_.size()), identity_.empty() ? nullptr : identity_.data()};
    SetMailAttachmentIds(identity_.empty() ? nullptr : &ids_);
}

int AnalizableMailMessage::Analyse() {
    try {
        if (!notifier_.SetCurrentObject(currentName_) || !notifier_.ObjectBegins())
            return objopt::kStopped;
        // With a part filter set the message itself is not counted as analysed.
        bool completed = WalkParts();
        if (filter_.empty())
            notifier_.CountAnalysed(*this);
        // By now state_ holds what MergeChildState gathered from the parts; the closed state is
        // copied to info_.result before ObjectEnds.
        state_ = ClosingState(state_);
        info_.result = uint32_t(state_);
        // ObjectEnds stands first in the condition so that it is called even when the walk was
        // stopped.
        bool going = notifier_.ObjectEnds() && completed;
        return going ? Error() : objopt::kStopped;
    } catch (...) {
        StoreException();
        return Error();
    }
}

bool AnalizableMailMessage::WalkParts() {
    FssBinding& fss = session_.Fss();
    FindRecord record;
    EA_WORD find = 0;
    EA_WORD part =
        Word(fss.FSS_FindFirstMIME(session_.Context(), content_, Word(&find), Word(&record)));
    bool going = true;
    while (part && going && !EndsPartWalk(record.status) && !notifier_.Stopped()) {
        Text name;
        ea::InfoText(session_, part, 1, name);
        Text path = currentName_ + "\\" + name;
        bool filtered = !filter_.empty();
        // The filter must have the form built above, message name, backslash and part name.
        // Lengths are compared first, so a filter that is just the beginning of a path does not
        // match.
        if (filtered &&
            (path.size() != filter_.size() || strcasecmp(path.c_str(), filter_.c_str()) != 0)) {
            part = Word(fss.FSS_FindNextMIME(session_.Context(), find, Word(&record)));
            continue;
        }
        // The 1 marks the part as coming from mail. A null answer is thrown as bad_alloc, which
        // Analyse stores as the object's error.
        AnalizablePtr object = CreateFileAnalizable(part, session_, notifier_, runContext_,
                                                    objclass::kMimePart, info_.origin, 1);
        if (!object)
            throw std::bad_alloc();
        // The names read from the content are replaced, so that reports show the part below its
        // message.
        if (auto* named = dynamic_cast<FileAnalizable*>(object.get()))
            named->GiveNames(name, path);
        object->SetMailAttachmentIds(mailIds_);
        object->SetInheritedDetections(inherited_);
        EA_WORD next = 0;
        // For a part that needs exclusive access the next part is fetched before the analysis and
        // kept in next. From then on record describes that next part, and the end of the loop must
        // not search again or a part would be skipped.
        bool fetched = object->NeedsExclusiveAccess();
        if (fetched)
            next = Word(fss.FSS_FindNextMIME(session_.Context(), find, Word(&record)));
        // Leaving by break rather than return lets the search still be closed below.
        if (object->Analyse() == objopt::kStopped) {
            going = false;
            break;
        }
        // Two summaries are kept: MergeChildState folds the result into state_, while status_
        // takes the last result that is neither clean nor pending by the test below. The
        // replacement of a deleted part needs the search handle, so it has to happen before the
        // search is closed, and kept_ is set for it only when the library answers 0.
        uint32_t reported = object->Info().result;
        MergeChildState(int32_t(reported));
        // A part whose result the engine still owes is not known clean.
        if (reported != uint32_t(state::kNotAnalysed) && reported != uint32_t(state::kClean))
            status_ = reported;
        if (object->Rescanned())
            SetRescanned();
        // A deleted part leaves the message; a cleaned part was rewritten in place.
        if (WasDeleted(reported) && fss.FSS_MIMEReplace(session_.Context(), find, part) == 0)
            kept_ = true;
        else if (reported == uint32_t(state::kDisinfected))
            kept_ = true;
        if (filtered)
            break; // the part asked for was handled
        part = fetched ? next : Word(fss.FSS_FindNextMIME(session_.Context(), find, Word(&record)));
    }
    // Reached after a full walk, a stop and a filtered part alike. The removals and rewritten
    // parts take effect with this call, so it is needed for more than freeing the handle.
    if (find)
        fss.FSS_FindCloseMIME(session_.Context(), find);
    return going;
}

} // namespace scancore
