// The exports of the resident-protection library LiveGuardApi.dll in binding order, each with
// its arguments in words (W1 to W6: that many pointer-sized words; R6: a word, a 16-byte record
// by value and a word), whether the client needs it and whether the client forwards it. The
// client's binding table and forwarders, the stand-in's exports and the tests' tables are all
// generated from this one list:
//     #define X(name, words, required, forwarded) ...
//     LIVEGUARD_EXPORTS(X)
#pragma once

#include <cstdint>

// One argument word of a resident-protection call: a handle, a number or an address.
typedef uintptr_t KltResWord;

// The 16-byte identifier of a suspicious process or an attack, passed by value.
struct KltResRecordId {
    // Byte elements give the record alignment 1 and no padding, so it can sit at any address and
    // be copied as 16 raw bytes. Since it travels by value, the callee works on its own copy:
    // nothing can come back to the caller through it, only through the return value or a word that
    // holds an address.
    uint8_t bytes[16];
};
// The size is part of the calling convention. In a 32-bit WINAPI call the record takes 16 / 4 = 4
// stack slots, so a larger struct would push the word that follows it out of place and make the
// callee remove the wrong number of bytes.
static_assert(sizeof(KltResRecordId) == 16);

// Parameter lists, argument lists and function types per word form.
#define LIVEGUARD_PARAMS_W1 KltResWord a1
// The suffix is reached by token pasting: a row marked W2 turns LIVEGUARD_PARAMS_##words into this
// macro, so KltRes_Open becomes a function with the two parameters a1 and a2. A new word form
// therefore needs its PARAMS, ARGS and COUNT macros under one suffix, or rows that use it stop
// compiling wherever the absent macro is pasted.
#define LIVEGUARD_PARAMS_W2 KltResWord a1, KltResWord a2
// Every parameter has the same unsigned integer type, so the compiler can't tell a handle from a
// number or an address. Callers must cast pointers explicitly, and two swapped arguments compile
// without a warning.
#define LIVEGUARD_PARAMS_W3 KltResWord a1, KltResWord a2, KltResWord a3
#define LIVEGUARD_PARAMS_W4 KltResWord a1, KltResWord a2, KltResWord a3, KltResWord a4
// Under 32-bit WINAPI the callee removes the arguments, here 5 * 4 = 20 bytes. The form chosen for
// a row must therefore match the real export: a W4 row for a five-word function would leave the
// stack off by 4 bytes after each call.
#define LIVEGUARD_PARAMS_W5                                                                        \
    KltResWord a1, KltResWord a2, KltResWord a3, KltResWord a4, KltResWord a5
#define LIVEGUARD_PARAMS_W6                                                                        \
    KltResWord a1, KltResWord a2, KltResWord a3, KltResWord a4, KltResWord a5, KltResWord a6
// The names jump from a1 to a6 because, in a 32-bit call, the record fills word positions 2 to 5.
// The four rows that read or set the information of one suspicious process or one attack use this
// form.
#define LIVEGUARD_PARAMS_R6 KltResWord a1, KltResRecordId id, KltResWord a6
// The ARGS lists repeat the parameter names without types, so a generated body can pass on what it
// received. Names and order must follow the PARAMS macro of the same suffix: a wrong name fails to
// compile, but a wrong order of words does not.
#define LIVEGUARD_ARGS_W1 a1
#define LIVEGUARD_ARGS_W2 a1, a2
#define LIVEGUARD_ARGS_W3 a1, a2, a3
#define LIVEGUARD_ARGS_W4 a1, a2, a3, a4
#define LIVEGUARD_ARGS_W5 a1, a2, a3, a4, a5
#define LIVEGUARD_ARGS_W6 a1, a2, a3, a4, a5, a6
// The record is copied once more when it is passed on. Putting id in the place of a word is a
// compile error because the types differ, while exchanging a1 and a6 would go unnoticed.
#define LIVEGUARD_ARGS_R6 a1, id, a6
// The counts are plain literals, so they also work in constant expressions and #if. They measure
// argument words rather than C++ parameters, which matters for the R6 form.
#define LIVEGUARD_COUNT_W1 1
#define LIVEGUARD_COUNT_W2 2
#define LIVEGUARD_COUNT_W3 3
#define LIVEGUARD_COUNT_W4 4
#define LIVEGUARD_COUNT_W5 5
#define LIVEGUARD_COUNT_W6 6
// Three parameters count as six words: 1 + 16 / 4 + 1 = 6 with 4-byte words. The sum holds for
// 32-bit calls only, since an 8-byte word would make the record two words long. W6 has the same
// count, so the number alone does not tell the two forms apart.
#define LIVEGUARD_COUNT_R6 6

// Row order is binding order, so moving a row shifts its position in everything generated by
// position. Each row but the last needs its trailing backslash, and a // comment inside the list
// would swallow the rows after it. The last two fields are bare tokens meant for pasting:
// LIVEGUARD_WHEN_##forwarded drops the declaration of a NOT_FORWARDED row. Windows headers define
// OPTIONAL as an empty macro, so X must paste the third field directly with ##; handing it through
// a further macro first would leave nothing. Names become part of identifiers and must keep their
// exact spelling.
#define LIVEGUARD_EXPORTS(X)                                                                       \
    X(KltRes_Initialize, W3, OPTIONAL, NOT_FORWARDED)                                              \
    X(KltRes_IsCompatibleAPI, W1, REQUIRED, FORWARDED)                                             \
    X(KltRes_Open, W2, REQUIRED, FORWARDED)                                                        \
    X(KltRes_OpenEx, W3, REQUIRED, FORWARDED)                                                      \
    X(KltRes_Close, W1, REQUIRED, FORWARDED)                                                       \
    X(KltRes_CloseEx, W2, REQUIRED, FORWARDED)                                                     \
    X(KltRes_ExcludeProcess, W3, REQUIRED, FORWARDED)                                              \
    X(KltRes_ExcludeCurrentProcess, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_SetLanguage, W2, REQUIRED, FORWARDED)                                                 \
    X(KltRes_SetAplicationDisplayName, W2, REQUIRED, FORWARDED)                                    \
    X(KltRes_SendConfiguration, W4, REQUIRED, FORWARDED)                                           \
    X(KltRes_ActivateResident, W2, REQUIRED, FORWARDED)                                            \
    X(KltRes_SetScanMalwareType, W3, REQUIRED, FORWARDED)                                          \
    X(KltRes_SetFyleType, W3, REQUIRED, FORWARDED)                                                 \
    X(KltRes_SetScanCompressedFiles, W2, REQUIRED, FORWARDED)                                      \
    X(KltRes_SetScanAllExtensions, W2, REQUIRED, FORWARDED)                                        \
    X(KltRes_SetScanAllOLE, W2, REQUIRED, FORWARDED)                                               \
    X(KltRes_SetScanMicrosoftNetworks, W2, REQUIRED, FORWARDED)                                    \
    X(KltRes_SetScanNovellNetworks, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_SetReportOptions, W2, REQUIRED, FORWARDED)                                            \
    X(KltRes_SetExtensionsToScan, W2, REQUIRED, FORWARDED)                                         \
    X(KltRes_GetExtensionsToScan, W3, REQUIRED, FORWARDED)                                         \
    X(KltRes_AddExtensionToScan, W2, REQUIRED, FORWARDED)                                          \
    X(KltRes_RemoveExtensionToScan, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_SetScanFilesWOExtension, W2, REQUIRED, FORWARDED)                                     \
    X(KltRes_SetOnVirusFoundPrimaryAction, W4, REQUIRED, FORWARDED)                                \
    X(KltRes_SetOnMalwareFoundPrimaryAction, W5, REQUIRED, FORWARDED)                              \
    X(KltRes_SetOnVirusFoundSecondaryAction, W4, REQUIRED, FORWARDED)                              \
    X(KltRes_SetOnMalwareFoundSecondaryAction, W5, REQUIRED, FORWARDED)                            \
    X(KltRes_SetOnSuspiciousFoundAction, W4, REQUIRED, FORWARDED)                                  \
    X(KltRes_SetOnMalwareFoundActionsEx, W4, REQUIRED, FORWARDED)                                  \
    X(KltRes_SetDangerousAttachedFileExtensions, W6, REQUIRED, FORWARDED)                          \
    X(KltRes_SetDangerousAttachedFileWDblExtension, W4, REQUIRED, FORWARDED)                       \
    X(KltRes_SetDangerousIncorrectMIMETypes, W4, REQUIRED, FORWARDED)                              \
    X(KltRes_GetStatus, W2, REQUIRED, FORWARDED)                                                   \
    X(KltRes_ResetCounters, W1, REQUIRED, FORWARDED)                                               \
    X(KltRes_ActivateSentinelExclusions, W2, REQUIRED, FORWARDED)                                  \
    X(KltRes_SetExcludedFolderList, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_AddExcludedFolder, W3, REQUIRED, FORWARDED)                                           \
    X(KltRes_GetExcludedFolders, W5, REQUIRED, FORWARDED)                                          \
    X(KltRes_RemoveExcludedFolder, W2, REQUIRED, FORWARDED)                                        \
    X(KltRes_SetExcludedFileList, W2, REQUIRED, FORWARDED)                                         \
    X(KltRes_AddExcludedFile, W2, REQUIRED, FORWARDED)                                             \
    X(KltRes_GetExcludedFiles, W3, REQUIRED, FORWARDED)                                            \
    X(KltRes_RemoveExcludedFile, W2, REQUIRED, FORWARDED)                                          \
    X(KltRes_SetExcludedProcessList, W2, REQUIRED, FORWARDED)                                      \
    X(KltRes_AddExcludedProcess, W2, REQUIRED, FORWARDED)                                          \
    X(KltRes_GetExcludedProcess, W5, REQUIRED, FORWARDED)                                          \
    X(KltRes_RemoveExcludedProcess, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_GetSuspiciousProcessInfo, R6, REQUIRED, FORWARDED)                                    \
    X(KltRes_SetSuspiciousProcessInfo, R6, REQUIRED, FORWARDED)                                    \
    X(KltRes_GetSuspiciousProcessList, W3, REQUIRED, FORWARDED)                                    \
    X(KltRes_GetBoAttackInfo, R6, REQUIRED, FORWARDED)                                             \
    X(KltRes_SetBoAttackInfo, R6, REQUIRED, FORWARDED)                                             \
    X(KltRes_GetBoAttackList, W3, REQUIRED, FORWARDED)                                             \
    X(KltRes_LoadPhoneNumberList, W2, REQUIRED, FORWARDED)                                         \
    X(KltRes_AddPhoneNumber, W2, REQUIRED, FORWARDED)                                              \
    X(KltRes_RemovePhoneNumber, W2, REQUIRED, FORWARDED)                                           \
    X(KltRes_SetPhoneNumberList, W2, REQUIRED, FORWARDED)                                          \
    X(KltRes_GetPhoneNumberList, W3, REQUIRED, FORWARDED)                                          \
    X(KltRes_SetCallback, W4, REQUIRED, FORWARDED)                                                 \
    X(KltRes_SetExcludedExtensionList, W2, REQUIRED, FORWARDED)                                    \
    X(KltRes_AddExcludedExtension, W2, REQUIRED, FORWARDED)                                        \
    X(KltRes_GetExcludedExtensions, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_RemoveExcludedExtension, W2, REQUIRED, FORWARDED)                                     \
    X(KltRes_SetExcludedMalwareNameList, W2, REQUIRED, FORWARDED)                                  \
    X(KltRes_GetExcludedMalwareNames, W2, REQUIRED, FORWARDED)                                     \
    X(KltRes_SetExcludedDblExtensionList, W2, REQUIRED, FORWARDED)                                 \
    X(KltRes_GetExcludedDblExtensions, W2, REQUIRED, FORWARDED)                                    \
    X(KltRes_SetScanInputs, W2, REQUIRED, FORWARDED)                                               \
    X(KltRes_SetScanOutputs, W2, REQUIRED, FORWARDED)                                              \
    X(KltRes_SetScanRenames, W2, REQUIRED, FORWARDED)                                              \
    X(KltRes_SetScanNestedMsgs, W2, REQUIRED, FORWARDED)                                           \
    X(KltRes_SetScanMimeType, W3, REQUIRED, FORWARDED)                                             \
    X(KltRes_SetScanPortNums, W2, REQUIRED, FORWARDED)                                             \
    X(KltRes_ActivateHeuristicAnalisis, W3, OPTIONAL, FORWARDED)                                   \
    X(KltRes_SetHeuristicExclusionList, W2, OPTIONAL, FORWARDED)                                   \
    X(KltRes_ActivateLocalAlerts, W2, REQUIRED, FORWARDED)                                         \
    X(KltRes_SetLocalAlertsOptions, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_SetEmailAlertsOptions, W2, REQUIRED, FORWARDED)                                       \
    X(KltRes_SetNetworkAlertsOptions, W2, REQUIRED, FORWARDED)                                     \
    X(KltRes_ActivateResidentScanningCallback, W3, REQUIRED, FORWARDED)                            \
    X(KltRes_WaitForCallBacks, W1, REQUIRED, FORWARDED)                                            \
    X(KltRes_CancelCallBacks, W1, REQUIRED, NOT_FORWARDED)                                         \
    X(KltRes_SetAdminInfo, W2, REQUIRED, FORWARDED)
