// OLE automation of the Windows layer: BSTR, VARIANT, one-dimensional SAFEARRAY, IDispatch,
// type libraries (our text form of the IDL subset the product uses) and connection points.
#pragma once

#include "platform/win32/com.h"

typedef WCHAR OLECHAR;
// The compiler sees a plain pointer, so it also accepts a literal or an array here. The length
// sits in the four bytes before the address, so only pointers from the SysAlloc family may go to
// SysStringLen or SysFreeString.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef short VARIANT_BOOL;
typedef unsigned short VARTYPE;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef double DATE;
// All 16 bits are set, so a true value is -1 and does not compare equal to the Win32 TRUE, which
// is 1. Test against VARIANT_FALSE, or convert explicitly between the two kinds.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    // VT_ARRAY and VT_BYREF are bits combined with a base type: an array of VT_UI1 is 0x2000 + 17
    // = 0x2011, and a reference to a VT_I4 is 0x4000 + 3 = 0x4003. Comparing vt with a bare type
    // therefore misses these forms.
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

// Indexes run from lLbound to lLbound + cElements - 1. Three elements from 1 give 1..3; an empty
// array from 0 has the upper bound -1, so a loop must use signed indexes.
typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    // Counts the outstanding accesses to pvData, which is why each SafeArrayAccessData needs its
    // own SafeArrayUnaccessData.
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

interface IDispatch;

// A tagged union: vt tells which member is valid and who owns what it points to. Set vt and the
// value together, since clearing or copying acts on vt alone.
typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    // With vt, the three reserved words fill eight bytes, so the union starts at offset 8, aligned
    // for its 64-bit members.
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        double dblVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        LONG* plVal;
        BSTR* pbstrVal;
        struct tagVARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        // Two pointers make this the largest member on a 64-bit build: 8 + 16 gives a 24-byte
        // VARIANT, so code must use sizeof and not assume 16.
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
} VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;

// These macros take a pointer and check nothing: V_BSTR on a VT_I4 reads the number as an address.
// They also serve as assignment targets, and setting the value leaves vt unchanged.
#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_UI1(v) ((v)->bVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)

typedef struct tagDISPPARAMS {
    VARIANTARG* rgvarg; // in reverse order: rgvarg[cArgs - 1] is the first argument
    // Named arguments come first in rgvarg, so rgdispidNamedArgs[i] belongs to rgvarg[i] for i
    // below cNamedArgs. With cArgs = 3 and cNamedArgs = 1, rgvarg[0] is named, rgvarg[2] is the
    // first positional argument and rgvarg[1] the second.
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

// Meaningful when Invoke returns DISP_E_EXCEPTION. The three strings then belong to the caller,
// who frees them with SysFreeString; zero the structure before the call so that unset members stay
// null.
typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When this is not null, the caller must call it before reading the strings, because the
    // server has put off filling them.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
    HRESULT scode;
} EXCEPINFO, *LPEXCEPINFO;

// These are bits, not alternatives: a caller that can't tell a method from a property read passes
// DISPATCH_METHOD | DISPATCH_PROPERTYGET, which is 3. Test them with a mask.
#define DISPATCH_METHOD 0x1u
#define DISPATCH_PROPERTYGET 0x2u
#define DISPATCH_PROPERTYPUT 0x4u
#define DISPATCH_PROPERTYPUTREF 0x8u
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// A property put passes its new value as a named argument with this id, in rgvarg[0] with
// cNamedArgs = 1; the property's own id goes to Invoke.
#define DISPID_PROPERTYPUT (-3)

#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001L)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004L)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000EL)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000FL)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801DL)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4AL)
#define TYPE_E_INVALIDSTATE ((HRESULT)0x80028029L)
#define TYPE_E_IOERROR ((HRESULT)0x80028CA2L)
#define TYPE_E_REGISTRYACCESS ((HRESULT)0x8002801CL)

#define VARIANT_NOVALUEPROP 0x1u
#define VARIANT_ALPHABOOL 0x2u

WL_API const IID IID_IDispatch;                 // {00020400-0000-0000-C000-000000000046}
WL_API const IID IID_ITypeInfo;                 // {00020401-...}
WL_API const IID IID_ITypeLib;                  // {00020402-...}
WL_API const IID IID_IConnectionPointContainer; // {B196B284-BAB4-101A-B69C-00AA00341D07}
WL_API const IID IID_IConnectionPoint;          // {B196B286-BAB4-101A-B69C-00AA00341D07}

interface ITypeInfo;
interface ITypeLib;

// Late binding takes two steps: GetIDsOfNames turns a name into a DISPID, then Invoke calls by
// that id. In names, the first entry is the member and the others are its parameters. The
// declaration order fixes the vtable slots, so methods must not be moved or inserted.
interface IDispatch : public IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* count) PURE;
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) PURE;
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
     EXCEPINFO* excep, UINT* argErr) PURE;
};

// Type descriptions. Only the members the layer fills are declared; the rest answer
// E_NOTIMPL.
typedef enum tagTYPEKIND {
    TKIND_ENUM = 0,
    TKIND_RECORD,
    TKIND_MODULE,
    TKIND_INTERFACE,
    TKIND_DISPATCH,
    TKIND_COCLASS,
    TKIND_ALIAS,
    TKIND_UNION,
    // The number of kinds, 8, and not a kind itself.
    TKIND_MAX
} TYPEKIND;

// Obtained from ITypeInfo::GetTypeAttr and given back through ReleaseTypeAttr on the same object,
// not freed directly. cFuncs, cVars and cImplTypes are the exclusive limits for the matching index
// arguments.
typedef struct tagTYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
} TYPEATTR;

typedef struct tagTLIBATTR {
    GUID guid;
    LCID lcid;
    int syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
} TLIBATTR;

// An opaque handle, not an index: GetRefTypeOfImplType produces it and GetRefTypeInfo on the same
// ITypeInfo resolves it.
typedef DWORD HREFTYPE;
#define TYPEFLAG_FDUAL 0x40u
#define TYPEFLAG_FDISPATCHABLE 0x1000u
#define IMPLTYPEFLAG_FDEFAULT 0x1
// Marks an interface the coclass calls out through instead of implementing, that is, its events.
// The default event interface carries both flags, 0x1 | 0x2 = 3.
#define IMPLTYPEFLAG_FSOURCE 0x2

interface ITypeInfo : public IUnknown {
    STDMETHOD(GetTypeAttr)(TYPEATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(void** comp) PURE;
    STDMETHOD(GetFuncDesc)(UINT index, void** desc) PURE;
    STDMETHOD(GetVarDesc)(UINT index, void** desc) PURE;
    STDMETHOD(GetNames)(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) PURE;
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) PURE;
    STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) PURE;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) PURE;
    STDMETHOD(Invoke)
    (PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
     UINT* argErr) PURE;
    STDMETHOD(GetDocumentation)
    (MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) PURE;
    STDMETHOD(GetDllEntry)(MEMBERID id, int kind, BSTR* dll, BSTR* name, WORD* ordinal) PURE;
    STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** info) PURE;
    STDMETHOD(AddressOfMember)(MEMBERID id, int kind, PVOID* pv) PURE;
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, PVOID* pv) PURE;
    STDMETHOD(GetMops)(MEMBERID id, BSTR* mops) PURE;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** lib, UINT* index) PURE;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) PURE;
    STDMETHOD_(void, ReleaseFuncDesc)(void* desc) PURE;
    STDMETHOD_(void, ReleaseVarDesc)(void* desc) PURE;
};

// Type indexes run from 0 to GetTypeInfoCount() - 1, and that method returns the count itself, not
// an HRESULT. GetDocumentation also takes -1, meaning the library.
interface ITypeLib : public IUnknown {
    STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** info) PURE;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* kind) PURE;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) PURE;
    STDMETHOD(GetLibAttr)(TLIBATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(void** comp) PURE;
    STDMETHOD(GetDocumentation)
    (INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) PURE;
    STDMETHOD(IsName)(LPOLESTR name, ULONG hash, BOOL* found) PURE;
    STDMETHOD(FindName)
    (LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids, USHORT* found) PURE;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) PURE;
};

interface IConnectionPointContainer;
interface IEnumConnections;
interface IEnumConnectionPoints;

typedef struct tagCONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA;

// Advise gives out a cookie that Unadvise needs later. The sink stays referenced in between, so a
// sink that also holds the source forms a cycle until Unadvise breaks it.
interface IConnectionPoint : public IUnknown {
    STDMETHOD(GetConnectionInterface)(IID* iid) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) PURE;
    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) PURE;
    STDMETHOD(Unadvise)(DWORD cookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** e) PURE;
};

// The way in for event clients: query the object for this interface, find the point by the event
// interface's IID, then call Advise on it.
interface IConnectionPointContainer : public IUnknown {
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** e) PURE;
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** cp) PURE;
};

// BSTR: a 4-byte byte length before the text and two zero bytes after it; any bytes inside.
WL_API BSTR WINAPI SysAllocString(const OLECHAR* text);
WL_API BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT chars); // null text: zeroed
// The bytes are stored as they are, with no conversion to wide characters. An odd length is
// possible: 3 bytes give SysStringByteLen 3 but SysStringLen 1.
WL_API BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT len);      // null bytes: zeroed
// Replaces *b and frees the old string, so other copies of that pointer become stale. The result
// is a truth value, not an HRESULT.
WL_API INT WINAPI SysReAllocString(BSTR* b, const OLECHAR* text);
// Read from the length prefix, not by searching for a zero, so embedded zeros count.
WL_API UINT WINAPI SysStringLen(BSTR b);     // characters; 0 for null
WL_API UINT WINAPI SysStringByteLen(BSTR b); // bytes; 0 for null
WL_API void WINAPI SysFreeString(BSTR b);

// VARIANT for EMPTY, I4, UI4, UI1, BOOL, BSTR, DISPATCH and UNKNOWN (and their VT_BYREF forms
// as references only). Other types: DISP_E_BADVARTYPE.
WL_API void WINAPI VariantInit(VARIANTARG* v);
// Frees a BSTR or releases an interface according to vt, then leaves VT_EMPTY; what a VT_BYREF
// value points to is untouched. The variant must have been initialised, or a random vt decides
// what gets freed.
WL_API HRESULT WINAPI VariantClear(VARIANTARG* v);
// Clears dst first, so dst must be initialised too. A BSTR is duplicated and an interface gets
// another reference, so both variants need their own VariantClear.
WL_API HRESULT WINAPI VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
// Numbers out of range: DISP_E_OVERFLOW; text that is not a number, or an object to a
// number: DISP_E_TYPEMISMATCH. BOOL becomes "-1"/"0" (with VARIANT_ALPHABOOL "True"/"False").
WL_API HRESULT WINAPI VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags,
                                        VARTYPE vt);

// One-dimensional SAFEARRAYs of fixed-size elements (VT_UI1, VT_I4, VT_UI4) and BSTRs.
WL_API SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements);
WL_API HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* sa);
WL_API HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* sa, void** data);
WL_API HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* sa);
// Dimensions count from 1, so the only valid dim for these arrays is 1.
WL_API HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound);
WL_API HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound);
// For a BSTR array, value is the BSTR itself, not its address, and the array stores its own copy.
// For numbers it is the address of the element.
WL_API HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* sa, LONG* index, void* value);
// For a BSTR array, value is the address of a BSTR that receives a copy, which the caller frees.
WL_API HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* sa, LONG* index, void* value);

// Type libraries. The file is our text form (the IDL subset: library, dual interfaces,
// dispinterfaces, coclasses, [id(n)], [in], [out], [out, retval]; BYTE, ULONG, LONG, BSTR,
// LPSTR, VARIANT and interface pointers). Unparsable text: TYPE_E_CANTLOADLIBRARY.
typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER, REGKIND_NONE } REGKIND;
typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 } SYSKIND;
WL_API HRESULT WINAPI LoadTypeLib(LPCOLESTR file, ITypeLib** lib);
WL_API HRESULT WINAPI LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib);
// Loads the library registered under HKCR\TypeLib\{libid}\<major>.<minor>\0\win32.
WL_API HRESULT WINAPI LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                     ITypeLib** lib);
// Writes HKCR\TypeLib\{libid}\<ver>\0\win32 and, for every interface, HKCR\Interface\{iid}
// with ProxyStubClsid32 and TypeLib; UnRegisterTypeLib removes them.
WL_API HRESULT WINAPI RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
WL_API HRESULT WINAPI UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                        SYSKIND syskind);
// The standard IDispatch::Invoke of an object through its type information.
WL_API HRESULT WINAPI DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                 UINT* argErr);
// Pairs with DispInvoke: an object can forward its IDispatch methods to the two, passing the same
// ITypeInfo so that the ids agree.
WL_API HRESULT WINAPI DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids);
