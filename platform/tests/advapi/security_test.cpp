// SIDs, ACLs, security descriptors, SDDL and access checks of the security family.
#include "platform/win32.h"

#include "advapi/access.h"
#include "advapi/accounts.h"
#include "advapi/identity.h"
#include "kernel/paths.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace winlayer;

namespace {

// Planted with SetLastError before a call. Afterwards a test expects either a specific error code,
// or this same value, which shows that a successful call left the last error alone.
constexpr DWORD kMarker = 0xdeadbeef;

// Copies the SID out of the LocalAlloc block so callers have nothing to free. The vector has
// exactly the SID's length, 12 bytes for WD and 16 for BA, so tests can add up its size(). A text
// that does not convert is recorded as a failure and gives an empty vector.
std::vector<BYTE> sid_bytes(const char* text) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    if (!sid)
        return {};
    std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return out;
}

// A conversion failure becomes part of the returned text, so the comparison in the calling test
// fails and prints the error code.
std::string sid_string(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "<error " + std::to_string(GetLastError()) + ">";
    std::string s = text;
    LocalFree(text);
    return s;
}

// A self-relative descriptor from SDDL, kept in a vector.
std::vector<BYTE> sddl(const char* text) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    EXPECT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, &size))
        << text << " error " << GetLastError();
    if (!sd)
        return {};
    // The size reported by the conversion bounds the copy, so size() of the result can be handed
    // to check_access as the descriptor's length, and cutting or patching the vector works on real
    // descriptor bytes.
    std::vector<BYTE> out(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
    LocalFree(sd);
    return out;
}

// The process token is state shared by the whole test binary, so it is reset before and after each
// test of this fixture. Without that, an identity set by one test would decide the access checks
// of the next.
class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_token(); }
    // Impersonation is dropped here too, because an ASSERT that fails between
    // ImpersonateLoggedOnUser and RevertToSelf leaves the test early with the thread still
    // impersonating.
    void TearDown() override {
        RevertToSelf();
        reset_process_token();
    }
    // Built before SetUp and destroyed after TearDown, so the machine root exists for as long as
    // the test body and both resets run.
    testsupport::TempRoot root_;
};

} // namespace

// Other tests compute buffer sizes and patch bytes from these layouts. SID is 12 because it
// declares one sub-authority after its 8 fixed bytes, and ACCESS_ALLOWED_ACE is 12 because it
// includes the first DWORD of its SID.
TEST(SidLayout, RecordSizesAreThoseOfTheWindowsDesign) {
    EXPECT_EQ(sizeof(SID), 12u);
    EXPECT_EQ(sizeof(ACL), 8u);
    EXPECT_EQ(sizeof(ACE_HEADER), 4u);
    EXPECT_EQ(sizeof(ACCESS_ALLOWED_ACE), 12u);
    EXPECT_EQ(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 20u);
    // The SID begins 8 bytes into the ACE, so an ACE takes 8 bytes plus the length of its SID.
    EXPECT_EQ(offsetof(ACCESS_ALLOWED_ACE, SidStart), 8u);
    // Callers may reserve this many bytes for an absolute descriptor, so the structure must not be
    // larger.
    EXPECT_GE(SECURITY_DESCRIPTOR_MIN_LENGTH, sizeof(SECURITY_DESCRIPTOR));
}

// Each good row goes from text to binary and back, so an alias such as BA returns as its full S-1
// form. The length is 8 plus 4 for each sub-authority: S-1-5-21-1-2-3-1000 has five, giving 28.
TEST(Sid, TextFormsRoundTripAndAliasesResolve) {
    struct Case {
        const char* in;
        const char* text; // null: the conversion fails with 1337
        DWORD length;
    };
    // The rows sit on the limits: no sub-authority at all is valid with 8 bytes, an authority too
    // large for 32 bits is written in hex, and a lowercase alias is accepted. Refused are revision
    // 2, a trailing dash, 4294967296, which is one more than a sub-authority can hold, and 16
    // sub-authorities where 15 is the maximum.
    const Case cases[] = {
        {"S-1-5-18", "S-1-5-18", 12},
        {"S-1-5-32-544", "S-1-5-32-544", 16},
        {"S-1-1-0", "S-1-1-0", 12},
        {"S-1-5", "S-1-5", 8},
        {"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000", 28},
        {"S-1-0x123456789ABC-1", "S-1-0x123456789ABC-1", 12},
        {"BA", "S-1-5-32-544", 16},
        {"SY", "S-1-5-18", 12},
        {"WD", "S-1-1-0", 12},
        {"AU", "S-1-5-11", 12},
        {"bu", "S-1-5-32-545", 16},
        {"S-2-5-18", nullptr, 0},
        {"S-1-5-", nullptr, 0},
        {"S-1-5-4294967296", nullptr, 0},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr, 0},
        {"XX", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        PSID sid = nullptr;
        SetLastError(kMarker);
        BOOL ok = ConvertStringSidToSidA(c.in, &sid);
        if (!c.text) {
            EXPECT_FALSE(ok) << c.in;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SID) << c.in;
            continue;
        }
        ASSERT_TRUE(ok) << c.in;
        // Success must not touch the last error, so the marker planted above is still there.
        EXPECT_EQ(GetLastError(), kMarker);
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_EQ(GetLengthSid(sid), c.length) << c.in;
        EXPECT_EQ(sid_string(sid), c.text);
        LocalFree(sid);
    }
}

TEST(Sid, AllocateCopyCompareAndAccessors) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // The count of 2 makes the first two values the sub-authorities; the six zeros only fill the
    // fixed parameter list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    EXPECT_EQ(sid_string(admins), "S-1-5-32-544");
    EXPECT_EQ(*GetSidSubAuthorityCount(admins), 2);
    EXPECT_EQ(*GetSidSubAuthority(admins, 1), DOMAIN_ALIAS_RID_ADMINS);
    // The authority is six bytes with the most significant first, so the 5 of the NT authority is
    // in the last one.
    EXPECT_EQ(GetSidIdentifierAuthority(admins)->Value[5], 5);
    EXPECT_EQ(GetSidLengthRequired(2), 16u);

    // CopySid: exact room works, one byte short fails with 122 and leaves the marker.
    BYTE buf[17];
    // The buffer is one byte longer than the 16-byte SID. The fill value in that last byte shows
    // later that CopySid wrote nothing past the SID.
    std::memset(buf, 0xAB, sizeof buf);
    SetLastError(kMarker);
    EXPECT_FALSE(CopySid(15, buf, admins));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(CopySid(16, buf, admins));
    EXPECT_EQ(buf[16], 0xAB);
    EXPECT_TRUE(EqualSid(buf, admins));

    auto users = sid_bytes("BU");
    EXPECT_FALSE(EqualSid(users.data(), admins));
    // The two SIDs are S-1-5-32-545 and S-1-5-32-544. They differ only in the last sub-authority,
    // which the prefix comparison ignores.
    EXPECT_TRUE(EqualPrefixSid(users.data(), admins));

    BYTE wk[SECURITY_MAX_SID_SIZE];
    // Deliberately too small: the failing call must replace it with the 16 bytes it needs.
    DWORD size = 4;
    SetLastError(kMarker);
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, wk, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 16u);
    // The failed call has overwritten size, so it is set to the full buffer again before the
    // retry.
    size = sizeof wk;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, wk, &size));
    EXPECT_TRUE(EqualSid(wk, admins));
    EXPECT_TRUE(IsWellKnownSid(wk, WinBuiltinAdministratorsSid));
    // FreeSid returns null on success. The SID is gone from here on, so the last check compares
    // against the copy in wk.
    EXPECT_EQ(FreeSid(admins), nullptr);

    // Laid out like S-1-5-18 with a matching count and length, except for revision 2 in the first
    // byte, so the revision alone makes it invalid.
    BYTE bad[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EXPECT_FALSE(IsValidSid(bad));
    SetLastError(kMarker);
    EXPECT_FALSE(EqualSid(bad, wk));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SID);
}

TEST(Acl, SizesComputedFromTheRecordsFitExactly) {
    auto everyone = sid_bytes("WD");
    auto admins = sid_bytes("BA");
    // Each ACE structure already counts the first DWORD of its SID, so that DWORD is subtracted
    // before the full SID lengths are added. Here this gives 8 + 2 * 8 + 12 + 16 = 52 bytes.
    DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                 static_cast<DWORD>(everyone.size() + admins.size());
    EXPECT_EQ(size, 8u + 2 * 8 + 12 + 16);
    // The four bytes beyond the size given to InitializeAcl are a guard. The check of buf[size]
    // below shows that the refused ACE did not spill into them.
    std::vector<BYTE> buf(size + 4, 0xCD);
    auto* acl = reinterpret_cast<PACL>(buf.data());
    SetLastError(kMarker);
    ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, everyone.data()));
    ASSERT_TRUE(
        AddAccessDeniedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE, GENERIC_WRITE, admins.data()));
    EXPECT_EQ(GetLastError(), kMarker);
    // Full: the next ACE does not fit.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone.data()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALLOTTED_SPACE_EXCEEDED);
    EXPECT_EQ(buf[size], 0xCD);

    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 2u);
    EXPECT_EQ(info.AclBytesInUse, size);
    EXPECT_EQ(info.AclBytesFree, 0u);
    ACL_REVISION_INFORMATION rev{};
    ASSERT_TRUE(GetAclInformation(acl, &rev, sizeof rev, AclRevisionInformation));
    EXPECT_EQ(rev.AclRevision, (DWORD)ACL_REVISION);
    SetLastError(kMarker);
    // One byte less than the structure must be refused rather than filled in part.
    EXPECT_FALSE(GetAclInformation(acl, &info, sizeof info - 1, AclSizeInformation));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    ACCESS_DENIED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 1, reinterpret_cast<LPVOID*>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE);
    // 8 bytes before the SID plus the 16 bytes of the administrators SID.
    EXPECT_EQ(ace->Header.AceSize, 24);
    EXPECT_EQ(ace->Mask, GENERIC_WRITE);
    EXPECT_TRUE(EqualSid(&ace->SidStart, admins.data()));
    // Index 2 is one past the last ACE. The copy below still reads through ace, so the failed call
    // must leave the pointer at ACE 1.
    EXPECT_FALSE(GetAce(acl, 2, reinterpret_cast<LPVOID*>(&ace)));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // Moving the denied ACE to the front with DeleteAce + AddAce keeps the list consistent.
    std::vector<BYTE> copy(reinterpret_cast<BYTE*>(ace),
                           reinterpret_cast<BYTE*>(ace) + ace->Header.AceSize);
    // The ACE has to be copied out before this call, because ace points into the list itself.
    // Deleting it frees exactly the 24 bytes that the following insert needs, as the list was
    // full.
    ASSERT_TRUE(DeleteAce(acl, 1));
    ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, copy.data(), static_cast<DWORD>(copy.size())));
    // The pointer is fetched again since the delete and the insert have moved the ACEs. Index 0
    // now holds the denied one.
    ASSERT_TRUE(GetAce(acl, 0, reinterpret_cast<LPVOID*>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_TRUE(IsValidAcl(acl));
}

// Covers lengths and revisions that InitializeAcl refuses, then a list whose count does not match
// its contents.
TEST(Acl, BadHeadersAndLengthsFail) {
    BYTE buf[64] = {};
    auto* acl = reinterpret_cast<PACL>(buf);
    struct Case {
        DWORD length, revision, error;
    };
    // 4 bytes cannot hold the 8-byte header, 30 is large enough but not a multiple of 4, and 64 is
    // a good length, so in the last row the revision decides.
    const Case cases[] = {
        {4, ACL_REVISION, ERROR_INSUFFICIENT_BUFFER},
        {30, ACL_REVISION, ERROR_INVALID_PARAMETER},
        {64, 7, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(kMarker);
        EXPECT_FALSE(InitializeAcl(acl, c.length, c.revision)) << c.length;
        EXPECT_EQ(GetLastError(), c.error) << c.length;
    }
    ASSERT_TRUE(InitializeAcl(acl, 64, ACL_REVISION));
    acl->AceCount = 1; // an ACE header of size 0 lies about the contents
    EXPECT_FALSE(IsValidAcl(acl));
    auto everyone = sid_bytes("WD");
    // The 64 bytes have room for another ACE, so the error must name the invalid list and not the
    // lack of space.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, everyone.data()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACL);
}

// Takes one descriptor from the absolute form, which points at its parts, to the self-relative
// form, which holds them, and back. The local owner, group and ACL buffers must stay alive while
// abs is used, because the setters store pointers to them.
TEST(Descriptor, AbsoluteToSelfRelativeAndBack) {
    auto owner = sid_bytes("BA");
    auto group = sid_bytes("SY");
    auto everyone = sid_bytes("WD");
    BYTE acl_buf[28]; // header + one ACE of Everyone: the descriptor copies AclSize bytes
    auto* acl = reinterpret_cast<PACL>(acl_buf);
    ASSERT_TRUE(InitializeAcl(acl, sizeof acl_buf, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone.data()));

    SECURITY_DESCRIPTOR abs;
    SetLastError(kMarker);
    ASSERT_TRUE(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&abs, owner.data(), FALSE));
    // The group is marked as defaulted and the owner is not, so the control bits and the owner
    // query below can tell the two flags apart.
    ASSERT_TRUE(SetSecurityDescriptorGroup(&abs, group.data(), TRUE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&abs, TRUE, acl, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorControl(&abs, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    EXPECT_TRUE(IsValidSecurityDescriptor(&abs));
    EXPECT_EQ(GetLastError(), kMarker);

    DWORD rel_len = 0;
    // A length of 0 makes this a size query: it fails, but rel_len comes back with the size to
    // allocate.
    EXPECT_FALSE(MakeSelfRelativeSD(&abs, nullptr, &rel_len));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // 20-byte header + owner 16 + group 12 + ACL (8 + 8 + 12).
    EXPECT_EQ(rel_len, 20u + 16 + 12 + 28);
    // The extra byte is a guard that must still hold 0xEE after the conversion.
    std::vector<BYTE> rel(rel_len + 1, 0xEE);
    ASSERT_TRUE(MakeSelfRelativeSD(&abs, rel.data(), &rel_len));
    EXPECT_EQ(rel[rel_len], 0xEE);
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), rel_len);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(rel.data(), &control, &revision));
    EXPECT_EQ(revision, 1u);
    // The conversion has to add SE_SELF_RELATIVE and carry over the bits set on the absolute form.
    // Bits outside the mask are not compared.
    EXPECT_EQ(control &
                  (SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_GROUP_DEFAULTED | SE_DACL_PROTECTED),
              SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_GROUP_DEFAULTED | SE_DACL_PROTECTED);

    PSID got_owner = nullptr;
    // Both start with the opposite of the expected answer, so a call that succeeds without writing
    // them is noticed.
    BOOL defaulted = TRUE, present = FALSE;
    PACL got_dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(rel.data(), &got_owner, &defaulted));
    EXPECT_TRUE(EqualSid(got_owner, owner.data()));
    EXPECT_FALSE(defaulted);
    ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &got_dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(got_dacl->AceCount, 1);
    // Setters refuse the self-relative form.
    SetLastError(kMarker);
    // A self-relative descriptor stores offsets where the absolute form has pointers, so a setter
    // that wrote a pointer here would corrupt it.
    EXPECT_FALSE(SetSecurityDescriptorDacl(rel.data(), TRUE, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);

    // MakeAbsoluteSD: a size query reports every part, then the copy matches.
    DWORD a = 0, d = 0, s = 0, o = 0, g = 0;
    EXPECT_FALSE(MakeAbsoluteSD(rel.data(), nullptr, &a, nullptr, &d, nullptr, &s, nullptr, &o,
                                nullptr, &g));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(d, 28u);
    // The descriptor has no SACL, so its size is 0 and the second call can pass null for that
    // buffer.
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(o, 16u);
    EXPECT_EQ(g, 12u);
    SECURITY_DESCRIPTOR back;
    std::vector<BYTE> bd(d), bo(o), bg(g);
    ASSERT_TRUE(MakeAbsoluteSD(rel.data(), &back, &a, reinterpret_cast<PACL>(bd.data()), &d,
                               nullptr, &s, bo.data(), &o, bg.data(), &g));
    EXPECT_TRUE(EqualSid(back.Owner, owner.data()));
    // The rebuilt descriptor points into the caller's buffers, so bd, bo and bg must live as long
    // as back is used.
    EXPECT_EQ(back.Dacl, reinterpret_cast<PACL>(bd.data()));
    EXPECT_TRUE(IsValidSecurityDescriptor(&back));
}

// Each row changes a single byte of a good descriptor, so the refusal can be traced to that one
// field.
TEST(Descriptor, CorruptSelfRelativeFormsAreRejected) {
    auto good = sddl("O:BAD:(A;;GA;;;WD)");
    ASSERT_FALSE(good.empty());
    EXPECT_TRUE(IsValidSecurityDescriptor(good.data()));
    struct Case {
        const char* what;
        size_t offset;
        BYTE value;
        bool unbounded; // IsValidSecurityDescriptor has no length: only safe inside the blob
    };
    // The good descriptor is 20 + 16 + 28 = 64 bytes. An owner offset of 0xF0, which is 240, lies
    // well outside it, and a DACL offset of 4 points back into the 20-byte header.
    const Case cases[] = {
        {"revision", 0, 2, true},
        {"owner offset past the end", 4, 0xF0, false},
        {"dacl offset inside the header", 16, 4, true},
    };
    for (const Case& c : cases) {
        auto bad = good;
        bad[c.offset] = c.value;
        SetLastError(kMarker);
        // Without a length the function would follow the offset of 240 and read outside the
        // vector, so that row is tested through check_access, which is given the size.
        if (c.unbounded) {
            EXPECT_FALSE(IsValidSecurityDescriptor(bad.data())) << c.what;
        }
        EXPECT_FALSE(check_access(bad.data(), bad.size(), GENERIC_READ, kEventMapping)) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR) << c.what;
    }
    // A length that cuts the DACL short.
    EXPECT_FALSE(check_access(good.data(), good.size() - 4, GENERIC_READ, kEventMapping));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
}

TEST(Sddl, FormsOfTheProductParseToTheExpectedParts) {
    struct Case {
        const char* text;
        const char* back; // ConvertSecurityDescriptorToStringSecurityDescriptorA of all parts
        int aces;         // -1: null DACL, -2: no DACL
    };
    // Most rows come back as written. GRGX does not: 0x80000000 and 0x20000000 combine to
    // 0xa0000000, which is printed in hex.
    const Case cases[] = {
        {"D:(A;;GA;;;WD)", "D:(A;;GA;;;WD)", 1},
        {"O:BAG:SYD:(A;OICI;GA;;;SY)(A;;GR;;;AU)", "O:BAG:SYD:(A;OICI;GA;;;SY)(A;;GR;;;AU)", 2},
        {"D:P(D;;GW;;;BU)(A;;FA;;;BA)", "D:P(D;;GW;;;BU)(A;;FA;;;BA)", 2},
        {"D:(A;CI;KA;;;SY)(A;CI;KR;;;BU)", "D:(A;CI;KA;;;SY)(A;CI;KR;;;BU)", 2},
        {"D:(A;;0x1f0003;;;S-1-5-21-1-2-3-1001)", "D:(A;;0x1f0003;;;S-1-5-21-1-2-3-1001)", 1},
        {"D:(A;;GRGX;;;IU)", "D:(A;;0xa0000000;;;IU)", 1},
        {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", -1},
        {"D:", "D:", 0},
        {"O:SY", "O:SY", -2},
    };
    for (const Case& c : cases) {
        auto sd = sddl(c.text);
        ASSERT_FALSE(sd.empty()) << c.text;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
        // Three states must stay distinct: no DACL is reported as not present, a null DACL as
        // present with a null pointer, and "D:" as a real list of 0 ACEs. The first two grant
        // everything and the last grants nothing.
        if (c.aces == -2) {
            EXPECT_FALSE(present) << c.text;
        } else if (c.aces == -1) {
            EXPECT_TRUE(present);
            EXPECT_EQ(dacl, nullptr) << c.text;
        } else {
            ASSERT_NE(dacl, nullptr) << c.text;
            EXPECT_EQ(dacl->AceCount, c.aces) << c.text;
        }
        LPSTR text = nullptr;
        ULONG len = 0;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd.data(), SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, &len));
        EXPECT_STREQ(text, c.back);
        // The reported length includes the terminating null.
        EXPECT_EQ(len, std::strlen(c.back) + 1);
        LocalFree(text);
    }
    // In order: unknown SID alias, unknown ACE type, unknown right, an ACE with five fields
    // instead of six, unknown section, and a missing closing parenthesis.
    const char* bad[] = {
        "D:(A;;GA;;;XX)", "D:(Q;;GA;;;WD)", "D:(A;;ZZ;;;WD)", "D:(A;;GA;;WD)", "X:",
        "D:(A;;GA;;;WD"};
    for (const char* b : bad) {
        // A dummy pointer value that is neither read nor freed. It shows that a failed conversion
        // leaves the output parameter unchanged.
        PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        SetLastError(kMarker);
        EXPECT_FALSE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(b, SDDL_REVISION_1, &sd, nullptr))
            << b;
        // Only the fact that an error was set is checked here, not which one.
        EXPECT_NE(GetLastError(), kMarker) << b;
        EXPECT_EQ(sd, reinterpret_cast<PSECURITY_DESCRIPTOR>(1)) << b;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNKNOWN_REVISION);
}

// Each row runs one descriptor against one identity. The current token is process state, so it is
// replaced before every check.
TEST_F(SecurityTest, DaclEvaluationFollowsTheWindowsRules) {
    std::string alice = add_account("alice", false);
    std::string bob = add_account("bob", true);
    ASSERT_FALSE(alice.empty());
    // These are SID strings, so they can be joined straight into the SDDL text as the trustee or
    // the owner.
    const std::string A = alice, B = bob;
    struct Case {
        const char* what;
        std::string sddl;
        std::string user;
        bool limited;
        ACCESS_MASK desired;
        bool granted;
    };
    // ACEs are taken in order and the first to settle a bit wins, so swapping the deny and the
    // allow for alice flips the result. Rights add up: 0x1 from WD and 0x2 from BU satisfy 0x3. In
    // a limited token the administrators group no longer matches an allow ACE but still matches a
    // deny. An owner gets READ_CONTROL and WRITE_DAC even from an empty DACL, but not DELETE.
    const Case cases[] = {
        {"null DACL grants all", "D:NO_ACCESS_CONTROL", A, false, GENERIC_ALL, true},
        {"no DACL grants all", "O:SY", A, false, EVENT_ALL_ACCESS, true},
        {"empty DACL grants nothing", "O:SYD:", A, false, SYNCHRONIZE, false},
        {"everyone read", "D:(A;;GR;;;WD)", A, false, EVENT_QUERY_STATE, true},
        {"everyone read, not write", "D:(A;;GR;;;WD)", A, false, EVENT_MODIFY_STATE, false},
        {"generic desired mapped", "D:(A;;0x20001;;;WD)", A, false, GENERIC_READ, true},
        {"deny first wins", "D:(D;;GA;;;" + A + ")(A;;GA;;;WD)", A, false, SYNCHRONIZE, false},
        {"allow first wins", "D:(A;;GA;;;WD)(D;;GA;;;" + A + ")", A, false, SYNCHRONIZE, true},
        {"inherit-only skipped", "D:(A;IO;GA;;;WD)", A, false, SYNCHRONIZE, false},
        {"bits add up across ACEs", "D:(A;;0x1;;;WD)(A;;0x2;;;BU)", A, false, 0x3, true},
        {"admins group", "D:(A;;GA;;;BA)", B, false, EVENT_ALL_ACCESS, true},
        {"non-admin not in admins", "D:(A;;GA;;;BA)", A, false, SYNCHRONIZE, false},
        {"deny-only admins: no allow", "D:(A;;GA;;;BA)", B, true, SYNCHRONIZE, false},
        {"deny-only admins: deny counts", "D:(D;;GA;;;BA)(A;;GA;;;WD)", B, true, SYNCHRONIZE,
         false},
        {"owner gets READ_CONTROL", "O:" + A + "D:", A, false, READ_CONTROL | WRITE_DAC, true},
        {"owner nothing else", "O:" + A + "D:", A, false, DELETE, false},
        {"interactive in a user session", "D:(A;;GA;;;IU)", A, false, SYNCHRONIZE, true},
        {"system needs an ACE too", "D:(A;;GA;;;BU)", "S-1-5-18", false, SYNCHRONIZE, false},
        {"maximum allowed with some right", "D:(A;;GR;;;WD)", A, false, MAXIMUM_ALLOWED, true},
        {"maximum allowed with none", "D:(A;;GR;;;BA)", A, false, MAXIMUM_ALLOWED, false},
    };
    for (const Case& c : cases) {
        set_process_token(make_logon_token(c.user, 1, c.limited));
        auto sd = sddl(c.sddl.c_str());
        SetLastError(kMarker);
        bool got = check_access(sd.data(), sd.size(), c.desired, kEventMapping);
        EXPECT_EQ(got, c.granted) << c.what;
        // A denial sets the access error, while a grant leaves the planted marker in place.
        EXPECT_EQ(GetLastError(), got ? kMarker : (DWORD)ERROR_ACCESS_DENIED) << c.what;
    }
    // The token of the last row, an ordinary user, is still active. A null descriptor of length 0
    // counts as no protection and grants even GENERIC_ALL.
    EXPECT_TRUE(check_access(nullptr, 0, GENERIC_ALL, kEventMapping));
}

// The same descriptor and request are checked three times, and only the identity of the thread
// changes between them.
TEST_F(SecurityTest, ImpersonationDecidesTheAccessCheckOfTheThread) {
    std::string alice = add_account("alice", false);
    set_process_token(make_logon_token("S-1-5-18", 0));
    auto sd = sddl("D:(A;;GA;;;SY)");
    EXPECT_TRUE(check_access(sd.data(), sd.size(), SYNCHRONIZE, kEventMapping));
    HANDLE tok = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    ASSERT_TRUE(ImpersonateLoggedOnUser(tok));
    // The process still runs as S-1-5-18, which the DACL admits, so the denial can only come from
    // the impersonated alice.
    EXPECT_FALSE(check_access(sd.data(), sd.size(), SYNCHRONIZE, kEventMapping));
    EXPECT_EQ(current_user_sid(), "S-1-5-18"); // the process identity stays
    ASSERT_TRUE(RevertToSelf());
    EXPECT_TRUE(check_access(sd.data(), sd.size(), SYNCHRONIZE, kEventMapping));
    // The handle is closed only after RevertToSelf, when the thread no longer uses the token.
    CloseHandle(tok);
}

TEST_F(SecurityTest, DefaultObjectDescriptorAdmitsCreatorSystemAndAdministrators) {
    std::string alice = add_account("alice", false);
    std::string carol = add_account("carol", false);
    std::string admin = add_account("root", true);
    // Must come before default_object_sd, which takes the owner from the current token.
    set_process_token(make_logon_token(alice, 1));
    auto sd = default_object_sd();
    ASSERT_TRUE(IsValidSecurityDescriptor(sd.data()));
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted));
    EXPECT_EQ(sid_string(owner), alice);
    struct Case {
        std::string user;
        bool granted;
    };
    // Carol is an ordinary account like alice but not the creator, so her denial shows that the
    // default is not open to all users.
    for (const Case& c :
         {Case{alice, true}, Case{"S-1-5-18", true}, Case{admin, true}, Case{carol, false}}) {
        set_process_token(make_logon_token(c.user, 1));
        // EVENT_ALL_ACCESS asks for the full set, so an ACE granting just part of the rights would
        // not be enough.
        EXPECT_EQ(check_access(sd.data(), sd.size(), EVENT_ALL_ACCESS, kEventMapping), c.granted)
            << c.user;
    }
}

// AccessCheck answers in two ways: a FALSE return means the question was not valid, while TRUE
// with status FALSE means it was judged and access denied. The test goes through both.
TEST_F(SecurityTest, AccessCheckNeedsAnImpersonationTokenAndMapsNothingGeneric) {
    std::string alice = add_account("alice", false);
    auto sd = sddl("O:BAG:SYD:(A;;GR;;;WD)");
    HANDLE primary = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    HANDLE imp = nullptr;
    // The duplicate is an impersonation token, the kind AccessCheck requires. The primary token it
    // was made from is refused below.
    ASSERT_TRUE(DuplicateToken(primary, SecurityImpersonation, &imp));
    GENERIC_MAPPING map{0x20001, 0x20002, 0x120000, 0x1F0003};
    PRIVILEGE_SET privs;
    DWORD privs_len = sizeof privs, granted = kMarker;
    BOOL status = FALSE;
    EXPECT_FALSE(AccessCheck(sd.data(), primary, 1, &map, &privs, &privs_len, &granted, &status));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_IMPERSONATION_TOKEN);
    EXPECT_FALSE(
        AccessCheck(sd.data(), imp, GENERIC_READ, &map, &privs, &privs_len, &granted, &status));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GENERIC_NOT_MAPPED);
    DWORD want = GENERIC_READ;
    // AccessCheck does not accept generic bits in the request, so the caller maps them first. With
    // this mapping GENERIC_READ becomes 0x20001.
    MapGenericMask(&want, &map);
    EXPECT_EQ(want, 0x20001u);
    ASSERT_TRUE(AccessCheck(sd.data(), imp, want, &map, &privs, &privs_len, &granted, &status));
    EXPECT_TRUE(status);
    // The ACE itself says GR, so the match shows that generic rights inside the descriptor are
    // mapped by the check.
    EXPECT_EQ(granted, 0x20001u);
    // GR maps to 0x20001, which lacks bit 0x2. The call therefore succeeds and the denial arrives
    // through status and the last error.
    ASSERT_TRUE(AccessCheck(sd.data(), imp, 0x2, &map, &privs, &privs_len, &granted, &status));
    EXPECT_FALSE(status);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(imp);
    CloseHandle(primary);
}

TEST_F(SecurityTest, FileDescriptorsAreKeptAndChecked) {
    std::string alice = add_account("alice", false);
    std::string host;
    ASSERT_TRUE(host_path("C:\\secret.txt", host));
    // Written directly on the host, so no descriptor was set through the API. The query below
    // still has to report one larger than the bare 20-byte header.
    std::ofstream(host) << "x";
    DWORD needed = 0;
    BYTE small[8];
    SetLastError(kMarker);
    EXPECT_FALSE(GetFileSecurityA("C:\\secret.txt", DACL_SECURITY_INFORMATION, small, sizeof small,
                                  &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(needed, 20u);
    EXPECT_FALSE(GetFileSecurityA("C:\\missing.txt", DACL_SECURITY_INFORMATION, small, sizeof small,
                                  &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    set_process_token(make_logon_token("S-1-5-18", 0));
    auto sd = sddl("O:SYD:(A;;FA;;;SY)");
    // The flags choose which parts of sd are applied, here the owner and the DACL.
    ASSERT_TRUE(SetFileSecurityA(
        "C:\\secret.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd.data()));
    std::vector<BYTE> back(256);
    ASSERT_TRUE(GetFileSecurityA("C:\\secret.txt", DACL_SECURITY_INFORMATION, back.data(),
                                 static_cast<DWORD>(back.size()), &needed));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        back.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text,
        nullptr));
    EXPECT_STREQ(text, "D:(A;;FA;;;SY)"); // only the part asked for
    LocalFree(text);
    EXPECT_TRUE(check_file_access(host, FILE_GENERIC_READ));

    // Alice is neither the owner nor named in the DACL, so she lacks the right to read the
    // descriptor as well as the right to change it. As owner she would have both.
    set_process_token(make_logon_token(alice, 1));
    EXPECT_FALSE(check_file_access(host, FILE_GENERIC_READ));
    SetLastError(kMarker);
    EXPECT_FALSE(SetFileSecurityA("C:\\secret.txt", DACL_SECURITY_INFORMATION, sd.data()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetFileSecurityA("C:\\secret.txt", DACL_SECURITY_INFORMATION, back.data(),
                                  static_cast<DWORD>(back.size()), &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(SecurityTest, KeyDescriptorsGoThroughTheRegistryStore) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SecTest", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD len = 0;
    SetLastError(kMarker);
    // Registry functions return their error code directly, so the planted last error must survive
    // the failure.
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &len),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_GT(len, 20u);
    auto sd = sddl("D:(A;;KR;;;WD)(A;;KA;;;SY)");
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data()), ERROR_SUCCESS);
    std::vector<BYTE> back(256);
    // len is both input and output. The size query left the needed size in it, so it is set to the
    // buffer's capacity again.
    len = static_cast<DWORD>(back.size());
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, back.data(), &len), ERROR_SUCCESS);
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        back.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_STREQ(text, "D:(A;;KR;;;WD)(A;;KA;;;SY)");
    LocalFree(text);
    RegCloseKey(key);
    // The handle was closed on the line before, so the call must refuse it rather than answer from
    // the key it used to name.
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, back.data(), &len),
              ERROR_INVALID_HANDLE);
}

TEST_F(SecurityTest, NamedObjectsKeepTheirDescriptor) {
    auto sd = sddl("D:(A;;GA;;;SY)(A;;GR;;;WD)");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.data(), FALSE};
    // Set before the event is created, so that the identity reading and replacing the descriptor
    // below is the one its DACL grants GA.
    set_process_token(make_logon_token("S-1-5-18", 0));
    HANDLE ev = CreateEventA(&sa, TRUE, FALSE, "Global\\SecTestEvent");
    ASSERT_NE(ev, nullptr);
    DWORD needed = 0;
    std::vector<BYTE> back(512);
    // The owner is asked for although sd has none. The text below has no "O:" part and still shows
    // GA and GR, so the descriptor is kept as given, with no owner added and no generic right
    // mapped.
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;
    ASSERT_TRUE(
        GetUserObjectSecurity(ev, &info, back.data(), static_cast<DWORD>(back.size()), &needed));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(back.data(), SDDL_REVISION_1,
                                                                     info, &text, nullptr));
    EXPECT_STREQ(text, "D:(A;;GA;;;SY)(A;;GR;;;WD)");
    LocalFree(text);
    auto locked = sddl("D:(A;;GA;;;SY)");
    ASSERT_TRUE(SetKernelObjectSecurity(ev, DACL_SECURITY_INFORMATION, locked.data()));
    // Cleared so that the comparison below cannot pass on the size left by the earlier query. On
    // success needed must equal the length of the descriptor written.
    needed = 0;
    ASSERT_TRUE(GetKernelObjectSecurity(ev, DACL_SECURITY_INFORMATION, back.data(),
                                        static_cast<DWORD>(back.size()), &needed));
    EXPECT_EQ(needed, GetSecurityDescriptorLength(back.data()));
    SetLastError(kMarker);
    // A made-up handle value that this test never opened; it must give the handle error.
    EXPECT_FALSE(GetKernelObjectSecurity(reinterpret_cast<HANDLE>(0x7777),
                                         DACL_SECURITY_INFORMATION, back.data(),
                                         static_cast<DWORD>(back.size()), &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(ev);
}
