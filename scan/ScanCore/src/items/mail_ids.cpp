// Mail identifiers of the mail items: copies of the caller's entry ids and the readers of the
// serialised identities, every field read through one bounds-checked cursor.
#include "items/mail_ids.h"

#include "items/descriptor.h"

#include <cstring>

namespace scancore {
namespace {

// Little-endian fields of n bytes; every read is checked against the end.
class Cursor {
public:
    // Borrows the bytes without copying them, so the buffer must outlive the cursor.
    Cursor(const uint8_t* bytes, size_t n) : bytes_(bytes), n_(n) {}
    bool U32(uint32_t& v) {
        // at_ never passes n_, so this subtraction cannot wrap, whereas adding a large length to
        // at_ could. A failed read leaves the position and the output as they were.
        if (n_ - at_ < 4)
            return false;
        // The lowest byte comes first: 78 56 34 12 reads as 0x12345678, whatever the alignment or
        // the host's byte order.
        v = uint32_t(bytes_[at_]) | uint32_t(bytes_[at_ + 1]) << 8 |
            uint32_t(bytes_[at_ + 2]) << 16 | uint32_t(bytes_[at_ + 3]) << 24;
        at_ += 4;
        return true;
    }
    bool Bytes(uint32_t length, std::vector<uint8_t>& out) {
        if (n_ - at_ < length)
            return false;
        out.assign(bytes_ + at_, bytes_ + at_ + length);
        at_ += length;
        return true;
    }
    bool Chars(uint32_t length, Text& out) {
        if (n_ - at_ < length)
            return false;
        out.assign(reinterpret_cast<const char*>(bytes_ + at_), length);
        at_ += length;
        return true;
    }
    // Looks at a position without moving the cursor, so the caller can test for a magic word
    // before deciding to consume it.
    bool MagicAt(size_t at) const {
        return at + 4 <= n_ && bytes_[at] == 0x66 && bytes_[at + 1] == 0x66 &&
               bytes_[at + 2] == 0x66 && bytes_[at + 3] == 0x66;
    }
    size_t At() const { return at_; }

private:
    const uint8_t* bytes_;
    size_t n_;
    size_t at_ = 0;
};

// One id record: the three words, then the entry id bytes and the store entry id bytes.
bool ReadIds(Cursor& c, MapiIdsCopy& out) {
    // Both lengths stand before the bytes they describe, and the && chain stops at the first
    // failure, so neither is used unread. A failure midway can leave out partly filled.
    uint32_t entry, store;
    return c.U32(entry) && c.U32(store) && c.U32(out.attach) && c.Bytes(entry, out.entry) &&
           c.Bytes(store, out.store);
}

} // namespace

bool CopyMapiEntryIds(const MapiEntryIds* ids, MapiIdsCopy& out) {
    if (!IsReadable(ids, sizeof(*ids)))
        return false;
    const auto* entry = static_cast<const uint8_t*>(ids->lpEntryID);
    const auto* store = static_cast<const uint8_t*>(ids->lpEntryIDSt);
    // A range is checked when its length is not zero, so a null pointer with length 0 passes and
    // gives an empty vector.
    if ((ids->ulEntryID && !IsReadable(entry, ids->ulEntryID)) ||
        (ids->ulEntryIDSt && !IsReadable(store, ids->ulEntryIDSt)))
        return false;
    out.entry.assign(entry, entry + (ids->ulEntryID ? ids->ulEntryID : 0));
    out.store.assign(store, store + (ids->ulEntryIDSt ? ids->ulEntryIDSt : 0));
    out.attach = ids->IDAttach;
    return true;
}

bool ReadMapiMessageIdentity(const uint8_t* bytes, size_t n, MapiMessageIdentity& out) {
    // Eight bytes hold the leading and trailing magic words, and the limit also keeps n - 4 below
    // from wrapping.
    if (!bytes || n < 8)
        return false;
    Cursor c(bytes, n);
    uint32_t magic, length;
    if (!c.U32(magic) || magic != kIdentityMagic || !c.MagicAt(n - 4))
        return false;
    // The limit is exclusive: a profile name of 255 bytes passes, one of 256 fails. The message
    // path is bounded just by the bytes left.
    if (!c.U32(length) || length >= kProfileNameLimit || !c.Chars(length, out.profile))
        return false;
    if (!c.U32(length) || !c.Chars(length, out.messagePath))
        return false;
    if (!ReadIds(c, out.folder))
        return false;
    // The second record is announced by a magic word of its own before the trailing one.
    out.hasMessage = c.At() + 8 <= n && c.MagicAt(c.At());
    // With only the trailing magic left, At() is n - 4 and the sum is n + 4, so no second record
    // is sought. Otherwise its magic is consumed here, ahead of the ids.
    if (out.hasMessage && !(c.U32(magic) && ReadIds(c, out.message)))
        return false;
    return true;
}

namespace {

// The inverse of Cursor::U32: 0x12345678 is written as 78 56 34 12.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(v >> shift));
}

// Must keep the field order that ReadIds expects.
void PutIds(std::vector<uint8_t>& out, const MapiIdsCopy& ids) {
    PutU32(out, uint32_t(ids.entry.size()));
    PutU32(out, uint32_t(ids.store.size()));
    PutU32(out, ids.attach);
    out.insert(out.end(), ids.entry.begin(), ids.entry.end());
    out.insert(out.end(), ids.store.begin(), ids.store.end());
}

} // namespace

bool BuildMapiMessageIdentity(const Text& profile, const Text& messagePath,
                              const MapiIdsCopy& folder, const MapiIdsCopy& message,
                              std::vector<uint8_t>& out) {
    out.clear();
    // The 44 fixed bytes are three magic words (12), two text lengths (8) and two id records of
    // three words each (24). The limit is tested before anything is written, so a refusal leaves
    // out empty.
    const size_t total = 44 + profile.size() + messagePath.size() + folder.entry.size() +
                         folder.store.size() + message.entry.size() + message.store.size();
    if (total > kMapiMessageIdentityLimit)
        return false;
    out.reserve(total);
    PutU32(out, kIdentityMagic);
    PutU32(out, uint32_t(profile.size()));
    out.insert(out.end(), profile.begin(), profile.end());
    PutU32(out, uint32_t(messagePath.size()));
    out.insert(out.end(), messagePath.begin(), messagePath.end());
    PutIds(out, folder);
    PutU32(out, kIdentityMagic);
    PutIds(out, message);
    PutU32(out, kIdentityMagic);
    return true;
}

bool ReadMailClientMessageIdentity(const uint8_t* bytes, size_t n, MailClientMessageRecord& out,
                                   int32_t& storeKind) {
    if (!bytes || n != kMailClientMessageIdentitySize)
        return false;
    Cursor c(bytes, n);
    uint32_t head, a, b, cw, kind, tail;
    // All six words are read and both magic words compared before out or storeKind is touched, so
    // a rejected identity changes neither.
    if (!c.U32(head) || !c.U32(a) || !c.U32(b) || !c.U32(cw) || !c.U32(kind) || !c.U32(tail) ||
        head != kIdentityMagic || tail != kIdentityMagic)
        return false;
    memset(out.bytes, 0, sizeof(out.bytes));
    // The order changes here: the third word of the identity goes to offset 0, the second to
    // offset 4 and the fourth to offset 268.
    memcpy(out.bytes + 0, &b, 4);
    memcpy(out.bytes + 4, &a, 4);
    memcpy(out.bytes + 268, &cw, 4);
    storeKind = int32_t(kind);
    return true;
}

} // namespace scancore
