// The one table of the layer's forwarding exports: for every outside library, each row names
// the export, the outside function it reaches, how it forwards, how many words follow the
// context, and which argument positions must not be null (the context is position 1).
//
// Row: X(export, outside function, kind, words, checks)
//
// Kinds (forwarding rules in facades.cpp):
//   FWD     int result; check, family handle, required arguments, then the call
//   REC     as FWD, and the signed word at byte 8 of the record in argument 3 must be above 0
//   HND     handle or found item; every failure before the call answers 0
//   FIRST   as HND, and a 0 answer is also stored through the output pointer of argument 3
//   MSG     as FIRST, after setting item 200 of the virtual file in argument 2 (MSG_* value)
//   CLOSE   search close: the check's code, 0 when the search or the family handle is null
//   VOID    no result; the call is made only when everything is present
//   NEG     -1 for every failure before the call
//   STRIP   the required arguments are tested before the context check
//   SV      sample saver: 12 for a failed check and for a missing handle
//   VA2/VA3/VA7  a variable argument list after argument 2, 3 or 7, handed on as a cursor
//   OWN     written by hand (initialise, free, update and the exports that do more)
//   NONE    resolved from the library but reached by no export of its own
#pragma once

#include <cstdint>

namespace engineaccess {

// Argument positions that must not be null, and the extra checks, as bits of one word.
inline constexpr uint32_t P1 = 1u << 1;
// The shift is the argument's own position, so P2 guards the first word after the context and a
// row with n words can use bits up to position n + 1. AS_VFRead has 4 words, hence P5 for its last
// one.
inline constexpr uint32_t P2 = 1u << 2;
// Required by the kinds that go through argument 3 themselves: REC reads a record there, FIRST and
// MSG store a 0 there. Their rows must keep this bit, or the layer itself would follow a null
// pointer.
inline constexpr uint32_t P3 = 1u << 3;
// The test is on the whole word, so on an integer argument P4 refuses 0 just as it refuses a null
// pointer. P3 | P4 is 8 + 16 = 24.
inline constexpr uint32_t P4 = 1u << 4;
// The highest position in use. Bits 6 to 15 are unused below NZ4, so a longer row such as
// QHS_QER_Open, whose last argument is at position 9, would need new constants before it could
// require its later arguments.
inline constexpr uint32_t P5 = 1u << 5;
// Argument 4 must not be 0 (a length or size).
inline constexpr uint32_t NZ4 = 1u << 16;
// Item 200 values of the message searches.
inline constexpr uint32_t MSG_MIME = 1u << 24;
// The MSG_* constants are small numbers stored from bit 24 upward, not independent flags: shifting
// the mask right by 24 gives 1, 2 or 3.
inline constexpr uint32_t MSG_MMS = 2u << 24;
// Equal to MSG_MIME | MSG_MMS, so a row may carry just one of the three. FSS_FindFirstMM7 has the
// mask 0x0300000C: 3 in the top byte, and P2 | P3 = 12 below.
inline constexpr uint32_t MSG_MM7 = 3u << 24;

} // namespace engineaccess

// Rows have no separator between them, so the visitor passed as X supplies its own semicolons or
// commas. EA_DECL_ROW pastes the kind, and the macro it picks pastes the word count, so both must
// stay bare tokens: AS_VFOpen with HND and 3 becomes a function returning void* that takes the
// context and three EA_WORDs. NEG is used for length, read and write, where 0 can be a real
// answer. The strip row lists P1 because its arguments are tested before the context check.
// Outside names must be spelled exactly: AS_VFChSize reaches VFSChsize.
#define EA_VFS_ROWS(X)                                                                             \
    X(AS_VFOpen, VFSOpen, HND, 3, 0)                                                               \
    X(AS_VFClose, VFSClose, VOID, 1, P2)                                                           \
    X(AS_VFCopy, VFSCopy, FWD, 2, P2 | P3)                                                         \
    X(AS_VFMove, VFSMove, FWD, 2, P2 | P3)                                                         \
    X(AS_VFDelete, VFSDelete, FWD, 1, P2)                                                          \
    X(AS_VFRename, VFSRename, FWD, 2, P2)                                                          \
    X(AS_VFFilelength, VFSFilelength, NEG, 1, P2)                                                  \
    X(AS_VFSeek, VFSSeek, FWD, 3, P2)                                                              \
    X(AS_VFTell, VFSTell, FWD, 1, P2)                                                              \
    X(AS_VFRead, VFSRead, NEG, 4, P2 | P5)                                                         \
    X(AS_VFWrite, VFSWrite, NEG, 4, P2 | P5)                                                       \
    X(AS_VFChSize, VFSChsize, FWD, 2, P2)                                                          \
    X(AS_VFInitialize, VFSInitializeVirtualFileSystem, NONE, 1, 0)                                 \
    X(AS_VFFree, VFSFreeVirtualFileSystem, NONE, 0, 0)                                             \
    X(AS_VFUpdate, VFSUpdateSystem, NONE, 2, 0)                                                    \
    X(AS_VFSetConfigString, VFSSetConfigString, NONE, 3, 0)                                        \
    X(AS_VFGetInfoInt, VFSGetInfoInt, FWD, 3, P2)                                                  \
    X(AS_VFSetInfoInt, VFSSetInfoInt, FWD, 3, P2)                                                  \
    X(AS_VFSetConfigInt, VFSSetConfigInt, FWD, 2, 0)                                               \
    X(AS_VFGetInfoString, VFSGetInfoString, FWD, 4, P2)                                            \
    X(AS_VFSetInfoString, VFSSetInfoString, FWD, 4, P2)                                            \
    X(AS_VFGetLastError, VFSGetLastError, FWD, 0, 0)                                               \
    X(AS_VFStripConfidentialInformation, VFSStripConfidentialInformation, STRIP, 2, P1 | P2 | P3)

// No row here requires an argument, so once the context check passes and the family handle is
// present, the words reach the outside library as given, nulls included. The second column can't
// be derived by dropping the underscore: the initialise, free and update exports say Subsystem
// where the library says System. OWN rows produce no declaration from this table; their prototypes
// are written out in engine_access.h, so a change of signature has to be made there as well as
// here. ADS_GetLastError is declared there too but has no row, so the table ties it to no outside
// function.
#define EA_ADS_ROWS(X)                                                                             \
    X(ADS_DetectAnomaly, ADSDetectAnomaly, FWD, 3, 0)                                              \
    X(ADS_FreeAnomalyDetectionSubsystem, ADSFreeAnomalyDetectionSystem, OWN, 0, 0)                 \
    X(ADS_GetConfigPtr, ADSGetConfigPtr, FWD, 3, 0)                                                \
    X(ADS_InitializeAnomalyDetectionSubsystem, ADSInitializeAnomalyDetectionSystem, OWN, 2, 0)     \
    X(ADS_SetConfigInt, ADSSetConfigInt, FWD, 2, 0)                                                \
    X(ADS_SetConfigString, ADSSetConfigString, FWD, 3, 0)                                          \
    X(ADS_URLCheck, ADSURLCheck, FWD, 3, 0)                                                        \
    X(ADS_UpdateSubsystem, ADSUpdateSystem, OWN, 2, 0)

// REC is used for single detection and disinfection, whose record in argument 3 is inspected
// before the call: a 0 or a -1 at byte 8 is refused, since the word is compared as signed.
// AVS_DetectAndDisinfectAll takes the same three words but is plain FWD, so its argument 3 only
// has to be non-null. AVS_DetectVirusMemory has no required argument at all. The naming is mixed
// here: initialise and free keep Subsystem in the outside name, while update changes to System.
// AVS_SetConfigInt is OWN, unlike AVS_GetConfigInt, so a change to the forwarding rules doesn't
// reach it.
#define EA_AVS_ROWS(X)                                                                             \
    X(AVS_DetectAndDisinfectAll, AVSDetectAndDisinfectAll, FWD, 3, P2 | P3)                        \
    X(AVS_DetectVirus, AVSDetectVirus, REC, 3, P2 | P3)                                            \
    X(AVS_DetectVirusMemory, AVSDetectVirusMemory, FWD, 4, 0)                                      \
    X(AVS_DisinfectVirus, AVSDisinfectVirus, REC, 3, P2 | P3)                                      \
    X(AVS_FreeAntiviralSubsystem, AVSFreeAntiviralSubsystem, OWN, 0, 0)                            \
    X(AVS_GetConfigInt, AVSGetConfigInt, FWD, 2, 0)                                                \
    X(AVS_GetConfigString, AVSGetConfigString, FWD, 3, P3 | P4)                                    \
    X(AVS_GetLastError, AVSGetLastError, FWD, 0, 0)                                                \
    X(AVS_InitializeAntiviralSubsystem, AVSInitializeAntiviralSubsystem, OWN, 2, 0)                \
    X(AVS_SetConfigInt, AVSSetConfigInt, OWN, 2, 0)                                                \
    X(AVS_SetConfigString, AVSSetConfigString, FWD, 3, 0)                                          \
    X(AVS_UpdateSubsystem, AVSUpdateSystem, OWN, 2, 0)

// The two string setters combine P3 with NZ4, a mask of 8 + 65536 = 65544, so they refuse a null
// pointer and also a length of 0; an empty value can't be stored through them. The integer setters
// carry no check because P3 on a plain value would refuse a legitimate 0. MDFS_GetInfoInt and
// MDFS_GetInfoString are OWN but still list P3, which is the value pointer of the first and the
// buffer of the second in their prototypes. MDFS_UpdateSignatureFile requires only its last
// argument, and nulls in positions 2 and 3 are passed on.
#define EA_MDFS_ROWS(X)                                                                            \
    X(MDFS_FreeMalwareDefinitionFileSubsystem, MDFSFreeMalwareDefinitionFileSystem, OWN, 0, 0)     \
    X(MDFS_GetInfoInt, MDFSGetInfoInt, OWN, 2, P3)                                                 \
    X(MDFS_GetInfoString, MDFSGetInfoString, OWN, 3, P3)                                           \
    X(MDFS_GetLastError, MDFSGetLastError, FWD, 0, 0)                                              \
    X(MDFS_InitializeMalwareDefinitionFileSubsystem, MDFSInitializeMalwareDefinitionFileSystem,    \
      OWN, 2, 0)                                                                                   \
    X(MDFS_SetConfigInt, MDFSSetConfigInt, FWD, 2, 0)                                              \
    X(MDFS_SetConfigString, MDFSSetConfigString, FWD, 3, P3 | NZ4)                                 \
    X(MDFS_SetInfoInt, MDFSSetInfoInt, FWD, 2, 0)                                                  \
    X(MDFS_SetInfoString, MDFSSetInfoString, FWD, 3, P3 | NZ4)                                     \
    X(MDFS_UpdateSignatureFile, MDFSUpdateSignatureFile, FWD, 3, P4)

// MFS_GetConfigInt is the one row here with a required argument; the others hand nulls to the
// library. The content filter has First, Next and Close exports like the searches of the file
// scanner, but all are FWD: they answer int codes, a failed First doesn't clear an output
// argument, and a null passed to Close goes on to the library. Code written for the FSS searches
// therefore can't be reused here unchanged. Initialise takes a single word where most families
// take two, and update keeps the name Subsystem on the outside as well.
#define EA_MFS_ROWS(X)                                                                             \
    X(MFS_ClassifyMsgAs, MFSClassifyMsgAs, FWD, 3, 0)                                              \
    X(MFS_DetectMaliciousMsg, MFSDetectMaliciousMsg, FWD, 3, 0)                                    \
    X(MFS_DetectSuspiciousMsg, MFSDetectSuspiciousMsg, FWD, 3, 0)                                  \
    X(MFS_FilterMsgContentClose, MFSFilterMsgContentClose, FWD, 2, 0)                              \
    X(MFS_FilterMsgContentFirst, MFSFilterMsgContentFirst, FWD, 2, 0)                              \
    X(MFS_FilterMsgContentFull, MFSFilterMsgContentFull, FWD, 4, 0)                                \
    X(MFS_FilterMsgContentNext, MFSFilterMsgContentNext, FWD, 3, 0)                                \
    X(MFS_FreeMsgFilteringSubsystem, MFSFreeMsgFilteringSystem, OWN, 0, 0)                         \
    X(MFS_GetConfigInt, MFSGetConfigInt, FWD, 2, P3)                                               \
    X(MFS_GetInfoInt, MFSGetInfoInt, FWD, 3, 0)                                                    \
    X(MFS_GetLastError, MFSGetLastError, FWD, 0, 0)                                                \
    X(MFS_InitializeMsgFilteringSubsystem, MFSInitializeMsgFilteringSystem, OWN, 1, 0)             \
    X(MFS_SetConfigInt, MFSSetConfigInt, OWN, 2, 0)                                                \
    X(MFS_SetConfigString, MFSSetConfigString, FWD, 3, 0)                                          \
    X(MFS_UpdateSubsystem, MFSUpdateSubsystem, OWN, 2, 0)

// A search is opened by FIRST or MSG, advanced by HND and ended by CLOSE with the same suffix.
// Since a failed open answers 0 and CLOSE accepts a null search with 0, a caller can close without
// testing first. The Scan search differs: First and Next return int codes, and its close is VOID.
// For the variable lists, the digit in the kind is the word count plus one, because the context is
// argument 1: VA7 goes with 6 words. Changing one without the other would start the cursor at the
// wrong argument. FSS_MIMEInsertAlert is OWN, with its list directly after the context.
#define EA_FSS_ROWS(X)                                                                             \
    X(FSS_ArchiveAddFile, FSSArchiveAddFile, FWD, 3, P2 | P3)                                      \
    X(FSS_ArchiveClose, FSSArchiveClose, FWD, 1, P2)                                               \
    X(FSS_ArchiveCreate, FSSArchiveCreate, FWD, 4, P2 | P5)                                        \
    X(FSS_ArchiveOptions, FSSArchiveOptions, VA3, 2, P2)                                           \
    X(FSS_FindCloseADS, FSSFindCloseADS, CLOSE, 1, P2)                                             \
    X(FSS_FindCloseDir, FSSFindCloseDir, CLOSE, 1, P2)                                             \
    X(FSS_FindCloseHTML, FSSFindCloseHTML, CLOSE, 1, P2)                                           \
    X(FSS_FindCloseMIME, FSSFindCloseMIME, CLOSE, 1, P2)                                           \
    X(FSS_FindCloseMM7, FSSFindCloseMM7, CLOSE, 1, P2)                                             \
    X(FSS_FindCloseMMS, FSSFindCloseMMS, CLOSE, 1, P2)                                             \
    X(FSS_FindClosePacked, FSSFindClosePacked, CLOSE, 1, P2)                                       \
    X(FSS_FindCloseScan, FSSFindCloseScan, VOID, 1, P1 | P2)                                       \
    X(FSS_FindFirstADS, FSSFindFirstADS, FIRST, 3, P2 | P3)                                        \
    X(FSS_FindFirstDir, FSSFindFirstDir, FIRST, 7, P2 | P3)                                        \
    X(FSS_FindFirstHTML, FSSFindFirstHTML, FIRST, 3, P2 | P3)                                      \
    X(FSS_FindFirstMIME, FSSFindFirstMIME, MSG, 3, P2 | P3 | MSG_MIME)                             \
    X(FSS_FindFirstMM7, FSSFindFirstMM7, MSG, 3, P2 | P3 | MSG_MM7)                                \
    X(FSS_FindFirstMMS, FSSFindFirstMMS, MSG, 3, P2 | P3 | MSG_MMS)                                \
    X(FSS_FindFirstPacked, FSSFindFirstPacked, FIRST, 3, P2 | P3)                                  \
    X(FSS_FindFirstScan, FSSFindFirstScan, FWD, 4, P1 | P2 | P4)                                   \
    X(FSS_FindNextADS, FSSFindNextADS, HND, 2, P2)                                                 \
    X(FSS_FindNextDir, FSSFindNextDir, HND, 2, P2)                                                 \
    X(FSS_FindNextHTML, FSSFindNextHTML, HND, 2, P2)                                               \
    X(FSS_FindNextMIME, FSSFindNextMIME, HND, 2, P2)                                               \
    X(FSS_FindNextMM7, FSSFindNextMM7, HND, 2, P2)                                                 \
    X(FSS_FindNextMMS, FSSFindNextMMS, HND, 2, P2)                                                 \
    X(FSS_FindNextPacked, FSSFindNextPacked, HND, 2, P2)                                           \
    X(FSS_FindNextScan, FSSFindNextScan, FWD, 2, P1 | P2)                                          \
    X(FSS_FreeFileScanningSubsystem, FSSFreeFileScanningSubsystem, OWN, 0, 0)                      \
    X(FSS_GetInfoInt, FSSGetInfoInt, FWD, 3, P1 | P2 | P3)                                         \
    X(FSS_GetInfoString, FSSGetInfoString, FWD, 4, P1 | P2 | P3)                                   \
    X(FSS_GetLastError, FSSGetLastError, FWD, 0, 0)                                                \
    X(FSS_InitializeFileScanningSubsystem, FSSInitializeFileScanningSubsystem, OWN, 2, 0)          \
    X(FSS_MIMEContentReplace, FSSMIMEContentReplace, VA2, 1, P2)                                   \
    X(FSS_MIMEInsertAlert, FSSMIMEInsertAlert, OWN, 0, 0)                                          \
    X(FSS_MIMEInsertAlertEx, FSSMIMEInsertAlertEx, VA7, 6, P2)                                     \
    X(FSS_MIMERead, FSSMIMERead, FWD, 4, P2 | P4 | P5)                                             \
    X(FSS_MIMEReplace, FSSMIMEReplace, VA3, 2, P2)                                                 \
    X(FSS_MMSContentReplace, FSSMMSContentReplace, VA2, 1, P2)                                     \
    X(FSS_MMSInsertAlertEx, FSSMMSInsertAlertEx, VA7, 6, P2)                                       \
    X(FSS_MMSRead, FSSMMSRead, FWD, 4, P2 | P4 | P5)                                               \
    X(FSS_SetConfigInt, FSSSetConfigInt, FWD, 2, 0)                                                \
    X(FSS_SetConfigString, FSSSetConfigString, FWD, 3, P3 | P4)

// UDNA_GoodwareUpdate is NONE: the outside update function is resolved, but EA_DECL_NONE expands
// to nothing, so no function of that name is declared for callers. Turning it into FWD would add a
// new public export, not just change how it forwards. Initialise takes one word, the flags,
// without the reserved word that most other families put before them. The outside names also
// change case, from UDNASubsystem to UdnaSystem, and a lookup by name needs that exact spelling.
// The family has no last-error row, so a failure is known only from the code the call returns.
#define EA_UDNA_ROWS(X)                                                                            \
    X(UDNA_FreeUDNASubsystem, UDNAFreeUdnaSystem, OWN, 0, 0)                                       \
    X(UDNA_InitializeUDNASubsystem, UDNAInitializeUdnaSystem, OWN, 1, 0)                           \
    X(UDNA_SetConfigInt, UDNASetConfigInt, FWD, 2, 0)                                              \
    X(UDNA_SetConfigString, UDNASetConfigString, FWD, 3, 0)                                        \
    X(UDNA_VerifyGoodwareFamilies, UDNAVerifyGoodwareFamilies, FWD, 3, 0)                          \
    X(UDNA_GoodwareUpdate, UDNAUpdateSystem, NONE, 2, 0)

// SCS_RestoreInit is the only HND row, and its answer reads the opposite way from its neighbours:
// 0 means failure there, while 0 is success for the FWD rows, SCS_HiveInitialize included. A
// caller that tests both alike would take a failed restore for a started one.
// SCS_SetOperationOnReboot is the only row with a required argument; elsewhere a null handle or
// path travels on to the library, also in the calls that end a restore or a hive search. When a
// row is added, its word count leaves out the context: SCS_GetSecurityDescriptor with 6 takes
// seven arguments in all.
#define EA_SCS_ROWS(X)                                                                             \
    X(SCS_CompleteMalwareClean, SCSCompleteMalwareClean, FWD, 3, 0)                                \
    X(SCS_DetectMalwareTrace, SCSDetectMalwareTrace, FWD, 3, 0)                                    \
    X(SCS_DetectProcessAndRegistryPaths, SCSDetectProcessAndRegistryPaths, FWD, 3, 0)              \
    X(SCS_DetectSystemMalwareTraces, SCSDetectSystemMalwareTraces, FWD, 3, 0)                      \
    X(SCS_FreePurgixSubsystem, SCSFreePurgixSystem, OWN, 0, 0)                                     \
    X(SCS_GetLastError, SCSGetLastError, FWD, 0, 0)                                                \
    X(SCS_GetRegistryInfo, SCSGetRegistryInfo, FWD, 4, 0)                                          \
    X(SCS_GetSecurityDescriptor, SCSGetSecurityDescriptor, FWD, 6, 0)                              \
    X(SCS_HiveFinalize, SCSHiveFinalize, FWD, 1, 0)                                                \
    X(SCS_HiveFindClose, SCSHiveFindClose, FWD, 1, 0)                                              \
    X(SCS_HiveFindFirst, SCSHiveFindFirst, FWD, 4, 0)                                              \
    X(SCS_HiveFindNext, SCSHiveFindNext, FWD, 3, 0)                                                \
    X(SCS_HiveGetInfoInt, SCSHiveGetInfoInt, FWD, 4, 0)                                            \
    X(SCS_HiveGetInfoString, SCSHiveGetInfoString, FWD, 5, 0)                                      \
    X(SCS_HiveInitialize, SCSHiveInitialize, FWD, 3, 0)                                            \
    X(SCS_InitializePurgixSubsystem, SCSInitializePurgixSystem, OWN, 2, 0)                         \
    X(SCS_Restore, SCSRestore, FWD, 3, 0)                                                          \
    X(SCS_RestoreEnd, SCSRestoreEnd, FWD, 1, 0)                                                    \
    X(SCS_RestoreInit, SCSRestoreInit, HND, 3, 0)                                                  \
    X(SCS_RestoreRegistryInfo, SCSRestoreRegistryInfo, FWD, 3, 0)                                  \
    X(SCS_SetConfigInt, SCSSetConfigInt, FWD, 2, 0)                                                \
    X(SCS_SetConfigString, SCSSetConfigString, FWD, 3, 0)                                          \
    X(SCS_SetOperationOnReboot, SCSSetOperationOnReboot, FWD, 3, P2)                               \
    X(SCS_StoreRegistryInfo, SCSStoreRegistryInfo, FWD, 3, 0)                                      \
    X(SCS_UpdateSubsystem, SCSUpdateSystem, OWN, 2, 0)

// Apart from initialise and free, each row is FWD, so a report is never returned as a handle:
// MAS_OpenReport answers an int code like the rest. Its mask P2 | P4 leaves positions 3 and 5
// unchecked, so a null there is passed to the library. The calls that work on a report require
// argument 2, and those that add or fetch an element require argument 3 as well. Closing has no
// tolerance for null as the FSS searches have: a null in argument 2 fails the argument check. In
// its hand-written prototype free returns nothing, so its failure can't be seen.
#define EA_MAS_ROWS(X)                                                                             \
    X(MAS_AddToReport, MASAddToReport, FWD, 3, P2 | P3)                                            \
    X(MAS_CloseReport, MASCloseReport, FWD, 1, P2)                                                 \
    X(MAS_FreeMalwareAdministrationSubsystem, MASFreeMalwareAdministrationSystem, OWN, 0, 0)       \
    X(MAS_GetLastError, MASGetLastError, FWD, 0, 0)                                                \
    X(MAS_GetNextReportElement, MASGetNextReportElement, FWD, 3, P2 | P3)                          \
    X(MAS_GetNextReportElementInfo, MASGetNextReportElementInfo, FWD, 3, P2 | P3)                  \
    X(MAS_InitializeMalwareAdministrationSubsystem, MASInitializeMalwareAdministrationSystem, OWN, \
      2, 0)                                                                                        \
    X(MAS_OpenReport, MASOpenReport, FWD, 4, P2 | P4)

// Only the first underscore goes in the outside names: QHS_QER_Open reaches QHSQER_Open. The
// configuration exports have one word more than in other families and require the first, so
// QHS_SetConfigInt has 3 words with P2. The sample searches are HND and not FIRST: a failed one
// answers 0 but leaves argument 3 as it was, so the caller must go by the result. Their closes are
// FWD with P2 and do not accept a null search as CLOSE does. QHS_QER_Open uses 8 words, the most
// that the EA_W macros cover; a ninth would need EA_W9 first.
#define EA_QHS_ROWS(X)                                                                             \
    X(QHS_FreeQuarantineHandlingSubsystem, QHSFreeQuarantineHandlingSystem, OWN, 0, 0)             \
    X(QHS_GetConfigString, QHSGetConfigString, FWD, 4, P2)                                         \
    X(QHS_InitializeQuarantineHandlingSubsystem, QHSInitializeQuarantineHandlingSystem, OWN, 2, 0) \
    X(QHS_QER_Close, QHSQER_Close, FWD, 1, P2)                                                     \
    X(QHS_QER_ConvertType, QHSQER_ConvertType, FWD, 3, P2 | P3)                                    \
    X(QHS_QER_Delete, QHSQER_Delete, FWD, 1, P2)                                                   \
    X(QHS_QER_FetchContent, QHSQER_FetchContent, FWD, 4, P2 | P4)                                  \
    X(QHS_QER_FindCloseSampleID, QHSQER_FindCloseSampleID, FWD, 1, P2)                             \
    X(QHS_QER_FindFirstSampleID, QHSQER_FindFirstSampleID, HND, 3, P2 | P3)                        \
    X(QHS_QER_FindNextSampleID, QHSQER_FindNextSampleID, HND, 2, P2)                               \
    X(QHS_QER_FreeSampleID, QHSQER_FreeSampleID, FWD, 2, P2)                                       \
    X(QHS_QER_GenerateQER, QHSQER_GenerateQER, HND, 3, 0)                                          \
    X(QHS_QER_GenerateQERDump, QHSQER_GenerateQERDump, FWD, 3, 0)                                  \
    X(QHS_QER_GetInfo, QHSQER_GetInfo, FWD, 5, P2)                                                 \
    X(QHS_QER_GetSampleInfo, QHSQER_GetSampleInfo, FWD, 6, P2)                                     \
    X(QHS_QER_Open, QHSQER_Open, HND, 8, 0)                                                        \
    X(QHS_QER_SetInfo, QHSQER_SetInfo, FWD, 4, P2)                                                 \
    X(QHS_QER_SetSampleInfo, QHSQER_SetSampleInfo, FWD, 5, P2)                                     \
    X(QHS_QE_AddSample, QHSQE_AddSample, FWD, 4, P2 | P3 | P4)                                     \
    X(QHS_QE_Close, QHSQE_Close, FWD, 1, P2)                                                       \
    X(QHS_QE_Delete, QHSQE_Delete, FWD, 1, P2)                                                     \
    X(QHS_QE_FetchContent, QHSQE_FetchContent, FWD, 4, P2 | P4)                                    \
    X(QHS_QE_FindCloseQE, QHSQE_FindCloseQE, FWD, 1, P2)                                           \
    X(QHS_QE_FindCloseSampleID, QHSQE_FindCloseSampleID, FWD, 1, P2)                               \
    X(QHS_QE_FindFirstQE, QHSQE_FindFirstQE, HND, 2, P2)                                           \
    X(QHS_QE_FindFirstSampleID, QHSQE_FindFirstSampleID, HND, 3, P2 | P3)                          \
    X(QHS_QE_FindNextQE, QHSQE_FindNextQE, HND, 2, P2)                                             \
    X(QHS_QE_FindNextSampleID, QHSQE_FindNextSampleID, HND, 2, P2)                                 \
    X(QHS_QE_FreeSampleID, QHSQE_FreeSampleID, FWD, 2, P2)                                         \
    X(QHS_QE_GenerateQERDump, QHSQE_GenerateQERDump, FWD, 3, 0)                                    \
    X(QHS_QE_GetInfo, QHSQE_GetInfo, FWD, 5, P2)                                                   \
    X(QHS_QE_GetSampleInfo, QHSQE_GetSampleInfo, FWD, 6, P2)                                       \
    X(QHS_QE_MergeQERInfo, QHSQE_MergeQERInfo, FWD, 3, P3)                                         \
    X(QHS_QE_Open, QHSQE_Open, HND, 2, 0)                                                          \
    X(QHS_QE_SetInfo, QHSQE_SetInfo, FWD, 4, P2)                                                   \
    X(QHS_QE_SetSampleInfo, QHSQE_SetSampleInfo, FWD, 5, P2)                                       \
    X(QHS_SetConfigInt, QHSSetConfigInt, FWD, 3, P2)                                               \
    X(QHS_SetConfigString, QHSSetConfigString, FWD, 4, P2)

// SV declares the same int prototype as FWD; what differs is that a failed check and a missing
// handle both answer 12, so the caller can't tell these two apart. This holds for SV_GetLastError
// too, whose 12 may come from the layer and not from the library. No argument is required, so
// nulls given to SV_SaveFile or SV_SetConfig are passed on. Initialise and finalize take the
// context alone and are OWN, with prototypes written by hand. There is no update row for this
// library.
#define EA_SV_ROWS(X)                                                                              \
    X(SV_Finalize, SVFinalize, OWN, 0, 0)                                                          \
    X(SV_GetLastError, SVGetLastError, SV, 0, 0)                                                   \
    X(SV_Initialize, SVInitialize, OWN, 0, 0)                                                      \
    X(SV_SaveFile, SVSaveFile, SV, 4, 0)                                                           \
    X(SV_SetConfig, SVSetConfig, SV, 3, 0)

// Every outside library: X(id, file name without ".dll", rows, context field). The order is
// the order of the library table (libraries.cpp).
#define EA_LIBRARIES(X)                                                                            \
    X(VFS, "vrxvfs", EA_VFS_ROWS, vfs)                                                             \
    X(ADS, "vrxads", EA_ADS_ROWS, ads)                                                             \
    X(AVS, "vrxavs", EA_AVS_ROWS, avs)                                                             \
    X(MDFS, "vrxmdfs", EA_MDFS_ROWS, mdfs)                                                         \
    X(MFS, "vrxmfs", EA_MFS_ROWS, mfs)                                                             \
    X(FSS, "vrxfss", EA_FSS_ROWS, fss)                                                             \
    X(UDNA, "vrxudna", EA_UDNA_ROWS, udna)                                                         \
    X(SCS, "vrxscs", EA_SCS_ROWS, scs)                                                             \
    X(MAS, "vrxmas", EA_MAS_ROWS, mas)                                                             \
    X(QHS, "QuarHandler", EA_QHS_ROWS, qhs)                                                        \
    X(SV, "vrxsv", EA_SV_ROWS, sv)
