// The folder-backed mail store of the mail stand-ins. A store is a folder; a mail folder is a
// folder in it; a message is an ".eml" file (internet text, parsed and written with GMime) with
// a side file "<message>.props" of "key=value" lines for what internet text lacks: named marks
// ("NAME=1"), and entries of the store itself beginning with "@" (compressed RTF, editor
// format, read flag). Every write goes to a temporary file renamed over the old one, so a
// reader sees the old or the new message, never a torn one. Paths are Windows paths.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace mailstore {

// Largest message or side file read.
inline constexpr size_t kMaxMessage = 64u << 20;

// GMime's one-time start (thread-safe, once per process).
void InitMime();

// Whole file into `out`; false when it cannot be opened or passes kMaxMessage.
bool ReadFileBytes(const std::string& path, std::string& out);
// Writes `bytes` into the temporary file `path` + `tempSuffix`, flushes it and renames it over
// `path` (with `writeThrough`, the rename is flushed too), with the test pauses of test_pause.h:
// a reader meets the old content or the new, never a part. 0, or the system error.
uint32_t ReplaceFileContent(const std::string& path, const std::string& bytes,
                            const std::string& tempSuffix, bool writeThrough);
// Temporary file ".tmp", flush, rename over `path`.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);

// The side file of a message and its values.
using SideValues = std::map<std::string, std::string>;
std::string SidePath(const std::string& messagePath);
SideValues ReadSide(const std::string& messagePath);
// Writes the values (removes the side file when there are none).
bool WriteSide(const std::string& messagePath, const SideValues& values);

// A message of internet text (a new reference, null when it is not one).
GMimeMessage* Parse(const std::string& bytes);
// The message in a file, read once into the parser's own buffer (null as Parse, or when the
// file cannot be read or passes kMaxMessage).
GMimeMessage* ParseFile(const std::string& path);
std::string Serialize(GMimeObject* object);
// The decoded content of a part, and new content (base64 on the way out).
std::string PartContent(GMimePart* part);
void SetPartContent(GMimePart* part, const std::string& bytes);
// The first "text/<subtype>" part that is not an attachment, depth first.
GMimePart* BodyPart(GMimeObject* object, const char* subtype);

// Callback of g_mime_message_foreach that collects a message's attachments: file parts marked
// as attachments and embedded messages, each with the multipart holding it.
struct AttachmentSlot {
    GMimeObject* parent;
    GMimeObject* part;
};
void CollectAttachments(GMimeMessage* message, std::vector<AttachmentSlot>& out);

} // namespace mailstore
