// security family of the Windows layer: SIDs, ACLs, security descriptors, tokens, privileges,
// accounts. Identity is simulated: every process of a machine root runs as one host user, and
// these records model the Windows boundary so that the product's own access rules run.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef UCHAR* PUCHAR;

// Error codes of this family (kept here until errors.h lists them).
#ifndef ERROR_LOGON_FAILURE
#define ERROR_LOGON_FAILURE 1326L
#endif
#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif
#ifndef ERROR_NO_IMPERSONATION_TOKEN
#define ERROR_NO_IMPERSONATION_TOKEN 1309L
#endif
#ifndef ERROR_CANT_OPEN_ANONYMOUS
#define ERROR_CANT_OPEN_ANONYMOUS 1347L
#endif
#ifndef ERROR_BAD_TOKEN_TYPE
#define ERROR_BAD_TOKEN_TYPE 1349L
#endif
#ifndef ERROR_GENERIC_NOT_MAPPED
#define ERROR_GENERIC_NOT_MAPPED 1360L
#endif
#ifndef ERROR_BAD_DESCRIPTOR_FORMAT
#define ERROR_BAD_DESCRIPTOR_FORMAT 1361L
#endif

// ---------------------------------------------------------------------------------------------
// SIDs

typedef struct _SID_IDENTIFIER_AUTHORITY {
    // The authority is a big-endian number, so small values sit in the last byte: authority 5 is
    // stored as 0,0,0,0,0,5. Being bytes, the array needs no alignment and can follow the two
    // count bytes of a SID directly.
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// A SID is variable in length: 8 bytes of header plus 4 per sub-authority. S-1-5-32-544 has two
// sub-authorities and takes 16 bytes, more than sizeof(SID), so a plain struct assignment would
// cut it short.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    // Start of an array whose real length is SubAuthorityCount; the bound of 1 is a placeholder,
    // and storage for the rest has to be allocated behind it.
    DWORD SubAuthority[1];
} SID, *PISID;
// 1 + 1 + 6 + 4 bytes without padding. Padding here would break the byte-for-byte form that ACEs
// and self-relative descriptors embed.
static_assert(sizeof(SID) == 12, "SID header with one sub-authority");

// An untyped pointer, so the compiler accepts a PSID* where a PSID is wanted. Check the level of
// indirection by hand on calls that return a SID through PSID*.
typedef PVOID PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// The largest SID: 8 + 15 * 4 = 68 bytes. A buffer of this size holds whatever SID the limits
// above allow.
#define SECURITY_MAX_SID_SIZE 68

// These authorities are brace initialisers, not expressions: initialise a SID_IDENTIFIER_AUTHORITY
// variable with one, then pass its address.
#define SECURITY_NULL_SID_AUTHORITY                                                                \
    { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY                                                               \
    { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY                                                               \
    { 0, 0, 0, 0, 0, 2 }
#define SECURITY_CREATOR_SID_AUTHORITY                                                             \
    { 0, 0, 0, 0, 0, 3 }
#define SECURITY_NT_AUTHORITY                                                                      \
    { 0, 0, 0, 0, 0, 5 }
#define SECURITY_MANDATORY_LABEL_AUTHORITY                                                         \
    { 0, 0, 0, 0, 0, 16 }

// A RID has meaning only together with its authority. Zero under authority 1 is everyone
// (S-1-1-0), under authority 3 the creator owner (S-1-3-0), so comparing the RID alone is not
// enough.
#define SECURITY_NULL_RID 0x00000000u
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_LOCAL_RID 0x00000000u
#define SECURITY_CREATOR_OWNER_RID 0x00000000u
#define SECURITY_CREATOR_GROUP_RID 0x00000001u
#define SECURITY_DIALUP_RID 0x00000001u
#define SECURITY_NETWORK_RID 0x00000002u
#define SECURITY_BATCH_RID 0x00000003u
#define SECURITY_INTERACTIVE_RID 0x00000004u
// Not a complete SID by itself: two more sub-authorities naming the logon session follow, as in
// S-1-5-5-x-y.
#define SECURITY_LOGON_IDS_RID 0x00000005u
#define SECURITY_SERVICE_RID 0x00000006u
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_RESTRICTED_CODE_RID 0x0000000Cu
#define SECURITY_TERMINAL_SERVER_RID 0x0000000Du
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_LOCAL_SERVICE_RID 0x00000013u
#define SECURITY_NETWORK_SERVICE_RID 0x00000014u
// 21 in decimal: the first sub-authority of machine and domain accounts, followed by three numbers
// for the domain and then the account's RID.
#define SECURITY_NT_NON_UNIQUE 0x00000015u
// 32 in decimal: the first sub-authority of the built-in domain. A DOMAIN_ALIAS_RID value follows
// it, so the administrators alias is S-1-5-32-544 (0x220).
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
// Last sub-authority of an account SID, placed after the domain part: 0x1F4 is the 500 in
// S-1-5-21-a-b-c-500.
#define DOMAIN_USER_RID_ADMIN 0x000001F4u
#define DOMAIN_USER_RID_GUEST 0x000001F5u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222u
#define DOMAIN_ALIAS_RID_POWER_USERS 0x00000223u
// Integrity levels grow with trust, so they can be compared as numbers. They are the single
// sub-authority under authority 16: medium, 0x2000, is S-1-16-8192.
#define SECURITY_MANDATORY_UNTRUSTED_RID 0x00000000u
#define SECURITY_MANDATORY_LOW_RID 0x00001000u
#define SECURITY_MANDATORY_MEDIUM_RID 0x00002000u
#define SECURITY_MANDATORY_HIGH_RID 0x00003000u
#define SECURITY_MANDATORY_SYSTEM_RID 0x00004000u

// Numbering starts at 1 and runs on implicitly to 10 for SidTypeLabel, so a zeroed variable holds
// none of these. A new entry in the middle would shift the values after it.
typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
} SID_NAME_USE,
    *PSID_NAME_USE;

// The numbers are those of Windows and have gaps (30 to 37, 40 to 65) for types not listed here.
// Give an added type its explicit Windows number instead of relying on its position.
typedef enum _WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinCreatorOwnerServerSid = 5,
    WinCreatorGroupServerSid = 6,
    WinNtAuthoritySid = 7,
    WinDialupSid = 8,
    WinNetworkSid = 9,
    WinBatchSid = 10,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinProxySid = 14,
    WinEnterpriseControllersSid = 15,
    WinSelfSid = 16,
    WinAuthenticatedUserSid = 17,
    WinRestrictedCodeSid = 18,
    WinTerminalServerSid = 19,
    WinRemoteLogonIdSid = 20,
    WinLogonIdsSid = 21,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
    WinBuiltinPowerUsersSid = 29,
    // Account types are relative to a domain: their SID is the domain's SID with a RID appended,
    // which is why CreateWellKnownSid takes a domain argument.
    WinAccountAdministratorSid = 38,
    WinAccountGuestSid = 39,
    WinLowLabelSid = 66,
    WinMediumLabelSid = 67,
    WinHighLabelSid = 68,
    WinSystemLabelSid = 69,
} WELL_KNOWN_SID_TYPE;

// In-memory SID checks and copies.
WL_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count,
                                            DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3,
                                            DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                                            PSID* sid);
// Counterpart of AllocateAndInitializeSid. SIDs from ConvertStringSidToSidA are LocalAlloc'ed and
// belong to LocalFree instead.
WL_API PVOID WINAPI FreeSid(PSID sid); // NULL on success
// Fills the header of a caller's buffer of at least GetSidLengthRequired(count) bytes; the
// sub-authorities are then written one by one through GetSidSubAuthority.
WL_API BOOL WINAPI InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count);
WL_API BOOL WINAPI EqualSid(PSID a, PSID b);
// Compares everything but the last sub-authority, which tells whether two accounts belong to the
// same domain.
WL_API BOOL WINAPI EqualPrefixSid(PSID a, PSID b);
WL_API DWORD WINAPI GetLengthSid(PSID sid);
WL_API BOOL WINAPI IsValidSid(PSID sid);
// The length is the capacity of the destination, not the number of bytes to copy; the source's own
// sub-authority count decides that.
WL_API BOOL WINAPI CopySid(DWORD length, PSID dest, PSID src);
// Gives a pointer into the SID itself, so it can be used to write the value and is valid only as
// long as that SID.
WL_API PDWORD WINAPI GetSidSubAuthority(PSID sid, DWORD index);
WL_API PUCHAR WINAPI GetSidSubAuthorityCount(PSID sid);
WL_API PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID sid);
// 8 + 4 * count bytes: 12 for one sub-authority, 16 for two.
WL_API DWORD WINAPI GetSidLengthRequired(UCHAR count);
// The size is the buffer's capacity on entry and the SID's length on return; a buffer of
// SECURITY_MAX_SID_SIZE bytes fits all types.
WL_API BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);
WL_API BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
// Text forms ("S-1-5-18"; also the SDDL aliases "SY", "BA", "WD", ...); LocalAlloc'ed results.
WL_API BOOL WINAPI ConvertSidToStringSidA(PSID sid, LPSTR* text);
WL_API BOOL WINAPI ConvertStringSidToSidA(LPCSTR text, PSID* sid);

// Accounts of the machine root's registry (HKLM\SYSTEM\WinLayer\Accounts) and the built-in ones.
WL_API BOOL WINAPI LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD name_len,
                                     LPSTR domain, LPDWORD domain_len, PSID_NAME_USE use);
// Two buffers are sized at once: the SID in bytes and the domain name in characters. Callers
// usually ask with zero lengths first, then allocate both and call again.
WL_API BOOL WINAPI LookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD sid_len,
                                      LPSTR domain, LPDWORD domain_len, PSID_NAME_USE use);
WL_API BOOL WINAPI GetUserNameA(LPSTR buffer, LPDWORD size);

// Explicit Windows numbers with gaps at 4, 5 and 11; keep them explicit when adding a format.
typedef enum {
    NameUnknown = 0,
    NameFullyQualifiedDN = 1,
    NameSamCompatible = 2,
    NameDisplay = 3,
    NameUniqueId = 6,
    NameCanonical = 7,
    NameUserPrincipal = 8,
    NameCanonicalEx = 9,
    NameServicePrincipal = 10,
    NameDnsDomain = 12,
} EXTENDED_NAME_FORMAT,
    *PEXTENDED_NAME_FORMAT;
WL_API BOOLEAN WINAPI GetUserNameExA(EXTENDED_NAME_FORMAT format, LPSTR buffer, PULONG size);

// ---------------------------------------------------------------------------------------------
// ACLs and ACEs

typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    // Size of the whole ACL buffer, free room included, not just the bytes in use. As a WORD it
    // limits an ACL to less than 64 KB.
    WORD AclSize;
    // The number of ACEs behind the header. They vary in size, so reaching entry n means stepping
    // over the n entries before it.
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
// The first ACE starts directly behind these 8 bytes.
static_assert(sizeof(ACL) == 8, "ACL header");

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    // Length of the whole ACE, header and SID included. It is the step to the next ACE, so a wrong
    // value misplaces everything after it.
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
static_assert(sizeof(ACE_HEADER) == 4, "ACE header");

// The SID is stored inline, its first DWORD overlapping SidStart. The full size is therefore
// sizeof(ACE) - 4 + SID length: 12 - 4 + 12 = 20 bytes for S-1-5-18.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // Not a pointer or an offset: the SID begins at the address of this field.
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;
// Same layout as the allowed ACE, so the two can be told apart only by Header.AceType, never by
// size or content.
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;
typedef struct _SYSTEM_AUDIT_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} SYSTEM_AUDIT_ACE, *PSYSTEM_AUDIT_ACE;
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12 && sizeof(ACCESS_DENIED_ACE) == 12, "ACE sizes");

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
// The range of accepted revisions. Revision 4 is the one Windows uses for ACLs holding
// object-specific ACEs; the ACE types in this header fit revision 2.
#define MIN_ACL_REVISION ACL_REVISION
#define MAX_ACL_REVISION ACL_REVISION_DS

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3
// Kept in the SACL, not the DACL: its SID is an integrity level (S-1-16-...), and its mask holds
// label policy bits instead of access rights.
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

// Inheritance bits are combined: 0x01 | 0x02 = 0x03 passes an ACE to files as well as
// subdirectories.
#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
// The ACE is a template for children and takes no part in checks on the object that carries it.
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
// Union of the five inheritance bits: 0x01 | 0x02 | 0x04 | 0x08 | 0x10 = 0x1F. The two audit flags
// below lie outside it.
#define VALID_INHERIT_FLAGS 0x1F
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

// The class chooses the structure GetAclInformation fills, so the buffer and its length must
// match: 4 bytes for the revision, 12 for the sizes.
typedef enum _ACL_INFORMATION_CLASS {
    AclRevisionInformation = 1,
    AclSizeInformation,
} ACL_INFORMATION_CLASS;
typedef struct _ACL_REVISION_INFORMATION {
    DWORD AclRevision;
} ACL_REVISION_INFORMATION;
typedef struct _ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
} ACL_SIZE_INFORMATION;

// In-memory ACL edits; 1344 (ERROR_ALLOTTED_SPACE_EXCEEDED) when the ACL is full.
WL_API BOOL WINAPI InitializeAcl(PACL acl, DWORD length, DWORD revision);
WL_API BOOL WINAPI IsValidAcl(PACL acl);
WL_API BOOL WINAPI GetAclInformation(PACL acl, LPVOID info, DWORD length,
                                     ACL_INFORMATION_CLASS cls);
// Gives a pointer into the ACL, not a copy. AddAce and DeleteAce can move entries, so fetch it
// again after an edit.
WL_API BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace);
// `aces` is a packed run of ACEs and `length` its total in bytes; `start` is the index to insert
// before, with 0xFFFFFFFF meaning the end.
WL_API BOOL WINAPI AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aces, DWORD length);
// Later entries move down by one index, so a loop that deletes several should run from the highest
// index to the lowest.
WL_API BOOL WINAPI DeleteAce(PACL acl, DWORD index);
WL_API BOOL WINAPI FindFirstFreeAce(PACL acl, LPVOID* ace);
// Appends at the end of the list. Evaluation goes in list order, so add denied entries before
// allowed ones if the denial is to win.
WL_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
WL_API BOOL WINAPI AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask,
                                         PSID sid);
WL_API BOOL WINAPI AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
WL_API BOOL WINAPI AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask,
                                        PSID sid);

// ---------------------------------------------------------------------------------------------
// Security descriptors

typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
// One untyped pointer for both forms below. Revision and Control lie at the same offsets in both,
// so SE_SELF_RELATIVE in Control can be read first to tell them apart.
typedef PVOID PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;

// Absolute form: pointers, natural 64-bit layout (20 bytes in the 32-bit build).
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    // On 64-bit builds the pointers start at offset 8 after 4 bytes of padding, 40 bytes in all.
    // The descriptor only refers to its SIDs and ACLs, so they must outlive it.
    PSID Owner;
    PSID Group;
    PACL Sacl;
    // With SE_DACL_PRESENT set, a null pointer grants everyone full access, while an ACL with zero
    // ACEs grants nothing. Confusing the two opens or locks the object.
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// Self-relative form: offsets from the start, exactly 20 bytes; what files and stores keep.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    // Offsets count from the first byte of the descriptor, and 0 means the part is absent. This is
    // what lets the block be copied or stored as it is.
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;
// 1 + 1 + 2 + 4 * 4 = 20 bytes; stored descriptors depend on this exact layout.
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20, "self-relative descriptor header");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl) == 16, "self-relative Dacl offset");

// Room for an absolute descriptor made by InitializeSecurityDescriptor.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// Without this bit the Dacl field carries no meaning, whatever it holds; with it, even a null Dacl
// is a deliberate setting.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
// Stops inheritable ACEs of the parent from being merged into this DACL.
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_RM_CONTROL_VALID 0x4000
#define SE_SELF_RELATIVE 0x8000

// Bits naming the parts a call reads or writes; they are combined, so owner and DACL together are
// 0x5.
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u
#define LABEL_SECURITY_INFORMATION 0x00000010u
// These four top bits name no part of a descriptor: they ask for inheritance to be blocked or
// allowed again. Protected and unprotected for the same list contradict each other.
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000u
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000u
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000u

// In-memory descriptor edits (absolute or self-relative as Windows allows).
WL_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
WL_API BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// Counts the length as if self-relative, SIDs and ACLs included, which is the buffer
// MakeSelfRelativeSD needs.
WL_API DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
// Look at *present first; the DACL pointer is meaningful only when it is TRUE, and it points into
// or along with the descriptor instead of being a copy.
WL_API BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                                             LPBOOL defaulted);
WL_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl,
                                             BOOL defaulted);
WL_API BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl,
                                             LPBOOL defaulted);
WL_API BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl,
                                             BOOL defaulted);
WL_API BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner,
                                              LPBOOL defaulted);
WL_API BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
WL_API BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group,
                                              LPBOOL defaulted);
WL_API BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
WL_API BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd,
                                                PSECURITY_DESCRIPTOR_CONTROL control,
                                                LPDWORD revision);
// `mask` selects the bits to change and `bits` their new values: mask 0x1000 with bits 0x1000 sets
// SE_DACL_PROTECTED, mask 0x1000 with bits 0 clears it.
WL_API BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd,
                                                SECURITY_DESCRIPTOR_CONTROL mask,
                                                SECURITY_DESCRIPTOR_CONTROL bits);
WL_API BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                                      LPDWORD length);
// The parts go into separate caller buffers and the absolute descriptor points at them, so all
// five must be kept as long as it is used. The lengths are in and out, for a first sizing call.
WL_API BOOL WINAPI MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                                  LPDWORD absolute_len, PACL dacl, LPDWORD dacl_len, PACL sacl,
                                  LPDWORD sacl_len, PSID owner, LPDWORD owner_len, PSID group,
                                  LPDWORD group_len);

// SDDL text, e.g. "O:BAG:SYD:(A;OICI;GA;;;SY)(A;;GR;;;WD)"; LocalAlloc'ed self-relative result.
#define SDDL_REVISION_1 1
WL_API BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                        PSECURITY_DESCRIPTOR* sd,
                                                                        PULONG size);
// `info` picks the parts written to the text; what it leaves out is missing from the string even
// if the descriptor has it.
WL_API BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR sd,
                                                                        DWORD revision,
                                                                        SECURITY_INFORMATION info,
                                                                        LPSTR* text, PULONG len);

// Descriptors kept for files (an extended attribute "user.winlayer.sd" of the host file), keys
// (a table of the machine root's store) and named objects (the object namespace).
WL_API BOOL WINAPI GetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                    DWORD length, LPDWORD needed);
WL_API BOOL WINAPI SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info,
                                    PSECURITY_DESCRIPTOR sd);
// Named-object forms over the file descriptors (SE_FILE_OBJECT only, else 87): Get fills the
// pointers asked for into one LocalAlloc'ed self-relative descriptor (*sd, LocalFree);
// Set writes the parts named by info. Both answer 0 or a Win32 error.
typedef enum _SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
    SE_SERVICE = 2,
    SE_PRINTER = 3,
    SE_REGISTRY_KEY = 4,
} SE_OBJECT_TYPE;
// The returned SID and ACL pointers lie inside *sd, so they die with its LocalFree. Copy what must
// last longer.
WL_API DWORD WINAPI GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type,
                                          SECURITY_INFORMATION info, PSID* owner, PSID* group,
                                          PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd);
// Zero means success here, the opposite of the BOOL functions around it, so `if
// (!SetNamedSecurityInfoA(...))` is the success branch.
WL_API DWORD WINAPI SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE type,
                                          SECURITY_INFORMATION info, PSID owner, PSID group,
                                          PACL dacl, PACL sacl);
// Returns an error code like the registry functions; `length` is both the buffer's capacity and
// the size needed, whereas GetFileSecurityA splits these into two arguments.
WL_API LONG WINAPI RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                     LPDWORD length);
WL_API LONG WINAPI RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
// Takes `info` by pointer, unlike the kernel-object pair below, which takes it by value.
WL_API BOOL WINAPI GetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION info,
                                         PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed);
WL_API BOOL WINAPI SetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION info,
                                         PSECURITY_DESCRIPTOR sd);
WL_API BOOL WINAPI GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION info,
                                           PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed);
WL_API BOOL WINAPI SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION info,
                                           PSECURITY_DESCRIPTOR sd);

// ---------------------------------------------------------------------------------------------
// Access checks

typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// Two 32-bit halves, so equality needs both fields compared, and the alignment is 4 instead of 8.
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
// 8 + 4 bytes with 4-byte alignment: arrays of these step by 12, with no padding between entries.
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12, "LUID_AND_ATTRIBUTES");

typedef struct _PRIVILEGE_SET {
    DWORD PrivilegeCount;
    DWORD Control;
    // Variable tail: a set of n privileges takes 8 + 12 * n bytes, 20 for one and 44 for three.
    LUID_AND_ATTRIBUTES Privilege[1];
} PRIVILEGE_SET, *PPRIVILEGE_SET;

// Generic rights of `mask` replaced by the mapping's specific ones.
WL_API void WINAPI MapGenericMask(PDWORD mask, PGENERIC_MAPPING mapping);
// DACL evaluation against an impersonation token (as Windows demands).
WL_API BOOL WINAPI AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired,
                               PGENERIC_MAPPING mapping, PPRIVILEGE_SET privileges,
                               LPDWORD privileges_len, LPDWORD granted, LPBOOL status);

// ---------------------------------------------------------------------------------------------
// Tokens and privileges

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
// 0x01FF is the union of the nine token rights above, 0x0001 through 0x0100.
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FFu)
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
// Leaves out TOKEN_ADJUST_SESSIONID, which has to be asked for separately.
#define TOKEN_WRITE                                                                                \
    (STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT)
#define TOKEN_EXECUTE STANDARD_RIGHTS_EXECUTE

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u
#define SE_GROUP_OWNER 0x00000008u
// Such a group still matches denied ACEs but no longer allowed ones, so it can take access away
// and never give it.
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010u
#define SE_GROUP_INTEGRITY 0x00000020u
#define SE_GROUP_INTEGRITY_ENABLED 0x00000040u
#define SE_GROUP_RESOURCE 0x20000000u
// A two-bit value: test it with (attributes & mask) == mask, since a non-zero result alone could
// come from one bit.
#define SE_GROUP_LOGON_ID 0xC0000000u

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
// A privilege listed in a token has no effect until this bit is set; AdjustTokenPrivileges
// switches it.
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000u

// Tokens hold privileges as LUIDs, not names. Turn a name into its LUID with LookupPrivilegeValueA
// before filling TOKEN_PRIVILEGES.
#define SE_CREATE_TOKEN_NAME "SeCreateTokenPrivilege"
#define SE_ASSIGNPRIMARYTOKEN_NAME "SeAssignPrimaryTokenPrivilege"
#define SE_LOCK_MEMORY_NAME "SeLockMemoryPrivilege"
#define SE_INCREASE_QUOTA_NAME "SeIncreaseQuotaPrivilege"
#define SE_TCB_NAME "SeTcbPrivilege"
#define SE_SECURITY_NAME "SeSecurityPrivilege"
#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"
#define SE_LOAD_DRIVER_NAME "SeLoadDriverPrivilege"
#define SE_SYSTEM_PROFILE_NAME "SeSystemProfilePrivilege"
#define SE_SYSTEMTIME_NAME "SeSystemtimePrivilege"
#define SE_INC_BASE_PRIORITY_NAME "SeIncreaseBasePriorityPrivilege"
#define SE_CREATE_PAGEFILE_NAME "SeCreatePagefilePrivilege"
#define SE_BACKUP_NAME "SeBackupPrivilege"
#define SE_RESTORE_NAME "SeRestorePrivilege"
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"
#define SE_DEBUG_NAME "SeDebugPrivilege"
#define SE_AUDIT_NAME "SeAuditPrivilege"
#define SE_SYSTEM_ENVIRONMENT_NAME "SeSystemEnvironmentPrivilege"
#define SE_CHANGE_NOTIFY_NAME "SeChangeNotifyPrivilege"
#define SE_REMOTE_SHUTDOWN_NAME "SeRemoteShutdownPrivilege"
#define SE_UNDOCK_NAME "SeUndockPrivilege"
#define SE_MANAGE_VOLUME_NAME "SeManageVolumePrivilege"
#define SE_IMPERSONATE_NAME "SeImpersonatePrivilege"
#define SE_CREATE_GLOBAL_NAME "SeCreateGlobalPrivilege"

// Numbered implicitly from 1 up to 25 for TokenIntegrityLevel, so unused entries have to stay in
// place to keep the later values right.
typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
    TokenRestrictedSids,
    TokenSessionId,
    TokenGroupsAndPrivileges,
    TokenSessionReference,
    TokenSandBoxInert,
    TokenAuditPolicy,
    TokenOrigin,
    TokenElevationType,
    TokenLinkedToken,
    TokenElevation,
    TokenHasRestrictions,
    TokenAccessInformation,
    TokenVirtualizationAllowed,
    TokenVirtualizationEnabled,
    TokenIntegrityLevel,
} TOKEN_INFORMATION_CLASS;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE, *PTOKEN_TYPE;
// Ordered by strength from 0 to 3, so levels can be compared with <; a zeroed variable means
// SecurityAnonymous.
typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation,
} SECURITY_IMPERSONATION_LEVEL,
    *PSECURITY_IMPERSONATION_LEVEL;
typedef enum _TOKEN_ELEVATION_TYPE {
    TokenElevationTypeDefault = 1,
    TokenElevationTypeFull,
    TokenElevationTypeLimited,
} TOKEN_ELEVATION_TYPE,
    *PTOKEN_ELEVATION_TYPE;

// On 64-bit builds an entry is 16 bytes: pointer, DWORD and 4 bytes of padding. In
// GetTokenInformation results the SID lies in the same buffer, so it must not be freed on its own.
typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;
// sizeof(TOKEN_USER) is too small for a query, as the SID's bytes follow the structure. Ask for
// the needed length first, then allocate.
typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;
typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;
// Variable tail: 4 + 12 * n bytes, so three privileges take 40. The declared array has room for
// one.
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
static_assert(sizeof(TOKEN_PRIVILEGES) == 16, "TOKEN_PRIVILEGES with one entry");
typedef struct _TOKEN_OWNER {
    PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;
typedef struct _TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
} TOKEN_PRIMARY_GROUP, *PTOKEN_PRIMARY_GROUP;
typedef struct _TOKEN_ELEVATION {
    DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;
// The level is the last sub-authority of the label's SID, for example 0x3000 for high.
typedef struct _TOKEN_MANDATORY_LABEL {
    SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;

// Tokens are handles of the process's table; the process token is shared by its handles.
WL_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Concerns a thread's impersonation token; a thread that is not impersonating has none, and
// callers then usually turn to OpenProcessToken.
WL_API BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD access, BOOL as_self, PHANDLE token);
WL_API BOOL WINAPI DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                    SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                                    PHANDLE duplicate);
// Makes an impersonation token, the kind AccessCheck demands, also from a primary one.
// DuplicateTokenEx can make either type.
WL_API BOOL WINAPI DuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level,
                                  PHANDLE duplicate);
WL_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                       DWORD length, PDWORD needed);
WL_API BOOL WINAPI SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                       DWORD length);
// With disable_all TRUE, `state` is ignored. TRUE can be returned although a privilege the token
// lacks was skipped; on Windows the last error is then 1300, so check it as well.
WL_API BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                         DWORD previous_len, PTOKEN_PRIVILEGES previous,
                                         PDWORD needed);
WL_API BOOL WINAPI LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid);
WL_API BOOL WINAPI LookupPrivilegeNameA(LPCSTR system, PLUID luid, LPSTR name, LPDWORD length);
// Per-thread impersonation (a thread_local token of the layer).
WL_API BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token);
// Gives the calling thread a copy of the process token, so that OpenThreadToken has something to
// open; pair it with RevertToSelf.
WL_API BOOL WINAPI ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// Takes a pointer to the thread handle, null for the calling thread; a null token ends the
// impersonation.
WL_API BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token);
WL_API BOOL WINAPI RevertToSelf(void);
// The return value says whether the check ran, and *is_member holds the answer; testing only the
// former would take everyone for a member.
WL_API BOOL WINAPI CheckTokenMembership(HANDLE token, PSID sid, PBOOL is_member);

#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_PROVIDER_DEFAULT 0
// Logs on an account of the machine root's registry (its password is its "Password" value, empty
// when not set); the token's session is the caller's.
WL_API BOOL WINAPI LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD type,
                              DWORD provider, PHANDLE token);
