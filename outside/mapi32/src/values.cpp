// Property values, the allocator and the text conversions.
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mapi32 {

// Converts property values between Prop, the internal form, and SPropValue, the form MAPI callers
// see. Absorb copies a value in and Emit writes one out, with text held as UTF-8 in between and
// converted to ANSI or UTF-16 only at the edge. Memory handed to callers comes from Allocate, and
// Emit hangs strings and binaries on their parent with AllocateMore, so one FreeBuffer on the
// parent releases them together.
Prop TextProp(ULONG tag, std::string utf8) {
    Prop p;
    p.tag = tag;
    p.bytes = std::move(utf8);
    return p;
}
Prop LongProp(ULONG tag, long long value) {
    Prop p;
    p.tag = tag;
    p.number = value;
    return p;
}
Prop BinaryProp(ULONG tag, std::string bytes) {
    Prop p;
    p.tag = tag;
    p.bytes = std::move(bytes);
    return p;
}
Prop TimeProp(ULONG tag, FILETIME time) {
    Prop p;
    p.tag = tag;
    p.time = time;
    return p;
}
bool IsText(ULONG type) {
    return type == PT_STRING8 || type == PT_UNICODE;
}

// Each block starts with a header linking the blocks made "more" on it; freeing the first
// frees the chain.
namespace {
struct Block {
    Block* more;
    size_t size;
    // Aligned for any ordinary type, as callers place structures here. The single element marks
    // where the payload starts, and the real length comes from the allocation.
    alignas(std::max_align_t) unsigned char data[1];
};
constexpr size_t kHeader = offsetof(Block, data);
// One lock guards the links of all chains, since blocks may be added to a parent from several
// threads.
std::mutex gChainMu;

// `p` must be a pointer that Allocate or AllocateMore gave out, because the bytes in front of it
// are read as a Block.
Block* HeaderOf(void* p) {
    return reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - kHeader);
}
} // namespace

SCODE Allocate(ULONG size, void** out) {
    if (!out)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // calloc clears the header too, so `more` starts as null and ends the chain. A size of zero
    // still yields a valid, distinct pointer.
    auto* b = static_cast<Block*>(std::calloc(1, kHeader + (size ? size : 1)));
    if (!b)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    b->size = size;
    *out = b->data;
    return S_OK;
}

SCODE AllocateMore(ULONG size, void* parent, void** out) {
    if (!out || !parent)
        return MAPI_E_INVALID_PARAMETER;
    SCODE r = Allocate(size, out);
    if (r != S_OK)
        return r;
    std::lock_guard<std::mutex> lock(gChainMu);
    Block* head = HeaderOf(parent);
    Block* added = HeaderOf(*out);
    // The new block goes in directly behind the parent, so parent, A becomes parent, B, A. No walk
    // to the end of the chain is needed.
    added->more = head->more;
    head->more = added;
    return S_OK;
}

// `buffer` should be the block Allocate returned. Freeing one made by AllocateMore would leave the
// block ahead of it pointing at freed memory.
ULONG FreeBuffer(void* buffer) {
    if (!buffer)
        return 0;
    Block* b = HeaderOf(buffer);
    std::lock_guard<std::mutex> lock(gChainMu);
    while (b) {
        // The link has to be read before the block that holds it is freed.
        Block* next = b->more;
        std::free(b);
        b = next;
    }
    return 0;
}

std::string Utf8FromWide(const WCHAR* text) {
    if (!text)
        return {};
    // A length of -1 makes the count include the terminator: "ab" gives 3, an empty text 1 and a
    // failure 0. The terminator is written into the string and then cut off by the resize.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

std::u16string WideFromUtf8(const std::string& text) {
    if (text.empty())
        return {};
    // The length is given explicitly, so no terminator is counted and zero characters inside the
    // text are kept.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::u16string out(size_t(n > 0 ? n : 0), u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// Windows converts only to and from UTF-16, so the text passes through it. Characters the ANSI
// code page lacks may come out as its default character.
std::string AnsiFromUtf8(const std::string& text) {
    std::u16string wide = WideFromUtf8(text);
    if (wide.empty())
        return {};
    int n =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

std::string Utf8FromAnsi(const char* text) {
    if (!text || !*text)
        return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return {};
    std::u16string wide(size_t(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
    return Utf8FromWide(wide.c_str());
}

// Fills `out` on failure as well, so a caller building an array can ignore the result and still
// have a valid slot. `parent` must come from Allocate or AllocateMore, as variable-sized data is
// chained to it.
HRESULT Emit(const Prop* prop, ULONG requested, bool unicode, size_t maxInline, SPropValue& out,
             void* parent) {
    std::memset(&out, 0, sizeof out);
    ULONG type = PROP_TYPE(requested);
    auto error = [&](HRESULT e) {
        // The requested id is kept and only the type becomes PT_ERROR, so the caller can tell
        // which property failed.
        out.ulPropTag = CHANGE_PROP_TYPE(requested, PT_ERROR);
        out.Value.err = e;
        return e;
    };
    if (!prop)
        return error(MAPI_E_NOT_FOUND);
    ULONG own = PROP_TYPE(prop->tag);
    // With no type requested, the property's own is used, except that text follows the `unicode`
    // flag.
    if (type == PT_UNSPECIFIED)
        type = IsText(own) ? (unicode ? PT_UNICODE : PT_STRING8) : own;
    // The two text types stand in for each other, but other types must match exactly: a PT_LONG
    // asked for as PT_I8 is reported as not found.
    if (IsText(own) != IsText(type) || (!IsText(type) && type != own))
        return error(MAPI_E_NOT_FOUND);
    // The limit is compared with the UTF-8 length, before conversion, so the emitted text can take
    // more or fewer bytes than `maxInline`.
    if ((IsText(type) || type == PT_BINARY) && prop->bytes.size() > maxInline)
        return error(MAPI_E_NOT_ENOUGH_MEMORY);
    out.ulPropTag = CHANGE_PROP_TYPE(requested, type);
    void* extra = nullptr;
    switch (type) {
    case PT_LONG:
        out.Value.l = LONG(prop->number);
        return S_OK;
    case PT_BOOLEAN:
        out.Value.b = prop->number ? 1 : 0;
        return S_OK;
    case PT_I8:
        out.Value.li.QuadPart = prop->number;
        return S_OK;
    case PT_SYSTIME:
        out.Value.ft = prop->time;
        return S_OK;
    case PT_BINARY:
        if (AllocateMore(ULONG(prop->bytes.size()), parent, &extra) != S_OK)
            return error(MAPI_E_NOT_ENOUGH_MEMORY);
        std::memcpy(extra, prop->bytes.data(), prop->bytes.size());
        out.Value.bin.cb = ULONG(prop->bytes.size());
        out.Value.bin.lpb = static_cast<LPBYTE>(extra);
        return S_OK;
    case PT_STRING8: {
        std::string ansi = AnsiFromUtf8(prop->bytes);
        if (AllocateMore(ULONG(ansi.size() + 1), parent, &extra) != S_OK)
            return error(MAPI_E_NOT_ENOUGH_MEMORY);
        std::memcpy(extra, ansi.c_str(), ansi.size() + 1);
        out.Value.lpszA = static_cast<LPSTR>(extra);
        return S_OK;
    }
    case PT_UNICODE: {
        std::u16string wide = WideFromUtf8(prop->bytes);
        // Sized in bytes with room for the terminator: three characters of two bytes each need 8.
        if (AllocateMore(ULONG((wide.size() + 1) * sizeof(WCHAR)), parent, &extra) != S_OK)
            return error(MAPI_E_NOT_ENOUGH_MEMORY);
        std::memcpy(extra, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        out.Value.lpszW = static_cast<LPWSTR>(extra);
        return S_OK;
    }
    default:
        return error(MAPI_E_NOT_FOUND);
    }
}

// Copies what it takes, so `in` may be freed afterwards. The tag keeps the type it came with even
// though the text is now UTF-8. The result is false for a type not listed, or for a binary with a
// length but no data.
bool Absorb(const SPropValue& in, Prop& out) {
    out = Prop{};
    out.tag = in.ulPropTag;
    switch (PROP_TYPE(in.ulPropTag)) {
    case PT_LONG:
        out.number = in.Value.l;
        return true;
    case PT_BOOLEAN:
        out.number = in.Value.b ? 1 : 0;
        return true;
    case PT_I8:
        out.number = in.Value.li.QuadPart;
        return true;
    case PT_SYSTIME:
        out.time = in.Value.ft;
        return true;
    case PT_BINARY:
        if (in.Value.bin.cb && !in.Value.bin.lpb)
            return false;
        out.bytes.assign(reinterpret_cast<const char*>(in.Value.bin.lpb), in.Value.bin.cb);
        return true;
    case PT_STRING8:
        out.bytes = Utf8FromAnsi(in.Value.lpszA);
        return true;
    case PT_UNICODE:
        out.bytes = Utf8FromWide(in.Value.lpszW);
        return true;
    default:
        return false;
    }
}

bool SameValue(const Prop& a, const Prop& b, bool ignoreCase) {
    ULONG ta = PROP_TYPE(a.tag), tb = PROP_TYPE(b.tag);
    // Text compares equal across PT_STRING8 and PT_UNICODE, since both are held as UTF-8. The
    // property ids are not compared, here or below.
    if (IsText(ta) && IsText(tb)) {
        if (!ignoreCase)
            return a.bytes == b.bytes;
        // The sizes must be compared first, because std::equal reads as many bytes from `b` as `a`
        // has.
        return a.bytes.size() == b.bytes.size() &&
               std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
    if (ta != tb)
        return false;
    if (ta == PT_BINARY)
        return a.bytes == b.bytes;
    if (ta == PT_SYSTIME)
        return a.time.dwLowDateTime == b.time.dwLowDateTime &&
               a.time.dwHighDateTime == b.time.dwHighDateTime;
    // What Absorb can still produce here is PT_LONG, PT_BOOLEAN and PT_I8, which all live in
    // `number`.
    return a.number == b.number;
}

HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
    if (!out)
        return MAPI_E_INVALID_PARAMETER;
    void* p = nullptr;
    // Room for one tag is kept even for an empty list, which is returned with cValues 0. The
    // caller owns the array and releases it with FreeBuffer.
    if (Allocate(ULONG(CbNewSPropTagArray(tags.size() ? tags.size() : 1)), &p) != S_OK)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* array = static_cast<LPSPropTagArray>(p);
    array->cValues = ULONG(tags.size());
    for (size_t i = 0; i < tags.size(); ++i)
        array->aulPropTag[i] = tags[i];
    *out = array;
    return S_OK;
}

} // namespace mapi32
