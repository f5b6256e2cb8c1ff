// The exports of MAPI32.dll: start and logon, buffers, the table and property helpers,
// compressed RTF and the RTF synchronisation.
#include "mapi32.h"
#include "mailstorescan/rtf_text.h"
#include "objects.h"
#include "standin_control.h"
#include "stream.h"
#include "values.h"

#include <atomic>
#include <cstring>

namespace {

// Shared by the exports below, which call enter with their own name before the real work. A set
// fail replaces the result with an error, and some exports also return a given answer as their
// result.
standin::Controls controls;
// Number of starts not yet undone. MAPIAdminProfiles and MAPILogonEx refuse to work while it is 0.
std::atomic<int> gInitialized{0};

using mapi32::Profile;
using mapi32::Store;

// The plain RTF stored as the uncompressed form of a compressed RTF property.
std::string StoredRtf(const std::string& rtf) {
    std::string out(16, '\0');
    // The first word counts the bytes after itself: the other 12 header bytes plus the text. For
    // 100 bytes of RTF the words start with 112 and 100, and 116 bytes are stored.
    uint32_t words[4] = {uint32_t(rtf.size() + 12), uint32_t(rtf.size()), 0x414C454Du, 0};
    std::memcpy(out.data(), words, 16);
    return out + rtf;
}

// RTF of a plain text: escapes, line breaks as \par, characters past ASCII as \u.
std::string RtfOfText(const std::u16string& text) {
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0 ";
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // Dropping the carriage return makes a CRLF pair yield one \par; a lone one leaves no
        // trace.
        if (c == u'\r')
            continue;
        if (c == u'\n')
            out += "\\par\r\n";
        else if (c == u'\\' || c == u'{' || c == u'}')
            out += std::string("\\") + char(c);
        else if (c == u'\t')
            out += "\\tab ";
        else if (c >= 0x20 && c < 0x80)
            out += char(c);
        else if (c >= 0x80)
            out += "\\u" + std::to_string(int16_t(c)) + "?";
    }
    return out + "}";
}

// Reads a property through a stream, which also serves values too long for GetProps, with
// kMaxMessage as the limit. The stream is released whether or not the read succeeds.
HRESULT ReadProperty(IMAPIProp* object, ULONG tag, std::string& out) {
    IUnknown* unknown = nullptr;
    HRESULT r = object->OpenProperty(tag, &IID_IStream, 0, 0, &unknown);
    if (r != S_OK)
        return r;
    auto* stream = static_cast<IStream*>(unknown);
    r = mapi32::ReadAll(stream, out, mailstore::kMaxMessage);
    stream->Release();
    return r;
}

} // namespace

extern "C" {

WL_API int mapi32_TestControl(int command, const char* name, long long value, char* buffer,
                              unsigned size) {
    return controls.control(command, name, value, buffer, size);
}

HRESULT WINAPI MAPIInitialize(void*) {
    auto d = controls.enter("MAPIInitialize");
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    // A prepared answer returns before the counter moves, so even an answered S_OK does not count
    // as a start.
    if (d.answer)
        return HRESULT(*d.answer);
    ++gInitialized;
    return S_OK;
}

void WINAPI MAPIUninitialize(void) {
    controls.enter("MAPIUninitialize");
    int n = gInitialized.load();
    // A failed exchange reloads n, so the test for zero is repeated on the fresh value. Surplus
    // calls therefore never push the count below 0, even with several threads.
    while (n > 0 && !gInitialized.compare_exchange_weak(n, n - 1)) {
    }
}

HRESULT WINAPI MAPIAdminProfiles(ULONG, IProfAdmin** admin) {
    auto d = controls.enter("MAPIAdminProfiles");
    if (!admin)
        return MAPI_E_INVALID_PARAMETER;
    *admin = nullptr;
    // Prepared failures and answers come before the check for a start, so they take effect without
    // MAPIInitialize.
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    if (d.answer)
        return HRESULT(*d.answer);
    if (gInitialized.load() <= 0)
        return MAPI_E_NOT_INITIALIZED;
    try {
        *admin = mapi32::NewProfAdmin();
        return S_OK;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

HRESULT WINAPI MAPILogonEx(ULONG, LPSTR profile, LPSTR, ULONG flags, IMAPISession** session) {
    auto d = controls.enter("MAPILogonEx");
    if (!session)
        return MAPI_E_INVALID_PARAMETER;
    *session = nullptr;
    if (d.fail)
        return MAPI_E_LOGON_FAILED;
    if (d.answer)
        return HRESULT(*d.answer);
    if (gInitialized.load() <= 0)
        return MAPI_E_NOT_INITIALIZED;
    try {
        // A null profile becomes an empty name, which stands for the default profile. Only wide
        // names are converted; narrow ones are taken byte for byte.
        std::string name = !profile ? std::string()
                           : (flags & MAPI_UNICODE)
                               ? mapi32::Utf8FromWide(reinterpret_cast<const WCHAR*>(profile))
                               : std::string(profile);
        if (name.empty() && !(flags & MAPI_USE_DEFAULT))
            return MAPI_E_LOGON_FAILED; // no dialogue asks for one here
        const Profile* chosen = nullptr;
        std::vector<Profile> profiles = mapi32::ReadProfiles();
        // The loop doesn't stop at a match, so the last fitting profile wins. chosen points into
        // profiles, which must not change while it is in use.
        for (const Profile& p : profiles)
            if (name.empty() ? p.isDefault : _stricmp(p.name.c_str(), name.c_str()) == 0)
                chosen = &p;
        if (!chosen)
            return MAPI_E_LOGON_FAILED;
        // The store folder must already exist as a directory; logon does not create it.
        DWORD attributes = GetFileAttributesA(chosen->storeFolder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return MAPI_E_LOGON_FAILED;
        auto store = std::make_shared<Store>(chosen->name, chosen->storeFolder);
        // The setting is read at logon and applies to this session's store only.
        if (auto limit = controls.setting("max_value_bytes"))
            store->maxInline = size_t(*limit);
        // Records the name from the profile list, which may differ in case from the one passed, or
        // stand for the default.
        controls.record("MAPILogonEx", chosen->name);
        *session = mapi32::NewSession(std::move(store));
        return S_OK;
    } catch (...) {
        return MAPI_E_LOGON_FAILED;
    }
}

SCODE WINAPI MAPIAllocateBuffer(ULONG size, void** out) {
    if (controls.enter("MAPIAllocateBuffer").fail) {
        if (out)
            *out = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return mapi32::Allocate(size, out);
}

// The new block belongs to parent and is released with it, so it must not be freed on its own.
SCODE WINAPI MAPIAllocateMore(ULONG size, void* parent, void** out) {
    if (controls.enter("MAPIAllocateMore").fail) {
        if (out)
            *out = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return mapi32::AllocateMore(size, parent, out);
}

// Does not consult controls, so releasing memory can't be made to fail.
ULONG WINAPI MAPIFreeBuffer(void* buffer) {
    return mapi32::FreeBuffer(buffer);
}

// Each row's values are a block of their own. They go first, because the pointers to them lie in
// the row set freed last.
void WINAPI FreeProws(LPSRowSet rows) {
    if (!rows)
        return;
    for (ULONG i = 0; i < rows->cRows; ++i)
        mapi32::FreeBuffer(rows->aRow[i].lpProps);
    mapi32::FreeBuffer(rows);
}

HRESULT WINAPI HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns, SRestriction* restriction,
                              SSortOrderSet* order, LONG maxRows, LPSRowSet* rows) {
    auto d = controls.enter("HrQueryAllRows");
    if (!table || !rows)
        return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    // Each step runs only while the result is exactly S_OK, so a warning stops the sequence too.
    // Columns, restriction and order stay set on the caller's table afterwards.
    HRESULT r = columns ? table->SetColumns(columns, 0) : S_OK;
    if (r == S_OK && restriction)
        r = table->Restrict(restriction, 0);
    if (r == S_OK && order)
        r = table->SortTable(order, 0);
    // QueryRows starts at the current position, so without this a table already partly read would
    // lose its first rows.
    if (r == S_OK)
        r = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    // A maxRows of 0 or less asks for all rows, by way of the largest LONG.
    if (r == S_OK)
        r = table->QueryRows(maxRows > 0 ? maxRows : 0x7FFFFFFF, 0, rows);
    return r;
}

HRESULT WINAPI HrGetOneProp(IMAPIProp* object, ULONG tag, LPSPropValue* prop) {
    auto d = controls.enter("HrGetOneProp");
    if (!object || !prop)
        return MAPI_E_INVALID_PARAMETER;
    *prop = nullptr;
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT r = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    // Only real failures end here: GetProps can return a warning and put the error in the value
    // itself, which the PT_ERROR check below picks up.
    if (FAILED(r))
        return r;
    if (!values || count != 1) {
        MAPIFreeBuffer(values);
        return MAPI_E_NOT_FOUND;
    }
    if (PROP_TYPE(values->ulPropTag) == PT_ERROR) {
        // The code is copied out before the array holding it is freed. On success the array goes
        // to the caller, who releases it with MAPIFreeBuffer.
        HRESULT e = values->Value.err;
        MAPIFreeBuffer(values);
        return e;
    }
    *prop = values;
    return S_OK;
}

HRESULT WINAPI HrSetOneProp(IMAPIProp* object, LPSPropValue prop) {
    if (controls.enter("HrSetOneProp").fail)
        return MAPI_E_CALL_FAILED;
    if (!object || !prop)
        return MAPI_E_INVALID_PARAMETER;
    SPropProblemArray* problems = nullptr;
    HRESULT r = object->SetProps(1, prop, &problems);
    // SetProps can return S_OK and still list a property it refused. With one property passed, the
    // first problem is the whole answer.
    if (r == S_OK && problems) {
        r = problems->aProblem[0].scode;
        MAPIFreeBuffer(problems);
    }
    return r;
}

HRESULT WINAPI WrapCompressedRTFStream(IStream* compressed, ULONG flags, IStream** out) {
    auto d = controls.enter("WrapCompressedRTFStream");
    if (!compressed || !out)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    try {
        // For writing, the existing content is not read: the caller starts with an empty stream,
        // and the callback replaces everything in the target.
        if (flags & MAPI_MODIFY) {
            compressed->AddRef();
            // The deleter gives back the reference taken above. Copies of the callback share this
            // one pointer, so the target stays alive until the last of them is gone.
            std::shared_ptr<IStream> target(compressed, [](IStream* s) { s->Release(); });
            *out = new mapi32::MemoryStream(
                std::string(), [target](const std::string& rtf) -> HRESULT {
                    std::string stored = StoredRtf(rtf);
                    ULARGE_INTEGER zero{};
                    LARGE_INTEGER start{};
                    // The target is emptied first, otherwise a shorter text would leave the tail
                    // of the old one behind it. Commit is reached only after a complete write.
                    HRESULT r = target->Seek(start, STREAM_SEEK_SET, nullptr);
                    if (r == S_OK)
                        r = target->SetSize(zero);
                    ULONG put = 0;
                    if (r == S_OK)
                        r = target->Write(stored.data(), ULONG(stored.size()), &put);
                    if (r == S_OK && put != stored.size())
                        r = MAPI_E_CALL_FAILED;
                    return r == S_OK ? target->Commit(0) : r;
                });
            return S_OK;
        }
        std::string bytes, rtf;
        // For reading, everything is unpacked at once, so damaged data is reported here and not at
        // a later Read. The source is not needed after the return.
        HRESULT r = mapi32::ReadAll(compressed, bytes, mailstore::kMaxMessage);
        if (r != S_OK)
            return r;
        if (mailscan::DescomprimirRtf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      rtf) != mailscan::kMimeOk)
            return MAPI_E_CORRUPT_DATA;
        *out = new mapi32::MemoryStream(std::move(rtf), nullptr);
        return S_OK;
    } catch (...) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT WINAPI RTFSync(IMessage* message, ULONG flags, BOOL* updated) {
    auto d = controls.enter("RTFSync");
    if (!message || !updated)
        return MAPI_E_INVALID_PARAMETER;
    *updated = FALSE;
    if (d.fail)
        return MAPI_E_CALL_FAILED;
    try {
        controls.record("RTFSync", std::to_string(flags));
        // Only a changed body is acted on. With other flags the call succeeds and updated stays
        // FALSE.
        if (!(flags & RTF_SYNC_BODY_CHANGED))
            return S_OK;
        std::string rtf, body;
        // The old RTF is read only to learn that it exists. It is then rebuilt from the plain
        // body, so its formatting is not kept.
        if (ReadProperty(message, PR_RTF_COMPRESSED, rtf) != S_OK)
            return S_OK; // a message without RTF has nothing to follow the body
        // A missing body is not an error: it leaves the text empty, and the RTF is rewritten with
        // no content.
        HRESULT r = ReadProperty(message, CHANGE_PROP_TYPE(PR_BODY, PT_UNICODE), body);
        if (r != S_OK && r != MAPI_E_NOT_FOUND)
            return r;
        // The stream delivers UTF-16 bytes, two per unit. An odd last byte is dropped: 7 bytes
        // give 3 units.
        std::u16string text(body.size() / 2, u'\0');
        std::memcpy(text.data(), body.data(), text.size() * 2);
        std::string stored = StoredRtf(RtfOfText(text));
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_RTF_COMPRESSED;
        values[0].Value.bin.cb = ULONG(stored.size());
        // Points into stored, which must therefore live until SetProps has returned.
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(stored.data());
        values[1].ulPropTag = PR_RTF_IN_SYNC;
        values[1].Value.b = 1;
        // RTF and sync mark are set in one call. This changes the open message only; saving it is
        // left to the caller.
        r = message->SetProps(2, values, nullptr);
        if (r == S_OK)
            *updated = TRUE;
        return r;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

} // extern "C"

// The number is the size of the arguments in bytes on 32-bit x86, 4 for each: six here give 24. It
// must follow any change to a function's parameters.
WL_EXPORT_STDCALL(HrQueryAllRows, HrQueryAllRows, 24);
WL_EXPORT_STDCALL(FreeProws, FreeProws, 4);
WL_EXPORT_STDCALL(HrGetOneProp, HrGetOneProp, 12);
WL_EXPORT_STDCALL(HrSetOneProp, HrSetOneProp, 8);
WL_EXPORT_STDCALL(WrapCompressedRTFStream, WrapCompressedRTFStream, 12);
WL_EXPORT_STDCALL(RTFSync, RTFSync, 12);
