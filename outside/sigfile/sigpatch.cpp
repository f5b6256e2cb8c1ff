// Signature-file patches.
#include "sigpatch.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>

namespace vrx {

namespace {

// Turns the difference between two signature files into bytes and applies such bytes to a base.
// make_patch parses the base, lists changed or new parts as puts and dropped ones as removals, and
// seals the result with a digest. apply_patch checks that digest, decodes every entry through
// Reader, and only then parses the base and compares its number and digest with the recorded ones.
// Entries change a parsed copy that build_sigfile writes out last, so out stays empty for every
// status but ok.
constexpr size_t kHead = 56;
constexpr size_t kEntryHead = 16;
constexpr size_t kDigest = 32;

bool digest(const void* data, size_t size, unsigned char out[32]) {
    unsigned n = 0;
    return EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Bounds-checked little-endian reader over the patch bytes.
struct Reader {
    const unsigned char* p;
    size_t size, at = 0;
    bool u32(uint32_t& v) {
        // Comparing with the bytes left, not at + n with size, keeps a huge length from wrapping
        // the sum. The subtraction cannot wrap, since at only advances after this check.
        if (size - at < 4)
            return false;
        v = uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
            uint32_t(p[at + 3]) << 24;
        at += 4;
        return true;
    }
    bool bytes(size_t n, std::string& out) {
        if (size - at < n)
            return false;
        out.assign(reinterpret_cast<const char*>(p + at), n);
        at += n;
        return true;
    }
};

struct Entry {
    uint32_t id, format, action;
    std::string data;
};

} // namespace

const char* patch_status_text(PatchStatus status) {
    switch (status) {
    case PatchStatus::ok:
        return "ok";
    case PatchStatus::bad_patch:
        return "bad patch";
    case PatchStatus::base_mismatch:
        return "patch of another base file";
    case PatchStatus::bad_base:
        return "base is not a valid signature file";
    }
    return "unknown";
}

std::string make_patch(const std::string& base, const SigFile& next) {
    SigFile old;
    if (parse_sigfile(base.data(), base.size(), old) != SigStatus::ok || next.number == 0)
        return {};
    unsigned char d[kDigest];
    if (!digest(base.data(), base.size(), d))
        return {};
    std::vector<Entry> entries;
    for (const SigPart& p : next.parts) {
        const SigPart* q = old.part(p.id);
        // A part that is the same in both files gets no entry, so two equal files give a patch of
        // 56 + 32 = 88 bytes.
        if (!q || q->format != p.format || q->data != p.data)
            entries.push_back({p.id, p.format, 0, p.data});
    }
    for (const SigPart& q : old.parts)
        if (!next.part(q.id))
            entries.push_back({q.id, q.format, 1, {}});
    std::string s(kPatchMagic, 4);
    put32(s, kPatchFormat);
    put32(s, old.number);
    s.append(reinterpret_cast<const char*>(d), kDigest);
    put32(s, next.number);
    put32(s, next.date);
    put32(s, uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put32(s, e.id);
        put32(s, e.format);
        put32(s, e.action);
        put32(s, uint32_t(e.data.size()));
        s += e.data;
    }
    if (!digest(s.data(), s.size(), d))
        return {};
    s.append(reinterpret_cast<const char*>(d), kDigest);
    return s;
}

PatchStatus apply_patch(const std::string& base, const std::string& patch, std::string& out) {
    out.clear();
    // The size test comes first so that body below is at least 56 and the subtraction cannot wrap.
    if (patch.size() < kHead + kDigest || std::memcmp(patch.data(), kPatchMagic, 4) != 0)
        return PatchStatus::bad_patch;
    unsigned char d[kDigest];
    const size_t body = patch.size() - kDigest;
    if (!digest(patch.data(), body, d) || std::memcmp(d, patch.data() + body, kDigest) != 0)
        return PatchStatus::bad_patch;
    // Reading starts after the 4 magic bytes and ends at body, so the trailing digest is never
    // taken for an entry.
    Reader r{reinterpret_cast<const unsigned char*>(patch.data()), body, 4};
    uint32_t format = 0, baseNumber = 0, number = 0, date = 0, count = 0;
    std::string baseDigest;
    if (!r.u32(format) || format != kPatchFormat || !r.u32(baseNumber) ||
        !r.bytes(kDigest, baseDigest) || !r.u32(number) || !r.u32(date) || !r.u32(count) ||
        number == 0 || count > kSigMaxParts)
        return PatchStatus::bad_patch;
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e{};
        uint32_t length = 0;
        // The order matters: a removal with data is refused before anything is read, and bytes()
        // checks length against what is left before it copies.
        if (!r.u32(e.id) || !r.u32(e.format) || !r.u32(e.action) || !r.u32(length) ||
            e.action > 1 || e.format >= kPartFormatCount || (e.action == 1 && length != 0) ||
            !r.bytes(length, e.data))
            return PatchStatus::bad_patch;
        entries.push_back(std::move(e));
    }
    // The entries must end exactly where the digest begins; leftover bytes refuse the patch.
    if (r.at != body)
        return PatchStatus::bad_patch;
    SigFile file;
    if (parse_sigfile(base.data(), base.size(), file) != SigStatus::ok)
        return PatchStatus::bad_base;
    if (!digest(base.data(), base.size(), d) || file.number != baseNumber ||
        std::memcmp(d, baseDigest.data(), kDigest) != 0)
        return PatchStatus::base_mismatch;
    // Each entry sees the result of those before it, so of two puts for one id the later wins.
    for (const Entry& e : entries) {
        auto it = file.parts.begin();
        while (it != file.parts.end() && it->id != e.id)
            ++it;
        if (e.action == 1) {
            if (it != file.parts.end())
                file.parts.erase(it);
        } else if (it != file.parts.end()) {
            it->format = e.format;
            it->data = e.data;
        } else {
            file.parts.push_back({e.id, e.format, e.data});
        }
    }
    // Checked after the last entry, because make_patch writes puts before removals: swapping one
    // part of a 4096-part base passes through 4097.
    if (file.parts.size() > kSigMaxParts)
        return PatchStatus::bad_patch;
    file.number = number;
    file.date = date;
    out = build_sigfile(file);
    return PatchStatus::ok;
}

} // namespace vrx
