// The outbox and sent-items folders, the recipients of a message and its submission: the
// sent copy is written as internet text into the sent-items folder.
#include "sending.h"

#include <atomic>
#include <cstring>

namespace mapi32 {

namespace {

// A free name for a copy of `leaf` in `folder`.
std::string FreeName(Store& store, const std::string& folder, const std::string& leaf) {
    // Shared by all calls in the process and atomic, so two threads copying messages with the same
    // leaf do not draw the same number.
    static std::atomic<unsigned> counter{0};
    // The last four characters are taken as the extension: "abc.eml" gives the stem "abc" and then
    // names such as "abc-1.eml". A leaf of four characters or fewer falls back to "msg".
    std::string stem = leaf.size() > 4 ? leaf.substr(0, leaf.size() - 4) : "msg";
    for (int tries = 0; tries < 1000; ++tries) {
        std::string name = tries == 0 ? leaf : stem + "-" + std::to_string(++counter) + ".eml";
        std::string relative = folder.empty() ? name : folder + "\\" + name;
        // A path whose attributes cannot be read counts as free.
        if (GetFileAttributesA(store.PathOf(relative).c_str()) == INVALID_FILE_ATTRIBUTES)
            return relative;
    }
    // An empty result means no name was found, and SubmitMessage turns it into a failure.
    return {};
}

// Accepts "X-" or "x-" followed by at least one character, so "x-a" passes and "X-" does not.
// Spaces, control characters, colons and bytes outside ASCII are refused because they would break
// the header line the name is written into.
bool IsHeaderName(const std::string& name) {
    if (name.size() < 3 || (name[0] != 'X' && name[0] != 'x') || name[1] != '-')
        return false;
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || c == ':')
            return false;
    return true;
}

} // namespace

std::vector<Prop> SendingFolders(Store& store) {
    // The results are ignored, as the call simply fails when the folder already exists.
    CreateDirectoryA(store.PathOf(kOutbox).c_str(), nullptr);
    CreateDirectoryA(store.PathOf(kSentItems).c_str(), nullptr);
    return {BinaryProp(PR_IPM_OUTBOX_ENTRYID, store.EntryId(kFolderEntry, kOutbox)),
            BinaryProp(PR_IPM_SENTMAIL_ENTRYID, store.EntryId(kFolderEntry, kSentItems))};
}

HRESULT ModifyRecipients(MessageData& d, ULONG flags, const ADRLIST* list) {
    if (!list)
        return MAPI_E_INVALID_PARAMETER;
    try {
        // Without MODRECIP_ADD the To and Cc lists are emptied first, so the entries given replace
        // the old recipients instead of joining them.
        if (!(flags & MODRECIP_ADD)) {
            internet_address_list_clear(g_mime_message_get_to(d.mime));
            internet_address_list_clear(g_mime_message_get_cc(d.mime));
        }
        for (ULONG i = 0; i < list->cEntries; ++i) {
            const ADRENTRY& e = list->aEntries[i];
            std::string name, address, oneOffName;
            long long type = MAPI_TO;
            for (ULONG k = 0; e.rgPropVals && k < e.cValues; ++k) {
                Prop p;
                if (!Absorb(e.rgPropVals[k], p))
                    continue;
                // Only the id part is compared, so both text types reach the same branch, and
                // Absorb has already turned either into UTF-8. A filled PR_EMAIL_ADDRESS wins over
                // the entry id in either order: after it the id is not parsed, and before it the
                // parsed address is overwritten.
                ULONG id = PROP_ID(p.tag);
                if (id == PROP_ID(PR_DISPLAY_NAME) && IsText(PROP_TYPE(p.tag)))
                    name = p.bytes;
                else if (id == PROP_ID(PR_EMAIL_ADDRESS) && IsText(PROP_TYPE(p.tag)))
                    address = p.bytes;
                else if (id == PROP_ID(PR_RECIPIENT_TYPE))
                    type = p.number;
                else if (id == PROP_ID(PR_ENTRYID) && address.empty())
                    ParseOneOff(p.bytes, oneOffName, address);
            }
            if (address.empty())
                return MAPI_E_INVALID_PARAMETER; // an unresolved recipient
            // A display name that merely repeats the address is dropped.
            g_mime_message_add_mailbox(
                d.mime, type == MAPI_CC ? GMIME_ADDRESS_TYPE_CC : GMIME_ADDRESS_TYPE_TO,
                name == address ? "" : name.c_str(), address.c_str());
        }
        return S_OK;
    } catch (...) {
        // Exceptions such as a failed allocation must not cross the MAPI interface, so they become
        // a result code.
        return MAPI_E_CALL_FAILED;
    }
}

// Works in a fixed order: check the recipients, read the properties, save, write the sent copy,
// and only then delete the original if asked. Each step returns early on failure, so the later
// ones never run on a half-done submission.
HRESULT SubmitMessage(IMessage* self, MessageData& d, const std::function<HRESULT()>& save) {
    try {
        if (d.outer)
            return MAPI_E_NO_SUPPORT;
        if (internet_address_list_length(g_mime_message_get_to(d.mime)) +
                internet_address_list_length(g_mime_message_get_cc(d.mime)) ==
            0)
            return MAPI_E_NO_RECIPIENTS;
        ULONG count = 0;
        LPSPropValue values = nullptr;
        // A null tag list asks for all properties. FAILED lets warnings through, and a property
        // that could not be read then arrives as PT_ERROR and is skipped in the loop.
        if (FAILED(self->GetProps(nullptr, MAPI_UNICODE, &count, &values)))
            return MAPI_E_CALL_FAILED;
        std::string sentFolder = kSentItems;
        bool deleteAfter = false;
        long long importance = IMPORTANCE_NORMAL, priority = PRIO_NORMAL;
        std::vector<std::pair<std::string, std::string>> headers;
        for (ULONG i = 0; i < count; ++i) {
            Prop p;
            if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR || !Absorb(values[i], p))
                continue;
            ULONG id = PROP_ID(p.tag);
            if (id == PROP_ID(PR_SENTMAIL_ENTRYID)) {
                char kind = 0;
                std::string relative;
                // The default folder is kept unless the entry id parses and names a folder.
                if (d.store->ParseEntryId(p.bytes.data(), p.bytes.size(), kind, relative) &&
                    kind == kFolderEntry)
                    sentFolder = relative;
            } else if (id == PROP_ID(PR_DELETE_AFTER_SUBMIT)) {
                deleteAfter = p.number != 0;
            } else if (id == PROP_ID(PR_IMPORTANCE)) {
                importance = p.number;
            } else if (id == PROP_ID(PR_PRIORITY)) {
                // Ids from 0x8000 up are the range of named properties. Text ones whose name
                // passes IsHeaderName become headers of the sent copy.
                priority = p.number;
            } else if (id >= 0x8000 && IsText(PROP_TYPE(p.tag))) {
                std::string name = d.store->NameOfId(id);
                if (IsHeaderName(name))
                    headers.emplace_back(name, p.bytes);
            }
        }
        // The values can go now because Absorb copied what is needed into strings and numbers of
        // our own.
        FreeBuffer(values);
        HRESULT r = save();
        if (r != S_OK)
            return r;
        // Serialising and parsing again gives a separate message, so the headers and date set
        // below do not alter d.mime.
        GMimeMessage* sent = mailstore::Parse(mailstore::Serialize(GMIME_OBJECT(d.mime)));
        if (!sent)
            return MAPI_E_CALL_FAILED;
        GMimeObject* top = GMIME_OBJECT(sent);
        for (const auto& [name, value] : headers)
            g_mime_object_set_header(top, name.c_str(), value.c_str(), "utf-8");
        g_mime_object_set_header(top, "Importance",
                                 importance == IMPORTANCE_HIGH  ? "high"
                                 : importance == IMPORTANCE_LOW ? "low"
                                                                : "normal",
                                 nullptr);
        g_mime_object_set_header(top, "Priority",
                                 priority == PRIO_URGENT      ? "urgent"
                                 : priority == PRIO_NONURGENT ? "non-urgent"
                                                              : "normal",
                                 nullptr);
        // A date already in the message is kept, and the current local time fills in only a
        // missing one.
        if (!g_mime_message_get_date(sent)) {
            GDateTime* now = g_date_time_new_now_local();
            g_mime_message_set_date(sent, now);
            g_date_time_unref(now);
        }
        // `top` is the same object as `sent`, so the text has to be taken before the reference is
        // dropped.
        std::string bytes = mailstore::Serialize(top);
        g_object_unref(sent);
        CreateDirectoryA(d.store->PathOf(sentFolder).c_str(), nullptr);
        std::string copy = FreeName(*d.store, sentFolder, LeafOf(d.relative));
        if (!copy.empty())
            ForgetSummary(d.store->PathOf(copy));
        if (copy.empty() || !mailstore::WriteFileAtomic(d.store->PathOf(copy), bytes))
            return MAPI_E_CALL_FAILED;
        // Reached only once the sent copy is on disk, so a failed write leaves the original in
        // place. The side file goes together with the message.
        if (deleteAfter) {
            std::string path = d.store->PathOf(d.relative);
            ForgetSummary(path);
            DeleteFileA(path.c_str());
            DeleteFileA(mailstore::SidePath(path).c_str());
        }
        return S_OK;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

} // namespace mapi32
