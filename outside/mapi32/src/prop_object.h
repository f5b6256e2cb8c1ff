// The property side shared by every object of the store (IMAPIProp over a list of owned
// values): GetProps, GetPropList, SetProps, DeleteProps, named-property identifiers and
// property streams. Each object supplies its values and what it accepts.
#pragma once

#include "mapi32.h"
#include "ref_counted.h"
#include "store.h"
#include "stream.h"
#include "values.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

namespace mapi32 {

// Answers MAPI property calls for a store object by turning them into a few virtual hooks. Reads
// ask the derived object for a list of owned values and lay them out in one result for the caller;
// writes turn the caller's values into owned ones and hand them over one at a time, so a refusal
// does not stop the rest. The only state here is the shared store, which supplies the inline size
// limit and the named-property identifiers. Exceptions thrown by the hooks become
// MAPI_E_CALL_FAILED, and a stream opened for writing keeps its object alive.
template <class Interface> class PropObject : public RefCounted<Interface> {
public:
    explicit PropObject(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    virtual ~PropObject() = default;

    MAPI32_NO_LAST_ERROR
    STDMETHOD(SaveChanges)(ULONG flags) override {
        // No C++ exception may cross the interface boundary, so the hook runs inside a catch-all,
        // as in the other methods that call hooks.
        try {
            return Save(flags);
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(GetProps)
    (LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* props) override {
        if (!count || !props)
            return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        *props = nullptr;
        try {
            std::vector<Prop> all;
            std::vector<ULONG> wanted;
            if (tags) {
                // The caller's order is kept, because values[i] must answer tags->aulPropTag[i]
                // even when that property is missing.
                wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
                all = PropertiesFor(wanted);
            } else {
                // With no tag list the object's own list decides both the order and the types
                // returned.
                all = Properties();
                for (const Prop& p : all)
                    wanted.push_back(p.tag);
            }
            void* buffer = nullptr;
            // An empty request still allocates one element, so the caller gets a real buffer with
            // a count of 0.
            if (Allocate(ULONG(sizeof(SPropValue) * (wanted.size() ? wanted.size() : 1)),
                         &buffer) != S_OK)
                return MAPI_E_NOT_ENOUGH_MEMORY;
            auto* values = static_cast<LPSPropValue>(buffer);
            bool warnings = false;
            for (size_t i = 0; i < wanted.size(); ++i) {
                const Prop* found = nullptr;
                // Only the identifier is compared, so a request for 0x0037001E (8-bit text) finds
                // a value held as 0x0037001F (wide text), and Emit is told which type was asked
                // for. There is no early exit: if an identifier occurs twice, the later value
                // wins.
                for (const Prop& p : all)
                    if (PROP_ID(p.tag) == PROP_ID(wanted[i]))
                        found = &p;
                // A result other than S_OK marks the whole call as a warning but does not end the
                // loop; the remaining values are still delivered.
                if (Emit(found, wanted[i], (flags & MAPI_UNICODE) != 0, store_->maxInline,
                         values[i], buffer) != S_OK)
                    warnings = true;
            }
            *count = ULONG(wanted.size());
            *props = values;
            return warnings ? MAPI_W_ERRORS_RETURNED : S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    // The flags are ignored, so text tags keep the width the object gave them.
    STDMETHOD(GetPropList)(ULONG, LPSPropTagArray* tags) override {
        try {
            std::vector<ULONG> list;
            for (const Prop& p : Properties())
                list.push_back(p.tag);
            return NewTagArray(list, tags);
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(OpenProperty)
    (ULONG tag, LPCIID iid, ULONG options, ULONG flags, IUnknown** out) override {
        if (!iid || !out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        try {
            // The object's own hook goes first. Only MAPI_E_NO_SUPPORT together with a request for
            // IID_IStream falls through to the generic stream; any other result, including an
            // error, is final.
            HRESULT r = Open(tag, *iid, options, flags, out);
            if (r != MAPI_E_NO_SUPPORT || *iid != IID_IStream)
                return r;
            return OpenStream(tag, flags, out);
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(SetProps)(ULONG count, LPSPropValue props, SPropProblemArray** problems) override {
        if (problems)
            *problems = nullptr;
        // A null array is accepted when the count is 0; the call then succeeds without doing
        // anything.
        if (count && !props)
            return MAPI_E_INVALID_PARAMETER;
        try {
            std::vector<SPropProblem> failed;
            for (ULONG i = 0; i < count; ++i) {
                Prop p;
                // A value that cannot be absorbed never reaches Put. With three values of which
                // the second is refused, the first and third are still set and the problem array
                // holds one entry with index 1.
                HRESULT r = Absorb(props[i], p) ? Put(p) : MAPI_E_BAD_CHARWIDTH;
                if (r != S_OK)
                    failed.push_back({i, props[i].ulPropTag, r});
            }
            return Problems(failed, problems);
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(DeleteProps)(LPSPropTagArray tags, SPropProblemArray** problems) override {
        if (problems)
            *problems = nullptr;
        if (!tags)
            return MAPI_E_INVALID_PARAMETER;
        try {
            std::vector<SPropProblem> failed;
            for (ULONG i = 0; i < tags->cValues; ++i) {
                HRESULT r = Remove(tags->aulPropTag[i]);
                if (r != S_OK)
                    failed.push_back({i, tags->aulPropTag[i], r});
            }
            return Problems(failed, problems);
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(CopyTo)
    (ULONG, LPCIID, LPSPropTagArray, ULONG, IMAPIProgress*, LPCIID, void*, ULONG,
     SPropProblemArray**) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(CopyProps)
    (LPSPropTagArray, ULONG, IMAPIProgress*, LPCIID, void*, ULONG, SPropProblemArray**) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(GetNamesFromIDs)(LPSPropTagArray*, GUID*, ULONG, ULONG*, MAPINAMEID***) override {
        return MAPI_E_NO_SUPPORT;
    }
    // Names are kept by their text (MNID_STRING) or "#<number>" (MNID_ID), whatever the set.
    STDMETHOD(GetIDsFromNames)
    (ULONG count, MAPINAMEID** names, ULONG flags, LPSPropTagArray* tags) override {
        // A count of 0 would ask for all named properties, which is not offered, so it is answered
        // with MAPI_E_NO_SUPPORT whatever the pointers are.
        if (!tags || !names || !count)
            return count ? MAPI_E_INVALID_PARAMETER : MAPI_E_NO_SUPPORT;
        try {
            std::vector<ULONG> out;
            bool warnings = false;
            for (ULONG i = 0; i < count; ++i) {
                std::string key;
                if (names[i] && names[i]->ulKind == MNID_STRING)
                    key = Utf8FromWide(names[i]->Kind.lpwstrName);
                else if (names[i] && names[i]->ulKind == MNID_ID)
                    key = "#" + std::to_string(names[i]->Kind.lID);
                // The key stays empty for a null entry, an unknown kind or an empty name, and then
                // the store is not asked. A number such as 33 gives the key "#33". MAPI_CREATE is
                // what lets the store assign an identifier to a new name.
                ULONG id = key.empty() ? 0 : store_->IdOfName(key, (flags & MAPI_CREATE) != 0);
                // Unresolved names keep their place as a PT_ERROR tag, so the result lines up with
                // the names passed in.
                out.push_back(id ? PROP_TAG(PT_UNSPECIFIED, id) : PROP_TAG(PT_ERROR, 0));
                warnings = warnings || !id;
            }
            HRESULT r = NewTagArray(out, tags);
            return r != S_OK ? r : warnings ? MAPI_W_ERRORS_RETURNED : S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }

protected:
    // The object's own interfaces (IMAPIProp is always answered).
    virtual bool Own(REFIID riid) const = 0;
    bool Accepts(REFIID riid) const final { return riid == IID_IMAPIProp || Own(riid); }
    virtual std::vector<Prop> Properties() = 0;
    // At least the values of the wanted tags (an object may leave out costly ones not asked).
    virtual std::vector<Prop> PropertiesFor(const std::vector<ULONG>&) { return Properties(); }
    // For overrides of PropertiesFor: tells whether a costly value was asked for. Types are
    // ignored, in step with the matching in GetProps.
    static bool Wants(const std::vector<ULONG>& wanted, std::initializer_list<ULONG> tags) {
        for (ULONG w : wanted)
            for (ULONG t : tags)
                if (PROP_ID(w) == PROP_ID(t))
                    return true;
        return false;
    }
    // By default an object is read-only: SetProps and DeleteProps then report each item as a
    // problem, while saving succeeds because there is nothing to write.
    virtual HRESULT Put(const Prop&) { return MAPI_E_NO_ACCESS; }
    virtual HRESULT Remove(ULONG) { return MAPI_E_NO_ACCESS; }
    virtual HRESULT Save(ULONG) { return S_OK; }
    // Objects other than streams opened on a property; MAPI_E_NO_SUPPORT leaves streams to
    // the property stream below.
    virtual HRESULT Open(ULONG, REFIID, ULONG, ULONG, IUnknown**) { return MAPI_E_NO_SUPPORT; }

    Store& store() { return *store_; }
    const std::shared_ptr<Store>& storeRef() const { return store_; }

private:
    // A text or binary property as a stream: texts in the width of the tag (wide texts as
    // UTF-16 bytes, no terminator). With MAPI_MODIFY its Commit sets the property; with
    // MAPI_CREATE it starts empty.
    HRESULT OpenStream(ULONG tag, ULONG flags, IUnknown** out) {
        ULONG type = PROP_TYPE(tag);
        if (!IsText(type) && type != PT_BINARY)
            return MAPI_E_NO_SUPPORT;
        std::string bytes;
        // With MAPI_CREATE the lookup is skipped, so a property that does not exist yet can be
        // opened and written.
        if (!(flags & MAPI_CREATE)) {
            const Prop* found = nullptr;
            std::vector<Prop> all = PropertiesFor({tag});
            for (const Prop& p : all)
                if (PROP_ID(p.tag) == PROP_ID(tag))
                    found = &p;
            // Text and binary are not converted into each other, but either text width may be
            // opened on a text property.
            if (!found || IsText(PROP_TYPE(found->tag)) != IsText(type))
                return MAPI_E_NOT_FOUND;
            if (type == PT_UNICODE) {
                // Texts are held as UTF-8 whatever their tag says, so they are converted here:
                // "Hi" becomes 4 bytes of UTF-16.
                std::u16string wide = WideFromUtf8(found->bytes);
                bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
            } else {
                bytes = type == PT_STRING8 ? AnsiFromUtf8(found->bytes) : found->bytes;
            }
        }
        MemoryStream::CommitFn commit;
        if (flags & (MAPI_MODIFY | MAPI_CREATE)) {
            // The reference taken here belongs to the shared pointer, whose deleter releases it.
            // The commit function holds that pointer, so the raw this it also captures stays valid
            // after the caller has released the object.
            this->AddRef();
            std::shared_ptr<Interface> self(static_cast<Interface*>(this),
                                            [](Interface* p) { p->Release(); });
            commit = [self, tag, type, this](const std::string& written) -> HRESULT {
                Prop p;
                p.tag = tag;
                if (type == PT_UNICODE) {
                    // An odd last byte is dropped: 7 bytes give 3 units. Trailing nulls are then
                    // stripped, since some writers include the terminator.
                    std::u16string wide(written.size() / 2, u'\0');
                    std::memcpy(wide.data(), written.data(), wide.size() * 2);
                    while (!wide.empty() && wide.back() == u'\0')
                        wide.pop_back();
                    p.bytes = Utf8FromWide(wide.c_str());
                } else if (type == PT_STRING8) {
                    // Going through c_str() ends the text at the first null byte, so a written
                    // terminator is not stored.
                    p.bytes = Utf8FromAnsi(std::string(written.c_str()).c_str());
                } else {
                    p.bytes = written;
                }
                // Put's result is the result of the commit, so an object that refuses the property
                // reports it there and not when the stream is opened.
                return Put(p);
            };
        }
        *out = new MemoryStream(std::move(bytes), std::move(commit));
        return S_OK;
    }

    static HRESULT Problems(const std::vector<SPropProblem>& failed, SPropProblemArray** out) {
        // Individual failures do not change the return code; a caller that passes no problem
        // pointer gets S_OK and no details.
        if (failed.empty() || !out)
            return S_OK;
        void* p = nullptr;
        // The structure already declares one array element, so the size is counted from where the
        // array starts: two failures of 12 bytes after a 4-byte count take 28 bytes.
        size_t size = offsetof(SPropProblemArray, aProblem) + failed.size() * sizeof(SPropProblem);
        if (Allocate(ULONG(size), &p) != S_OK)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        auto* array = static_cast<SPropProblemArray*>(p);
        array->cProblem = ULONG(failed.size());
        for (size_t i = 0; i < failed.size(); ++i)
            array->aProblem[i] = failed[i];
        *out = array;
        return S_OK;
    }

    std::shared_ptr<Store> store_;
};

} // namespace mapi32
