/*
 * Turns the numbered text fields and the stored content of one quarantined sample into C++ values
 * and back. Field traffic passes through GetSampleField and SetSampleField, which use the handle
 * and context of the owning container, so a component works only while that container is open. The
 * caching setters write to the library first and touch the cached copy only after success. Content
 * and security descriptor are lent out under a count, and the component stays their owner. Methods
 * that return a pointer report failure through the last error, the others through a result code or
 * an empty value.
 */
#include "component.h"

#include "codes.h"
#include "container.h"
#include "text.h"

#include "quarhandler/quarhandler.h"

#include <cstring>

namespace qelement {

namespace {

// Sample field numbers.
enum : int {
    kFieldId = 1,
    kFieldType = 2,
    kFieldName = 3,
    kFieldEngine = 4,
    kFieldVersion = 5,
    kFieldPath = 6,
    kFieldSecDesc = 7,
    kFieldContentType = 9,
    kFieldDiskError = 10,
    kFieldStatus = 11,
    kFieldMalwareName = 12,
    kFieldMalwareCode = 13,
    kFieldMalwareType = 14,
    kFieldMalwareSubtype = 15,
    // First of three consecutive fields, 16 to 18, which hold the state kinds 1, 2 and 4.
    kFieldStateFirst = 16,
    // First of four consecutive fields, 19 to 22, which hold the hidden kinds 1 to 4.
    kFieldHiddenFirst = 19,
    kFieldHeuristicMode = 23,
    kFieldHeuristicLevel = 24,
    kFieldHeuristicVersion = 25,
    kFieldSeverity = 27,
    kFieldAttributes = 28,
};

// The texts must stay equal to those compared in GetRelation, or a saved relation would not be
// recognised on reading. Null means that the value is not exactly one known relation; 3, for
// instance, is not taken as Trigger plus Associated.
const char* relation_text(uint32_t r) {
    switch (r) {
    case kTrigger:
        return "Trigger";
    case kAssociated:
        return "Associated";
    case kInfo:
        return "Info";
    default:
        return nullptr;
    }
}

} // namespace

ElementComponent::ElementComponent(ElementContainer& container, void* sample, int mode)
    : container_(container), sample_(sample) {
    // The mode is only checked and not kept, so both modes give the same object. The code is
    // thrown as an int, which is the type that the container's handlers catch.
    if (!sample || !container.Handle() || !container.Context() || (mode != 1 && mode != 2))
        throw static_cast<int>(kInvalidParameter);
}

// Freeing the sample needs the container's handle, so components must be destroyed before the
// container gives that handle up; ElementContainer::Close keeps this order.
ElementComponent::~ElementComponent() {
    if (!container_.Handle() || !sample_ || !container_.Context())
        return;
    // Content still open is closed here whatever its count, so pointers from OpenContent end with
    // the component.
    if (content_)
        container_.As().AS_VFClose(container_.Context(), W(content_));
    void* s = sample_;
    container_.Qhs().QHS_QE_FreeSampleID(container_.Context(), W(container_.Handle()), W(&s));
}

// Asks for the size with a null buffer first, then fetches entry 1 of the field into a buffer of
// that size. A failed library call also yields kNotFound, so callers can't tell it from an absent
// field.
int ElementComponent::GetSampleField(int number, std::string& out) {
    try {
        container_.CountSampleInfoCall();
        void* ctx = container_.Context();
        int size = 0;
        container_.Qhs().QHS_QE_GetSampleInfo(ctx, W(container_.Handle()), W(sample_), number, 1, 0,
                                              W(&size));
        // The upper bound is 64 << 20, or 67108864 bytes, and keeps a bad size from driving the
        // allocation below.
        if (size <= 0 || size > (64 << 20))
            return kNotFound;
        std::string buf(static_cast<size_t>(size), '\0');
        if (container_.Qhs().QHS_QE_GetSampleInfo(ctx, W(container_.Handle()), W(sample_), number,
                                                  1, W(buf.data()), W(&size)) != 0)
            return kNotFound;
        // The text ends at the first NUL: a buffer of 4 bytes holding "abc" and a terminator gives
        // a string of length 3.
        out.assign(buf.c_str(), strnlen(buf.c_str(), buf.size()));
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

int ElementComponent::SetSampleField(int number, int entry, const std::string& text) {
    if (entry == 0)
        return kInvalidParameter;
    // Empty text counts as success without a write, so a value already stored stays as it is and
    // can't be cleared this way.
    if (text.empty())
        return 0;
    try {
        if (container_.Qhs().QHS_QE_SetSampleInfo(container_.Context(), W(container_.Handle()),
                                                  W(sample_), number, entry,
                                                  W(text.c_str())) != 0) {
            // A failure with no last error becomes kUnexpected, so that it is never returned as 0.
            DWORD e = GetLastError();
            return e ? static_cast<int>(e) : kUnexpected;
        }
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

const std::string& ElementComponent::GetId() {
    if (!id_read_) {
        std::string t;
        if (GetSampleField(kFieldId, t) == 0)
            id_ = t.substr(0, 39);
        // Set even when the read failed: the field is asked for once, and after a failure the id
        // stays empty for the life of the object.
        id_read_ = true;
    }
    return id_;
}

const std::string& ElementComponent::GetName() {
    if (!name_read_) {
        std::string t;
        if (GetSampleField(kFieldName, t) == 0)
            name_ = t.substr(0, 259);
        name_read_ = true;
    }
    return name_;
}

int ElementComponent::SetName(const std::string& name) {
    int r = SetSampleField(kFieldName, 1, name);
    if (r == 0) {
        // The library receives the whole name, while the cache is cut to 259 characters just as
        // GetName cuts what it reads.
        name_ = name.substr(0, 259);
        name_read_ = true;
    }
    return r;
}

// An absent field or an unknown text leaves the relation at 0, which IsTrigger treats as not a
// trigger. The comparison ignores case.
uint32_t ElementComponent::GetRelation() {
    if (!relation_read_) {
        std::string t;
        if (GetSampleField(kFieldType, t) == 0) {
            relation_text_ = t;
            if (EqualNoCase(t, "Trigger"))
                relation_ = kTrigger;
            else if (EqualNoCase(t, "Associated"))
                relation_ = kAssociated;
            else if (EqualNoCase(t, "Info"))
                relation_ = kInfo;
        }
        relation_read_ = true;
    }
    return relation_;
}

bool ElementComponent::IsTrigger() {
    return GetRelation() == kTrigger;
}

int ElementComponent::SetRelation(uint32_t relation) {
    const char* t = relation_text(relation);
    if (!t)
        return kInvalidParameter;
    int r = SetSampleField(kFieldType, 1, t);
    if (r == 0) {
        relation_ = relation;
        relation_text_ = t;
        relation_read_ = true;
    }
    return r;
}

const std::string& ElementComponent::GetContentType() {
    if (!type_read_) {
        std::string t;
        if (GetSampleField(kFieldContentType, t) == 0)
            type_text_ = t;
        type_read_ = true;
    }
    return type_text_;
}

int ElementComponent::SetContentType(const std::string& text) {
    int r = SetSampleField(kFieldContentType, 1, text);
    if (r == 0) {
        type_text_ = text;
        type_read_ = true;
    }
    return r;
}

// Unlike GetContentType, which reads a stored field, this asks the analysis library about the
// content itself. The first call therefore fetches the content into memory unless it is already
// open.
const std::string& ElementComponent::GetContentLabel() {
    if (!label_read_) {
        void* content = OpenContent();
        if (content) {
            char buf[1040] = {};
            if (container_.As().AS_VFGetInfoString(container_.Context(), W(content), 23, W(buf),
                                                   sizeof(buf)) == 0)
                label_ = std::string(buf, strnlen(buf, sizeof(buf)));
            // Gives back only the opening made above, so content that a caller holds open stays
            // open.
            CloseContent(false);
        }
        label_read_ = true;
    }
    return label_;
}

// The digest is not stored separately but parsed from the sample id, whose 32 hex digits give 16
// bytes. On failure the output is filled with zeros.
int ElementComponent::GetDigest(uint8_t out[16]) {
    static const uint8_t zero[16] = {};
    // All zero bytes mean that the digest has not been read yet; there is no flag for it.
    if (memcmp(digest_, zero, 16) == 0) {
        std::string id;
        int r = GetSampleField(kFieldId, id);
        if (r != 0) {
            memset(out, 0, 16);
            return r;
        }
        if (!ParseHex16(id, digest_)) {
            memset(out, 0, 16);
            return kInvalidData;
        }
    }
    memcpy(out, digest_, 16);
    return 0;
}

int64_t ElementComponent::GetContentSize() {
    // Zero doubles as the mark for an unknown size, so empty content is opened and measured again
    // on each call.
    if (size_cache_ != 0) {
        SetLastError(0);
        return size_cache_;
    }
    void* content = OpenContent();
    if (!content)
        return 0;
    // Closing and measuring may change the last error, so the value left by OpenContent is kept
    // and put back before returning.
    DWORD err = GetLastError();
    int n = container_.As().AS_VFFilelength(container_.Context(), W(content));
    if (n > 0)
        size_cache_ = static_cast<int64_t>(static_cast<uint32_t>(n));
    CloseContent(false);
    SetLastError(err);
    return size_cache_;
}

void* ElementComponent::OpenContent() {
    // A nested open returns the same file and does not rewind it, so its users share one read
    // position. Here kAlreadyExists in the last error is information and not a failure; the
    // returned pointer decides.
    if (content_) {
        ++content_count_;
        SetLastError(kAlreadyExists);
        return content_;
    }
    try {
        void* ctx = container_.Context();
        auto& as = container_.As();
        void* vf = as.AS_VFOpen(ctx, W("MEM"), 0, 0);
        if (!vf) {
            if (GetLastError() == 0)
                SetLastError(static_cast<DWORD>(kUnexpected));
            return nullptr;
        }
        auto* id = static_cast<QHS_SAMPLE_ID*>(sample_);
        // The fetch takes the id from the sample structure, whereas the field calls take the
        // sample pointer itself.
        if (container_.Qhs().QHS_QE_FetchContent(ctx, W(container_.Handle()), W(id->id), W(vf),
                                                 0) != 0) {
            // Read before the close below, which could overwrite it.
            DWORD e = GetLastError();
            as.AS_VFClose(ctx, W(vf));
            SetLastError(e ? e : static_cast<DWORD>(kUnexpected));
            return nullptr;
        }
        const std::string& name = GetName();
        if (!name.empty() && as.AS_VFSetInfoString(ctx, W(vf), 1, W(name.c_str()),
                                                   static_cast<intptr_t>(name.size())) != 0) {
            DWORD e = GetLastError();
            as.AS_VFClose(ctx, W(vf));
            SetLastError(e ? e : static_cast<DWORD>(kUnexpected));
            return nullptr;
        }
        // Rewound so that the first user reads from the start. The members are set only after
        // every step has worked, so a failed open leaves nothing to close.
        as.AS_VFSeek(ctx, W(vf), 0, 0);
        content_ = vf;
        content_count_ = 1;
        SetLastError(0);
        return vf;
    } catch (...) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return nullptr;
    }
}

// Swaps only the copy in memory and writes nothing to the container. Once the last close drops
// this copy, the next OpenContent fetches the stored content again. The source is copied, not
// taken over, and the new content starts with a count of 1, so the caller owes one CloseContent.
int ElementComponent::ReplaceContent(void* source) {
    try {
        void* ctx = container_.Context();
        auto& as = container_.As();
        // Closes the old content regardless of its count: pointers handed out earlier become
        // invalid, and a later failure leaves no content open.
        if (content_) {
            as.AS_VFClose(ctx, W(content_));
            content_ = nullptr;
            content_count_ = 0;
        }
        void* vf = as.AS_VFOpen(ctx, W("MEM"), 0, 0);
        if (!vf)
            return kUnexpected;
        as.AS_VFSeek(ctx, W(source), 0, 0);
        int r = as.AS_VFCopy(ctx, W(vf), W(source));
        const std::string& name = GetName();
        if (r == 0 && !name.empty())
            r = as.AS_VFSetInfoString(ctx, W(vf), 1, W(name.c_str()),
                                      static_cast<intptr_t>(name.size()));
        if (r != 0) {
            as.AS_VFClose(ctx, W(vf));
            return r;
        }
        as.AS_VFSeek(ctx, W(vf), 0, 0);
        content_ = vf;
        content_count_ = 1;
        // The cached size described the old content and must be measured anew.
        size_cache_ = 0;
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

int ElementComponent::CloseContent(bool force) {
    if (!content_)
        return 0;
    // Uses the count before the decrement: 3 goes to 2 and the file stays open, 1 closes it.
    uint32_t was = content_count_;
    if (content_count_ > 0)
        --content_count_;
    if (was <= 1 || force) {
        container_.As().AS_VFClose(container_.Context(), W(content_));
        content_ = nullptr;
        content_count_ = 0;
    }
    return 0;
}

// Converts the stored descriptor text to binary through the host, once for the size and once for
// the bytes. The result points into sd_ and is valid until the last release, and a non-empty sd_
// is what marks a descriptor as held.
PSECURITY_DESCRIPTOR ElementComponent::GetSecurityDescriptor() {
    if (!sd_.empty()) {
        ++sd_count_;
        SetLastError(kAlreadyExists);
        return sd_.data();
    }
    ComponentLocation loc;
    int r = GetLocation(loc);
    if (r == 0) {
        uint32_t size = 0;
        r = container_.Host().ConvertDescriptor(loc.security.c_str(), nullptr, &size);
        // With a null buffer, kInsufficientBuffer is the expected answer. Plain success would mean
        // there is nothing to convert and is turned into an error below.
        if (r == kInsufficientBuffer && size > 0) {
            sd_.resize(size);
            r = container_.Host().ConvertDescriptor(loc.security.c_str(), sd_.data(), &size);
            if (r == 0 && !IsValidSecurityDescriptor(sd_.data()))
                r = static_cast<int>(ERROR_INVALID_SECURITY_DESCR);
        } else if (r == 0) {
            r = static_cast<int>(ERROR_INVALID_SECURITY_DESCR);
        }
    }
    if (r != 0) {
        // Bytes left from a failed conversion would make the next call return them as a held
        // descriptor.
        sd_.clear();
        sd_count_ = 0;
        SetLastError(static_cast<DWORD>(r));
        return nullptr;
    }
    sd_count_ = 1;
    SetLastError(0);
    return sd_.data();
}

int ElementComponent::ReleaseSecurityDescriptor(bool force) {
    if (sd_.empty())
        return 0;
    uint32_t was = sd_count_;
    if (sd_count_ > 0)
        --sd_count_;
    if (was <= 1 || force) {
        sd_.clear();
        sd_count_ = 0;
    }
    return 0;
}

int ElementComponent::GetLocation(ComponentLocation& out) {
    int r = GetSampleField(kFieldPath, out.path);
    if (r != 0)
        return r;
    r = GetSampleField(kFieldSecDesc, out.security);
    // The path is required but the descriptor is optional, so its absence gives an empty text and
    // success.
    if (r == kNotFound) {
        out.security.clear();
        return 0;
    }
    return r;
}

int ElementComponent::SetLocation(const ComponentLocation& in) {
    int r = SetSampleField(kFieldPath, 1, in.path);
    if (r != 0)
        return r;
    return SetSampleField(kFieldSecDesc, 1, in.security);
}

int ElementComponent::GetAttributes(uint32_t& out) {
    std::string t;
    int r = GetSampleField(kFieldAttributes, t);
    if (r != 0)
        return r;
    char* end = nullptr;
    unsigned long v = strtoul(t.c_str(), &end, 16);
    // The whole text must be hexadecimal: "20" gives 32, while "2G" is refused because parsing
    // stops at the G. The output is left alone on failure.
    if (t.empty() || !end || *end != 0 || v > 0xFFFFFFFFul)
        return kInvalidData;
    out = static_cast<uint32_t>(v);
    return 0;
}

int ElementComponent::SetAttributes(uint32_t attributes) {
    char t[16];
    snprintf(t, sizeof(t), "%X", attributes);
    return SetSampleField(kFieldAttributes, 1, t);
}

// A missing engine or version does not stop the reading; the rest is still filled in and the first
// of these two failures is returned. State and hidden pairs are appended, so pass a fresh
// structure.
int ElementComponent::GetDetection(ComponentDetection& out) {
    ElementHost& host = container_.Host();
    std::string t;
    int result = GetSampleField(kFieldEngine, t);
    if (result == 0) {
        if (!host.Code(Dictionary::Engine, t, out.engine))
            out.engine = 0;
        // Mode and heuristic version belong to engine 8 alone, while the level is also read for
        // engines 512 and 1024.
        if (out.engine == 8) {
            out.heuristic_level = 0;
            out.heuristic_mode = 0;
            if (GetSampleField(kFieldHeuristicMode, t) == 0)
                host.Code(Dictionary::HeuristicMode, t, out.heuristic_mode);
            if (GetSampleField(kFieldHeuristicVersion, t) == 0)
                out.heuristic_version = t;
        }
        if (out.engine == 8 || out.engine == 512 || out.engine == 1024) {
            if (GetSampleField(kFieldHeuristicLevel, t) == 0)
                host.Code(Dictionary::HeuristicLevel, t, out.heuristic_level);
        }
    }
    int r = GetSampleField(kFieldVersion, t);
    if (r == 0) {
        out.version = t;
        if (GetSampleField(kFieldContentType, t) == 0)
            out.content_type = t;
    } else if (result == 0) {
        result = r;
    }
    static const uint32_t state_kinds[] = {1, 2, 4};
    // Field 16 + i belongs to state_kinds[i], so field 18 is kind 4. An absent field adds no pair,
    // which keeps "not recorded" apart from "false".
    for (int i = 0; i < 3; ++i)
        if (GetSampleField(kFieldStateFirst + i, t) == 0)
            out.state.emplace_back(state_kinds[i], IsTrueText(t) ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        if (GetSampleField(kFieldHiddenFirst + i, t) == 0)
            out.hidden.emplace_back(uint32_t(i + 1), IsTrueText(t) ? 1 : 0);
    return result;
}

int ElementComponent::SetDetection(const ComponentDetection& in) {
    ElementHost& host = container_.Host();
    // Checked before the first write, so this refusal changes no field.
    if (in.engine == 8 && in.heuristic_version.empty())
        return kInvalidData;
    const char* engine = host.Text(Dictionary::Engine, in.engine);
    if (!engine)
        return kInvalidData;
    int r = SetSampleField(kFieldEngine, 1, engine);
    if (r != 0)
        return r;
    switch (in.engine) {
    case 2:
    case 4:
    case 16:
    case 256:
    case 512:
    case 1024:
    case 0x4000:
        break;
    case 8:
        // A mode without a dictionary text is skipped and not reported; the level below is treated
        // the same way.
        if (const char* m = host.Text(Dictionary::HeuristicMode, in.heuristic_mode))
            r = SetSampleField(kFieldHeuristicMode, 1, m);
        if (r == 0)
            r = SetSampleField(kFieldHeuristicVersion, 1, in.heuristic_version);
        if (r == 0)
            if (const char* l = host.Text(Dictionary::HeuristicLevel, in.heuristic_level))
                r = SetSampleField(kFieldHeuristicLevel, 1, l);
        break;
    default:
        // Only engines outside the listed codes have their version written.
        r = SetSampleField(kFieldVersion, 1, in.version);
        break;
    }
    if (r != 0)
        return r;
    int last = 0;
    for (const auto& [kind, value] : in.state) {
        int field = kind == 1 ? 16 : kind == 2 ? 17 : kind == 4 ? 18 : 0;
        last = field ? SetSampleField(field, 1, value ? "True" : "False") : kInvalidData;
    }
    if (last != 0)
        return last;
    last = 0;
    for (const auto& [kind, value] : in.hidden) {
        // The inverse of the mapping in GetDetection: kind 3 goes to field 21.
        int field = kind >= 1 && kind <= 4 ? 18 + static_cast<int>(kind) : 0;
        last = field ? SetSampleField(field, 1, value ? "True" : "False") : kInvalidData;
    }
    return last;
}

int ElementComponent::GetCheck(ComponentCheck& out) {
    ElementHost& host = container_.Host();
    std::string t;
    int r = GetSampleField(kFieldStatus, t);
    if (r != 0)
        return r;
    host.Code(Dictionary::Status, t, out.status);
    // Only statuses 4, 8 and 16 come with malware fields. For others the remaining members keep
    // what the caller put there.
    if (out.status != 4 && out.status != 8 && out.status != 16)
        return 0;
    if ((r = GetSampleField(kFieldMalwareName, t)) != 0)
        return r;
    out.name = t;
    if ((r = GetSampleField(kFieldMalwareCode, t)) != 0)
        return r;
    ParseDecimal(t, out.code);
    if ((r = GetSampleField(kFieldMalwareType, t)) != 0)
        return r;
    host.Code(Dictionary::MalwareType, t, out.type);
    if ((r = GetSampleField(kFieldMalwareSubtype, t)) != 0)
        return r;
    host.Code(Dictionary::MalwareSubtype, t, out.subtype);
    if ((r = GetSampleField(kFieldSeverity, t)) != 0)
        return r;
    ParseDecimal(t, out.severity);
    return 0;
}

// Writes field by field and stops at the first failure, so earlier fields stay changed.
// SetSampleField skips an empty name, and GetCheck needs the name field for statuses 4, 8 and 16.
int ElementComponent::SetCheck(const ComponentCheck& in) {
    ElementHost& host = container_.Host();
    const char* status = host.Text(Dictionary::Status, in.status);
    if (!status)
        return kInvalidParameter;
    int r = SetSampleField(kFieldStatus, 1, status);
    if (r == 0)
        r = SetSampleField(kFieldMalwareCode, 1, std::to_string(in.code));
    if (r == 0)
        r = SetSampleField(kFieldMalwareName, 1, in.name);
    if (r == 0) {
        const char* type = host.Text(Dictionary::MalwareType, in.type);
        r = type ? SetSampleField(kFieldMalwareType, 1, type) : kInvalidParameter;
    }
    if (r == 0) {
        const char* sub = host.Text(Dictionary::MalwareSubtype, in.subtype);
        r = sub ? SetSampleField(kFieldMalwareSubtype, 1, sub) : kInvalidParameter;
    }
    if (r == 0)
        r = SetSampleField(kFieldSeverity, 1, std::to_string(in.severity));
    return r;
}

// True means that there was no error, the opposite of what the method name suggests.
int ElementComponent::SetDiskError(bool ok) {
    return SetSampleField(kFieldDiskError, 1, ok ? "No Error" : "Unknown Error");
}

} // namespace qelement
