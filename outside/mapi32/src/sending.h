// The sending side of the store: the outbox and sent-items folders, the address book, the
// recipients of a message and its submission.
#pragma once

#include "objects.h"

#include <functional>
#include <memory>
#include <vector>

namespace mapi32 {

inline constexpr char kOutbox[] = "Outbox";
inline constexpr char kSentItems[] = "Sent Items";

// The store's PR_IPM_OUTBOX_ENTRYID and PR_IPM_SENTMAIL_ENTRYID (both folders made when the
// store has none).
std::vector<Prop> SendingFolders(Store& store);

// The session's address book over the store's ".addressbook" file.
HRESULT OpenAddressBook(const std::shared_ptr<Store>& store, void** book);

// IMessage::ModifyRecipients and IMessage::SubmitMessage of a message; `save` writes the
// message (its SaveChanges).
HRESULT ModifyRecipients(MessageData& message, ULONG flags, const ADRLIST* list);
// The name and address of a one-off entry identifier.
bool ParseOneOff(const std::string& id, std::string& name, std::string& address);
HRESULT SubmitMessage(IMessage* self, MessageData& message, const std::function<HRESULT()>& save);

} // namespace mapi32
