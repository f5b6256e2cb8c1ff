// BSTR, VARIANT and one-dimensional SAFEARRAY.
#include "platform/win32.h"
#include "core/textconv.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace winlayer;
namespace {

// A BSTR's block: the 4-byte byte length, the bytes, two zero bytes.
BSTR alloc_bytes(const void* src, UINT len) {
    // The third zero byte serves odd lengths: with 5 bytes, the 16-bit unit at offset 6 still lies
    // inside the block and reads as zero.
    auto* block = static_cast<uint8_t*>(std::malloc(size_t{4} + len + 2 + 1));
    if (!block)
        return nullptr;
    std::memcpy(block, &len, 4);
    if (src)
        std::memcpy(block + 4, src, len);
    else
        std::memset(block + 4, 0, len);
    std::memset(block + 4 + len, 0, 3);
    // The caller gets a pointer past the length prefix, so the block must be freed through
    // SysFreeString, which steps back 4 bytes.
    return reinterpret_cast<BSTR>(block + 4);
}

size_t wide_len(const OLECHAR* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

BSTR bstr_from_utf8(const std::string& s) {
    std::u16string w = utf8_to_utf16(s);
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()),
                             static_cast<UINT>(w.size()));
}

// The types VariantClear, VariantCopy and VariantChangeType accept; others, such as VT_R8, get
// DISP_E_BADVARTYPE. Any by-reference type passes because only its pointer is carried and nothing
// is owned.
bool supported(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_BOOL:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_I2:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return (vt & VT_BYREF) != 0;
    }
}

// The integer value of a numeric variant.
bool number_of(const VARIANT& v, long long& out) {
    switch (v.vt) {
    case VT_EMPTY:
        out = 0;
        return true;
    case VT_I4:
    case VT_INT:
        out = v.lVal;
        return true;
    case VT_UI4:
    case VT_UINT:
        out = v.ulVal;
        return true;
    case VT_UI1:
        out = v.bVal;
        return true;
    case VT_I2:
        out = v.iVal;
        return true;
    case VT_BOOL:
        // True is -1, the value of VARIANT_TRUE, so a true VT_BOOL converts to -1 as VT_I4 and to
        // "-1" as plain text.
        out = v.boolVal ? -1 : 0;
        return true;
    case VT_ERROR:
        out = v.scode;
        return true;
    default:
        return false;
    }
}

// Accepts one whole decimal integer with blanks around it: " 42 " gives 42, while "1.5", "0x10"
// and blank text are type mismatches. Trailing blanks must be trimmed because strtoll has to stop
// exactly at the end.
HRESULT text_to_number(BSTR b, long long& out) {
    std::string s = utf16_to_utf8(b, SysStringLen(b));
    size_t a = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    if (a == std::string::npos)
        return DISP_E_TYPEMISMATCH;
    s = s.substr(a, e - a + 1);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for an overflow.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0')
        return DISP_E_TYPEMISMATCH;
    if (errno == ERANGE)
        return DISP_E_OVERFLOW;
    out = v;
    return S_OK;
}

} // namespace

WL_API BSTR WINAPI SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(wide_len(text)));
}

WL_API BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT chars) {
    // The limit keeps the doubled byte count at or below 0x7FFFFFE0, so it cannot wrap in a UINT.
    if (chars > 0x3FFFFFF0u)
        return nullptr;
    return alloc_bytes(text, chars * 2);
}

WL_API BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT len) {
    if (len > 0x7FFFFFF0u)
        return nullptr;
    // The length is in bytes and may be odd. VariantCopy and the array functions copy strings this
    // way, which keeps embedded zeros and an odd last byte.
    return alloc_bytes(bytes, len);
}

WL_API INT WINAPI SysReAllocString(BSTR* b, const OLECHAR* text) {
    if (!b)
        return FALSE;
    // The new string is made before the old one is freed, so text may point into *b, and a failed
    // allocation leaves *b as it was. A null text frees the old string and stores null.
    BSTR n = SysAllocString(text);
    if (!n && text)
        return FALSE;
    SysFreeString(*b);
    *b = n;
    return TRUE;
}

WL_API UINT WINAPI SysStringByteLen(BSTR b) {
    if (!b)
        return 0;
    UINT len;
    // Reads the prefix written by alloc_bytes, so b must be a BSTR; an ordinary wide string has no
    // length in front of it.
    std::memcpy(&len, reinterpret_cast<const uint8_t*>(b) - 4, 4);
    return len;
}

WL_API UINT WINAPI SysStringLen(BSTR b) {
    // An odd byte length rounds down: 5 bytes count as 2 characters.
    return SysStringByteLen(b) / 2;
}

WL_API void WINAPI SysFreeString(BSTR b) {
    if (b)
        std::free(reinterpret_cast<uint8_t*>(b) - 4);
}

WL_API void WINAPI VariantInit(VARIANTARG* v) {
    if (v) {
        std::memset(v, 0, sizeof *v);
        v->vt = VT_EMPTY;
    }
}

// Releases what the variant owns and leaves it as VT_EMPTY. The variant must have been
// initialised, since vt decides what is freed. By-reference variants fall to the default case, and
// what they point at is left alone.
WL_API HRESULT WINAPI VariantClear(VARIANTARG* v) {
    try {
        if (!v)
            return E_INVALIDARG;
        if (!supported(v->vt))
            return DISP_E_BADVARTYPE;
        switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            if (v->punkVal)
                v->punkVal->Release();
            break;
        default:
            break;
        }
        std::memset(v, 0, sizeof *v);
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

WL_API HRESULT WINAPI VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
    try {
        if (!dst || !src)
            return E_INVALIDARG;
        if (!supported(src->vt))
            return DISP_E_BADVARTYPE;
        if (dst == src)
            return S_OK;
        // The copy is completed in tmp before dst is touched, so a failed string allocation leaves
        // dst unchanged.
        VARIANT tmp = *src;
        if (src->vt == VT_BSTR && src->bstrVal) {
            tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal),
                                                SysStringByteLen(src->bstrVal));
            if (!tmp.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
            // This reference must be taken before dst is cleared, because dst may hold the last
            // other reference to the same object.
            src->punkVal->AddRef();
        }
        HRESULT hr = VariantClear(dst);
        if (FAILED(hr)) {
            // Reached when dst has an unsupported type. Clearing tmp gives back the string or
            // reference just taken.
            VariantClear(&tmp);
            return hr;
        }
        *dst = tmp;
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Builds the result in out and replaces dst only at the end, so dst and src may be the same
// variant and a failed conversion leaves dst unchanged. Numeric targets go through a long long,
// which lets one range check per type catch overflow.
WL_API HRESULT WINAPI VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags,
                                        VARTYPE vt) {
    try {
        if (!dst || !src)
            return E_INVALIDARG;
        if (!supported(src->vt) || !supported(vt) || (vt & VT_BYREF))
            return DISP_E_BADVARTYPE;
        VARIANT out;
        VariantInit(&out);
        if (src->vt == vt) {
            HRESULT hr = VariantCopy(&out, src);
            if (FAILED(hr))
                return hr;
        } else if (vt == VT_EMPTY) {
            // nothing to carry
        } else if (vt == VT_BSTR) {
            // VARIANT_ALPHABOOL turns a boolean into True or False; without it the number is
            // written. VT_EMPTY becomes an empty string, and VT_NULL, having no number, is a type
            // mismatch.
            long long n = 0;
            std::string text;
            if (src->vt == VT_EMPTY)
                text.clear();
            else if (src->vt == VT_BOOL && (flags & VARIANT_ALPHABOOL))
                text = src->boolVal ? "True" : "False";
            else if (number_of(*src, n))
                text = std::to_string(n);
            else
                return DISP_E_TYPEMISMATCH;
            out.bstrVal = bstr_from_utf8(text);
            if (!out.bstrVal)
                return E_OUTOFMEMORY;
        } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
            if (src->vt != VT_DISPATCH && src->vt != VT_UNKNOWN)
                return DISP_E_TYPEMISMATCH;
            if (!src->punkVal) {
                out.punkVal = nullptr;
            } else {
                // The object is asked for the target interface even when going to IUnknown.
                // QueryInterface returns a reference that out then owns, while src keeps its own.
                void* p = nullptr;
                HRESULT hr = src->punkVal->QueryInterface(
                    vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
                if (FAILED(hr))
                    return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
                out.punkVal = static_cast<IUnknown*>(p);
            }
        } else {
            long long n = 0;
            if (src->vt == VT_BSTR) {
                HRESULT hr = text_to_number(src->bstrVal, n);
                if (FAILED(hr))
                    return hr;
            } else if (!number_of(*src, n)) {
                return DISP_E_TYPEMISMATCH;
            }
            // n is checked before it is narrowed: 300 fits VT_I2 but overflows VT_UI1, and -1
            // overflows VT_UI4. VT_BOOL takes any value, and nonzero becomes VARIANT_TRUE.
            switch (vt) {
            case VT_I4:
            case VT_INT:
            case VT_ERROR:
                if (n < INT32_MIN || n > INT32_MAX)
                    return DISP_E_OVERFLOW;
                out.lVal = static_cast<LONG>(n);
                break;
            case VT_UI4:
            case VT_UINT:
                if (n < 0 || n > UINT32_MAX)
                    return DISP_E_OVERFLOW;
                out.ulVal = static_cast<ULONG>(n);
                break;
            case VT_UI1:
                if (n < 0 || n > 255)
                    return DISP_E_OVERFLOW;
                out.bVal = static_cast<BYTE>(n);
                break;
            case VT_I2:
                if (n < INT16_MIN || n > INT16_MAX)
                    return DISP_E_OVERFLOW;
                out.iVal = static_cast<SHORT>(n);
                break;
            case VT_BOOL:
                out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            default:
                return DISP_E_BADVARTYPE;
            }
        }
        // The type must be set before dst is cleared, because VariantClear(&out) on the failure
        // path needs it to free a string or object.
        out.vt = vt;
        HRESULT hr = VariantClear(dst);
        if (FAILED(hr)) {
            VariantClear(&out);
            return hr;
        }
        *dst = out;
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// SAFEARRAY: the header and the data in one block; the element type is kept in fFeatures'
// high byte (our own use of it).
using namespace winlayer;
namespace {
// Marks arrays whose elements are owned strings; destroy, put and get test it to choose between
// string handling and a plain byte copy.
constexpr USHORT kFeatureBstr = 0x0100;

ULONG element_size(VARTYPE vt) {
    switch (vt) {
    case VT_UI1:
        return 1;
    case VT_I4:
    case VT_UI4:
        return 4;
    case VT_BSTR:
        return sizeof(BSTR);
    default:
        // Zero means the element type is not supported, and SafeArrayCreateVector then returns
        // null.
        return 0;
    }
}

HRESULT element_ptr(SAFEARRAY* sa, LONG* index, uint8_t*& out) {
    if (!sa || !index)
        return E_INVALIDARG;
    // The subtraction is done in 64 bits, so extreme indexes cannot wrap. With lower bound 1,
    // three elements of 4 bytes and index 3, i is 2 and the offset is 8.
    long long i = static_cast<long long>(*index) - sa->rgsabound[0].lLbound;
    if (i < 0 || i >= sa->rgsabound[0].cElements)
        return DISP_E_BADINDEX;
    out = static_cast<uint8_t*>(sa->pvData) + i * sa->cbElements;
    return S_OK;
}
} // namespace

WL_API SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements) {
    ULONG size = element_size(vt);
    if (size == 0 || elements > (1u << 28))
        return nullptr;
    // calloc leaves each string slot null, which SafeArrayPutElement and SafeArrayDestroy rely on
    // when they free a slot never filled.
    auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY) + size_t{size} * elements));
    if (!sa)
        return nullptr;
    sa->cDims = 1;
    sa->fFeatures = vt == VT_BSTR ? kFeatureBstr : 0;
    sa->cbElements = size;
    // The data follows the header in the same allocation, so a single free releases both and
    // pvData must not be freed by itself.
    sa->pvData = sa + 1;
    sa->rgsabound[0].cElements = elements;
    sa->rgsabound[0].lLbound = lbound;
    return sa;
}

WL_API HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* sa) {
    if (!sa)
        return S_OK;
    // Refused while an access is open, because the caller of SafeArrayAccessData still holds a
    // pointer into this block.
    if (sa->cLocks)
        return 0x8002000DL; // DISP_E_ARRAYISLOCKED
    if (sa->fFeatures & kFeatureBstr) {
        auto* items = static_cast<BSTR*>(sa->pvData);
        for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i)
            SysFreeString(items[i]);
    }
    std::free(sa);
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* sa, void** data) {
    if (!sa || !data)
        return E_INVALIDARG;
    // Each successful access needs its own SafeArrayUnaccessData; the count lets accesses nest.
    ++sa->cLocks;
    *data = sa->pvData;
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* sa) {
    if (!sa)
        return E_INVALIDARG;
    if (sa->cLocks == 0)
        return E_UNEXPECTED;
    --sa->cLocks;
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!sa || !bound)
        return E_INVALIDARG;
    // Dimensions count from 1, and these arrays have just one.
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = sa->rgsabound[0].lLbound;
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!sa || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(sa->rgsabound[0].lLbound + sa->rgsabound[0].cElements) - 1;
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* sa, LONG* index, void* value) {
    uint8_t* p = nullptr;
    HRESULT hr = element_ptr(sa, index, p);
    if (FAILED(hr))
        return hr;
    // For strings, value is the BSTR itself; for other types it points to the element's bytes.
    if (sa->fFeatures & kFeatureBstr) {
        BSTR src = static_cast<BSTR>(value);
        BSTR copy =
            src ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src))
                : nullptr;
        if (src && !copy)
            return E_OUTOFMEMORY;
        // The old string is freed only after the copy exists, so storing an element's own string
        // back works, and a failed copy leaves the slot intact.
        BSTR old;
        std::memcpy(&old, p, sizeof old);
        SysFreeString(old);
        std::memcpy(p, &copy, sizeof copy);
        return S_OK;
    }
    std::memcpy(p, value, sa->cbElements);
    return S_OK;
}

WL_API HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* sa, LONG* index, void* value) {
    uint8_t* p = nullptr;
    HRESULT hr = element_ptr(sa, index, p);
    if (FAILED(hr))
        return hr;
    // Here value points to a BSTR variable. It receives a new copy that the caller must free, and
    // whatever the variable held before is overwritten without being freed. A null element gives
    // null.
    if (sa->fFeatures & kFeatureBstr) {
        BSTR src;
        std::memcpy(&src, p, sizeof src);
        BSTR copy =
            src ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src))
                : nullptr;
        if (src && !copy)
            return E_OUTOFMEMORY;
        std::memcpy(value, &copy, sizeof copy);
        return S_OK;
    }
    std::memcpy(value, p, sa->cbElements);
    return S_OK;
}
