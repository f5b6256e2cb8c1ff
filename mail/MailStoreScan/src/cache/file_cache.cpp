/*
 * Keeps a fixed table that links entry identifiers to a value and a time stamp, so that a caller
 * can recognise work already done. The CRC of the identifier picks a home slot and its SHA-256
 * digest, held in a parallel array, confirms a match within a short run of slots. Lookup and store
 * both go through Hit, which also frees entries whose stamp has moved on. These two and the reset
 * take the cache mutex before touching the table, and do nothing when it could not be allocated.
 */
#include "mailstorescan/file_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Eight tables: the loop folds eight bytes per step (the same reflected CRC as byte by byte).
struct CrcTable {
    // value[t][i] is the CRC of byte i followed by t zero bytes, so eight lookups can be joined by
    // XOR. For i = 128 the inner loop shifts down to 1 and then yields 0xEDB88320, which is
    // value[0][128].
    uint32_t value[8][256];
    constexpr CrcTable() : value() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            value[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t)
                value[t][i] = (value[t - 1][i] >> 8) ^ value[0][value[t - 1][i] & 0xFF];
    }
};
constexpr CrcTable kCrcTable;

std::array<uint8_t, 32> DigestOf(const void* bytes, uint32_t length) {
    std::array<uint8_t, 32> digest{};
    SHA256(static_cast<const unsigned char*>(bytes), bytes ? length & 0xFFFF : 0, digest.data());
    return digest;
}

class Held {
public:
    explicit Held(mailcfg::SharedMutex& mutex) : mutex_(mutex), owned_(mutex.lock()) {}
    ~Held() {
        if (owned_)
            mutex_.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool owned() const { return owned_; }

private:
    mailcfg::SharedMutex& mutex_;
    bool owned_;
};

} // namespace

uint32_t CFileCache::Crc(const void* bytes, uint32_t length) {
    // Only the low 16 bits of the length count, as in both digest functions, so key and digest
    // cover the same bytes: 65540 is taken as 4.
    const uint16_t n = static_cast<uint16_t>(length);
    if (!bytes || n == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    const auto& t = kCrcTable.value;
    uint32_t crc = 0;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint32_t low = crc ^ (uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 |
                                    uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]];
    }
    for (; i < n; ++i)
        crc = t[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The algorithm fetched once and one context, used only under the cache mutex: the one-shot call
// looks the algorithm up and allocates a context for every entry identifier.
struct CFileCache::DigestState {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

void CFileCache::DigestStateEnd::operator()(DigestState* d) const {
    EVP_MD_CTX_free(d->ctx);
    EVP_MD_free(d->md);
    delete d;
}

CFileCache::Digest CFileCache::DigestHeld(const void* bytes, uint32_t length) {
    const size_t n = bytes ? length & 0xFFFF : 0;
    Digest digest{};
    unsigned int size = 0;
    DigestState* d = digester_.get();
    // A state that was never allocated, or a step that fails, falls through to the one-shot hash,
    // which gives the same digest.
    if (d && d->md && d->ctx && EVP_DigestInit_ex2(d->ctx, d->md, nullptr) &&
        EVP_DigestUpdate(d->ctx, bytes, n) && EVP_DigestFinal_ex(d->ctx, digest.data(), &size))
        return digest;
    return DigestOf(bytes, length);
}

CFileCache::CFileCache() : digester_(new (std::nothrow) DigestState) {
    table_.reset(new (std::nothrow) uint8_t[kTableBytes]());
    if (!table_)
        return;
    try {
        digests_.assign(kEntries, Digest{});
    } catch (...) {
        // A null table_ marks the cache as off, so failing to get the digest array has to take the
        // table down with it.
        table_.reset();
        return;
    }
    const uint32_t header[3] = {kEntries, 0, 0};
    std::memcpy(table_.get(), header, sizeof header);
}

CFileCache::Entry* CFileCache::entries() const {
    return reinterpret_cast<Entry*>(table_.get() + 12);
}

// Gives the home slot both for a match there and for no match, so the caller must compare again,
// as Hit does. The run does not stop at a free slot, so clearing one entry does not hide a later
// one.
uint32_t CFileCache::Find(uint32_t key, const Digest& digest) const {
    const uint32_t home = HomeSlot(key);
    if (home >= kEntries - kProbes)
        return home;
    for (uint32_t i = home; i < home + kProbes; ++i)
        if (entries()[i].crc == key && digests_[i] == digest)
            return i;
    return home;
}

uint32_t CFileCache::SlotForNew(uint32_t key, const Digest& digest) const {
    const uint32_t home = HomeSlot(key);
    const uint32_t found = Find(key, digest);
    if (found != home)
        return found;
    if (home >= kEntries - kProbes)
        return home;
    for (uint32_t i = home; i < home + kProbes; ++i)
        if (entries()[i].crc == 0 || (entries()[i].crc == key && digests_[i] == digest))
            return i;
    // With the whole run taken by other identifiers, the home slot is overwritten.
    return home;
}

uint32_t CFileCache::Hit(uint32_t key, const Digest& digest, uint32_t stamp) {
    const uint32_t slot = Find(key, digest);
    Entry& entry = entries()[slot];
    if (entry.crc != key || digests_[slot] != digest)
        return 0;
    // Stamps one apart still count as equal, in either direction; being unsigned, the larger must
    // come first.
    const uint32_t difference = entry.stamp > stamp ? entry.stamp - stamp : stamp - entry.stamp;
    if (difference <= 1)
        return entry.value;
    entry.crc = 0;
    entry.stamp = 0;
    return 0;
}

uint32_t CFileCache::ComprobarMensajeAnalizado(const void* entryId, uint32_t length,
                                               uint32_t stamp) {
    if (!table_)
        return 0;
    const uint32_t key = Crc(entryId, length);
    Held held(mutex_);
    return held.owned() ? Hit(key, DigestHeld(entryId, length), stamp) : 0;
}

uint32_t CFileCache::ComprobarYGuardarEnCache(const void* entryId, uint32_t length, uint32_t value,
                                              uint32_t stamp) {
    if (!table_)
        return 0;
    const uint32_t key = Crc(entryId, length);
    Held held(mutex_);
    if (!held.owned())
        return 0;
    const Digest digest = DigestHeld(entryId, length);
    // Stamp 0 accepts only entries stamped 0 or 1; with a nonzero value such an entry stays and
    // its value is returned. One stamped 305143007 is cleared by Hit and then written afresh.
    const uint32_t found = Hit(key, digest, 0);
    if (found == 0) {
        const uint32_t slot = SlotForNew(key, digest);
        entries()[slot] = Entry{key, value, stamp};
        digests_[slot] = digest;
    }
    return found;
}

void CFileCache::ResetearCache() {
    if (!table_)
        return;
    Held held(mutex_);
    // The lookups take a lock not obtained as a miss; a reset that cannot run is reported by an
    // exception.
    if (!held.owned())
        throw std::runtime_error("cache.lck not obtained");
    std::memset(table_.get() + 12, 0, kTableBytes - 12);
    for (Digest& d : digests_)
        d = Digest{};
}

uint32_t CFileCache::SlotOf(const void* entryId, uint32_t length) {
    return SlotForNew(Crc(entryId, length), DigestOf(entryId, length));
}

CFileCache& Cache() {
    static CFileCache cache;
    return cache;
}
