// The address book of a session: one-off entries and name resolution over the store's
// ".addressbook" file (lines "<display name><TAB><address>", read at each resolution).
#include "sending.h"

#include <cctype>
#include <cstring>

namespace mapi32 {

namespace {

// The provider of one-off entries; an identifier is four zero flags, this, and the texts
// "name", "address type" and "address" each ending in a zero byte (UTF-8).
constexpr unsigned char kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// 4 flag bytes plus the 16 of the provider give 20, the offset where the name starts. OneOffId
// writes this layout and ParseOneOff reads it back, so the two must change together.
constexpr size_t kOneOffPrefix = 4 + sizeof kOneOffProvider;

struct Contact {
    std::string name, address;
};

// Lines without a tab, or with nothing before or after it, are skipped, so a returned contact has
// both a name and an address. When the file can't be read the list is empty, and ResolveName then
// finds no match for any name.
std::vector<Contact> ReadContacts(Store& store) {
    std::vector<Contact> out;
    std::string text;
    if (!mailstore::ReadFileBytes(store.PathOf(".addressbook"), text))
        return out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline: substr then runs to the end of the text, and start
        // moves there to end the loop.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // The carriage return goes before the tab check, otherwise a CRLF line with no address
        // would pass with "\r" as its address.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first tab splits the line; later ones stay in the address.
        size_t tab = line.find('\t');
        if (tab != std::string::npos && tab > 0 && tab + 1 < line.size())
            out.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return out;
}

// Folds byte by byte. The cast matters because UTF-8 bytes above 0x7F may be negative as char, and
// tolower is undefined for such values.
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string OneOffId(const std::string& name, const std::string& type, const std::string& address) {
    std::string id(4, '\0');
    id.append(reinterpret_cast<const char*>(kOneOffProvider), sizeof kOneOffProvider);
    id += name;
    id += '\0';
    id += type;
    id += '\0';
    id += address;
    id += '\0';
    return id;
}

// Compares the property id without its type, so an ANSI and a Unicode display name are both found.
// The result points into the entry's own array and dies with it.
const SPropValue* Find(const ADRENTRY& entry, ULONG id) {
    for (ULONG i = 0; entry.rgPropVals && i < entry.cValues; ++i)
        if (PROP_ID(entry.rgPropVals[i].ulPropTag) == id)
            return &entry.rgPropVals[i];
    return nullptr;
}

// A new row for `entry`: its other values kept, the contact's name, address, type and entry
// identifier added (texts in the width of the given display name).
HRESULT ResolvedRow(ADRENTRY& entry, const Contact& c, bool wide) {
    std::vector<Prop> row;
    for (ULONG i = 0; i < entry.cValues; ++i) {
        ULONG id = PROP_ID(entry.rgPropVals[i].ulPropTag);
        Prop p;
        // The four properties added below are dropped here, so the new row holds each of them
        // once. Values that Absorb turns down are left out as well.
        if (id != PROP_ID(PR_DISPLAY_NAME) && id != PROP_ID(PR_EMAIL_ADDRESS) &&
            id != PROP_ID(PR_ADDRTYPE) && id != PROP_ID(PR_ENTRYID) &&
            Absorb(entry.rgPropVals[i], p))
            row.push_back(p);
    }
    ULONG text = wide ? PT_UNICODE : PT_STRING8;
    row.push_back(TextProp(CHANGE_PROP_TYPE(PR_DISPLAY_NAME, text), c.name));
    row.push_back(TextProp(CHANGE_PROP_TYPE(PR_EMAIL_ADDRESS, text), c.address));
    row.push_back(TextProp(CHANGE_PROP_TYPE(PR_ADDRTYPE, text), "SMTP"));
    row.push_back(BinaryProp(PR_ENTRYID, OneOffId(c.name, "SMTP", c.address)));
    void* buffer = nullptr;
    if (Allocate(ULONG(sizeof(SPropValue) * row.size()), &buffer) != S_OK)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* values = static_cast<LPSPropValue>(buffer);
    for (size_t i = 0; i < row.size(); ++i)
        Emit(&row[i], row[i].tag, wide, size_t(-1), values[i], buffer);
    // The old array is released only after the new one is filled, so a failed allocation leaves
    // the entry as it was. Pointers that Find returned for this entry are dead from here on.
    FreeBuffer(entry.rgPropVals);
    entry.rgPropVals = values;
    entry.cValues = ULONG(row.size());
    return S_OK;
}

// Only CompareEntryIDs, CreateOneOff and ResolveName do real work; the remaining IAddrBook methods
// answer MAPI_E_NO_SUPPORT.
class AddrBookObject final : public PropObject<IAddrBook> {
public:
    explicit AddrBookObject(std::shared_ptr<Store> store)
        : PropObject<IAddrBook>(std::move(store)) {}

    STDMETHOD(OpenEntry)(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, IUnknown**) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result) override {
        // A null identifier is accepted only with size 0. The comparison is bytewise, so one-off
        // entries with the same address but differently written names count as different.
        if (!result || (size1 && !id1) || (size2 && !id2))
            return MAPI_E_INVALID_PARAMETER;
        *result = size1 == size2 && std::memcmp(id1, id2, size1) == 0;
        return S_OK;
    }
    STDMETHOD(Advise)(ULONG, LPENTRYID, ULONG, IMAPIAdviseSink*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(Unadvise)(ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(CreateOneOff)
    (LPSTR name, LPSTR type, LPSTR address, ULONG flags, ULONG* size, LPENTRYID* id) override {
        if (!name || !type || !address || !size || !id)
            return MAPI_E_INVALID_PARAMETER;
        *size = 0;
        *id = nullptr;
        try {
            // MAPI_UNICODE covers all three texts, which arrive typed as LPSTR even when they are
            // wide. Both widths end as UTF-8, and the identifier does not record which one came
            // in.
            auto text = [flags](LPSTR s) {
                return (flags & MAPI_UNICODE) ? Utf8FromWide(reinterpret_cast<const WCHAR*>(s))
                                              : Utf8FromAnsi(s);
            };
            std::string bytes = OneOffId(text(name), text(type), text(address));
            void* p = nullptr;
            if (Allocate(ULONG(bytes.size()), &p) != S_OK)
                return MAPI_E_NOT_ENOUGH_MEMORY;
            std::memcpy(p, bytes.data(), bytes.size());
            *size = ULONG(bytes.size());
            *id = static_cast<LPENTRYID>(p);
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(NewEntry)
    (ULONG, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*, LPENTRYID*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(ResolveName)(ULONG, ULONG, LPSTR, LPADRLIST list) override {
        if (!list)
            return MAPI_E_INVALID_PARAMETER;
        try {
            // The file is read once per call, so all entries of the list are matched against the
            // same contacts.
            std::vector<Contact> contacts = ReadContacts(store());
            HRESULT result = S_OK;
            for (ULONG i = 0; i < list->cEntries; ++i) {
                ADRENTRY& entry = list->aEntries[i];
                // An entry that already has an identifier counts as resolved and stays untouched,
                // so a list can be passed again after some names were settled.
                if (Find(entry, PROP_ID(PR_ENTRYID)))
                    continue;
                const SPropValue* shown = Find(entry, PROP_ID(PR_DISPLAY_NAME));
                Prop name;
                // A missing or non-text display name ends the whole call; entries resolved before
                // it keep their new rows.
                if (!shown || !IsText(PROP_TYPE(shown->ulPropTag)) || !Absorb(*shown, name))
                    return MAPI_E_INVALID_PARAMETER;
                // A leading "=" asks for the whole name instead of a part. With contacts "Ann" and
                // "Anna", "ann" matches both and is ambiguous, while "=ann" matches only the
                // first.
                const bool exact = !name.bytes.empty() && name.bytes[0] == '=';
                const std::string wanted = Lower(exact ? name.bytes.substr(1) : name.bytes);
                const Contact* match = nullptr;
                int matches = 0;
                // Counts all matches instead of stopping at the first, since ambiguity must be
                // noticed. Two lines with the same name count twice, even for an exact request.
                for (const Contact& c : contacts) {
                    const std::string have = Lower(c.name);
                    if (exact ? have == wanted : have.find(wanted) != std::string::npos) {
                        match = &c;
                        ++matches;
                    }
                }
                // The loop goes on after a failed name so that the others still get resolved.
                // Ambiguity overrides an earlier "not found", and "not found" never replaces
                // ambiguity, so the result doesn't depend on the order of the entries.
                if (matches > 1) {
                    result = MAPI_E_AMBIGUOUS_RECIP;
                } else if (matches == 0) {
                    if (result == S_OK)
                        result = MAPI_E_NOT_FOUND;
                } else {
                    // The width is read from shown before the call, because ResolvedRow frees the
                    // array it points into.
                    HRESULT r =
                        ResolvedRow(entry, *match, PROP_TYPE(shown->ulPropTag) == PT_UNICODE);
                    if (r != S_OK)
                        return r;
                }
            }
            return result;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(Address)(ULONG*, void*, LPADRLIST*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(Details)
    (ULONG*, void*, void*, ULONG, LPENTRYID, void*, void*, LPSTR, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(RecipOptions)(ULONG, ULONG, ADRENTRY*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(QueryDefaultRecipOpt)(LPSTR, ULONG, ULONG*, LPSPropValue*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(GetPAB)(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(SetPAB)(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(GetDefaultDir)(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(SetDefaultDir)(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(GetSearchPath)(ULONG, LPSRowSet*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(SetSearchPath)(ULONG, LPSRowSet) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(PrepareRecips)(ULONG, LPSPropTagArray, LPADRLIST) override {
        return MAPI_E_NO_SUPPORT;
    }

protected:
    bool Own(REFIID riid) const override { return riid == IID_IAddrBook; }
    std::vector<Prop> Properties() override { return {}; }
};

} // namespace

// Reverses OneOffId but returns only name and address; the flags and the address type are not
// checked. On false both outputs are left unchanged.
bool ParseOneOff(const std::string& id, std::string& name, std::string& address) {
    // The shortest valid identifier is 23 bytes: the prefix and three empty texts. This check also
    // keeps the memcmp within the string.
    if (id.size() < kOneOffPrefix + 3 ||
        std::memcmp(id.data() + 4, kOneOffProvider, sizeof kOneOffProvider) != 0 ||
        id.back() != '\0')
        return false;
    // In the 35-byte example at OneOffId, a is 23 and b is 28. The address starts at 29 and has 35
    // - 28 - 2 = 5 characters, which leaves out the final zero.
    size_t a = id.find('\0', kOneOffPrefix);
    size_t b = a == std::string::npos ? a : id.find('\0', a + 1);
    if (b == std::string::npos || b + 1 >= id.size())
        return false;
    name = id.substr(kOneOffPrefix, a - kOneOffPrefix);
    address = id.substr(b + 1, id.size() - b - 2);
    return true;
}

// The object goes out as an IAddrBook pointer before it becomes void*, because the caller can only
// cast back to that interface. Any exception is reported as lack of memory.
HRESULT OpenAddressBook(const std::shared_ptr<Store>& store, void** book) {
    if (!book)
        return MAPI_E_INVALID_PARAMETER;
    try {
        *book = static_cast<IAddrBook*>(new AddrBookObject(store));
        return S_OK;
    } catch (...) {
        *book = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

} // namespace mapi32
