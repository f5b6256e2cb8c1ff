// Delivery of a composed alert through AlertSend.dll: mail to each address (SMTP for an
// address with "@", MAPI otherwise) on the calling thread, network messages on one thread per
// name. Subject, title and text are converted once to the call's character set.
#pragma once

#include "records.h"

#include "platform/win32.h"

#include <string>
#include <vector>

namespace alertnotify {

inline constexpr size_t kMaxNetThreads = 64;
// Further addresses of a scanned message mailed per alert (the list is the message's own and
// can be forged at will).
inline constexpr size_t kMaxMessageAddresses = 16;

// The non-empty names of a ";"-separated list, blanks around each removed.
std::vector<std::string> SplitRecipients(const std::string& list);

// Sender identity of a scanned message's own addresses: 288, 256 or 2 from the product kind.
int MessageAddressFlags(const ImAlertContext& ctx);

// Mail to the context's recipients.
void DeliverMail(const ImAlertContext& ctx, const char* charset, const std::u16string& subject,
                 const std::u16string& text);
// As DeliverMail, then (when the context says so) to the scanned message's sender and to at
// most kMaxMessageAddresses of its further addresses; those go only to SMTP mailboxes.
void DeliverMailWithMessageAddresses(const ImAlertContext& ctx, const char* charset,
                                     const std::u16string& subject, const std::u16string& text,
                                     const std::string& sender, const std::string& others);
// Network messages to the context's list (waited for) and single name (not waited for).
void DeliverNetMessages(const ImAlertContext& ctx, const char* charset, const std::u16string& title,
                        const std::u16string& text);
// One network message on its own thread: the thread's handle, or null when none started.
HANDLE StartNetMessage(const char* charset, const std::u16string& title, const std::u16string& text,
                       const std::string& recipient);

} // namespace alertnotify
