// Which messages hand their file attachments out in memory: those the scanning library walks
// (a folder a session of it described, a message it looked up by entry identifier, and the
// messages embedded in them). Their attachments are parts of ex_part.h served to the "EX_"
// provider by reference; every other caller gets each attachment in a temporary file of its
// own, as the mail extension reads them by path.
#pragma once

#include "ex_part.h"

#include <memory>
#include <string>

struct IMessage;

namespace kltex {

// A folder path a session described (counted; forgotten as often as noted).
void NoteWalkedFolder(const std::string& path);
void ForgetWalkedFolder(const std::string& path);
bool IsWalkedFolder(const std::string& path);

// A message object handed out by such a walk, until it is handed back.
void NoteWalkedMessage(const IMessage* message);
void ForgetWalkedMessage(const IMessage* message);
bool IsWalkedMessage(const IMessage* message);

// A part held under a new reference ("kltex:<n>"), until Forget.
std::string HoldPart(std::shared_ptr<exparts::Part> part);
void ForgetPart(const std::string& reference);

} // namespace kltex
