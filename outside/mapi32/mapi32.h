// The messaging API as the stand-in "MAPI32.dll" offers it: records, property tags, flags,
// result codes and the interfaces in their documented slot order (in-process vtables; no COM
// run time is needed). Declared once here for the stand-in and for every caller.
//
// Over the folder-backed store of outside/mailstore: a profile is a subkey of HKCU
// "Software\Microsoft\Windows NT\CurrentVersion\Windows Messaging Subsystem\Profiles" whose
// value "StoreFolder" names the store folder (the Profiles key's "DefaultProfile" names the
// default one). The store folder is also the root of its IPM subtree; its receive folder is
// "Inbox" there. Folders are folders, messages ".eml" files. Entry identifiers are stable bytes:
// four zero flags, the store provider's 16-byte identifier, 16 bytes of the store, a kind byte
// ('S' store, 'F' folder, 'M' message) and the UTF-8 path relative to the store folder.
#pragma once

#include "platform/win32.h"
#include "platform/win32/com.h"

#include <cstdint>

typedef LONG SCODE;

// Property types and tags.
#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_BINARY 0x0102u
#define PROP_TYPE(tag) ((ULONG)(tag)&0xFFFFu)
#define PROP_ID(tag) ((ULONG)(tag) >> 16)
#define PROP_TAG(type, id) ((((ULONG)(id)) << 16) | ((ULONG)(type)))
#define CHANGE_PROP_TYPE(tag, type) (((ULONG)0xFFFF0000u & (ULONG)(tag)) | (ULONG)(type))

#define PR_ENTRYID PROP_TAG(PT_BINARY, 0x0FFF)
#define PR_OBJECT_TYPE PROP_TAG(PT_LONG, 0x0FFE)
#define PR_STORE_ENTRYID PROP_TAG(PT_BINARY, 0x0FFB)
#define PR_PARENT_ENTRYID PROP_TAG(PT_BINARY, 0x0E09)
#define PR_DISPLAY_NAME PROP_TAG(PT_STRING8, 0x3001)
#define PR_DEFAULT_PROFILE PROP_TAG(PT_BOOLEAN, 0x3D04)
#define PR_DEFAULT_STORE PROP_TAG(PT_BOOLEAN, 0x3400)
#define PR_IPM_SUBTREE_ENTRYID PROP_TAG(PT_BINARY, 0x35E0)
#define PR_CONTENT_COUNT PROP_TAG(PT_LONG, 0x3602)
#define PR_CONTENT_UNREAD PROP_TAG(PT_LONG, 0x3603)
#define PR_SUBFOLDERS PROP_TAG(PT_BOOLEAN, 0x360A)
#define PR_FOLDER_CHILD_COUNT PROP_TAG(PT_LONG, 0x6638)
#define PR_FOLDER_TYPE PROP_TAG(PT_LONG, 0x3601)
#define PR_MESSAGE_CLASS PROP_TAG(PT_STRING8, 0x001A)
#define PR_SUBJECT PROP_TAG(PT_STRING8, 0x0037)
#define PR_SENDER_NAME PROP_TAG(PT_STRING8, 0x0C1A)
#define PR_SENDER_ADDRTYPE PROP_TAG(PT_STRING8, 0x0C1E)
#define PR_SENDER_EMAIL_ADDRESS PROP_TAG(PT_STRING8, 0x0C1F)
#define PR_DISPLAY_TO PROP_TAG(PT_STRING8, 0x0E04)
#define PR_DISPLAY_CC PROP_TAG(PT_STRING8, 0x0E03)
#define PR_TRANSPORT_MESSAGE_HEADERS PROP_TAG(PT_STRING8, 0x007D)
#define PR_INTERNET_MESSAGE_ID PROP_TAG(PT_STRING8, 0x1035)
#define PR_BODY PROP_TAG(PT_STRING8, 0x1000)
#define PR_BODY_HTML PROP_TAG(PT_STRING8, 0x1013)
#define PR_HTML PROP_TAG(PT_BINARY, 0x1013)
#define PR_RTF_COMPRESSED PROP_TAG(PT_BINARY, 0x1009)
#define PR_RTF_IN_SYNC PROP_TAG(PT_BOOLEAN, 0x0E1F)
#define PR_MSG_EDITOR_FORMAT PROP_TAG(PT_LONG, 0x5909)
#define PR_INTERNET_CPID PROP_TAG(PT_LONG, 0x3FDE)
#define PR_MESSAGE_CODEPAGE PROP_TAG(PT_LONG, 0x3FFD)
#define PR_MESSAGE_FLAGS PROP_TAG(PT_LONG, 0x0E07)
#define PR_MESSAGE_SIZE PROP_TAG(PT_LONG, 0x0E08)
#define PR_HASATTACH PROP_TAG(PT_BOOLEAN, 0x0E1B)
#define PR_LAST_MODIFICATION_TIME PROP_TAG(PT_SYSTIME, 0x3008)
#define PR_ATTACH_NUM PROP_TAG(PT_LONG, 0x0E21)
#define PR_ATTACH_SIZE PROP_TAG(PT_LONG, 0x0E20)
#define PR_ATTACH_METHOD PROP_TAG(PT_LONG, 0x3705)
#define PR_ATTACH_FILENAME PROP_TAG(PT_STRING8, 0x3704)
#define PR_ATTACH_LONG_FILENAME PROP_TAG(PT_STRING8, 0x3707)
#define PR_ATTACH_MIME_TAG PROP_TAG(PT_STRING8, 0x370E)
#define PR_RENDERING_POSITION PROP_TAG(PT_LONG, 0x370B)
#define PR_ATTACH_DATA_BIN PROP_TAG(PT_BINARY, 0x3701)
#define PR_ATTACH_DATA_OBJ PROP_TAG(PT_OBJECT, 0x3701)
// Sending: the store's outbox and sent-items folders, addressing and submission.
#define PR_IPM_OUTBOX_ENTRYID PROP_TAG(PT_BINARY, 0x35E2)
#define PR_IPM_SENTMAIL_ENTRYID PROP_TAG(PT_BINARY, 0x35E4)
#define PR_SENTMAIL_ENTRYID PROP_TAG(PT_BINARY, 0x0E0A)
#define PR_DELETE_AFTER_SUBMIT PROP_TAG(PT_BOOLEAN, 0x0E01)
#define PR_PRIORITY PROP_TAG(PT_LONG, 0x0026)
#define PR_IMPORTANCE PROP_TAG(PT_LONG, 0x0017)
#define PR_RECIPIENT_TYPE PROP_TAG(PT_LONG, 0x0C15)
#define PR_ADDRTYPE PROP_TAG(PT_STRING8, 0x3002)
#define PR_EMAIL_ADDRESS PROP_TAG(PT_STRING8, 0x3003)

// Object types (PR_OBJECT_TYPE, OpenEntry).
#define MAPI_STORE 1u
#define MAPI_FOLDER 3u
#define MAPI_MESSAGE 5u
#define MAPI_ATTACH 7u
#define MAPI_PROFSECT 9u

// Flags.
#define MAPI_MODIFY 0x1u
#define MAPI_CREATE 0x2u
#define MAPI_DEFERRED_ERRORS 0x8u
#define MAPI_BEST_ACCESS 0x10u
#define MAPI_UNICODE 0x80000000u
#define MAPI_NO_COINIT 0x8u // MAPIINIT_0.ulFlags
#define MAPI_LOGON_UI 0x1u
#define MAPI_NEW_SESSION 0x2u
#define MAPI_EXPLICIT_PROFILE 0x10u
#define MAPI_EXTENDED 0x20u
#define MAPI_USE_DEFAULT 0x40u
#define KEEP_OPEN_READONLY 0x1u
#define KEEP_OPEN_READWRITE 0x2u
#define FORCE_SAVE 0x4u
#define OPEN_IF_EXISTS 0x1u
#define FOLDER_GENERIC 1u
#define MESSAGE_MOVE 0x1u
#define DEL_MESSAGES 0x1u
#define DEL_FOLDERS 0x4u
#define MSGFLAG_READ 0x1u
#define MSGFLAG_UNSENT 0x8u
#define MSGFLAG_HASATTACH 0x10u
#define CLEAR_READ_FLAG 0x4u
#define ATTACH_BY_VALUE 1u
#define ATTACH_EMBEDDED_MSG 5u
#define TBL_ALL_COLUMNS 0x1u
#define BOOKMARK_BEGINNING 0u
#define BOOKMARK_CURRENT 1u
#define BOOKMARK_END 2u
#define DIR_BACKWARD 0x1u
#define MNID_ID 0u
#define MNID_STRING 1u
#define RTF_SYNC_RTF_CHANGED 0x1u
#define RTF_SYNC_BODY_CHANGED 0x2u
#define STORE_UNCOMPRESSED_RTF 0x8000u
#define MAPI_NT_SERVICE 0x10000u
#define MAPI_DIALOG 0x8u
#define AB_NO_DIALOG 0x1u
#define MDB_NO_DIALOG 0x1u
#define MDB_WRITE 0x4u
#define MODRECIP_ADD 0x2u
#define MAPI_ORIG 0u
#define MAPI_TO 1u
#define MAPI_CC 2u
#define PRIO_URGENT 1
#define PRIO_NORMAL 0
#define PRIO_NONURGENT (-1)
#define IMPORTANCE_LOW 0
#define IMPORTANCE_NORMAL 1
#define IMPORTANCE_HIGH 2

// Restrictions the tables evaluate: equality of a property, a bit mask, existence, and/or/not.
#define RES_AND 0u
#define RES_OR 1u
#define RES_NOT 2u
#define RES_CONTENT 3u
#define RES_PROPERTY 4u
#define RES_BITMASK 6u
#define RES_EXIST 8u
#define RELOP_EQ 4u
#define RELOP_NE 5u
#define BMR_EQZ 0u
#define BMR_NEZ 1u

// Streams.
#define STGM_READ 0x0u
#define STGM_WRITE 0x1u
#define STGM_READWRITE 0x2u
#define STGM_CREATE 0x1000u
#define STREAM_SEEK_SET 0u
#define STREAM_SEEK_CUR 1u
#define STREAM_SEEK_END 2u
#define STATFLAG_NONAME 1u
#define STGTY_STREAM 2u

// Result codes.
#define MAPI_E_CALL_FAILED E_FAIL
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_INTERFACE_NOT_SUPPORTED E_NOINTERFACE
#define MAPI_E_NO_ACCESS ((HRESULT)0x80070005L)
#define MAPI_E_NO_SUPPORT ((HRESULT)0x80040102L)
#define MAPI_E_BAD_CHARWIDTH ((HRESULT)0x80040103L)
#define MAPI_E_UNKNOWN_FLAGS ((HRESULT)0x80040106L)
#define MAPI_E_INVALID_ENTRYID ((HRESULT)0x80040107L)
#define MAPI_E_INVALID_OBJECT ((HRESULT)0x80040108L)
#define MAPI_E_OBJECT_DELETED ((HRESULT)0x8004010AL)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010FL)
#define MAPI_E_LOGON_FAILED ((HRESULT)0x80040111L)
#define MAPI_E_USER_CANCEL ((HRESULT)0x80040113L)
#define MAPI_E_BAD_COLUMN ((HRESULT)0x80040118L)
#define MAPI_E_CORRUPT_DATA ((HRESULT)0x8004011BL)
#define MAPI_E_COLLISION ((HRESULT)0x80040604L)
#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605L)
#define MAPI_E_AMBIGUOUS_RECIP ((HRESULT)0x80040700L)
#define MAPI_E_NO_RECIPIENTS ((HRESULT)0x80040607L)
#define MAPI_W_ERRORS_RETURNED ((HRESULT)0x00040380L)

typedef const IID* LPCIID;

// Interface identifiers ({xxxxxxxx-0000-0000-C000-000000000046}) and the public named-property set.
inline constexpr IID IID_IMAPISession = {0x00020300, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPITable = {0x00020301, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIProp = {0x00020303, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMsgStore = {0x00020306, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMessage = {0x00020307, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IAttachment = {0x00020308, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIContainer = {0x0002030B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIFolder = {0x0002030C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IProfAdmin = {0x0002031C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IStream = {0x0000000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IAddrBook = {0x00020309, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID PS_INTERNET_HEADERS = {0x00020386, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID PS_PUBLIC_STRINGS = {0x00020329, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};

union _PV {
    short i;
    LONG l;
    ULONG ul;
    unsigned short b;
    FILETIME ft;
    LPSTR lpszA;
    SBinary bin;
    LPWSTR lpszW;
    GUID* lpguid;
    LARGE_INTEGER li;
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    union _PV Value;
};
typedef SPropValue* LPSPropValue;

struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
typedef SPropTagArray* LPSPropTagArray;
#define SizedSPropTagArray(n, name)                                                                \
    struct _SPropTagArray_##name {                                                                 \
        ULONG cValues;                                                                             \
        ULONG aulPropTag[n];                                                                       \
    } name
#define CbNewSPropTagArray(n) (offsetof(SPropTagArray, aulPropTag) + (n) * sizeof(ULONG))

struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};

struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
typedef SRowSet* LPSRowSet;
#define CbNewSRowSet(n) (offsetof(SRowSet, aRow) + (n) * sizeof(SRow))

// A recipient list: one row of properties per recipient, each row its own buffer.
struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
typedef ADRLIST* LPADRLIST;
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + (n) * sizeof(ADRENTRY))

struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
typedef ENTRYID* LPENTRYID;

struct MAPINAMEID {
    GUID* lpguid;
    ULONG ulKind;
    union {
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};

struct SRestriction;
struct SAndRestriction {
    ULONG cRes;
    SRestriction* lpRes;
};
struct SNotRestriction {
    ULONG ulReserved;
    SRestriction* lpRes;
};
struct SContentRestriction {
    ULONG ulFuzzyLevel;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SBitMaskRestriction {
    ULONG relBMR;
    ULONG ulPropTag;
    ULONG ulMask;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
struct SRestriction {
    ULONG rt;
    union {
        SAndRestriction resAnd;
        SAndRestriction resOr;
        SNotRestriction resNot;
        SContentRestriction resContent;
        SPropertyRestriction resProperty;
        SBitMaskRestriction resBitMask;
        SExistRestriction resExist;
    } res;
};

struct STATSTG {
    LPWSTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct MAPIINIT_0 {
    ULONG ulVersion;
    ULONG ulFlags;
};

// Records the callers pass through without this stand-in looking inside.
struct MAPIERROR;
struct SSortOrderSet;
struct IMAPIAdviseSink;
struct IMAPIProgress;
struct IMAPITable;

interface ISequentialStream : public IUnknown {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;
};

interface IStream : public ISequentialStream {
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER newSize) PURE;
    STDMETHOD(CopyTo)
    (IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) PURE;
    STDMETHOD(Commit)(DWORD flags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;
    STDMETHOD(Clone)(IStream** clone) PURE;
};
typedef IStream* LPSTREAM;

interface IMAPIProp : public IUnknown {
    STDMETHOD(GetLastError)(HRESULT hr, ULONG flags, MAPIERROR** error) PURE;
    STDMETHOD(SaveChanges)(ULONG flags) PURE;
    STDMETHOD(GetProps)(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* props) PURE;
    STDMETHOD(GetPropList)(ULONG flags, LPSPropTagArray* tags) PURE;
    STDMETHOD(OpenProperty)
    (ULONG tag, LPCIID iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) PURE;
    STDMETHOD(SetProps)(ULONG count, LPSPropValue props, SPropProblemArray** problems) PURE;
    STDMETHOD(DeleteProps)(LPSPropTagArray tags, SPropProblemArray** problems) PURE;
    STDMETHOD(CopyTo)
    (ULONG excludeCount, LPCIID exclude, LPSPropTagArray excludeProps, ULONG uiParam,
     IMAPIProgress* progress, LPCIID iid, void* destination, ULONG flags,
     SPropProblemArray** problems) PURE;
    STDMETHOD(CopyProps)
    (LPSPropTagArray include, ULONG uiParam, IMAPIProgress* progress, LPCIID iid, void* destination,
     ULONG flags, SPropProblemArray** problems) PURE;
    STDMETHOD(GetNamesFromIDs)
    (LPSPropTagArray* tags, GUID* guid, ULONG flags, ULONG* count, MAPINAMEID*** names) PURE;
    STDMETHOD(GetIDsFromNames)
    (ULONG count, MAPINAMEID** names, ULONG flags, LPSPropTagArray* tags) PURE;
};

interface IMAPITable : public IUnknown {
    STDMETHOD(GetLastError)(HRESULT hr, ULONG flags, MAPIERROR** error) PURE;
    STDMETHOD(Advise)(ULONG eventMask, IMAPIAdviseSink* sink, ULONG* connection) PURE;
    STDMETHOD(Unadvise)(ULONG connection) PURE;
    STDMETHOD(GetStatus)(ULONG* status, ULONG* type) PURE;
    STDMETHOD(SetColumns)(LPSPropTagArray columns, ULONG flags) PURE;
    STDMETHOD(QueryColumns)(ULONG flags, LPSPropTagArray* columns) PURE;
    STDMETHOD(GetRowCount)(ULONG flags, ULONG* count) PURE;
    STDMETHOD(SeekRow)(ULONG bookmark, LONG rows, LONG* sought) PURE;
    STDMETHOD(SeekRowApprox)(ULONG numerator, ULONG denominator) PURE;
    STDMETHOD(QueryPosition)(ULONG* row, ULONG* numerator, ULONG* denominator) PURE;
    STDMETHOD(FindRow)(SRestriction* restriction, ULONG origin, ULONG flags) PURE;
    STDMETHOD(Restrict)(SRestriction* restriction, ULONG flags) PURE;
    STDMETHOD(CreateBookmark)(ULONG* bookmark) PURE;
    STDMETHOD(FreeBookmark)(ULONG bookmark) PURE;
    STDMETHOD(SortTable)(SSortOrderSet* order, ULONG flags) PURE;
    STDMETHOD(QuerySortOrder)(SSortOrderSet** order) PURE;
    STDMETHOD(QueryRows)(LONG count, ULONG flags, LPSRowSet* rows) PURE;
    STDMETHOD(Abort)() PURE;
    STDMETHOD(ExpandRow)
    (ULONG instanceKeySize, BYTE* instanceKey, ULONG rowCount, ULONG flags, LPSRowSet* rows,
     ULONG* moreRows) PURE;
    STDMETHOD(CollapseRow)
    (ULONG instanceKeySize, BYTE* instanceKey, ULONG flags, ULONG* rowCount) PURE;
    STDMETHOD(WaitForCompletion)(ULONG flags, ULONG timeout, ULONG* status) PURE;
    STDMETHOD(GetCollapseState)
    (ULONG flags, ULONG instanceKeySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state) PURE;
    STDMETHOD(SetCollapseState)(ULONG flags, ULONG stateSize, BYTE* state, ULONG* bookmark) PURE;
};

interface IMAPIContainer : public IMAPIProp {
    STDMETHOD(GetContentsTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(GetHierarchyTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
     IUnknown** out) PURE;
    STDMETHOD(SetSearchCriteria)(SRestriction* restriction, void* containers, ULONG flags) PURE;
    STDMETHOD(GetSearchCriteria)
    (ULONG flags, SRestriction** restriction, void** containers, ULONG* state) PURE;
};

interface IMAPIFolder : public IMAPIContainer {
    STDMETHOD(CreateMessage)(LPCIID iid, ULONG flags, struct IMessage** message) PURE;
    STDMETHOD(CopyMessages)
    (void* messages, LPCIID iid, void* destination, ULONG uiParam, IMAPIProgress* progress,
     ULONG flags) PURE;
    STDMETHOD(DeleteMessages)
    (void* messages, ULONG uiParam, IMAPIProgress* progress, ULONG flags) PURE;
    STDMETHOD(CreateFolder)
    (ULONG folderType, LPSTR name, LPSTR comment, LPCIID iid, ULONG flags,
     IMAPIFolder** folder) PURE;
    STDMETHOD(CopyFolder)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, void* destination, LPSTR newName,
     ULONG uiParam, IMAPIProgress* progress, ULONG flags) PURE;
    STDMETHOD(DeleteFolder)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG uiParam, IMAPIProgress* progress,
     ULONG flags) PURE;
    STDMETHOD(SetReadFlags)
    (void* messages, ULONG uiParam, IMAPIProgress* progress, ULONG flags) PURE;
    STDMETHOD(GetMessageStatus)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG flags, ULONG* status) PURE;
    STDMETHOD(SetMessageStatus)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG newStatus, ULONG mask, ULONG* oldStatus) PURE;
    STDMETHOD(SaveContentsSort)(SSortOrderSet* order, ULONG flags) PURE;
    STDMETHOD(EmptyFolder)(ULONG uiParam, IMAPIProgress* progress, ULONG flags) PURE;
};

// The list of entry identifiers CopyMessages and DeleteMessages take.
struct ENTRYLIST {
    ULONG cValues;
    SBinary* lpbin;
};

interface IMsgStore : public IMAPIProp {
    STDMETHOD(Advise)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG eventMask, IMAPIAdviseSink* sink,
     ULONG* connection) PURE;
    STDMETHOD(Unadvise)(ULONG connection) PURE;
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG flags, ULONG* result) PURE;
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
     IUnknown** out) PURE;
    STDMETHOD(SetReceiveFolder)
    (LPSTR messageClass, ULONG flags, ULONG entryIdSize, LPENTRYID entryId) PURE;
    STDMETHOD(GetReceiveFolder)
    (LPSTR messageClass, ULONG flags, ULONG* entryIdSize, LPENTRYID* entryId,
     LPSTR* explicitClass) PURE;
    STDMETHOD(GetReceiveFolderTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(StoreLogoff)(ULONG* flags) PURE;
    STDMETHOD(AbortSubmit)(ULONG entryIdSize, LPENTRYID entryId, ULONG flags) PURE;
    STDMETHOD(GetOutgoingQueue)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(SetLockState)(struct IMessage* message, ULONG lockState) PURE;
    STDMETHOD(FinishedMsg)(ULONG flags, ULONG entryIdSize, LPENTRYID entryId) PURE;
    STDMETHOD(NotifyNewMail)(void* notification) PURE;
};

interface IMessage : public IMAPIProp {
    STDMETHOD(GetAttachmentTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenAttach)
    (ULONG attachmentNum, LPCIID iid, ULONG flags, struct IAttach** attach) PURE;
    STDMETHOD(CreateAttach)
    (LPCIID iid, ULONG flags, ULONG* attachmentNum, struct IAttach** attach) PURE;
    STDMETHOD(DeleteAttach)
    (ULONG attachmentNum, ULONG uiParam, IMAPIProgress* progress, ULONG flags) PURE;
    STDMETHOD(GetRecipientTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(ModifyRecipients)(ULONG flags, void* adrList) PURE;
    STDMETHOD(SubmitMessage)(ULONG flags) PURE;
    STDMETHOD(SetReadFlag)(ULONG flags) PURE;
};

interface IAttach : public IMAPIProp {};

interface IMAPISession : public IUnknown {
    STDMETHOD(GetLastError)(HRESULT hr, ULONG flags, MAPIERROR** error) PURE;
    STDMETHOD(GetMsgStoresTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenMsgStore)
    (ULONG uiParam, ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags,
     IMsgStore** store) PURE;
    STDMETHOD(OpenAddressBook)(ULONG uiParam, LPCIID iid, ULONG flags, void** book) PURE;
    STDMETHOD(OpenProfileSection)(const void* uid, LPCIID iid, ULONG flags, void** section) PURE;
    STDMETHOD(GetStatusTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
     IUnknown** out) PURE;
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG flags, ULONG* result) PURE;
    STDMETHOD(Advise)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG eventMask, IMAPIAdviseSink* sink,
     ULONG* connection) PURE;
    STDMETHOD(Unadvise)(ULONG connection) PURE;
    STDMETHOD(MessageOptions)
    (ULONG uiParam, ULONG flags, LPSTR addressType, IMessage* message) PURE;
    STDMETHOD(QueryDefaultMessageOpt)
    (LPSTR addressType, ULONG flags, ULONG* count, LPSPropValue* options) PURE;
    STDMETHOD(EnumAdrTypes)(ULONG flags, ULONG* count, LPSTR** types) PURE;
    STDMETHOD(QueryIdentity)(ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    STDMETHOD(Logoff)(ULONG uiParam, ULONG flags, ULONG reserved) PURE;
    STDMETHOD(SetDefaultStore)(ULONG flags, ULONG entryIdSize, LPENTRYID entryId) PURE;
    STDMETHOD(AdminServices)(ULONG flags, void** admin) PURE;
    STDMETHOD(ShowForm)
    (ULONG uiParam, IMsgStore* store, IMAPIFolder* folder, LPCIID iid, ULONG token, IMessage* sent,
     ULONG flags, ULONG status, ULONG messageFlags, ULONG access, LPSTR messageClass) PURE;
    STDMETHOD(PrepareForm)(LPCIID iid, IMessage* message, ULONG* token) PURE;
};

interface IProfAdmin : public IUnknown {
    STDMETHOD(GetLastError)(HRESULT hr, ULONG flags, MAPIERROR** error) PURE;
    STDMETHOD(GetProfileTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(CreateProfile)(LPSTR name, LPSTR password, ULONG uiParam, ULONG flags) PURE;
    STDMETHOD(DeleteProfile)(LPSTR name, ULONG flags) PURE;
    STDMETHOD(ChangeProfilePassword)
    (LPSTR name, LPSTR oldPassword, LPSTR newPassword, ULONG flags) PURE;
    STDMETHOD(CopyProfile)
    (LPSTR oldName, LPSTR password, LPSTR newName, ULONG uiParam, ULONG flags) PURE;
    STDMETHOD(RenameProfile)
    (LPSTR oldName, LPSTR password, LPSTR newName, ULONG uiParam, ULONG flags) PURE;
    STDMETHOD(SetDefaultProfile)(LPSTR name, ULONG flags) PURE;
    STDMETHOD(AdminServices)
    (LPSTR name, LPSTR password, ULONG uiParam, ULONG flags, void** admin) PURE;
};

// The address book of a session (OpenAddressBook). Its entries are the lines
// "<display name><TAB><address>" of the file ".addressbook" in the store folder.
interface IAddrBook : public IMAPIProp {
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
     IUnknown** out) PURE;
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG flags, ULONG* result) PURE;
    STDMETHOD(Advise)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG eventMask, IMAPIAdviseSink* sink,
     ULONG* connection) PURE;
    STDMETHOD(Unadvise)(ULONG connection) PURE;
    // An entry identifier for an address that is in no directory.
    STDMETHOD(CreateOneOff)
    (LPSTR name, LPSTR addressType, LPSTR address, ULONG flags, ULONG* entryIdSize,
     LPENTRYID* entryId) PURE;
    STDMETHOD(NewEntry)
    (ULONG uiParam, ULONG flags, ULONG containerIdSize, LPENTRYID containerId, ULONG templateIdSize,
     LPENTRYID templateId, ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    // Fills in every entry without PR_ENTRYID from its display name: a name beginning with "="
    // must equal an entry's name, any other is found in the names (both ignoring case). More
    // than one match: MAPI_E_AMBIGUOUS_RECIP; none: MAPI_E_NOT_FOUND.
    STDMETHOD(ResolveName)(ULONG uiParam, ULONG flags, LPSTR title, LPADRLIST list) PURE;
    STDMETHOD(Address)(ULONG* uiParam, void* options, LPADRLIST* list) PURE;
    STDMETHOD(Details)
    (ULONG* uiParam, void* dismiss, void* dismissContext, ULONG entryIdSize, LPENTRYID entryId,
     void* callback, void* callbackContext, LPSTR buttonText, ULONG flags) PURE;
    STDMETHOD(RecipOptions)(ULONG uiParam, ULONG flags, ADRENTRY* recipient) PURE;
    STDMETHOD(QueryDefaultRecipOpt)
    (LPSTR addressType, ULONG flags, ULONG* count, LPSPropValue* options) PURE;
    STDMETHOD(GetPAB)(ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    STDMETHOD(SetPAB)(ULONG entryIdSize, LPENTRYID entryId) PURE;
    STDMETHOD(GetDefaultDir)(ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    STDMETHOD(SetDefaultDir)(ULONG entryIdSize, LPENTRYID entryId) PURE;
    STDMETHOD(GetSearchPath)(ULONG flags, LPSRowSet* path) PURE;
    STDMETHOD(SetSearchPath)(ULONG flags, LPSRowSet path) PURE;
    STDMETHOD(PrepareRecips)(ULONG flags, LPSPropTagArray tags, LPADRLIST list) PURE;
};

typedef SCODE(WINAPI* LPALLOCATEBUFFER)(ULONG size, void** out);
typedef ULONG(WINAPI* LPFREEBUFFER)(void* buffer);

// Exports (the "@N" names reach these through GetProcAddress, outside/README.md).
extern "C" {
WL_API HRESULT WINAPI MAPIInitialize(void* init);
WL_API void WINAPI MAPIUninitialize(void);
WL_API HRESULT WINAPI MAPIAdminProfiles(ULONG flags, IProfAdmin** admin);
WL_API HRESULT WINAPI MAPILogonEx(ULONG uiParam, LPSTR profile, LPSTR password, ULONG flags,
                                  IMAPISession** session);
// Buffers: one allocation and the ones made "more" on it go with one MAPIFreeBuffer.
WL_API SCODE WINAPI MAPIAllocateBuffer(ULONG size, void** out);
WL_API SCODE WINAPI MAPIAllocateMore(ULONG size, void* parent, void** out);
WL_API ULONG WINAPI MAPIFreeBuffer(void* buffer);
WL_API HRESULT WINAPI HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns,
                                     SRestriction* restriction, SSortOrderSet* order, LONG maxRows,
                                     LPSRowSet* rows); // "HrQueryAllRows@24"
WL_API void WINAPI FreeProws(LPSRowSet rows);          // "FreeProws@4"
WL_API HRESULT WINAPI HrGetOneProp(IMAPIProp* object, ULONG tag,
                                   LPSPropValue* prop);                   // "HrGetOneProp@12"
WL_API HRESULT WINAPI HrSetOneProp(IMAPIProp* object, LPSPropValue prop); // "HrSetOneProp@8"
// Compressed RTF: reading gives the plain RTF; with MAPI_MODIFY, what is written is stored
// (uncompressed form) into the wrapped stream on Commit. "WrapCompressedRTFStream@12".
WL_API HRESULT WINAPI WrapCompressedRTFStream(IStream* compressed, ULONG flags, IStream** out);
// After the body changed (RTF_SYNC_BODY_CHANGED), a message that keeps RTF gets its RTF made
// again from the plain body; *updated tells whether it changed. "RTFSync@12".
WL_API HRESULT WINAPI RTFSync(IMessage* message, ULONG flags, BOOL* updated);
// The mail SDK's folder helpers over this store. HrOpenFolderByPath: the folder at a Windows
// path, in the store of the profile whose store folder holds it, else in a store whose folder is
// the one above it. HrOpenMessageFolder: the folder holding a message (an embedded message: the
// folder of its outermost message).
WL_API HRESULT WINAPI HrOpenFolderByPath(LPCSTR path, IMAPIFolder** folder);
WL_API HRESULT WINAPI HrOpenMessageFolder(IMessage* message, IMAPIFolder** folder);
// Sending. "FreePadrlist@4": frees every row of the list and the list.
WL_API void WINAPI FreePadrlist(LPADRLIST list);
// A read-only stream over a file (read whole at the call). "OpenStreamOnFile@24".
WL_API HRESULT WINAPI OpenStreamOnFile(LPALLOCATEBUFFER allocate, LPFREEBUFFER free, ULONG flags,
                                       LPSTR fileName, LPSTR prefix, IStream** out);
WL_API int mapi32_TestControl(int command, const char* name, long long value, char* buffer,
                              unsigned size);
}

// Submitting: ModifyRecipients sets the message's "To" (and "Cc") from the rows' display names
// and addresses. SubmitMessage saves the message and writes the sent ".eml" into the folder
// named by PR_SENTMAIL_ENTRYID ("Sent Items" of the store without it); named properties
// whose name begins with "X-" become header fields there, PR_IMPORTANCE "Importance" and
// PR_PRIORITY "Priority". With PR_DELETE_AFTER_SUBMIT the outbox copy is removed.
//
// Test settings (STANDIN_SET): "max_value_bytes", the largest text or binary value GetProps
// answers inline (larger ones answer MAPI_E_NOT_ENOUGH_MEMORY and are read as streams; default
// 32768).
