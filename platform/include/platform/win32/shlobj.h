// The shell namespace of the Windows layer as COM objects: item identifier lists (PIDLs), the
// desktop, My Computer and file-system folders (IShellFolder, IEnumIDList) over the machine
// root, shortcuts (IShellLinkA and IPersistFile of CLSID_ShellLink, the .lnk file layout), the
// data object of a selection ("Shell IDList Array", a CIDA in an HGLOBAL) and the interfaces
// of context-menu handlers (IShellExtInit, IContextMenu).
//
// Included by product code apart from win32.h, as Windows' own header is.
//
// PIDLs of this layer: an absolute list starts at the desktop. My Computer is a root item of
// its CLSID, a drive an item of "C:\", files and folders items of their long names. The desktop
// also holds the items of the user's and the common desktop folders directly. PIDLs are
// CoTaskMemAlloc'd; free them with ILFree or CoTaskMemFree.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/com.h"
#include "platform/win32/files.h"
#include "platform/win32/menus.h"
#include "platform/win32/shell.h"
#include "platform/win32/shellapi.h"

#define CSIDL_DRIVES 0x0011

#pragma pack(push, 1)
typedef struct _SHITEMID {
    USHORT cb; // size of the item with this field; 0 ends the list
    BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
    SHITEMID mkid;
} ITEMIDLIST;
#pragma pack(pop)
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST* PIDLIST_RELATIVE;
typedef const ITEMIDLIST* PCUIDLIST_RELATIVE;
typedef ITEMIDLIST* PITEMID_CHILD;
typedef const ITEMIDLIST* PCUITEMID_CHILD;
typedef const ITEMIDLIST** PCUITEMID_CHILD_ARRAY;
typedef ULONG SFGAOF;
typedef DWORD SHCONTF;
typedef DWORD SHGDNF;

// ---- item identifier lists ----
WL_API UINT WINAPI ILGetSize(LPCITEMIDLIST pidl);            // with the terminator; 0 for null
WL_API LPITEMIDLIST WINAPI ILGetNext(LPCITEMIDLIST pidl);    // null after the last item
WL_API LPITEMIDLIST WINAPI ILFindLastID(LPCITEMIDLIST pidl); // into `pidl`
WL_API BOOL WINAPI ILRemoveLastID(LPITEMIDLIST pidl);        // FALSE for an empty list
WL_API LPITEMIDLIST WINAPI ILClone(LPCITEMIDLIST pidl);
WL_API LPITEMIDLIST WINAPI ILCloneFirst(LPCITEMIDLIST pidl);
WL_API LPITEMIDLIST WINAPI ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second);
WL_API void WINAPI ILFree(LPITEMIDLIST pidl);
// Same items of the namespace (names compared without case).
WL_API BOOL WINAPI ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
// The absolute list of an existing file, folder or drive; null with the last error.
WL_API LPITEMIDLIST WINAPI ILCreateFromPathA(LPCSTR path);

// ---- display names ----
#define STRRET_WSTR 0u
#define STRRET_OFFSET 1u
#define STRRET_CSTR 2u
typedef struct _STRRET {
    UINT uType;
    union {
        LPWSTR pOleStr; // CoTaskMemAlloc'd; StrRetToBufA frees it
        UINT uOffset;   // of an ANSI text inside the item
        char cStr[MAX_PATH];
    };
} STRRET;
// Copies the text (size - 1 characters at most and a NUL) in the ANSI code page.
WL_API HRESULT WINAPI StrRetToBufA(STRRET* sr, LPCITEMIDLIST pidl, LPSTR buf, UINT size);

#define SHGDN_NORMAL 0x0000u
#define SHGDN_INFOLDER 0x0001u
#define SHGDN_FOREDITING 0x1000u
#define SHGDN_FORADDRESSBAR 0x4000u
#define SHGDN_FORPARSING 0x8000u

#define SHCONTF_FOLDERS 0x0020u
#define SHCONTF_NONFOLDERS 0x0040u
#define SHCONTF_INCLUDEHIDDEN 0x0080u

#define SFGAO_CANCOPY 0x00000001u
#define SFGAO_CANLINK 0x00000004u
#define SFGAO_HIDDEN 0x00080000u
#define SFGAO_READONLY 0x00040000u
#define SFGAO_FILESYSANCESTOR 0x10000000u

WL_API const IID IID_IEnumIDList;    // {000214F2-0000-0000-C000-000000000046}
WL_API const IID IID_IShellFolder;   // {000214E6-0000-0000-C000-000000000046}
WL_API const IID IID_IShellLinkA;    // {000214EE-0000-0000-C000-000000000046}
WL_API const IID IID_IPersist;       // {0000010C-0000-0000-C000-000000000046}
WL_API const IID IID_IPersistFile;   // {0000010B-0000-0000-C000-000000000046}
WL_API const IID IID_IDataObject;    // {0000010E-0000-0000-C000-000000000046}
WL_API const IID IID_IShellExtInit;  // {000214E8-0000-0000-C000-000000000046}
WL_API const IID IID_IContextMenu;   // {000214E4-0000-0000-C000-000000000046}
WL_API const CLSID CLSID_ShellLink;  // {00021401-0000-0000-C000-000000000046}
WL_API const CLSID CLSID_MyComputer; // {20D04FE0-3AEA-1069-A2D8-08002B30309D}

interface IBindCtx; // never read: pass null
interface IEnumFORMATETC;
interface IAdviseSink;
interface IEnumSTATDATA;

interface IEnumIDList : public IUnknown {
    // S_OK when `count` items came, S_FALSE when fewer (the end).
    STDMETHOD(Next)(ULONG count, PITEMID_CHILD* items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumIDList** out) PURE;
};

interface IShellFolder : public IUnknown {
    // A path (absolute on the desktop and My Computer, relative to a file-system folder) or
    // "::{CLSID}" of My Computer; 0x80070002 / 0x80070003 when it does not exist.
    STDMETHOD(ParseDisplayName)
    (HWND owner, IBindCtx* bc, LPWSTR name, ULONG* eaten, PIDLIST_RELATIVE* pidl,
     ULONG* attributes) PURE;
    STDMETHOD(EnumObjects)(HWND owner, SHCONTF flags, IEnumIDList** out) PURE;
    STDMETHOD(BindToObject)(PCUIDLIST_RELATIVE pidl, IBindCtx* bc, REFIID riid, void** ppv) PURE;
    STDMETHOD(BindToStorage)(PCUIDLIST_RELATIVE pidl, IBindCtx* bc, REFIID riid, void** ppv) PURE;
    // The sign of the comparison in the code's low 16 bits.
    STDMETHOD(CompareIDs)(LPARAM column, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) PURE;
    STDMETHOD(CreateViewObject)(HWND owner, REFIID riid, void** ppv) PURE;
    // The attributes asked for in *inOut that all items have.
    STDMETHOD(GetAttributesOf)(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* inOut) PURE;
    // IID_IDataObject: the selection's data object.
    STDMETHOD(GetUIObjectOf)
    (HWND owner, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid, UINT* reserved,
     void** ppv) PURE;
    STDMETHOD(GetDisplayNameOf)(PCUITEMID_CHILD item, SHGDNF flags, STRRET* name) PURE;
    STDMETHOD(SetNameOf)
    (HWND owner, PCUITEMID_CHILD item, LPCWSTR name, SHGDNF flags, PITEMID_CHILD* out) PURE;
};

// The desktop, the root of the namespace.
WL_API HRESULT WINAPI SHGetDesktopFolder(IShellFolder** out);
// CSIDL_DESKTOP: the empty list; CSIDL_DRIVES: My Computer; other folders of SHGetFolderPathA
// by their paths (E_INVALIDARG for unknown ones, 0x80070002 when missing).
WL_API HRESULT WINAPI SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE* out);
// The file-system path of a list (the desktop: the user's desktop folder); FALSE for My
// Computer and lists that are no file-system objects.
WL_API BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR path);
// The folder holding the last item and (optionally) that item inside `pidl`.
WL_API HRESULT WINAPI SHBindToParent(PCIDLIST_ABSOLUTE pidl, REFIID riid, void** ppv,
                                     PCUITEMID_CHILD* last);

// ---- shortcuts ----
#define SLGP_SHORTPATH 0x0001u
#define SLGP_UNCPRIORITY 0x0002u
#define SLGP_RAWPATH 0x0004u
#define SLR_NO_UI 0x0001u
#define SLR_UPDATE 0x0004u
#define SLR_NOSEARCH 0x0010u

interface IShellLinkA : public IUnknown {
    // The target (short form with SLGP_SHORTPATH when it exists); S_FALSE and "" without one.
    STDMETHOD(GetPath)(LPSTR file, int size, WIN32_FIND_DATAA* data, DWORD flags) PURE;
    STDMETHOD(GetIDList)(PIDLIST_ABSOLUTE* pidl) PURE;
    STDMETHOD(SetIDList)(PCIDLIST_ABSOLUTE pidl) PURE;
    STDMETHOD(GetDescription)(LPSTR name, int size) PURE;
    STDMETHOD(SetDescription)(LPCSTR name) PURE;
    STDMETHOD(GetWorkingDirectory)(LPSTR dir, int size) PURE;
    STDMETHOD(SetWorkingDirectory)(LPCSTR dir) PURE;
    STDMETHOD(GetArguments)(LPSTR args, int size) PURE;
    STDMETHOD(SetArguments)(LPCSTR args) PURE;
    STDMETHOD(GetHotkey)(WORD* hotkey) PURE;
    STDMETHOD(SetHotkey)(WORD hotkey) PURE;
    STDMETHOD(GetShowCmd)(int* show) PURE;
    STDMETHOD(SetShowCmd)(int show) PURE;
    STDMETHOD(GetIconLocation)(LPSTR path, int size, int* index) PURE;
    STDMETHOD(SetIconLocation)(LPCSTR path, int index) PURE;
    STDMETHOD(SetRelativePath)(LPCSTR path, DWORD reserved) PURE;
    // S_OK when the target exists, found again by the relative path when it moved;
    // 0x80070002 when it cannot be found. No window is ever shown.
    STDMETHOD(Resolve)(HWND owner, DWORD flags) PURE;
    STDMETHOD(SetPath)(LPCSTR file) PURE;
};

interface IPersist : public IUnknown {
    STDMETHOD(GetClassID)(CLSID* clsid) PURE;
};

interface IPersistFile : public IPersist {
    STDMETHOD(IsDirty)() PURE;
    // Reads a .lnk file: 0x80070002 when missing, E_FAIL when it is no shortcut.
    STDMETHOD(Load)(LPCOLESTR file, DWORD mode) PURE;
    // Writes the shortcut (replacing the file at once); null: the loaded file.
    STDMETHOD(Save)(LPCOLESTR file, BOOL remember) PURE;
    STDMETHOD(SaveCompleted)(LPCOLESTR file) PURE;
    STDMETHOD(GetCurFile)(LPOLESTR* file) PURE;
};

// ---- data objects ----
typedef WORD CLIPFORMAT;
#define CFSTR_SHELLIDLIST "Shell IDList Array" // RegisterClipboardFormatA gives its id
#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u
#define DVASPECT_CONTENT 1u
#define DATADIR_GET 1u
#define DV_E_FORMATETC ((HRESULT)0x80040064L)
#define DV_E_TYMED ((HRESULT)0x80040069L)
#define OLE_E_ADVISENOTSUPPORTED ((HRESULT)0x80040003L)
#define DATA_S_SAMEFORMATETC ((HRESULT)0x00040130L)

typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    void* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC;

typedef struct tagSTGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IUnknown* pstm;
    };
    IUnknown* pUnkForRelease;
} STGMEDIUM;

interface IDataObject : public IUnknown {
    // A fresh HGLOBAL the caller releases (ReleaseStgMedium).
    STDMETHOD(GetData)(FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD(GetDataHere)(FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD(QueryGetData)(FORMATETC* format) PURE;
    STDMETHOD(GetCanonicalFormatEtc)(FORMATETC* in, FORMATETC* out) PURE;
    STDMETHOD(SetData)(FORMATETC* format, STGMEDIUM* medium, BOOL release) PURE;
    STDMETHOD(EnumFormatEtc)(DWORD direction, IEnumFORMATETC** out) PURE;
    STDMETHOD(DAdvise)(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* conn) PURE;
    STDMETHOD(DUnadvise)(DWORD conn) PURE;
    STDMETHOD(EnumDAdvise)(IEnumSTATDATA** out) PURE;
};

// The selection's list: the folder's absolute list and each item's list relative to it, at
// offsets from the start of the block (aoffset[0] the folder, aoffset[1..cidl] the items).
typedef struct _IDA {
    UINT cidl;
    UINT aoffset[1];
} CIDA, *LPIDA;

// A data object of `count` items of the folder `folder` that serves CFSTR_SHELLIDLIST.
WL_API HRESULT WINAPI SHCreateDataObject(PCIDLIST_ABSOLUTE folder, UINT count,
                                         PCUITEMID_CHILD_ARRAY items, IDataObject* inner,
                                         REFIID riid, void** ppv);
// Frees an HGLOBAL medium (or releases pUnkForRelease) and empties the record.
WL_API void WINAPI ReleaseStgMedium(STGMEDIUM* medium);

// ---- context-menu handlers ----
#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
#define CMF_VERBSONLY 0x00000002u
#define CMF_EXPLORE 0x00000004u
#define CMF_CANRENAME 0x00000010u
#define CMF_ITEMMENU 0x00000080u
#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u
#define GCS_VALIDATEA 0x00000002u

typedef struct _CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb; // a command offset as MAKEINTRESOURCEA(offset), or a verb
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
} CMINVOKECOMMANDINFO, *LPCMINVOKECOMMANDINFO;

interface IShellExtInit : public IUnknown {
    STDMETHOD(Initialize)(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY progId) PURE;
};

interface IContextMenu : public IUnknown {
    // Success code: the number of command ids used (the highest offset + 1).
    STDMETHOD(QueryContextMenu)(HMENU menu, UINT index, UINT first, UINT last, UINT flags) PURE;
    STDMETHOD(InvokeCommand)(CMINVOKECOMMANDINFO* info) PURE;
    STDMETHOD(GetCommandString)
    (UINT_PTR command, UINT type, UINT* reserved, CHAR* name, UINT size) PURE;
};
