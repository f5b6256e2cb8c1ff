// Stored security descriptors (file attribute, side store, registry row): read as self-relative
// bytes bounded by their length, refused otherwise, never followed as pointers; every field read
// byte-wise; each ACE's SID bounded by the ACE. Good descriptors still round-trip.
#include "platform/win32.h"

#include "advapi/access.h"
#include "core/objects.h"
#include "kernel/paths.h"
#include "advapi/regstore.h"
#include "advapi/secutil.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/xattr.h>
#include <vector>

using namespace winlayer;

namespace {

constexpr DWORD kMarker = 0xdeadbeef;

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

Bytes from_sddl(const std::string& text) {
    auto b = sddl_parse(text);
    EXPECT_TRUE(b) << text << " error " << GetLastError();
    return b ? *b : Bytes();
}

// What a stored descriptor of the absolute form looks like on disk: 40 bytes, revision 1, the
// DACL present and no SE_SELF_RELATIVE; its four pointer words are whatever the writer had.
Bytes absolute_bytes() {
    Bytes b(40, 0x41);
    b[0] = SECURITY_DESCRIPTOR_REVISION;
    b[1] = 0;
    put16(b, 2, SE_DACL_PRESENT);
    return b;
}

// An ACL of one allowed ACE of `ace_size` bytes whose SID (S-1-5-...) claims `subs`
// sub-authorities; the ACL holds exactly the ACE.
Bytes acl_with_ace(BYTE subs, WORD ace_size) {
    Bytes a(8 + ace_size, 0);
    a[0] = ACL_REVISION;
    put16(a, 2, WORD(a.size()));
    put16(a, 4, 1);
    a[8] = ACCESS_ALLOWED_ACE_TYPE;
    put16(a, 10, ace_size);
    put32(a, 12, GENERIC_ALL);
    a[16] = SID_REVISION;
    a[17] = subs;
    a[23] = 5; // authority 5
    for (size_t off = 24; off + 4 <= a.size(); off += 4)
        put32(a, off, uint32_t(off));
    return a;
}

// A self-relative descriptor with only a DACL: header, then the ACL bytes.
Bytes with_dacl(const Bytes& acl) {
    Bytes b(20, 0);
    b[0] = SECURITY_DESCRIPTOR_REVISION;
    put16(b, 2, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    put32(b, 16, 20);
    b.insert(b.end(), acl.begin(), acl.end());
    return b;
}

// Stores `bytes` as the file's descriptor: the extended attribute, or the side store where the
// file system keeps none.
void store_descriptor(const std::string& host, const Bytes& bytes) {
    if (setxattr(host.c_str(), "user.winlayer.sd", bytes.data(), bytes.size(), 0) == 0)
        return;
    ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM) << errno;
    ASSERT_TRUE(set_file_security(host, bytes));
}

class SdReaderStore : public ::testing::Test {
protected:
    SdReaderStore() {
        reset_process_token();
        std::filesystem::create_directories(root_.host("C:\\Work"));
        host_ = root_.host("C:\\Work\\Data.bin");
        std::ofstream(host_, std::ios::binary) << "0123456789";
    }
    ~SdReaderStore() override { reset_process_token(); }
    std::string contents() const {
        std::ifstream in(host_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempRoot root_;
    std::string host_;
};

// Damaged descriptors in the file's attribute: the open fails closed with 1338, the file stays
// as it was, and a good descriptor put back opens it again.
TEST_F(SdReaderStore, DamagedFileAttributeFailsTheOpenWithAClearError) {
    Bytes owner_past_end = from_sddl("O:BAD:(A;;FA;;;WD)");
    put32(owner_past_end, 4, uint32_t(owner_past_end.size()));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"absolute form of 40 bytes", absolute_bytes()},
        {"empty attribute", {}},
        {"owner offset at the end", owner_past_end},
        {"16-byte ACE claiming 15 sub-authorities", with_dacl(acl_with_ace(15, 16))},
    };
    for (const Case& c : cases) {
        store_descriptor(host_, c.bytes);
        SetLastError(kMarker);
        HANDLE h = CreateFileA("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR) << c.what;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        std::vector<BYTE> out(512);
        DWORD needed = 0;
        SetLastError(kMarker);
        EXPECT_FALSE(GetFileSecurityA("C:\\Work\\Data.bin", DACL_SECURITY_INFORMATION, out.data(),
                                      DWORD(out.size()), &needed))
            << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR) << c.what;
        EXPECT_EQ(contents(), "0123456789") << c.what;
    }
    store_descriptor(host_, from_sddl("D:(A;;FA;;;WD)"));
    HANDLE h = CreateFileA("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// A damaged descriptor row of a registry key: the key neither opens nor answers its descriptor,
// and no merge is built on the damaged row.
TEST_F(SdReaderStore, DamagedKeyRowFailsClosed) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SdReader", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    Bytes bad = absolute_bytes();
    ASSERT_EQ(reg::key_security_set(key, bad.data(), bad.size()), ERROR_SUCCESS);
    std::vector<BYTE> out(512);
    DWORD len = DWORD(out.size());
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, out.data(), &len),
              ERROR_INVALID_SECURITY_DESCR);
    Bytes good = from_sddl("D:(A;;KA;;;WD)");
    EXPECT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION, good.data()),
              ERROR_INVALID_SECURITY_DESCR);
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SdReader", 0, KEY_READ, &again),
              ERROR_ACCESS_DENIED);
    // Good bytes in the row open it again.
    ASSERT_EQ(reg::key_security_set(key, good.data(), good.size()), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SdReader", 0, KEY_READ, &again),
              ERROR_SUCCESS);
    RegCloseKey(again);
    RegCloseKey(key);
}

// A damaged descriptor in a named object's slot (as another process of the root may leave it):
// the object neither opens by name nor answers its descriptor, and no merge is built on it.
TEST_F(SdReaderStore, DamagedObjectSlotFailsClosed) {
    Bytes good = from_sddl("D:(A;;GA;;;WD)");
    SECURITY_ATTRIBUTES sa{sizeof sa, good.data(), FALSE};
    HANDLE ev = CreateEventA(&sa, TRUE, FALSE, "Global\\SdReaderEvent");
    ASSERT_NE(ev, nullptr);
    auto obj = resolve_handle(ev);
    auto* slot = dynamic_cast<SlotObject*>(obj.get());
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(set_slot_security(slot->ns(), slot->ref().index(), absolute_bytes()));

    // The namespace takes a slot whose descriptor is not stored bytes out of its name index, so
    // the name is gone for new opens; the handle held still reads and writes nothing through it.
    SetLastError(kMarker);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\SdReaderEvent"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    std::vector<BYTE> out(512);
    DWORD needed = 0;
    SetLastError(kMarker);
    EXPECT_FALSE(GetKernelObjectSecurity(ev, DACL_SECURITY_INFORMATION, out.data(),
                                         DWORD(out.size()), &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
    SetLastError(kMarker);
    EXPECT_FALSE(SetKernelObjectSecurity(ev, OWNER_SECURITY_INFORMATION, good.data()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
    CloseHandle(ev);
}

// Stored bytes that are not a self-relative descriptor fitting its length are refused by the
// access check (1338), whatever part lies about its size. Each buffer is exactly the bytes given,
// so a read past them is caught by the sanitizer build.
TEST_F(SdReaderStore, StoredBytesMustBeSelfRelativeAndFitTheirLength) {
    const Bytes good = from_sddl("O:BAG:SYD:(A;;GA;;;WD)(A;;GR;;;BU)");
    ASSERT_FALSE(good.empty());
    SdParts parts;
    ASSERT_TRUE(sd_read_stored(good.data(), good.size(), parts));
    const size_t dacl = load_u32(good.data() + 16);
    auto patched = [&](size_t at, uint32_t v, int width) {
        Bytes b = good;
        if (width == 1)
            b[at] = uint8_t(v);
        else if (width == 2)
            put16(b, at, uint16_t(v));
        else
            put32(b, at, v);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"absolute form", absolute_bytes()},
        {"absolute form of a real descriptor", patched(2, SE_DACL_PRESENT, 2)},
        {"revision 2", patched(0, 2, 1)},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 19)},
        {"cut inside the DACL", Bytes(good.begin(), good.end() - 4)},
        {"DACL offset inside the header", patched(16, 4, 4)},
        {"DACL offset past the end", patched(16, uint32_t(good.size()), 4)},
        {"AclSize past the bytes (oversized)", patched(dacl + 2, 0x100, 2)},
        {"AclSize not a multiple of 4", patched(dacl + 2, load_u16(good.data() + dacl + 2) - 2, 2)},
        {"AceCount past the ACEs (truncated)", patched(dacl + 4, 3, 2)},
        {"ACE size past AclSize", patched(dacl + 8 + 2, 0x40, 2)},
        {"ACE size under its header", patched(dacl + 8 + 2, 2, 2)},
        {"ACE SID of a bad revision", patched(dacl + 8 + 8, 2, 1)},
        {"ACE SID longer than its ACE", patched(dacl + 8 + 9, 2, 1)},
        {"owner SID claiming 15 sub-authorities", patched(load_u32(good.data() + 4) + 1, 15, 1)},
        {"16-byte ACE claiming 15 sub-authorities", with_dacl(acl_with_ace(15, 16))},
    };
    for (const Case& c : cases) {
        Bytes heap(c.bytes); // exact size
        SdParts p;
        EXPECT_FALSE(sd_read_stored(heap.data(), heap.size(), p)) << c.what;
        SetLastError(kMarker);
        EXPECT_FALSE(check_access(heap.data(), heap.size(), GENERIC_READ, kFileMapping)) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR) << c.what;
        EXPECT_EQ(granted_access(heap.data(), heap.size(), kFileMapping), 0u) << c.what;
    }
}

// Owner, group and DACL at odd offsets: read byte-wise (the sanitizer build checks alignment),
// with the same meaning as at aligned ones.
TEST_F(SdReaderStore, OddOffsetsAreReadByteWise) {
    Bytes owner = *sid_parse("BA"), group = *sid_parse("SY");
    Bytes acl = from_sddl("D:(A;;GA;;;WD)");
    acl.erase(acl.begin(), acl.begin() + 20); // the ACL alone
    Bytes b(21, 0); // header and one byte: the owner at 21, the group at 37, the DACL at 49
    b[0] = SECURITY_DESCRIPTOR_REVISION;
    put16(b, 2, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    put32(b, 4, uint32_t(b.size()));
    b.insert(b.end(), owner.begin(), owner.end());
    put32(b, 8, uint32_t(b.size()));
    b.insert(b.end(), group.begin(), group.end());
    put32(b, 16, uint32_t(b.size()));
    b.insert(b.end(), acl.begin(), acl.end());
    ASSERT_EQ(load_u32(b.data() + 16), 49u);

    SdParts p;
    ASSERT_TRUE(sd_read_stored(b.data(), b.size(), p));
    EXPECT_EQ(sddl_format(p, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                 DACL_SECURITY_INFORMATION),
              "O:BAG:SYD:(A;;GA;;;WD)");
    set_process_token(make_logon_token("S-1-5-18", 0));
    EXPECT_TRUE(check_access(b.data(), b.size(), GENERIC_READ | GENERIC_WRITE, kFileMapping));
    // The same bytes handed in by a caller read the same way.
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        b.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    EXPECT_STREQ(text, "O:BAD:(A;;GA;;;WD)");
    LocalFree(text);
}

// An ACE's SID is bounded by the ACE's own bytes: a 16-byte ACE claiming 15 sub-authorities
// (68 bytes of SID) is neither formatted nor matched, while a SID that exactly fills its ACE is.
TEST(SdReader, AceSidIsBoundedByItsAce) {
    struct Case {
        BYTE subs;
        WORD ace_size;
        const char* sddl; // of the DACL, null when the ACL is not valid
    };
    const Case cases[] = {
        {15, 16, nullptr},
        {15, 72, nullptr}, // 4 bytes short of its SID
        {15, 76, "D:(A;;GA;;;S-1-5-24-28-32-36-40-44-48-52-56-60-64-68-72-76-80)"},
        {0, 16, "D:(A;;GA;;;S-1-5)"},
        {1, 20, "D:(A;;GA;;;S-1-5-24)"},
    };
    TokenData everyone;
    everyone.user_sid = "S-1-5-21-1-2-3-1001";
    everyone.groups = {{"S-1-1-0", SE_GROUP_ENABLED}, {"S-1-5", SE_GROUP_ENABLED}};
    for (const Case& c : cases) {
        const Bytes acl = acl_with_ace(c.subs, c.ace_size);
        EXPECT_EQ(acl_size(acl.data(), acl.size()) != 0, c.sddl != nullptr) << int(c.ace_size);
        // The formatter and the access check take the parts as they are, even an ACL that was
        // never read through the reader.
        SdParts p;
        p.dacl_present = true;
        p.dacl = acl;
        EXPECT_EQ(sddl_format(p, DACL_SECURITY_INFORMATION), c.sddl ? c.sddl : "D:")
            << int(c.ace_size);
        ACCESS_MASK granted = 0;
        evaluate_access(everyone, p, 0, true, kFileMapping, granted);
        EXPECT_EQ(granted, c.subs == 0 && c.sddl ? kFileMapping.all : 0u) << int(c.ace_size);

        const Bytes sd = with_dacl(acl);
        SdParts back;
        EXPECT_EQ(sd_read_stored(sd.data(), sd.size(), back), c.sddl != nullptr);
        LPSTR text = nullptr;
        SetLastError(kMarker);
        BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorA(
            const_cast<uint8_t*>(sd.data()), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
            nullptr);
        EXPECT_EQ(ok != FALSE, c.sddl != nullptr) << int(c.ace_size);
        if (ok) {
            EXPECT_STREQ(text, c.sddl);
            LocalFree(text);
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
        }
    }
}

// Good descriptors: SDDL to bytes to parts and back give the same bytes and text; kept for a
// file they come back unchanged and open it; the absolute form a caller builds still converts.
TEST_F(SdReaderStore, GoodDescriptorsRoundTrip) {
    const char* texts[] = {
        "O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)",
        "O:SYG:SYD:NO_ACCESS_CONTROL",
        "O:SYD:PAI(D;OICI;0x1200a9;;;S-1-5-21-1-2-3-1001)(A;;KR;;;BU)(A;IO;GA;;;CO)(A;;FA;;;SY)",
        "O:S-1-5-21-4294967295-1-2-3-4-5-6-7-8-9-10-11-12-13G:BUD:(A;;FA;;;SY)S:(AU;SAFA;GA;;;WD)",
        "O:S-1-0x123456789ABC-7D:(A;;FA;;;WD)",
    };
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    set_process_token(make_logon_token("S-1-5-18", 0));
    for (const char* text : texts) {
        const Bytes bytes = from_sddl(text);
        SdParts p;
        ASSERT_TRUE(sd_read_stored(bytes.data(), bytes.size(), p)) << text;
        EXPECT_EQ(sd_write(p), bytes) << text;
        EXPECT_EQ(sddl_format(p, all), text);

        store_descriptor(host_, bytes);
        std::vector<BYTE> out(512);
        DWORD needed = 0;
        ASSERT_TRUE(GetFileSecurityA("C:\\Work\\Data.bin", all & ~SACL_SECURITY_INFORMATION,
                                     out.data(), DWORD(out.size()), &needed))
            << text << " error " << GetLastError();
        SdParts got;
        ASSERT_TRUE(sd_read_stored(out.data(), needed, got)) << text;
        EXPECT_EQ(sddl_format(got, all), sddl_format(p, all & ~SACL_SECURITY_INFORMATION));
        HANDLE h = CreateFileA("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << text << " error " << GetLastError();
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);

        // The absolute form of the same descriptor, as a caller hands it in.
        DWORD a = 0, d = 0, s = 0, o = 0, g = 0;
        MakeAbsoluteSD(const_cast<uint8_t*>(bytes.data()), nullptr, &a, nullptr, &d, nullptr, &s,
                       nullptr, &o, nullptr, &g);
        SECURITY_DESCRIPTOR abs;
        std::vector<BYTE> bd(d + 1), bs(s + 1), bo(o + 1), bg(g + 1);
        ASSERT_TRUE(MakeAbsoluteSD(
            const_cast<uint8_t*>(bytes.data()), &abs, &a, reinterpret_cast<PACL>(bd.data()), &d,
            reinterpret_cast<PACL>(bs.data()), &s, bo.data(), &o, bg.data(), &g))
            << text;
        EXPECT_EQ(to_self_relative(&abs), bytes) << text;
        SdParts from_abs;
        EXPECT_FALSE(sd_read_stored(&abs, sizeof abs, from_abs)) << text; // never from storage
    }
}

} // namespace
