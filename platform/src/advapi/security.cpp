// Security descriptors: absolute (pointers) and self-relative (offsets) forms, SDDL text, and
// the descriptors kept for files, registry keys and named objects.
#include "secutil.h"

#include "access.h"
#include "core/objects.h"
#include "kernel/paths.h"
#include "regstore.h"
#include "core/root.h"
#include "sdcache.h"
#include "token.h"
#include "winsta.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace winlayer {
namespace {

// The fixed part of a self-relative descriptor: revision, a spare byte, the control word and four
// 32-bit offsets, 20 bytes together. Offsets count from its start, so a valid part cannot begin
// below this value.
constexpr size_t kRelHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
// Name of the extended attribute that keeps a file's descriptor (self-relative bytes).
constexpr const char* kFileSdXattr = "user.winlayer.sd";
// Longest descriptor kept for a file.
constexpr size_t kMaxFileSd = 64 * 1024;

// The control word sits at byte 2 in both forms, so this test works before the layout is known.
bool is_relative(const void* sd) {
    return load_u16(static_cast<const uint8_t*>(sd) + 2) & SE_SELF_RELATIVE;
}

// Copies a SID / ACL of at most `limit` bytes at `p`; false when it is not a valid one.
bool take_sid(const void* p, size_t limit, Bytes& out) {
    size_t n = sid_size(p, limit);
    if (!n)
        return false;
    out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return true;
}
bool take_acl(const void* p, size_t limit, Bytes& out) {
    size_t n = acl_size(p, limit);
    if (!n)
        return false;
    out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return true;
}

// The header fields both forms share: revision 1; the control word into `out`.
bool read_header(const uint8_t* b, SdParts& out) {
    if (b[0] != SECURITY_DESCRIPTOR_REVISION)
        return false;
    WORD control = load_u16(b + 2);
    // The self-relative bit describes the layout of the input, not its contents, so it is dropped
    // here and sd_write adds it back for its own output. The two present bits are also copied into
    // separate flags, which the merging and writing code uses.
    out.control = control & ~SE_SELF_RELATIVE;
    out.dacl_present = control & SE_DACL_PRESENT;
    out.sacl_present = control & SE_SACL_PRESENT;
    return true;
}

} // namespace

// Parses a self-relative descriptor of `len` bytes into owned copies, so `out` does not point into
// `data`. After a false return `out` may still hold the parts read before the faulty one and
// should not be used.
bool sd_read_stored(const void* data, size_t len, SdParts& out) {
    out = SdParts{};
    if (!data || len < kRelHeader)
        return false;
    const auto* base = static_cast<const uint8_t*>(data);
    if (!read_header(base, out) || !(load_u16(base + 2) & SE_SELF_RELATIVE))
        return false;
    // A part at offset `at` (0: absent) runs to the end of the bytes at most.
    auto take = [&](size_t at, bool acl, Bytes& to) {
        DWORD off = load_u32(base + at);
        // An offset has to lie after the header and inside the buffer: with 48 bytes, 20 to 47
        // pass. The SID or ACL is then measured against the remaining len - off bytes, so one that
        // runs past the end is refused.
        if (off < kRelHeader || off >= len)
            return false;
        return acl ? take_acl(base + off, len - off, to) : take_sid(base + off, len - off, to);
    };
    constexpr size_t kOwner = 4, kGroup = 8, kSacl = 12, kDacl = 16;
    if (load_u32(base + kOwner) && !take(kOwner, false, out.owner))
        return false;
    if (load_u32(base + kGroup) && !take(kGroup, false, out.group))
        return false;
    // The present bit decides whether the DACL offset is looked at. Present with offset 0 is a
    // NULL DACL, which grants full access to everyone. That differs from a present ACL with no
    // entries, which grants nothing, and from no DACL at all. The three cases have to stay
    // distinct through reading, merging and writing.
    if (out.dacl_present) {
        if (!load_u32(base + kDacl))
            out.dacl_null = true;
        else if (!take(kDacl, true, out.dacl))
            return false;
    }
    if (out.sacl_present) {
        if (!load_u32(base + kSacl))
            out.sacl_null = true;
        else if (!take(kSacl, true, out.sacl))
            return false;
    }
    return true;
}

// Reads a descriptor in whichever form the caller passes. The parts are copied, so the caller's
// memory is not needed after the return.
bool sd_read_caller(const void* sd, SdParts& out) {
    out = SdParts{};
    if (!sd)
        return false;
    if (is_relative(sd)) // the caller's own bytes: its offsets are believed
        return sd_read_stored(sd, SIZE_MAX / 2, out);
    // The form is settled before this copy, because a self-relative descriptor may be just 20
    // bytes long while the absolute struct with 64-bit pointers takes 40.
    SECURITY_DESCRIPTOR a;
    std::memcpy(&a, sd, sizeof a);
    if (!read_header(static_cast<const uint8_t*>(sd), out))
        return false;
    // Pointers come without lengths, so the largest possible size serves as the limit:
    // SECURITY_MAX_SID_SIZE for a SID and 0xFFFF for an ACL, whose own size field is 16 bits wide.
    if (a.Owner && !take_sid(a.Owner, SECURITY_MAX_SID_SIZE, out.owner))
        return false;
    if (a.Group && !take_sid(a.Group, SECURITY_MAX_SID_SIZE, out.group))
        return false;
    if (out.dacl_present) {
        if (!a.Dacl)
            out.dacl_null = true;
        else if (!take_acl(a.Dacl, 0xFFFF, out.dacl))
            return false;
    }
    if (out.sacl_present) {
        if (!a.Sacl)
            out.sacl_null = true;
        else if (!take_acl(a.Sacl, 0xFFFF, out.sacl))
            return false;
    }
    return true;
}

// Builds the self-relative form. The parts are appended behind a reserved header, and the header
// is filled in last, when the offsets are known. For an owner BA of 16 bytes and a group SY of 12
// with no ACLs, the owner lands at 20, the group at 36, and the result is 48 bytes long.
Bytes sd_write(const SdParts& p) {
    Bytes out(kRelHeader);
    SECURITY_DESCRIPTOR_RELATIVE h{};
    h.Revision = SECURITY_DESCRIPTOR_REVISION;
    // The present bits are recomputed from the flags, since sddl_parse and select_parts set the
    // flags without bringing those bits of the control word into line.
    h.Control = static_cast<WORD>((p.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) |
                                  SE_SELF_RELATIVE | (p.dacl_present ? SE_DACL_PRESENT : 0) |
                                  (p.sacl_present ? SE_SACL_PRESENT : 0));
    auto put = [&](const Bytes& b) -> DWORD {
        if (b.empty())
            return 0;
        DWORD off = static_cast<DWORD>(out.size());
        out.insert(out.end(), b.begin(), b.end());
        // Padding puts the next part on a 4-byte boundary. The 20-byte header already ends on one,
        // so the first part is aligned too.
        while (out.size() & 3)
            out.push_back(0);
        return off;
    };
    // A NULL ACL sets the present bit above but writes no bytes, so its offset stays 0 and
    // sd_read_stored sees a NULL ACL again.
    if (p.sacl_present && !p.sacl_null)
        h.Sacl = put(p.sacl);
    if (p.dacl_present && !p.dacl_null)
        h.Dacl = put(p.dacl);
    h.Owner = put(p.owner);
    h.Group = put(p.group);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// Copies into a block from LocalAlloc, which the receiving program releases with LocalFree. One
// byte is requested for an empty input, so that a null result is left to mean failure, with the
// last error set.
void* local_copy(const void* data, size_t n) {
    void* p = LocalAlloc(LMEM_FIXED, n ? n : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (n)
        std::memcpy(p, data, n);
    return p;
}

char* local_string(const std::string& s) {
    return static_cast<char*>(local_copy(s.c_str(), s.size() + 1));
}

// ---------------------------------------------------------------------------------------------
// SDDL

namespace {

// One right and its mask. parse_rights combines masks by name, while format_acl looks for an entry
// equal to the whole mask. Where two names share a mask the earlier one is printed: KX is read as
// 0x00020019 and written back as KR.
struct RightName {
    const char* name;
    DWORD mask;
};
// Two-letter access rights of SDDL; the full-mask ones first so that formatting prefers them.
constexpr RightName kRights[] = {
    {"GA", GENERIC_ALL},  {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
    {"FA", 0x001F01FF},   {"FR", 0x00120089},   {"FW", 0x00120116},    {"FX", 0x001200A0},
    {"KA", 0x000F003F},   {"KR", 0x00020019},   {"KW", 0x00020006},    {"KX", 0x00020019},
    {"RC", READ_CONTROL}, {"SD", DELETE},       {"WD", WRITE_DAC},     {"WO", WRITE_OWNER},
    {"RP", 0x00000010},   {"WP", 0x00000020},   {"CC", 0x00000001},    {"DC", 0x00000002},
    {"LC", 0x00000004},   {"SW", 0x00000008},   {"LO", 0x00000080},    {"DT", 0x00000040},
    {"CR", 0x00000100},
};

struct FlagName {
    const char* name;
    BYTE flag;
};
// FA here is the failed-access flag, while FA in kRights is a file mask; the field of the ACE
// tells them apart. format_acl prints flags in this order.
constexpr FlagName kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE},
    {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

// Keeps empty fields, which parse_ace relies on to count positions: "A;;FA;;;SY" gives six fields,
// of which the second, fourth and fifth are empty. An empty input gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Accepts a hexadecimal number, a decimal number or a run of two-letter names. Empty text is valid
// and gives mask 0. "FRFW" gives 0x00120089 | 0x00120116 = 0x0012019F. A false return sets no last
// error here; parse_ace does that.
bool parse_rights(const std::string& text, DWORD& mask) {
    std::string t = upper(trim(text));
    mask = 0;
    if (t.empty())
        return true;
    if (t.size() > 2 && t[0] == '0' && t[1] == 'X') {
        char* end = nullptr;
        unsigned long v = std::strtoul(t.c_str(), &end, 16);
        if (*end || v > 0xFFFFFFFFul)
            return false;
        mask = static_cast<DWORD>(v);
        return true;
    }
    if (t[0] >= '0' && t[0] <= '9') {
        char* end = nullptr;
        unsigned long v = std::strtoul(t.c_str(), &end, 10);
        if (*end || v > 0xFFFFFFFFul)
            return false;
        mask = static_cast<DWORD>(v);
        return true;
    }
    if (t.size() & 1)
        return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        bool found = false;
        for (const RightName& r : kRights)
            if (t.compare(i, 2, r.name) == 0) {
                mask |= r.mask;
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

// One "(type;flags;rights;object;inherited-object;sid)" into `acl`.
bool parse_ace(const std::string& body, Bytes& acl, WORD& count) {
    // The six fields are required even when blank. Nothing is appended to `acl` until the last
    // check has passed, so a failed ACE leaves the list and the count unchanged.
    auto f = split(body, ';');
    if (f.size() != 6)
        return fail(ERROR_INVALID_ACL);
    std::string type = upper(trim(f[0]));
    BYTE t;
    if (type == "A")
        t = ACCESS_ALLOWED_ACE_TYPE;
    else if (type == "D")
        t = ACCESS_DENIED_ACE_TYPE;
    else if (type == "AU")
        t = SYSTEM_AUDIT_ACE_TYPE;
    else
        return fail(ERROR_INVALID_ACL);
    std::string flags = upper(trim(f[1]));
    if (flags.size() & 1)
        return fail(ERROR_INVALID_ACL);
    BYTE fl = 0;
    // Flags come as pairs of letters: "OICI" sets 0x1 and 0x2, giving 3. An unknown pair fails the
    // ACE, since dropping it could change who inherits the entry.
    for (size_t i = 0; i < flags.size(); i += 2) {
        bool found = false;
        for (const FlagName& n : kAceFlags)
            if (flags.compare(i, 2, n.name) == 0) {
                fl |= n.flag;
                found = true;
            }
        if (!found)
            return fail(ERROR_INVALID_ACL);
    }
    DWORD mask = 0;
    if (!parse_rights(f[2], mask))
        return fail(ERROR_INVALID_ACL);
    if (!trim(f[3]).empty() || !trim(f[4]).empty()) // object ACEs are not kept
        return fail(ERROR_INVALID_ACL);
    auto sid = sid_parse(trim(f[5]));
    if (!sid)
        return fail(ERROR_INVALID_SID);
    // An ACE is a 4-byte header, a 4-byte mask and the SID, so SY with its 12-byte SID gives 20.
    // SID sizes are multiples of 4, so the entries stay aligned without padding.
    size_t size = 8 + sid->size();
    size_t at = acl.size();
    acl.resize(at + size);
    ACE_HEADER h{t, fl, static_cast<WORD>(size)};
    std::memcpy(acl.data() + at, &h, 4);
    std::memcpy(acl.data() + at + 4, &mask, 4);
    std::memcpy(acl.data() + at + 8, sid->data(), sid->size());
    ++count;
    return true;
}

// "P", "AI", "AR", "NO_ACCESS_CONTROL" and the ACEs of a D: or S: part.
bool parse_acl(const std::string& text, bool dacl, SdParts& p) {
    // Two loops share this index: the first takes control words up to the opening parenthesis, the
    // second takes the ACEs. For "PAI(A;;FA;;;SY)" the first loop takes P and AI and the second
    // takes one ACE. `p` is changed once the whole text has parsed.
    size_t i = 0;
    WORD control = 0;
    bool null_acl = false;
    while (i < text.size() && text[i] != '(') {
        std::string rest = upper(text.substr(i));
        if (rest.rfind("NO_ACCESS_CONTROL", 0) == 0) {
            null_acl = true;
            i += 17;
        } else if (rest.rfind("AI", 0) == 0) {
            control |= dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
            i += 2;
        } else if (rest.rfind("AR", 0) == 0) {
            control |= dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
            i += 2;
        } else if (rest[0] == 'P') {
            control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
            i += 1;
        } else if (rest[0] == ' ') {
            ++i;
        } else {
            return fail(ERROR_INVALID_ACL);
        }
    }
    // Reserves the 8-byte ACL header, which is filled in when the size and the count are known.
    // Without ACEs the result is still a present, empty ACL: "D:" alone gives a DACL that grants
    // nothing, unlike NO_ACCESS_CONTROL.
    Bytes acl(sizeof(ACL));
    WORD count = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (text[i] != '(')
            return fail(ERROR_INVALID_ACL);
        size_t close = text.find(')', i);
        if (close == std::string::npos)
            return fail(ERROR_INVALID_ACL);
        if (!parse_ace(text.substr(i + 1, close - i - 1), acl, count))
            return false;
        i = close + 1;
    }
    // A NULL ACL has no place for entries, so the word together with ACEs is a contradiction and
    // is refused.
    if (null_acl && count)
        return fail(ERROR_INVALID_ACL);
    // AclSize is a 16-bit field and the sizes here are multiples of 4, so 0xFFFC is the largest
    // that fits.
    if (acl.size() > 0xFFFC)
        return fail(ERROR_INVALID_ACL);
    ACL h{ACL_REVISION, 0, static_cast<WORD>(acl.size()), count, 0};
    std::memcpy(acl.data(), &h, sizeof h);
    p.control |= control;
    if (dacl) {
        p.dacl_present = true;
        p.dacl_null = null_acl;
        if (!null_acl)
            p.dacl = std::move(acl);
    } else {
        p.sacl_present = true;
        p.sacl_null = null_acl;
        if (!null_acl)
            p.sacl = std::move(acl);
    }
    return true;
}

std::string format_sid(const uint8_t* sid, size_t len) {
    std::string t = sid_text(sid, len);
    std::string a = sid_alias(t);
    return a.empty() ? t : a;
}

// The ACEs SDDL names here (allowed, denied, audit); a list that is not a valid ACL gives the
// ACEs before the fault.
std::string format_acl(const Bytes& acl) {
    std::string out;
    acl_for_each(acl.data(), acl.size(), [&](const AceView& ace) {
        const char* type = ace.type == ACCESS_ALLOWED_ACE_TYPE  ? "A"
                           : ace.type == ACCESS_DENIED_ACE_TYPE ? "D"
                           : ace.type == SYSTEM_AUDIT_ACE_TYPE  ? "AU"
                                                                : nullptr;
        if (!type || !ace.known)
            return;
        std::string flags;
        for (const FlagName& n : kAceFlags)
            if (ace.flags & n.flag)
                flags += n.name;
        std::string rights;
        // A name is used when it equals the full mask. A mask built from several names is printed
        // as a number: "RCSD" parses to 0x30000 and comes back as 0x30000, which parse_rights
        // reads as the same mask.
        for (const RightName& r : kRights)
            if (r.mask == ace.mask) {
                rights = r.name;
                break;
            }
        if (rights.empty()) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%x", ace.mask);
            rights = buf;
        }
        out += std::string("(") + type + ";" + flags + ";" + rights + ";;;" +
               format_sid(ace.sid, ace.sid_len) + ")";
    });
    return out;
}

} // namespace

// Turns SDDL into self-relative bytes: the text is cut into keyed parts, these are parsed into one
// SdParts, and sd_write lays it out. Empty text is accepted and gives a bare 20-byte header. A
// failure returns nullopt with the last error set.
std::optional<Bytes> sddl_parse(const std::string& text) {
    SdParts p;
    // Split into the O:, G:, D:, S: parts; a part runs to the next "X:" outside parentheses.
    size_t i = 0;
    int depth = 0;
    std::vector<std::pair<char, std::string>> parts;
    while (i < text.size()) {
        char c = text[i];
        // A key is recognised by the colon after it, so in "O:BAG:SY" the owner ends at the A and
        // G: opens the group. The depth test keeps text inside an ACE from being taken for a key.
        if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' && std::strchr("OGDSogds", c)) {
            parts.emplace_back(static_cast<char>(c & ~0x20), std::string());
            i += 2;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        if (parts.empty()) {
            if (c == ' ') {
                ++i;
                continue;
            }
            SetLastError(ERROR_INVALID_PARAMETER);
            return std::nullopt;
        }
        parts.back().second += c;
        ++i;
    }
    for (auto& [key, body] : parts) {
        // A repeated O: or G: replaces the earlier value.
        if (key == 'O' || key == 'G') {
            auto sid = sid_parse(trim(body));
            if (!sid) {
                SetLastError(ERROR_INVALID_SID);
                return std::nullopt;
            }
            (key == 'O' ? p.owner : p.group) = *sid;
        } else if (!parse_acl(trim(body), key == 'D', p)) {
            return std::nullopt;
        }
    }
    return sd_write(p);
}

// Writes the requested parts that are present, in the order O, G, D, S, in a form sddl_parse
// accepts. A part that was asked for but is missing is left out without an error, so the result
// may be empty.
std::string sddl_format(const SdParts& p, SECURITY_INFORMATION info) {
    std::string out;
    if ((info & OWNER_SECURITY_INFORMATION) && !p.owner.empty())
        out += "O:" + format_sid(p.owner.data(), p.owner.size());
    if ((info & GROUP_SECURITY_INFORMATION) && !p.group.empty())
        out += "G:" + format_sid(p.group.data(), p.group.size());
    // Gives the control words that go in front of the ACEs, where parse_acl expects them: a
    // protected, auto-inherited DACL starts with "D:PAI".
    auto flags = [&](bool dacl) {
        std::string f;
        if (p.control & (dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED))
            f += "P";
        if (p.control & (dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ))
            f += "AR";
        if (p.control & (dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED))
            f += "AI";
        return f;
    };
    if ((info & DACL_SECURITY_INFORMATION) && p.dacl_present)
        out += "D:" + flags(true) + (p.dacl_null ? "NO_ACCESS_CONTROL" : format_acl(p.dacl));
    if ((info & SACL_SECURITY_INFORMATION) && p.sacl_present)
        out += "S:" + flags(false) + (p.sacl_null ? "NO_ACCESS_CONTROL" : format_acl(p.sacl));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Descriptors of new objects, files and keys

namespace {

// Keeps the parts of `in` that `info` names and returns the merged descriptor.
SdParts merge_parts(const SdParts& old, const SdParts& in, SECURITY_INFORMATION info) {
    // Starts from the old descriptor, so parts that `info` does not name survive a set call. An
    // empty owner in `in` clears the old one when its bit is given.
    SdParts out = old;
    if (info & OWNER_SECURITY_INFORMATION)
        out.owner = in.owner;
    if (info & GROUP_SECURITY_INFORMATION)
        out.group = in.group;
    if (info & DACL_SECURITY_INFORMATION) {
        out.dacl_present = in.dacl_present;
        out.dacl_null = in.dacl_null;
        out.dacl = in.dacl;
        // These three bits describe the DACL being replaced, so they come from the new descriptor,
        // while the other control bits stay as they were.
        out.control = static_cast<WORD>(
            (out.control & ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED)) |
            (in.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED)));
        // The explicit request bits are applied after the copy, so they win over the new control
        // word. With both given, the unprotect step runs last and the DACL ends up unprotected.
        if (info & PROTECTED_DACL_SECURITY_INFORMATION)
            out.control |= SE_DACL_PROTECTED;
        if (info & UNPROTECTED_DACL_SECURITY_INFORMATION)
            out.control &= ~SE_DACL_PROTECTED;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.sacl_present = in.sacl_present;
        out.sacl_null = in.sacl_null;
        out.sacl = in.sacl;
    }
    return out;
}

// The parts of a descriptor that `info` asks for.
SdParts select_parts(const SdParts& p, SECURITY_INFORMATION info) {
    // Starting from an empty SdParts leaves an unrequested ACL with its present flag false.
    // sd_write then leaves the present bit out too, even though the control word is copied from
    // the source.
    SdParts out;
    out.control = p.control;
    if (info & OWNER_SECURITY_INFORMATION)
        out.owner = p.owner;
    if (info & GROUP_SECURITY_INFORMATION)
        out.group = p.group;
    if (info & DACL_SECURITY_INFORMATION) {
        out.dacl_present = p.dacl_present;
        out.dacl_null = p.dacl_null;
        out.dacl = p.dacl;
    } else {
        // These bits say nothing useful without the DACL they describe, so they are dropped when
        // it was not requested.
        out.control &= ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED |
                         SE_DACL_AUTO_INHERIT_REQ);
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.sacl_present = p.sacl_present;
        out.sacl_null = p.sacl_null;
        out.sacl = p.sacl;
    }
    return out;
}

// Rights a Set*Security call needs on the existing descriptor.
ACCESS_MASK rights_to_set(SECURITY_INFORMATION info) {
    // Owner and group share WRITE_OWNER, the DACL needs WRITE_DAC and the SACL needs
    // ACCESS_SYSTEM_SECURITY. Setting owner and DACL together thus takes both WRITE_OWNER and
    // WRITE_DAC. If `info` names none of these parts the result is 0, and the mask tests on
    // handles pass.
    ACCESS_MASK m = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
        m |= WRITE_OWNER;
    if (info & DACL_SECURITY_INFORMATION)
        m |= WRITE_DAC;
    if (info & SACL_SECURITY_INFORMATION)
        m |= ACCESS_SYSTEM_SECURITY;
    return m;
}
// One right, READ_CONTROL, covers owner, group and DACL. The SACL has a right of its own, so
// READ_CONTROL alone does not open it.
ACCESS_MASK rights_to_get(SECURITY_INFORMATION info) {
    ACCESS_MASK m = 0;
    if (info &
        (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
        m |= READ_CONTROL;
    if (info & SACL_SECURITY_INFORMATION)
        m |= ACCESS_SYSTEM_SECURITY;
    return m;
}

// Answers a Get*Security call: the selected parts into the caller's buffer, 122 with the
// size when it is short.
BOOL answer(const Bytes& stored, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
            LPDWORD needed) {
    SdParts p;
    if (!sd_read_stored(stored.data(), stored.size(), p))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    // The descriptor is written anew instead of copied, because leaving parts out moves the
    // offsets of the others.
    Bytes out = sd_write(select_parts(p, info));
    // The size goes out before the length test, which is what makes a first call with a null
    // buffer useful; GetNamedSecurityInfoA depends on this order.
    if (needed)
        *needed = static_cast<DWORD>(out.size());
    if (!sd || length < out.size())
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(sd, out.data(), out.size());
    return TRUE;
}

// Side store for file descriptors where the file system keeps no user xattrs: one file per
// host path under <root>/security/files, named by a hash of the path.
std::string side_store_path(const std::string& host) {
    // Mixes the path byte by byte into 64 bits and prints them as 16 hex digits, so a long path
    // still gives a short file name without slashes. Two paths can share a name, which is why the
    // path itself is stored in the file.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : host)
        h = (h ^ c) * 1099511628211ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return machine_root() + "/security/files/" + buf;
}

// The side store's file holds the host path on its first line, then the descriptor.
std::optional<Bytes> side_store_read(const std::string& host) {
    int fd = ::open(side_store_path(host).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while (text.size() <= host.size() + 1 + kMaxFileSd &&
           (n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t eol = text.find('\n');
    // The first line has to equal the host path in full. Otherwise the entry belongs to another
    // path with the same hash and is treated as absent.
    if (eol == std::string::npos || text.compare(0, eol, host) != 0 || eol != host.size())
        return std::nullopt;
    return Bytes(text.begin() + static_cast<std::ptrdiff_t>(eol + 1), text.end());
}

// The descriptor in the file's extended attribute: true with `out` set (nullopt: the file
// system keeps attributes but the file has none), false when the attribute cannot be read
// (no attributes on this file system, too large, ...), which sends the caller to the side store.
bool xattr_read(const std::string& host, KeptSd& out) {
    // A first try with a stack buffer handles values up to 4096 bytes in one system call. A result
    // of 0 is a present but empty attribute, kept apart from nullopt so that check_file_access can
    // reject it.
    uint8_t small[4096];
    ssize_t n = getxattr(host.c_str(), kFileSdXattr, small, sizeof small);
    if (n >= 0) {
        out = Bytes(small, small + n);
        return true;
    }
    // ENODATA is a definite answer, so it returns true and may be cached. It says nothing about
    // the side store, which file_security still asks.
    if (errno == ENODATA) {
        out = std::nullopt;
        return true;
    }
    // ERANGE means that the value is larger than the buffer, which is worth another try with a
    // bigger one. Other errors send the caller to the side store.
    if (errno != ERANGE)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) { // grown meanwhile: ask again
        // A null buffer of size 0 asks for the current length. The value can grow before the next
        // call, which then fails with ERANGE and starts another round, up to three in total.
        ssize_t size = getxattr(host.c_str(), kFileSdXattr, nullptr, 0);
        if (size < 0 || static_cast<size_t>(size) > kMaxFileSd)
            return false;
        Bytes buf(static_cast<size_t>(size));
        n = getxattr(host.c_str(), kFileSdXattr, buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            out = std::move(buf);
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// Written to a temporary file and renamed over the old one: a crash of this process leaves
// the old or the new descriptor, never a torn one (no protection against a system crash).
bool side_store_write(const std::string& host, const Bytes& sd) {
    // The directories are made one level at a time, as mkdir does not create parents. Its results
    // are ignored: the directories may exist already, and a real failure shows when the temporary
    // file cannot be opened.
    std::string dir = machine_root() + "/security";
    mkdir(dir.c_str(), 0777);
    dir += "/files";
    mkdir(dir.c_str(), 0777);
    std::string path = side_store_path(host), tmp = path + ".tmp" + std::to_string(getpid());
    {
        // The inner scope closes the stream before the rename. The explicit flush brings write
        // errors, such as a full disk, to light while they can still be returned and the old file
        // is in place.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        f << host << '\n';
        f.write(reinterpret_cast<const char*>(sd.data()), static_cast<std::streamsize>(sd.size()));
        if (!f.flush())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Translates and checks that the file exists (2 / 3 otherwise).
bool existing_host_path(LPCSTR path, std::string& host) {
    if (!path || !*path)
        return fail(ERROR_INVALID_PARAMETER);
    if (!host_path(path, host))
        return false;
    struct stat st;
    // When the file cannot be examined, a second stat on the text before the last slash picks the
    // error: for /d/a.txt it is file-not-found if /d exists and path-not-found if it does not.
    if (stat(host.c_str(), &st) != 0) {
        size_t slash = host.rfind('/');
        struct stat pst;
        bool parent = slash != std::string::npos && stat(host.substr(0, slash).c_str(), &pst) == 0;
        return fail(parent ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    return true;
}

// Used for the built-in default texts. A parse failure becomes empty bytes, which sd_read_stored
// refuses, so it ends as an invalid descriptor and not as an open one.
Bytes sddl_or_empty(const char* text) {
    auto b = sddl_parse(text);
    return b ? *b : Bytes();
}

} // namespace

// Finds a file's descriptor: the cache first, then the extended attribute, then the side store.
// nullopt means that no descriptor was found. `st` must describe the same file as `host`; when it
// is null the cache is neither asked nor filled.
std::optional<std::vector<uint8_t>> file_security(const std::string& host, const struct stat* st) {
    KeptSd kept;
    // A remembered nullopt means just that the attribute was missing. The side store is still
    // asked, because writing there does not touch the file's change time and so would not make the
    // cached answer miss.
    if (st && sd_cache_find(*st, kept))
        return kept ? kept : side_store_read(host);
    // The clock is read before the attribute, so time spent on the read cannot make a recent
    // change look settled.
    struct timespec read_at = sd_cache_clock();
    if (!xattr_read(host, kept))
        return side_store_read(host);
    if (st)
        sd_cache_keep(*st, read_at, kept);
    return kept ? kept : side_store_read(host);
}

bool set_file_security(const std::string& host, const std::vector<uint8_t>& sd) {
    // Flags of 0 create or replace the attribute. Either one moves the file's change time, which
    // makes cached entries for the old descriptor miss without an explicit reset.
    if (setxattr(host.c_str(), kFileSdXattr, sd.data(), sd.size(), 0) == 0) {
        // An older side-store entry would come back into use if the attribute were deleted later,
        // so it is removed. There may be none, so the result is ignored.
        std::remove(side_store_path(host).c_str());
        return true;
    }
    // These errors are taken to mean that the attribute cannot be kept on this file, so the side
    // store takes over. Others, such as a lack of space, fail the call.
    if (errno != ENOTSUP && errno != EPERM && errno != EOPNOTSUPP)
        return fail(ERROR_ACCESS_DENIED);
    if (!side_store_write(host, sd))
        return fail(ERROR_ACCESS_DENIED);
    return true;
}

// A file with no descriptor passes this check whatever `desired` holds. With one, check_access
// decides on the stored bytes.
bool check_file_access(const std::string& host, ACCESS_MASK desired, const struct stat* st) {
    auto sd = file_security(host, st);
    if (!sd)
        return true;
    if (sd->empty()) // an empty attribute is no descriptor at all: damaged, not "none"
        return fail(ERROR_INVALID_SECURITY_DESCR);
    return check_access(sd->data(), sd->size(), desired, kFileMapping);
}

// Accepts either form and returns fresh self-relative bytes. A descriptor that cannot be read
// gives an empty vector, which is distinct from success because a valid result has at least the
// header.
std::vector<uint8_t> to_self_relative(const void* sd) {
    SdParts p;
    if (!sd_read_caller(sd, p))
        return {};
    return sd_write(p);
}

} // namespace winlayer

using namespace winlayer;

// ---------------------------------------------------------------------------------------------
// Descriptor records

// Writes an empty absolute descriptor (no owner, group or ACLs).
WL_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd)
        return fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION);
    // Zeroing makes the part pointers null and clears the control word, which leaves the
    // descriptor absolute with neither ACL present.
    std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// Parses the whole descriptor (its SIDs and ACLs).
WL_API BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        SdParts p;
        if (!sd_read_caller(sd, p))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        return TRUE;
    });
}

// Header plus the parts (the self-relative size; absolute: sizeof the pointer form + parts).
WL_API DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    return guarded<DWORD>(0, [&]() -> DWORD {
        SdParts p;
        if (!sd_read_caller(sd, p))
            return 0;
        size_t n = sd_write(p).size();
        // The pointer form has a larger header: with 64-bit pointers it takes 40 bytes instead of
        // 20, so 20 are added.
        if (!is_relative(sd))
            n += sizeof(SECURITY_DESCRIPTOR) - kRelHeader;
        return static_cast<DWORD>(n);
    });
}

namespace {
// Checks a descriptor for Get*/Set* calls: revision 1, and for setters the absolute form.
bool check_sd(PSECURITY_DESCRIPTOR sd, bool setter) {
    if (!sd)
        return fail(ERROR_INVALID_PARAMETER);
    // Revision and Control have the same place in both forms, so reading them through the absolute
    // struct works for either.
    auto* h = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (h->Revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION);
    // Setters store pointers, and the 32-bit offset fields of the self-relative form have no room
    // for 64-bit ones.
    if (setter && (h->Control & SE_SELF_RELATIVE))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    return true;
}

// Address of a part: a pointer of the absolute form or base + offset of the self-relative one.
void* part_of(PSECURITY_DESCRIPTOR sd, int which) {
    // `which` is 0 for the owner, 1 for the group, 2 for the SACL and 3 for the DACL, following
    // the header fields. An offset of 0 becomes null, matching an unset pointer in the absolute
    // form.
    if (is_relative(sd)) {
        auto* r = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd);
        DWORD off = which == 0 ? r->Owner : which == 1 ? r->Group : which == 2 ? r->Sacl : r->Dacl;
        return off ? static_cast<BYTE*>(sd) + off : nullptr;
    }
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    return which == 0 ? a->Owner : which == 1 ? a->Group : which == 2 ? (void*)a->Sacl : a->Dacl;
}

BOOL get_acl(PSECURITY_DESCRIPTOR sd, WORD present_bit, WORD defaulted_bit, int which,
             LPBOOL present, PACL* acl, LPBOOL defaulted) {
    // check_sd sets its own last error, which is kept when the output pointers are fine. A null
    // output pointer gives ERROR_INVALID_PARAMETER instead.
    if (!check_sd(sd, false) || !present || !acl || !defaulted)
        return present && acl && defaulted ? FALSE : fail(ERROR_INVALID_PARAMETER);
    WORD c = static_cast<SECURITY_DESCRIPTOR*>(sd)->Control;
    *present = (c & present_bit) != 0;
    // With no ACL present, `acl` and `defaulted` are left as they were, so callers must test
    // `present` first or preset them, as GetNamedSecurityInfoA does. A present ACL may still be a
    // null pointer.
    if (*present) {
        *acl = static_cast<PACL>(part_of(sd, which));
        *defaulted = (c & defaulted_bit) != 0;
    }
    return TRUE;
}

BOOL set_acl(PSECURITY_DESCRIPTOR sd, WORD present_bit, WORD defaulted_bit, bool dacl, BOOL present,
             PACL acl, BOOL defaulted) {
    if (!check_sd(sd, true))
        return FALSE;
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    // The ACL is not copied, so it has to outlive the descriptor. Present with a null `acl` makes
    // a NULL ACL. Not present clears the pointer and both bits, whatever `acl` and `defaulted`
    // hold.
    if (present) {
        a->Control |= present_bit;
        (dacl ? a->Dacl : a->Sacl) = acl;
        if (defaulted)
            a->Control |= defaulted_bit;
        else
            a->Control &= ~defaulted_bit;
    } else {
        a->Control &= ~(present_bit | defaulted_bit);
        (dacl ? a->Dacl : a->Sacl) = nullptr;
    }
    return TRUE;
}

// A missing owner or group is a success with a null SID, so callers have to look at the pointer as
// well as the result.
BOOL get_sid(PSECURITY_DESCRIPTOR sd, WORD defaulted_bit, int which, PSID* sid, LPBOOL defaulted) {
    if (!sid || !defaulted)
        return fail(ERROR_INVALID_PARAMETER);
    if (!check_sd(sd, false))
        return FALSE;
    *sid = part_of(sd, which);
    *defaulted = (static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & defaulted_bit) != 0;
    return TRUE;
}

// Keeps the caller's pointer, which must stay valid as long as the descriptor is used. A null
// `sid` removes the owner or group.
BOOL set_sid(PSECURITY_DESCRIPTOR sd, WORD defaulted_bit, bool owner, PSID sid, BOOL defaulted) {
    if (!check_sd(sd, true))
        return FALSE;
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    (owner ? a->Owner : a->Group) = sid;
    if (defaulted)
        a->Control |= defaulted_bit;
    else
        a->Control &= ~defaulted_bit;
    return TRUE;
}
} // namespace

WL_API BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                                             LPBOOL defaulted) { // pointer or offset, in place
    return get_acl(sd, SE_DACL_PRESENT, SE_DACL_DEFAULTED, 3, present, dacl, defaulted);
}
WL_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl,
                                             BOOL defaulted) { // stores the pointer
    return set_acl(sd, SE_DACL_PRESENT, SE_DACL_DEFAULTED, true, present, dacl, defaulted);
}
WL_API BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl,
                                             LPBOOL defaulted) { // pointer or offset, in place
    return get_acl(sd, SE_SACL_PRESENT, SE_SACL_DEFAULTED, 2, present, sacl, defaulted);
}
WL_API BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl,
                                             BOOL defaulted) { // stored, never enforced
    return set_acl(sd, SE_SACL_PRESENT, SE_SACL_DEFAULTED, false, present, sacl, defaulted);
}
WL_API BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner,
                                              LPBOOL defaulted) { // pointer or offset
    return get_sid(sd, SE_OWNER_DEFAULTED, 0, owner, defaulted);
}
WL_API BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner,
                                              BOOL defaulted) { // stores the pointer
    return set_sid(sd, SE_OWNER_DEFAULTED, true, owner, defaulted);
}
WL_API BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group,
                                              LPBOOL defaulted) { // pointer or offset
    return get_sid(sd, SE_GROUP_DEFAULTED, 1, group, defaulted);
}
WL_API BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group,
                                              BOOL defaulted) { // stores the pointer
    return set_sid(sd, SE_GROUP_DEFAULTED, false, group, defaulted);
}

// The control word and revision of the header.
WL_API BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd,
                                                PSECURITY_DESCRIPTOR_CONTROL control,
                                                LPDWORD revision) {
    if (!control || !revision)
        return fail(ERROR_INVALID_PARAMETER);
    if (!check_sd(sd, false))
        return FALSE;
    *control = static_cast<SECURITY_DESCRIPTOR*>(sd)->Control;
    *revision = static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision;
    return TRUE;
}

// Sets or clears the inheritance bits of the control word (the only ones callers may set).
WL_API BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd,
                                                SECURITY_DESCRIPTOR_CONTROL mask,
                                                SECURITY_DESCRIPTOR_CONTROL bits) {
    constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                               SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED |
                               SE_SACL_PROTECTED;
    if (!check_sd(sd, false))
        return FALSE;
    if ((mask | bits) & ~kSettable)
        return fail(ERROR_INVALID_PARAMETER);
    auto* h = static_cast<SECURITY_DESCRIPTOR*>(sd);
    // Bits in `mask` take their value from `bits` and the rest stay. With control 0x0004, mask
    // 0x1000 and bits 0x1000 the result is 0x1004; with bits 0 the 0x1000 bit is cleared.
    h->Control = static_cast<WORD>((h->Control & ~mask) | (bits & mask));
    return TRUE;
}

// Packs an absolute descriptor into offsets; 122 with the size needed.
WL_API BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                                      LPDWORD length) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!absolute || !length)
            return fail(ERROR_INVALID_PARAMETER);
        // Revision and form are tested before parsing, so that a wrong revision or an already
        // packed descriptor gets an error code of its own.
        if (!check_sd(absolute, false))
            return FALSE;
        if (is_relative(absolute))
            return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
        SdParts p;
        if (!sd_read_caller(absolute, p))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        Bytes out = sd_write(p);
        if (!relative || *length < out.size()) {
            *length = static_cast<DWORD>(out.size());
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(relative, out.data(), out.size());
        *length = static_cast<DWORD>(out.size());
        return TRUE;
    });
}

// Unpacks a self-relative descriptor into the caller's buffers; 122 with every size needed.
WL_API BOOL WINAPI MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                                  LPDWORD absolute_len, PACL dacl, LPDWORD dacl_len, PACL sacl,
                                  LPDWORD sacl_len, PSID owner, LPDWORD owner_len, PSID group,
                                  LPDWORD group_len) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!relative || !absolute_len || !dacl_len || !sacl_len || !owner_len || !group_len)
            return fail(ERROR_INVALID_PARAMETER);
        if (!check_sd(relative, false))
            return FALSE;
        if (!is_relative(relative))
            return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
        SdParts p;
        if (!sd_read_caller(relative, p))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        // This is worked out before the lengths are overwritten below. A buffer may be null where
        // its part is empty, so callers supply memory just for the parts that exist.
        bool short_buf = *absolute_len < sizeof(SECURITY_DESCRIPTOR) || !absolute ||
                         *dacl_len < p.dacl.size() || *sacl_len < p.sacl.size() ||
                         *owner_len < p.owner.size() || *group_len < p.group.size() ||
                         (!p.dacl.empty() && !dacl) || (!p.sacl.empty() && !sacl) ||
                         (!p.owner.empty() && !owner) || (!p.group.empty() && !group);
        *absolute_len = sizeof(SECURITY_DESCRIPTOR);
        *dacl_len = static_cast<DWORD>(p.dacl.size());
        *sacl_len = static_cast<DWORD>(p.sacl.size());
        *owner_len = static_cast<DWORD>(p.owner.size());
        *group_len = static_cast<DWORD>(p.group.size());
        // By now the five lengths hold the needed sizes, so one failed call tells the caller how
        // much to allocate for the whole set.
        if (short_buf)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        auto* a = static_cast<SECURITY_DESCRIPTOR*>(absolute);
        std::memset(a, 0, sizeof *a);
        a->Revision = SECURITY_DESCRIPTOR_REVISION;
        a->Control = static_cast<WORD>(p.control & ~SE_SELF_RELATIVE);
        // Empty parts become null pointers. For a NULL DACL the present bit in the control word
        // remains, which keeps it distinct from no DACL.
        auto put = [](const Bytes& b, void* dst) -> void* {
            if (b.empty())
                return nullptr;
            std::memcpy(dst, b.data(), b.size());
            return dst;
        };
        a->Owner = put(p.owner, owner);
        a->Group = put(p.group, group);
        a->Dacl = static_cast<PACL>(put(p.dacl, dacl));
        a->Sacl = static_cast<PACL>(put(p.sacl, sacl));
        return TRUE;
    });
}

// SDDL text to a LocalAlloc'ed self-relative descriptor.
WL_API BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                        PSECURITY_DESCRIPTOR* sd,
                                                                        PULONG size) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!text || !sd)
            return fail(ERROR_INVALID_PARAMETER);
        if (revision != SDDL_REVISION_1)
            return fail(ERROR_UNKNOWN_REVISION);
        auto bytes = sddl_parse(text);
        if (!bytes)
            return FALSE;
        // The caller owns this copy and frees it with LocalFree. `sd` is written after the copy
        // has succeeded, so a failure leaves it unchanged.
        void* p = local_copy(bytes->data(), bytes->size());
        if (!p)
            return FALSE;
        *sd = p;
        if (size)
            *size = static_cast<ULONG>(bytes->size());
        return TRUE;
    });
}

// A descriptor's parts named by `info` as LocalAlloc'ed SDDL text.
WL_API BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR sd,
                                                                        DWORD revision,
                                                                        SECURITY_INFORMATION info,
                                                                        LPSTR* text, PULONG len) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!sd || !text)
            return fail(ERROR_INVALID_PARAMETER);
        if (revision != SDDL_REVISION_1)
            return fail(ERROR_UNKNOWN_REVISION);
        SdParts p;
        if (!sd_read_caller(sd, p))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        std::string s = sddl_format(p, info);
        *text = local_string(s);
        if (!*text)
            return FALSE;
        // The count includes the terminator: "O:BA" gives 5.
        if (len)
            *len = static_cast<ULONG>(s.size() + 1);
        return TRUE;
    });
}

// ---------------------------------------------------------------------------------------------
// Files, keys and objects

// Reads the xattr (or side-store entry) of the host file; a file without one answers the
// default: SYSTEM, Administrators and Everyone full access, owner Administrators.
WL_API BOOL WINAPI GetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                    DWORD length, LPDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!needed)
            return fail(ERROR_INVALID_PARAMETER);
        std::string host;
        if (!existing_host_path(path, host))
            return FALSE;
        auto stored = file_security(host);
        // The default comes to 120 bytes: a 72-byte DACL at 20, the 16-byte owner at 92 and the
        // 12-byte group at 108. It is made up for the answer and not stored with the file.
        Bytes blob =
            stored ? *stored : sddl_or_empty("O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)");
        if (stored && !check_access(blob.data(), blob.size(), rights_to_get(info), kFileMapping))
            return FALSE;
        return answer(blob, info, sd, length, needed);
    });
}

// Merges the parts named by `info` into the file's descriptor (setxattr, else the side store);
// the caller needs WRITE_DAC / WRITE_OWNER under the old descriptor.
WL_API BOOL WINAPI SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info,
                                    PSECURITY_DESCRIPTOR sd) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::string host;
        if (!existing_host_path(path, host))
            return FALSE;
        SdParts in;
        if (!sd || !sd_read_caller(sd, in))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        auto stored = file_security(host);
        SdParts old;
        if (stored) {
            // Rights are judged by the old descriptor, as the new one could otherwise grant them
            // to its own writer.
            if (!check_access(stored->data(), stored->size(), rights_to_set(info), kFileMapping))
                return FALSE;
            // Merging needs a readable base. Going on with damaged bytes would write back a
            // descriptor that lacks the parts `info` does not name.
            if (!sd_read_stored(stored->data(), stored->size(), old))
                return fail(ERROR_INVALID_SECURITY_DESCR);
        } else {
            // With nothing stored there is no descriptor to check rights against, and
            // default_object_sd supplies the parts that `info` does not name.
            Bytes d = default_object_sd();
            sd_read_stored(d.data(), d.size(), old);
        }
        return set_file_security(host, sd_write(merge_parts(old, in, info)));
    });
}

// The registry store's descriptor column of the key (default when it has none).
WL_API LONG WINAPI RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                     LPDWORD length) {
    return guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
        if (!length)
            return ERROR_INVALID_PARAMETER;
        ACCESS_MASK granted = 0;
        // The test uses the rights granted to the handle; the stored descriptor is not evaluated
        // again here.
        if (LONG r = reg::key_granted_access(key, granted); r != ERROR_SUCCESS)
            return r;
        if ((granted & rights_to_get(info)) != rights_to_get(info))
            return ERROR_ACCESS_DENIED;
        std::string stored;
        if (LONG r = reg::key_security_get(key, stored); r != ERROR_SUCCESS)
            return r;
        // Empty stored bytes mean that the key has no descriptor. The default gives SY and BA full
        // key access and BU read access, with CI passing the entries on to subkeys.
        Bytes blob = stored.empty()
                         ? sddl_or_empty("O:BAG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)")
                         : Bytes(stored.begin(), stored.end());
        // The result of this call is its return value. `answer` reports through the last error
        // instead, so the code is taken from there and the caller's own last error is put back.
        DWORD saved = GetLastError();
        // `length` is both input and output: `answer` gets the old value and the needed size
        // replaces it afterwards, on success and on a short buffer. A descriptor that cannot be
        // parsed leaves 0.
        DWORD need = 0;
        BOOL ok = answer(blob, info, sd, *length, &need);
        DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        SetLastError(saved);
        *length = need;
        return static_cast<LONG>(code);
    });
}

// Merges the parts named by `info` into the key's descriptor column; the handle needs
// WRITE_DAC / WRITE_OWNER.
WL_API LONG WINAPI RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
    return guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
        SdParts in;
        if (!sd || !sd_read_caller(sd, in))
            return ERROR_INVALID_PARAMETER;
        ACCESS_MASK granted = 0;
        if (LONG r = reg::key_granted_access(key, granted); r != ERROR_SUCCESS)
            return r;
        if ((granted & rights_to_set(info)) != rights_to_set(info))
            return ERROR_ACCESS_DENIED;
        std::string stored;
        if (LONG r = reg::key_security_get(key, stored); r != ERROR_SUCCESS)
            return r;
        SdParts old;
        // This is the same default as in RegGetKeySecurity, so changing one part keeps what a
        // reader was shown for the others. The two texts have to stay equal for that.
        Bytes base = stored.empty()
                         ? sddl_or_empty("O:BAG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)")
                         : Bytes(stored.begin(), stored.end());
        if (!sd_read_stored(base.data(), base.size(), old))
            return ERROR_INVALID_SECURITY_DESCR; // a damaged row is not merged into
        Bytes out = sd_write(merge_parts(old, in, info));
        return reg::key_security_set(key, out.data(), out.size());
    });
}

namespace {
// The namespace slot behind an object handle, or -1 (6) when the handle has none.
int32_t object_slot(HANDLE h, std::shared_ptr<KObject>& keep) {
    // `keep` holds a reference for the caller, which goes on to use the object through a raw
    // pointer after this returns. Letting it go earlier could free the object.
    keep = resolve_handle(h);
    auto* so = dynamic_cast<SlotObject*>(keep.get());
    if (!so || !so->ref()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return so->ref().index();
}

BOOL get_object_security(HANDLE h, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
                         LPDWORD needed) {
    if (!needed)
        return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<KObject> keep;
    Bytes blob;
    // The kinds are tried in turn: a token answers with default_object_sd, a user object with its
    // own descriptor, and other handles need a namespace slot. The three paths meet in `answer`,
    // which picks the parts and handles the size.
    if (token_from_handle(h)) {
        SetLastError(ERROR_SUCCESS);
        blob = default_object_sd();
    } else if (auto user = user_object_from_handle(h)) {
        if ((user->granted() & rights_to_get(info)) != rights_to_get(info))
            return fail(ERROR_ACCESS_DENIED);
        blob = user_object_security(*user);
    } else {
        int32_t slot = object_slot(h, keep);
        if (slot < 0)
            return FALSE;
        auto* so = static_cast<SlotObject*>(keep.get());
        if ((so->granted() & rights_to_get(info)) != rights_to_get(info))
            return fail(ERROR_ACCESS_DENIED);
        blob = slot_security(so->ns(), slot);
        // A slot without a descriptor answers with a NULL DACL, which shows the object as open to
        // everyone, and with no owner or group.
        if (blob.empty())
            blob = sddl_or_empty("D:NO_ACCESS_CONTROL");
    }
    return answer(blob, info, sd, length, needed);
}

BOOL set_object_security(HANDLE h, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
    SdParts in;
    if (!sd || !sd_read_caller(sd, in))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    if (auto user = user_object_from_handle(h)) { // window stations and desktops
        if ((user->granted() & rights_to_set(info)) != rights_to_set(info))
            return fail(ERROR_ACCESS_DENIED);
        Bytes blob = user_object_security(*user);
        SdParts old;
        // An empty blob is not an error: `old` keeps its empty default, and the merged result then
        // holds just the parts named by `info`.
        if (!blob.empty() && !sd_read_stored(blob.data(), blob.size(), old))
            return fail(
                ERROR_INVALID_SECURITY_DESCR); // a damaged kept descriptor is not merged into
        return store_user_object_security(*user, sd_write(merge_parts(old, in, info)));
    }
    std::shared_ptr<KObject> keep;
    int32_t slot = object_slot(h, keep);
    if (slot < 0)
        return FALSE;
    auto* so = static_cast<SlotObject*>(keep.get());
    if ((so->granted() & rights_to_set(info)) != rights_to_set(info))
        return fail(ERROR_ACCESS_DENIED);
    Bytes blob = slot_security(so->ns(), slot);
    SdParts old;
    // Empty bytes are accepted here as for user objects, so the first set call on a slot stores
    // the named parts alone.
    if (!blob.empty() && !sd_read_stored(blob.data(), blob.size(), old))
        return fail(ERROR_INVALID_SECURITY_DESCR); // a damaged slot is not merged into
    if (!set_slot_security(so->ns(), slot, sd_write(merge_parts(old, in, info))))
        return FALSE;
    return TRUE;
}
} // namespace

// The stored descriptor of the named object's namespace slot.
WL_API BOOL WINAPI GetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION info,
                                         PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!info)
            return fail(ERROR_INVALID_PARAMETER);
        return get_object_security(object, *info, sd, length, needed);
    });
}
// Replaces parts of the slot's descriptor; the handle needs WRITE_DAC / WRITE_OWNER.
WL_API BOOL WINAPI SetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION info,
                                         PSECURITY_DESCRIPTOR sd) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!info)
            return fail(ERROR_INVALID_PARAMETER);
        return set_object_security(object, *info, sd);
    });
}
WL_API BOOL WINAPI GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION info,
                                           PSECURITY_DESCRIPTOR sd, DWORD length,
                                           LPDWORD needed) { // as GetUserObjectSecurity
    return guarded<BOOL>(FALSE,
                         [&] { return get_object_security(object, info, sd, length, needed); });
}
WL_API BOOL WINAPI SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION info,
                                           PSECURITY_DESCRIPTOR sd) { // as SetUserObjectSecurity
    return guarded<BOOL>(FALSE, [&] { return set_object_security(object, info, sd); });
}

WL_API DWORD WINAPI GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type,
                                          SECURITY_INFORMATION info, PSID* owner, PSID* group,
                                          PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    if (!name || type != SE_FILE_OBJECT || !sd)
        return ERROR_INVALID_PARAMETER;
    *sd = nullptr;
    DWORD needed = 0;
    // This call has no buffer and fetches the size, so a short-buffer failure is the expected
    // result. `needed` stays 0 when it failed before a size was known, such as for a missing file.
    GetFileSecurityA(name, info, nullptr, 0, &needed);
    if (needed == 0)
        return GetLastError() ? GetLastError() : ERROR_INVALID_PARAMETER;
    PSECURITY_DESCRIPTOR d = LocalAlloc(LMEM_FIXED, needed);
    if (!d)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The descriptor may have grown between the two calls. This one then fails with the
    // short-buffer code, and the block is released.
    if (!GetFileSecurityA(name, info, d, needed, &needed)) {
        DWORD e = GetLastError();
        LocalFree(d);
        return e ? e : ERROR_INVALID_PARAMETER;
    }
    // The outputs are preset to null because the ACL getters leave them alone when no ACL is
    // present. The pointers lead into `d`, so they are valid until the caller frees `sd` with
    // LocalFree and must not be freed singly.
    BOOL present = FALSE, defaulted = FALSE;
    if (owner)
        *owner = nullptr, GetSecurityDescriptorOwner(d, owner, &defaulted);
    if (group)
        *group = nullptr, GetSecurityDescriptorGroup(d, group, &defaulted);
    if (dacl)
        *dacl = nullptr, GetSecurityDescriptorDacl(d, &present, dacl, &defaulted);
    if (sacl)
        *sacl = nullptr, GetSecurityDescriptorSacl(d, &present, sacl, &defaulted);
    *sd = d;
    return ERROR_SUCCESS;
}

WL_API DWORD WINAPI SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE type,
                                          SECURITY_INFORMATION info, PSID owner, PSID group,
                                          PACL dacl, PACL sacl) {
    if (!name || type != SE_FILE_OBJECT)
        return ERROR_INVALID_PARAMETER;
    // A temporary absolute descriptor carries the caller's pointers to SetFileSecurityA, which
    // copies the parts before it returns, so the pointers are not needed after this call.
    SECURITY_DESCRIPTOR d;
    if (!InitializeSecurityDescriptor(&d, SECURITY_DESCRIPTOR_REVISION))
        return GetLastError();
    if ((info & OWNER_SECURITY_INFORMATION) && !SetSecurityDescriptorOwner(&d, owner, FALSE))
        return GetLastError();
    if ((info & GROUP_SECURITY_INFORMATION) && !SetSecurityDescriptorGroup(&d, group, FALSE))
        return GetLastError();
    // Present is passed as TRUE, so a null `dacl` together with the DACL bit sets a NULL DACL,
    // which opens the file to everyone.
    if ((info & DACL_SECURITY_INFORMATION) && !SetSecurityDescriptorDacl(&d, TRUE, dacl, FALSE))
        return GetLastError();
    if ((info & SACL_SECURITY_INFORMATION) && !SetSecurityDescriptorSacl(&d, TRUE, sacl, FALSE))
        return GetLastError();
    // The error becomes the return value, with ERROR_ACCESS_DENIED standing in when the failure
    // left no last error, so a failure is not reported as success.
    if (!SetFileSecurityA(name, info, &d))
        return GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}
