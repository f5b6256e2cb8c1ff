// The objects of a logon over the folder-backed store: profile administration, the session,
// the message store, folders, messages and attachments.
#pragma once

#include "mailstore.h"
#include "prop_object.h"
#include "store.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mapi32 {

IProfAdmin* NewProfAdmin();
IMAPISession* NewSession(std::shared_ptr<Store> store);
IMsgStore* NewMsgStore(std::shared_ptr<Store> store);
// A folder of the store (its relative path; "" is the root and IPM subtree).
IMAPIFolder* NewFolder(std::shared_ptr<Store> store, std::string relative);
// The side files one listing of a folder found (names folded as the file system compares
// them). A message of that folder opened with it reads its side file only when the listing
// found one; before such a message is saved its side file is read again, so values written
// since the listing are kept.
struct SideListing {
    std::string folder; // relative path of the folder listed
    std::set<std::string> names;
};
// A name folded for comparison as the file system compares names.
std::string FoldedName(std::string name);

// Opens what an entry identifier of `store` names (a null identifier: the root folder); a
// message of the folder `sides` lists is opened with that listing.
HRESULT OpenStoreEntry(const std::shared_ptr<Store>& store, ULONG size, const void* entryId,
                       ULONG flags, ULONG* objectType, IUnknown** out,
                       const SideListing* sides = nullptr);

// One message's parsed text and side file, shared by the message object, its attachments and
// its embedded messages (which are saved with the outermost message).
struct MessageData {
    std::shared_ptr<Store> store;
    std::string relative;         // the ".eml" (empty until a new message is saved)
    std::string folder;           // the folder it lives in
    GMimeMessage* mime = nullptr; // owned reference
    mailstore::SideValues side;
    std::vector<mailstore::AttachmentSlot> attachments; // by number; part null once deleted
    std::shared_ptr<MessageData> outer;                 // set for an embedded message
    bool isNew = false;
    bool sideRead = true; // false: a listing found no side file, none was read
    ~MessageData();
    MessageData& Outermost() { return outer ? outer->Outermost() : *this; }
};

// A message read from the store (null when the file is not there or not a message); its side
// file is read unless `sides` lists the message's folder without it.
std::shared_ptr<MessageData> LoadMessage(const std::shared_ptr<Store>& store,
                                         const std::string& relative,
                                         const SideListing* sides = nullptr);
IMessage* NewMessage(std::shared_ptr<MessageData> data);
// The data of a message object of this library (null for any other object).
std::shared_ptr<MessageData> DataOfMessage(IMessage* message);
IAttach* NewAttach(std::shared_ptr<MessageData> data, ULONG number);

// The summary columns of a message in a contents table (kept while its files are unchanged).
// ForgetSummary drops the kept columns of a message file this process writes or removes.
std::vector<Prop> MessageSummary(const std::shared_ptr<Store>& store, const std::string& relative);
void ForgetSummary(const std::string& path);

} // namespace mapi32
