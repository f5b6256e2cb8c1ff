// The element's files, named by references "<component id>:<position>".
#include "codes.h"
#include "element.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace qelement {

namespace {

// Lists the element's files and turns a reference back into its component, to open or close its
// content or to build an information record. A search opens the container in FindFirstFile, steps
// a heap-allocated cursor in FindNextFile and gives both back in CloseFind, so each successful
// first call needs one CloseFind. The methods that take a reference go through
// ResolveFileReference, which needs the container open already and reports its reason through the
// thread's last error.
std::string reference_of(ElementComponent* c, uint32_t index) {
    return c->GetId() + ":" + std::to_string(index);
}

} // namespace

intptr_t QuarantineElement::FindFirstFile(std::string& reference) {
    // A non-zero result alone does not end the search; it ends only when there is no container
    // object to read from.
    if (OpenContainer() != 0 && !container_) {
        SetLastError(kContainerNotOpen);
        return -1;
    }
    if (GetComponentCount() == 0) {
        CloseContainer(false);
        SetLastError(kNoMoreItems);
        return -1;
    }
    // The cursor holds the position to hand out next, so it becomes 1 once position 0 has been
    // given.
    auto* cursor = new uint32_t(0);
    reference = reference_of(GetComponent(0), 0);
    *cursor = 1;
    SetLastError(0);
    return reinterpret_cast<intptr_t>(cursor);
}

int QuarantineElement::FindNextFile(intptr_t cursor, std::string& reference) {
    if (cursor == -1 || cursor == 0)
        return kInvalidParameter;
    if (!container_)
        return kContainerNotOpen;
    auto* c = reinterpret_cast<uint32_t*>(cursor);
    // At the end the cursor stays where it is, so further calls give the same answer until
    // CloseFind.
    if (*c >= GetComponentCount())
        return kNoMoreItems;
    reference = reference_of(GetComponent(*c), *c);
    ++*c;
    return 0;
}

int QuarantineElement::CloseFind(intptr_t cursor) {
    if (cursor == 0)
        return kInvalidParameter;
    // -1 is what a failed FindFirstFile returned; it owns neither a cursor nor an open of the
    // container.
    if (cursor == -1)
        return 0;
    delete reinterpret_cast<uint32_t*>(cursor);
    if (container_)
        CloseContainer(false);
    return 0;
}

ElementComponent* QuarantineElement::ResolveFileReference(const char* reference) {
    if (!reference || !*reference) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    if (!container_) {
        SetLastError(kContainerNotOpen);
        return nullptr;
    }
    std::string ref = reference;
    // The last colon splits the reference, so an identifier that itself contains a colon stays
    // whole.
    size_t colon = ref.rfind(':');
    if (colon == std::string::npos) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return nullptr;
    }
    uint32_t index = 0;
    ElementComponent* c = nullptr;
    if (ParseDecimal(ref.substr(colon + 1), index))
        c = index < GetComponentCount() ? GetComponent(index) : nullptr;
    // Position and identifier must both match: "X:2" resolves only if the component at position 2
    // has the identifier X, in either case. A reference whose component has moved is therefore not
    // found instead of naming another file.
    if (!c || !EqualNoCase(c->GetId(), ref.substr(0, colon))) {
        SetLastError(kNotFound);
        return nullptr;
    }
    SetLastError(0);
    return c;
}

void* QuarantineElement::OpenFileContent(const char* reference) {
    int r = OpenContainer();
    if (r != 0 && !container_) {
        SetLastError(static_cast<DWORD>(r));
        return nullptr;
    }
    ElementComponent* c = ResolveFileReference(reference);
    if (!c)
        return nullptr;
    void* vf = c->OpenContent();
    if (vf)
        SetLastError(0);
    return vf;
}

int QuarantineElement::CloseFileContent(const char* reference) {
    if (!container_)
        return kContainerNotOpen;
    ElementComponent* c = ResolveFileReference(reference);
    if (!c)
        return static_cast<int>(GetLastError());
    return c->CloseContent(false);
}

int QuarantineElement::GetElementFileInfo(const char* reference, QELEMENT_FILE_INFO** out) {
    if (!out)
        return kInvalidParameter;
    *out = nullptr;
    int r = OpenContainer();
    if (r != 0 && !container_)
        return r;
    ElementComponent* c = ResolveFileReference(reference);
    if (!c) {
        int e = static_cast<int>(GetLastError());
        CloseContainer(false);
        return e;
    }
    InventoryRecord inv{};
    bool haveInv = host_.ReadInventory(id_, inv) == 0;
    std::string path, security;
    // The path comes from the mail folder for location kind 1, else from the component's own
    // location, else from the inventory folder plus the name. Only the component's location also
    // supplies a security text.
    if (haveInv && inv.details.location_kind == 1) {
        path = FieldText(inv.details.mail_folder, sizeof(inv.details.mail_folder)) + "\\" +
               c->GetName();
    } else {
        ComponentLocation loc;
        if (c->GetLocation(loc) == 0) {
            path = loc.path;
            security = loc.security;
        } else {
            path = FieldText(inv.folder, sizeof(inv.folder)) + "\\" + c->GetName();
        }
    }
    ComponentDetection d;
    int result = 0;
    if (c->IsTrigger()) {
        int dr = c->GetDetection(d);
        // Missing or unreadable detection data does not stop the call: the record is still built
        // and handed out with a non-zero result, so the caller must free it in that case too.
        if (dr == kNotFound) {
            d = ComponentDetection();
            result = kNoDetectionData;
        } else if (dr != 0) {
            result = dr;
        }
    }
    std::string label =
        d.engine == 8 ? c->GetContentLabel() : FieldText(inv.label, sizeof(inv.label));
    const std::string texts[] = {c->GetId(),          c->GetName(), path,  security,
                                 c->GetContentType(), d.version,    label, d.heuristic_version};
    // Record and strings share one block, which lets a single free release everything. Each string
    // takes its length plus a terminator: "ab" needs 3 bytes, an empty text 1.
    size_t total = sizeof(QELEMENT_FILE_INFO);
    for (const auto& t : texts)
        total += t.size() + 1;
    auto* info = static_cast<QELEMENT_FILE_INFO*>(calloc(1, total));
    if (!info) {
        CloseContainer(false);
        return kNoMemory;
    }
    char* p = reinterpret_cast<char*>(info + 1);
    // The pointers follow the order of texts, so a change there must be matched in the assignments
    // below.
    const char* ptrs[8];
    for (int i = 0; i < 8; ++i) {
        memcpy(p, texts[i].c_str(), texts[i].size() + 1);
        ptrs[i] = p;
        p += texts[i].size() + 1;
    }
    info->relation = ComponentRelation(c);
    info->id = ptrs[0];
    info->name = ptrs[1];
    info->path = ptrs[2];
    info->security = ptrs[3];
    info->content_type = ptrs[4];
    c->GetDigest(info->digest);
    info->engine = d.engine;
    info->version = ptrs[5];
    info->label = ptrs[6];
    info->heuristic_version = ptrs[7];
    info->heuristic_mode = d.heuristic_mode;
    info->heuristic_level = d.heuristic_level;
    *out = info;
    CloseContainer(false);
    return result;
}

int QuarantineElement::FreeElementFileInfo(QELEMENT_FILE_INFO** info) {
    if (!info)
        return kInvalidParameter;
    // Freeing null is allowed, and the cleared pointer makes a second call harmless.
    free(*info);
    *info = nullptr;
    return 0;
}

} // namespace qelement
