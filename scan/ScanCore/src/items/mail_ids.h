// Mail identifiers that the mail items carry: the MAPI entry ids of a folder (item 0x30000), the
// serialised identities of a MAPI message (item 0x30001) and of a mail-client message (item
// 0x40001), and the mail-client folder record (item 0x40000).
#pragma once

#include "core/text.h"

#include <cstdint>
#include <vector>

namespace scancore {

inline constexpr uint32_t kIdentityMagic = 0x66666666;
// Longest profile name of a MAPI message identity (bytes).
inline constexpr uint32_t kProfileNameLimit = 256;

// The caller's entry ids of a MAPI folder or message (natural layout).
struct MapiEntryIds {
    void* lpEntryID;
    uint32_t ulEntryID;
    void* lpEntryIDSt;
    uint32_t ulEntryIDSt;
    uint32_t IDAttach;
};

// A serialised identity handed over by pointer: {byte count, bytes}.
struct SerializedIds {
    uint32_t count;
    const uint8_t* bytes;
};

// The caller's mail-client folder record (copied whole).
struct MailClientFolderRecord {
    uint32_t NumeroCarpeta;
    uint32_t DirComCarpeta;
    char NombreRelativ[260];
};
static_assert(sizeof(MailClientFolderRecord) == 268);

// Owned copies of one pair of MAPI ids.
struct MapiIdsCopy {
    std::vector<uint8_t> entry;
    std::vector<uint8_t> store;
    uint32_t attach = 0;
};

// Copies the caller's entry ids; false when the record or one of its ranges cannot be read.
bool CopyMapiEntryIds(const MapiEntryIds* ids, MapiIdsCopy& out);

// A MAPI message identity: texts of the profile and the message path, the folder ids and,
// when the identity has its second record, the message ids.
struct MapiMessageIdentity {
    Text profile;
    Text messagePath;
    MapiIdsCopy folder;
    MapiIdsCopy message;
    bool hasMessage = false;
};
// Reads the n bytes; false when a rule fails (a magic word missing, a profile name of 256
// bytes or more, a field past the end).
bool ReadMapiMessageIdentity(const uint8_t* bytes, size_t n, MapiMessageIdentity& out);

// Largest identity built for a message found in a walk (bytes).
inline constexpr size_t kMapiMessageIdentityLimit = 2048;
// The identity of a message found in a walk: magic, the profile name and the message path
// (each its length and bytes, no terminator), the folder's ids, magic, the message's ids,
// magic; each ids record is its entry length, store length and attachment id, then the bytes.
// 44 + the variable bytes in total; false (and `out` empty) when that passes the limit.
bool BuildMapiMessageIdentity(const Text& profile, const Text& messagePath,
                              const MapiIdsCopy& folder, const MapiIdsCopy& message,
                              std::vector<uint8_t>& out);

// The mail-client message record the item builds (276 bytes, zero-filled first).
inline constexpr size_t kMailClientMessageIdentitySize = 24;
struct MailClientMessageRecord {
    uint8_t bytes[276];
};
// Reads a 24-byte mail-client message identity into the record and its store kind.
bool ReadMailClientMessageIdentity(const uint8_t* bytes, size_t n, MailClientMessageRecord& out,
                                   int32_t& storeKind);

} // namespace scancore
