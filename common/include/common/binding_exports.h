// Export lists of the companion libraries that the binding classes bind, in binding order.
// Each list is X(export, signature); it is the only place the names are spelled, and both the
// binding classes (binding_tables.h) and the test libraries that stand in for the companions
// are generated from it.
//
// Exports whose signature is owned by the library's own module and not yet declared here have
// the placeholder type BindingUndeclared; that module replaces it with the real signature.
#pragma once

#include "common/demandscan_api.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

using BindingUndeclared = int();

// Records of the companion libraries, defined by their own modules.
struct AnalysisSystemInit;
// Declared but not defined here: a pointer to it is enough for AS_UpdateSystem. The pointer is not
// const, so the library may also write to the record.
struct AnalysisUpdateRequest;
// PolicyConf_MergePolicyFiles takes a pointer to a pointer, through which the library can hand
// back a record, and PolicyConf_FreeMergeInfo takes that record by plain pointer.
struct MergeInfo;
// Has the same pair of signatures as MergeInfo: PolicyConf_ParseODSItemsToAnalyse can hand a list
// back, and PolicyConf_FreeODSItemsToAnalyse takes one.
struct ODSItemList;
// Appears as a double pointer where the KLTOE entries can hand folders back, and as a plain
// pointer where a folder is the input, as in OE_ObtenerSubCarpetas.
struct OE_CARPETA;
struct OE_ID_CARPETA;
// OE_ObtenerMensajes and OE_GetMessageByEID can hand it back through a double pointer;
// OE_GuardarMensajeTCP takes one as input.
struct OE_MENSAJE;
struct OE_ID_MENSAJE;

// Graphics handles and the rectangle, as the white-label library takes them.
struct HBITMAP__;
// Spelled as the Windows headers spell it under STRICT. C++ accepts a typedef repeated with the
// same type, so both may be included together; another underlying type, such as void*, would be a
// compile error. The same holds for the handles below.
typedef HBITMAP__* HBITMAP;
struct HICON__;
typedef HICON__* HICON;
struct HDC__;
typedef HDC__* HDC;
struct tagRECT;
// Stays incomplete in this header. BrandLabel_ChangeColor takes it by reference, which a function
// type allows, but code that creates or reads a RECT needs the full definition.
typedef struct tagRECT RECT;

// The first entry returns a void* and each later one takes a void* as its first argument. The
// commas within a signature do not split the macro's arguments because they stand inside
// parentheses: X(AS_VFClose, void(void*, intptr_t)) has two. Lines are joined by the backslash, so
// a // comment inside the list would swallow the entries after it, and an entry added at the end
// needs a backslash on the line before. Parameters of type intptr_t are as wide as a pointer in
// either bitness, so they can carry a number or a cast pointer.
#define COMMON_AS_EXPORTS(X)                                                                       \
    X(AS_InitializeAnalysisSystem, void*(const AnalysisSystemInit*, const char*, uint32_t))        \
    X(AS_FreeAnalysisSystem, void(void*))                                                          \
    X(AS_SetConfigString, int(void*, int, const void*, int))                                       \
    X(AS_GetConfigString, int(void*, int, char*, int))                                             \
    X(AS_VFOpen, void*(void*, intptr_t, intptr_t, intptr_t))                                       \
    X(AS_VFClose, void(void*, intptr_t))                                                           \
    X(AS_VFCopy, int(void*, intptr_t, intptr_t))                                                   \
    X(AS_VFMove, int(void*, intptr_t, intptr_t))                                                   \
    X(AS_VFDelete, int(void*, intptr_t))                                                           \
    X(AS_VFRename, int(void*, intptr_t, intptr_t))                                                 \
    X(AS_VFFilelength, int(void*, intptr_t))                                                       \
    X(AS_VFSeek, int(void*, intptr_t, intptr_t, intptr_t))                                         \
    X(AS_VFTell, int(void*, intptr_t))                                                             \
    X(AS_VFRead, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                               \
    X(AS_VFWrite, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                              \
    X(AS_VFChSize, int(void*, intptr_t, intptr_t))                                                 \
    X(AS_VFSetInfoInt, int(void*, intptr_t, intptr_t, intptr_t))                                   \
    X(AS_VFGetInfoInt, int(void*, intptr_t, intptr_t, intptr_t))                                   \
    X(AS_VFSetInfoString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                      \
    X(AS_VFGetInfoString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                      \
    X(AS_VFGetLastError, int(void*))                                                               \
    X(AS_UpdateSystem, int(void*, const char*, AnalysisUpdateRequest*, int))                       \
    X(AS_Utility,                                                                                  \
      int(void*, int, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))       \
    X(AS_VFSetConfigInt, int(void*, intptr_t, intptr_t))                                           \
    X(AS_VFStripConfidentialInformation, int(void*, intptr_t, intptr_t))

// COMMON_BINDINGS pairs this list with EngineAccess.dll, like the AS and QHS lists, so three
// classes bind from one library file. Here the initialiser also takes a void* first and returns an
// int, whereas AS_InitializeAnalysisSystem returns the pointer itself. Plain int and intptr_t are
// mixed on purpose to be kept: in AVS_SetConfigInt the second argument is a 32-bit int and the
// third is as wide as a pointer. Narrowing that one to int would cut a pointer in a 64-bit process
// to its lower 32 bits.
#define COMMON_AVS_EXPORTS(X)                                                                      \
    X(AVS_InitializeAntiviralSubsystem, int(void*, intptr_t, int))                                 \
    X(AVS_FreeAntiviralSubsystem, int(void*))                                                      \
    X(AVS_UpdateSubsystem, int(void*, const char*, int))                                           \
    X(AVS_SetConfigInt, int(void*, int, intptr_t))                                                 \
    X(AVS_SetConfigString, int(void*, intptr_t, intptr_t, intptr_t))                               \
    X(AVS_DetectVirus, int(void*, intptr_t, intptr_t, intptr_t))                                   \
    X(AVS_DisinfectVirus, int(void*, intptr_t, intptr_t, intptr_t))                                \
    X(AVS_DetectAndDisinfectAll, int(void*, intptr_t, intptr_t, intptr_t))                         \
    X(AVS_GetLastError, int(void*))                                                                \
    X(AVS_DetectVirusMemory, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                   \
    X(AVS_GetConfigInt, int(void*, intptr_t, intptr_t))                                            \
    X(AVS_GetConfigString, int(void*, intptr_t, intptr_t, intptr_t))

// The QHS_QE_ and QHS_QER_ entries are two families with similar names but not always equal
// signatures. After the leading void*, QHS_QE_Open takes two arguments and QHS_QER_Open eight. In
// both families the sample form takes one more than the plain one: SetInfo four and SetSampleInfo
// five, GetInfo five and GetSampleInfo six. As these are intptr_t, the compiler notices a wrong
// number of arguments but not two that are swapped. The Open, FindFirst and FindNext entries
// return void*; declared as int, their result would lose its upper half in a 64-bit process.
#define COMMON_QHS_EXPORTS(X)                                                                      \
    X(QHS_InitializeQuarantineHandlingSubsystem, int(void*, intptr_t, intptr_t))                   \
    X(QHS_FreeQuarantineHandlingSubsystem, void(void*))                                            \
    X(QHS_SetConfigInt, int(void*, intptr_t, intptr_t, intptr_t))                                  \
    X(QHS_SetConfigString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                     \
    X(QHS_GetConfigString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                     \
    X(QHS_QE_FindFirstQE, void*(void*, intptr_t, intptr_t))                                        \
    X(QHS_QE_FindNextQE, void*(void*, intptr_t, intptr_t))                                         \
    X(QHS_QE_FindCloseQE, int(void*, intptr_t))                                                    \
    X(QHS_QE_Open, void*(void*, intptr_t, intptr_t))                                               \
    X(QHS_QE_Close, int(void*, intptr_t))                                                          \
    X(QHS_QE_Delete, int(void*, intptr_t))                                                         \
    X(QHS_QE_AddSample, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                        \
    X(QHS_QE_FreeSampleID, int(void*, intptr_t, intptr_t))                                         \
    X(QHS_QE_SetInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                          \
    X(QHS_QE_SetSampleInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))          \
    X(QHS_QE_FindFirstSampleID, void*(void*, intptr_t, intptr_t, intptr_t))                        \
    X(QHS_QE_FindNextSampleID, void*(void*, intptr_t, intptr_t))                                   \
    X(QHS_QE_FindCloseSampleID, int(void*, intptr_t))                                              \
    X(QHS_QE_FetchContent, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                     \
    X(QHS_QE_GetInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))                \
    X(QHS_QE_GetSampleInfo,                                                                        \
      int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))                      \
    X(QHS_QE_GenerateQERDump, int(void*, intptr_t, intptr_t, intptr_t))                            \
    X(QHS_QE_MergeQERInfo, int(void*, intptr_t, intptr_t, intptr_t))                               \
    X(QHS_QER_Open, void*(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,       \
                          intptr_t, intptr_t))                                                     \
    X(QHS_QER_Close, int(void*, intptr_t))                                                         \
    X(QHS_QER_Delete, int(void*, intptr_t))                                                        \
    X(QHS_QER_FindFirstSampleID, void*(void*, intptr_t, intptr_t, intptr_t))                       \
    X(QHS_QER_FindNextSampleID, void*(void*, intptr_t, intptr_t))                                  \
    X(QHS_QER_FindCloseSampleID, int(void*, intptr_t))                                             \
    X(QHS_QER_FetchContent, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                    \
    X(QHS_QER_SetInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t))                         \
    X(QHS_QER_SetSampleInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))         \
    X(QHS_QER_GetInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))               \
    X(QHS_QER_GetSampleInfo,                                                                       \
      int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))                      \
    X(QHS_QER_GenerateQER, void*(void*, intptr_t, intptr_t, intptr_t))                             \
    X(QHS_QER_GenerateQERDump, int(void*, intptr_t, intptr_t, intptr_t))                           \
    X(QHS_QER_FreeSampleID, int(void*, intptr_t, intptr_t))

// No entry takes a context pointer; PolicyConf_Initialize and PolicyConf_Finalize have no
// parameters at all. The records keep their own types instead of intptr_t, so the compiler rejects
// a MergeInfo passed to PolicyConf_FreeODSItemsToAnalyse, or an ODSItemList passed to
// PolicyConf_FreeMergeInfo. Changing these parameters to intptr_t, as in the engine lists, would
// lose that check. The (int, const char*, const char*) of PolicyConf_ParseConfigFile also keeps
// its two strings read-only for the library.
#define COMMON_POLICYCONF_EXPORTS(X)                                                               \
    X(PolicyConf_Initialize, int())                                                                \
    X(PolicyConf_Finalize, int())                                                                  \
    X(PolicyConf_ParseConfigFile, int(int, const char*, const char*))                              \
    X(PolicyConf_MergePolicyFiles, int(MergeInfo**))                                               \
    X(PolicyConf_FreeMergeInfo, int(MergeInfo*))                                                   \
    X(PolicyConf_ParseODSItemsToAnalyse, int(const char*, ODSItemList**, char*, char*, char*))     \
    X(PolicyConf_FreeODSItemsToAnalyse, int(ODSItemList*))

// Only MGC_Initialize has its real signature. The others use BindingUndeclared, which is int(),
// and in C++ that means a function without parameters: the address can be bound, but a call that
// passes arguments does not compile. A call without arguments does compile, whatever the library
// expects, so an entry needs its real signature in this list before it is used. Writing it here is
// enough for everything generated from the list. The order of the lines and the spelling of the
// names are independent of that change and can stay.
#define COMMON_QUARMANAGER_EXPORTS(X)                                                              \
    X(MGC_Initialize, int(int, char*))                                                             \
    X(MGC_Finalize, BindingUndeclared)                                                             \
    X(MGC_GetConfigInt, BindingUndeclared)                                                         \
    X(MGC_SetConfigInt, BindingUndeclared)                                                         \
    X(MGC_GetConfigString, BindingUndeclared)                                                      \
    X(MGC_SetConfigString, BindingUndeclared)                                                      \
    X(MGC_QE_Open, BindingUndeclared)                                                              \
    X(MGC_QE_Create, BindingUndeclared)                                                            \
    X(MGC_QE_AddComponent, BindingUndeclared)                                                      \
    X(MGC_QE_CommitComponent, BindingUndeclared)                                                   \
    X(MGC_QE_CloseComponent, BindingUndeclared)                                                    \
    X(MGC_QE_Save, BindingUndeclared)                                                              \
    X(MGC_QE_Close, BindingUndeclared)                                                             \
    X(MGC_QE_InitUpdate, BindingUndeclared)                                                        \
    X(MGC_QE_CommitUpdate, BindingUndeclared)                                                      \
    X(MGC_QE_CancelUpdate, BindingUndeclared)                                                      \
    X(MGC_FindFirstQE, BindingUndeclared)                                                          \
    X(MGC_FindNextQE, BindingUndeclared)                                                           \
    X(MGC_FindQEClose, BindingUndeclared)                                                          \
    X(MGC_QE_Remove, BindingUndeclared)                                                            \
    X(MGC_QE_Restore, BindingUndeclared)                                                           \
    X(MGC_QE_GenerateQERDump, BindingUndeclared)                                                   \
    X(MGC_QE_MergeQERInfo, BindingUndeclared)                                                      \
    X(MGC_QE_GetSummaryInfo, BindingUndeclared)                                                    \
    X(MGC_QE_FindFirstFile, BindingUndeclared)                                                     \
    X(MGC_QE_FindNextFile, BindingUndeclared)                                                      \
    X(MGC_QE_FindFileClose, BindingUndeclared)                                                     \
    X(MGC_QE_GetElementFile, BindingUndeclared)                                                    \
    X(MGC_QE_GetElementFileInfo, BindingUndeclared)                                                \
    X(MGC_QE_CloseFile, BindingUndeclared)                                                         \
    X(MGC_QERPACK_PackFirst, BindingUndeclared)                                                    \
    X(MGC_QERPACK_PackNext, BindingUndeclared)                                                     \
    X(MGC_QERPACK_PackClose, BindingUndeclared)                                                    \
    X(MGC_QERPACK_MergeFirst, BindingUndeclared)                                                   \
    X(MGC_QERPACK_MergeNext, BindingUndeclared)                                                    \
    X(MGC_QERPACK_MergeClose, BindingUndeclared)                                                   \
    X(MGC_StartManagementServices, BindingUndeclared)                                              \
    X(MGC_StopManagementServices, BindingUndeclared)                                               \
    X(MGC_RegisterNotificationCallback, BindingUndeclared)                                         \
    X(MGC_UnregisterNotificationCallback, BindingUndeclared)

// These signatures match the pointers in the Api struct of the BrandLabel export tests, so a
// change has to be made in both places. BrandLabel_LoadString fills a std::string owned by the
// caller, which works across a library boundary only if both sides use the same string layout and
// the same heap, that is, the same runtime. BrandLabel_LoadStringBuffer avoids this by returning a
// char*, which goes back to BrandLabel_FreeStringBuffer and not to the caller's own free or
// delete. The DWORD is the resource number, the WORD the language index.
#define COMMON_BRANDLABEL_EXPORTS(X)                                                               \
    X(BrandLabel_LoadBitmap, HBITMAP(DWORD))                                                       \
    X(BrandLabel_LoadBitmapLang, HBITMAP(DWORD, WORD))                                             \
    X(BrandLabel_LoadIcon, HICON(DWORD))                                                           \
    X(BrandLabel_LoadIconDefault, HICON())                                                         \
    X(BrandLabel_LoadStringBuffer, char*(DWORD, WORD))                                             \
    X(BrandLabel_FreeStringBuffer, bool(char*))                                                    \
    X(BrandLabel_LoadString, bool(std::string*, DWORD, WORD))                                      \
    X(BrandLabel_ChangeColor, void(HDC, RECT&, DWORD, DWORD))

// UZIPInitialize returns a void* and the other five entries take one first. Reading fits two
// steps: UZIPGetSizeBuffer has a DWORD* through which a size can come back, and UZIPGetBuffer then
// takes the caller's buffer with its size. The int in the same position of both calls should be
// the same value for the two to speak of the same item. Sizes are DWORD, so one buffer can be at
// most 4294967295 bytes. The library file is unpackkit.dll, which cannot be derived from the stem
// Unzip or from the UZIP prefix.
#define COMMON_UNZIP_EXPORTS(X)                                                                    \
    X(UZIPInitialize, void*(int, const void*, DWORD))                                              \
    X(UZIPDoAction, int(void*))                                                                    \
    X(UZIPGetSizeBuffer, int(void*, int, DWORD*))                                                  \
    X(UZIPGetBuffer, int(void*, int, void*, DWORD))                                                \
    X(UZIPFinalize, int(void*))                                                                    \
    X(UZIPGetLastError, int(void*))

// AgentQuar_Initialize, AgentQuar_Finalize and AgentQuar_ScanQuarantine are written int() as their
// real signature. BindingUndeclared is the very same type, so the compiler cannot tell them from
// the placeholders; only the spelling in this list does. Whoever confirms that an entry has no
// parameters should therefore write int() and not leave the placeholder.
// AgentQuar_ProccessQEARFile has to keep its double c: an export is found by its exact name, and a
// tidier spelling would find nothing.
#define COMMON_AGENTQUAR_EXPORTS(X)                                                                \
    X(AgentQuar_Initialize, int())                                                                 \
    X(AgentQuar_Finalize, int())                                                                   \
    X(AgentQuar_AddQtineExclusion, BindingUndeclared)                                              \
    X(AgentQuar_Restore, BindingUndeclared)                                                        \
    X(AgentQuar_Delete, BindingUndeclared)                                                         \
    X(AgentQuar_GenerateReportFile, BindingUndeclared)                                             \
    X(AgentQuar_GetQElementInfo, BindingUndeclared)                                                \
    X(AgentQuar_FreeQElementInfo, BindingUndeclared)                                               \
    X(AgentQuar_GetAllQElementsInfo, BindingUndeclared)                                            \
    X(AgentQuar_FreeQElementInfoList, BindingUndeclared)                                           \
    X(AgentQuar_SetConfig, BindingUndeclared)                                                      \
    X(AgentQuar_GetQuarantineFileDate, BindingUndeclared)                                          \
    X(AgentQuar_UpdateQuarantineFile, BindingUndeclared)                                           \
    X(AgentQuar_ScanQuarantine, int())                                                             \
    X(AgentQuar_ProccessQEARFile, BindingUndeclared)

// The signatures are the types of common/demandscan_api.h, the reason this header includes it. A
// changed parameter is therefore edited there and reaches the binding through the type's name,
// while a new export needs both a type there and a line here. The names mix Spanish and English
// and must stay as they are, since the type names follow them letter by letter:
// DemandScan_AnadirItem goes with DemandScan_AnadirItem_t.
#define COMMON_DEMANDSCAN_EXPORTS(X)                                                               \
    X(DemandScan_Initialize, DemandScan_Initialize_t)                                              \
    X(DemandScan_Finalize, DemandScan_Finalize_t)                                                  \
    X(DemandScan_AnadirConfiguracionProceso, DemandScan_AnadirConfiguracionProceso_t)              \
    X(DemandScan_AnadirItem, DemandScan_AnadirItem_t)                                              \
    X(DemandScan_AnadirItemCompuesto, DemandScan_AnadirItemCompuesto_t)                            \
    X(DemandScan_ProcesarAnalisis, DemandScan_ProcesarAnalisis_t)                                  \
    X(DemandScan_IniciarScanCore, DemandScan_IniciarScanCore_t)                                    \
    X(DemandScan_AnalizarScanCore, DemandScan_AnalizarScanCore_t)                                  \
    X(DemandScan_FinalizarScanCore, DemandScan_FinalizarScanCore_t)                                \
    X(DemandScan_CambiaEstado, DemandScan_CambiaEstado_t)                                          \
    X(DemandScan_GetMonitorInfo, DemandScan_GetMonitorInfo_t)

// All entries are still placeholders, so their addresses can be bound but a call with arguments
// does not compile. Real signatures can be filled in one at a time, since each line stands alone.
// The prefix of the exports is in capitals, QMCEVENT, while the stem in COMMON_BINDINGS is
// QMCEvent, which gives the class CLoaderQMCEventDll. C++ names and export names are both
// case-sensitive, so the two spellings are not interchangeable.
#define COMMON_QMCEVENT_EXPORTS(X)                                                                 \
    X(QMCEVENT_Initialize, BindingUndeclared)                                                      \
    X(QMCEVENT_Finalize, BindingUndeclared)                                                        \
    X(QMCEVENT_Create, BindingUndeclared)                                                          \
    X(QMCEVENT_SetItemData, BindingUndeclared)                                                     \
    X(QMCEVENT_SetItemString, BindingUndeclared)                                                   \
    X(QMCEVENT_SetItemInt, BindingUndeclared)                                                      \
    X(QMCEVENT_ClearData, BindingUndeclared)                                                       \
    X(QMCEVENT_Check, BindingUndeclared)                                                           \
    X(QMCEVENT_Send, BindingUndeclared)                                                            \
    X(QMCEVENT_Close, BindingUndeclared)

// The types show how the entries connect: a folder from OE_ObtenerCarpetas fits
// OE_ObtenerSubCarpetas and OE_ObtenerMensajes, and a message from the latter fits
// OE_GuardarMensajeTCP. OE_LiberarIdentities takes a char***, the address of the caller's char**
// variable, so passing the list itself does not compile. The extra level lets the library change
// that variable as well. Five entries in the middle, from OE_ObtenerObjMsg to
// OE_ObtenerDestinoMsg, are placeholders and cannot be called with arguments until their
// signatures are written here.
#define COMMON_KLTOE_EXPORTS(X)                                                                    \
    X(OE_ObtenerVersionOE, int())                                                                  \
    X(OE_ObtenerIdentities, char**(char**, int))                                                   \
    X(OE_IniciarIdentities, int(char*, int))                                                       \
    X(OE_LiberarIdentities, void(char***))                                                         \
    X(OE_ObtenerCarpetas, int(OE_CARPETA**, int, int))                                             \
    X(OE_ObtenerCarpetaDeEntryID, int(OE_ID_CARPETA*, OE_CARPETA**, int, int))                     \
    X(OE_ObtenerCarpetasPrincipales, int(OE_CARPETA**, int, int))                                  \
    X(OE_ObtenerSubCarpetas, int(OE_CARPETA*, OE_CARPETA**, int, int))                             \
    X(OE_ObtenerMensajes, int(OE_CARPETA*, OE_MENSAJE**, int, int))                                \
    X(OE_ObtenerObjMsg, BindingUndeclared)                                                         \
    X(OE_GuardarObjMsg, BindingUndeclared)                                                         \
    X(OE_ObtenerAttachMensaje, BindingUndeclared)                                                  \
    X(OE_ObtenerUnMensajeMail, BindingUndeclared)                                                  \
    X(OE_ObtenerDestinoMsg, BindingUndeclared)                                                     \
    X(OE_CrearReglaSpam, int(char*, char*, int))                                                   \
    X(OE_GuardarMensajeTCP, int(OE_MENSAJE*, int, int))                                            \
    X(OE_GetMessageByEID, int(OE_ID_MENSAJE*, OE_MENSAJE**, int, int))

// Every binding: X(class stem, library file, export list). The class is CLoader<stem>Dll.
#define COMMON_BINDINGS(X)                                                                         \
    X(AS, "EngineAccess.dll", COMMON_AS_EXPORTS)                                                   \
    X(AVS, "EngineAccess.dll", COMMON_AVS_EXPORTS)                                                 \
    X(QHS, "EngineAccess.dll", COMMON_QHS_EXPORTS)                                                 \
    X(PolicyConf, "PolicyConf.dll", COMMON_POLICYCONF_EXPORTS)                                     \
    X(QuarManager, "QuarManager.dll", COMMON_QUARMANAGER_EXPORTS)                                  \
    X(BrandLabel, "BrandLabel.dll", COMMON_BRANDLABEL_EXPORTS)                                     \
    X(DemandScan, "DemandScan.dll", COMMON_DEMANDSCAN_EXPORTS)                                     \
    X(QMCEvent, "QMCEvent.dll", COMMON_QMCEVENT_EXPORTS)                                           \
    X(KLTOE, "KLTOE.dll", COMMON_KLTOE_EXPORTS)                                                    \
    X(Unzip, "unpackkit.dll", COMMON_UNZIP_EXPORTS)                                                \
    X(AgentQuar, "AgentQuar.dll", COMMON_AGENTQUAR_EXPORTS)
