// The library's exports: argument and handle checks, then the element and report code. Every
// export catches everything and answers 1 (or null).
#include "quarhandler/quarhandler.h"

#include "crypto.h"
#include "disk_files.h"
#include "fss_client.h"
#include "report.h"
#include "system.h"
#include "vfile.h"
#include "vfs_client.h"

#include <cstring>
#include <new>

using namespace quarhandler;

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

// Exceptions must not cross the C boundary. The pointer exports name R themselves, because a bare
// nullptr would make it deduce as nullptr_t.
template <class R, class F> R guarded(R failure, F f) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// Systems are registered without an owner, hence the null. An unregistered pointer, or one of
// another kind, gives null.
System* sys(void* h) {
    return live_handle(h, HandleKind::System, nullptr) ? static_cast<System*>(h) : nullptr;
}

// A null System is passed on and gives null, so callers can nest this with sys() and test only the
// result.
Element* element(System* s, void* e) {
    return element_of(s, e);
}

// The names are listed once at the start. `current` is the element last handed out; the walk
// closes it on the next step or at its end, unless the caller has closed it already.
struct ElementWalk {
    std::vector<std::string> names;
    size_t next = 0;
    void* current = nullptr; // the element handle
};

// Holds copies of the ids, so changes to the document do not disturb the walk, and the element's
// handle instead of its address, so each step can check that the element is still open.
struct SampleWalk {
    void* element; // the element handle
    std::vector<std::string> ids;
    size_t next = 0;
};

bool read_virtual(void* file, std::string& out) {
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    return f && vrx::read_all(*f, out);
}

// The whole content of a virtual file: the memory kinds lend their bytes, the others are read
// into `copy`.
bool view_virtual(void* file, std::string& copy, std::string_view& out) {
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    if (f && f->view(&data, &size)) {
        out = std::string_view(reinterpret_cast<const char*>(data), size_t(size));
        return true;
    }
    if (!f || !vrx::read_all(*f, copy))
        return false;
    // The view now points into `copy`, which the caller must keep alive and unchanged while using
    // it.
    out = copy;
    return true;
}

// Replaces the content of a virtual file; the bytes are complete before it is touched.
bool write_virtual(void* file, const std::string& bytes) {
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!f || !f->writable() || f->seek(0, 0) != 0 || !f->truncate(0))
        return false;
    // A short write counts as a failure, but the old content is gone by then.
    return f->write(bytes.data(), bytes.size()) == int64_t(bytes.size());
}

// Lets the result of a create or open call be passed on unchecked: a null element gives a null
// handle.
void* give_element(System* s, std::unique_ptr<Element> e) {
    return e ? attach_element(*s, std::move(e)) : nullptr;
}

void drop_element(Element* e) {
    release_element(e);
}

QHS_SAMPLE_ID* give_id(System* s, Element* e, const std::string& id) {
    auto* r = new QHS_SAMPLE_ID{};
    // An id of 32 characters fills the copied range without a closing NUL, so readers limit
    // themselves with strnlen. The object belongs to the caller until free_id.
    std::memcpy(r->id, id.data(), std::min<size_t>(id.size(), 32));
    r->element = e;
    register_handle(r, HandleKind::SampleId, s);
    return r;
}

xmlNodePtr sample_file(System* s, Element* e, QHS_SAMPLE_ID* id) {
    if (!live_handle(id, HandleKind::SampleId, s))
        return nullptr;
    InfoDoc* doc = document(*e);
    // The sample is looked up by the id's text in the given element's document; the element noted
    // in the id plays no part.
    return doc ? doc->find_file(std::string(id->id, strnlen(id->id, 32))) : nullptr;
}

// Copies a text into the caller's buffer when it fits with its NUL, else reports the size.
int give_text(const std::string& text, char* buffer, int* size) {
    if (!size || text.empty())
        return kFail;
    // The size counts the NUL: "abc" needs 4. With a size of 3 the call fails and sets 4; with 4
    // it copies and also reports 4.
    int need = int(text.size()) + 1;
    // A null buffer therefore serves as a size query, which is answered with kFail and the needed
    // size.
    if (!buffer || *size < need) {
        *size = need;
        return kFail;
    }
    std::memcpy(buffer, text.c_str(), size_t(need));
    *size = need;
    return kOk;
}

int close_and_free(System* s, void* h) {
    Element* e = element(s, h);
    if (!e)
        return kFail;
    // Saving comes first because dropping frees the element. The handle is gone afterwards even if
    // the save failed; in mode 3 nothing is saved and the answer is kFail.
    bool ok = s->mode != 3 && close_element(*e);
    drop_element(e);
    return ok ? kOk : kFail;
}

int set_info(void* h, void* el, int number, int occurrence, const char* text) {
    Element* e = element(sys(h), el);
    InfoDoc* doc = e ? document(*e) : nullptr;
    if (!doc || !text || !doc->set_info(number, occurrence, text))
        return kFail;
    // Only the document in memory has changed; the flag makes close_element write it for a disk
    // element.
    e->changed = true;
    return kOk;
}

int set_sample_info(void* h, void* el, QHS_SAMPLE_ID* id, int number, int occurrence,
                    const char* text) {
    System* s = sys(h);
    Element* e = element(s, el);
    xmlNodePtr f = e ? sample_file(s, e, id) : nullptr;
    // The document exists here, since the node `f` was found in it.
    if (!f || !text || !e->doc->set_sample_info(f, number, occurrence, text))
        return kFail;
    e->changed = true;
    return kOk;
}

QHS_SAMPLE_ID* first_sample(void* h, void* el, void** walk) {
    System* s = sys(h);
    Element* e = element(s, el);
    InfoDoc* doc = e ? document(*e) : nullptr;
    if (!doc || !walk)
        return nullptr;
    auto w = std::make_unique<SampleWalk>();
    w->element = el;
    for (xmlNodePtr f : doc->files()) {
        // Ids are cut to the 32 characters that give_id copies, and File elements without an ID
        // are left out.
        std::string id = InfoDoc::child_text(f, "ID").substr(0, 32);
        if (!id.empty())
            w->ids.push_back(id);
    }
    // Without samples there is no walk to close, and `*walk` is left as it was.
    if (w->ids.empty())
        return nullptr;
    QHS_SAMPLE_ID* r = give_id(s, e, w->ids[w->next++]);
    // Ownership passes to the caller with the next line; from then on only close_samples frees the
    // walk.
    register_handle(w.get(), HandleKind::SampleWalk, s);
    *walk = w.release();
    return r;
}

QHS_SAMPLE_ID* next_sample(void* h, void* walk) {
    System* s = sys(h);
    if (!s || !live_handle(walk, HandleKind::SampleWalk, s))
        return nullptr;
    auto* w = static_cast<SampleWalk*>(walk);
    // Looked up afresh on each step, because the caller may have closed the element during the
    // walk. Null also marks the end, and the walk still has to be closed.
    Element* e = element(s, w->element);
    if (!e || w->next >= w->ids.size())
        return nullptr;
    return give_id(s, e, w->ids[w->next++]);
}

int close_samples(void* h, void* walk) {
    System* s = sys(h);
    if (!s || !live_handle(walk, HandleKind::SampleWalk, s))
        return kFail;
    // The handle is withdrawn before the memory goes, so a second close with the same pointer is
    // refused.
    forget_handle(walk);
    delete static_cast<SampleWalk*>(walk);
    return kOk;
}

int free_id(void* h, QHS_SAMPLE_ID** id) {
    System* s = sys(h);
    if (!s || !id || !live_handle(*id, HandleKind::SampleId, s))
        return kFail;
    forget_handle(*id);
    delete *id;
    *id = nullptr;
    return kOk;
}

int fetch_content(void* h, void* el, const char* entry, void* output) {
    Element* e = element(sys(h), el);
    vrx::VirtualFile* f = vrx::as_virtual_file(output);
    // A null entry name asks for the information document instead of a sample.
    return e && f && fetch_to(*e, entry ? entry : kInfoEntry, *f) ? kOk : kFail;
}

int get_info(void* h, void* el, int number, int occurrence, char* buffer, int* size) {
    Element* e = element(sys(h), el);
    InfoDoc* doc = e ? document(*e) : nullptr;
    std::string text;
    if (!doc || !doc->get_info(number, occurrence, text))
        return kFail;
    // An item that exists but is empty is reported as a failure, just like a missing one.
    return give_text(text, buffer, size);
}

int get_sample_info(void* h, void* el, QHS_SAMPLE_ID* id, int number, int occurrence, char* buffer,
                    int* size) {
    System* s = sys(h);
    Element* e = element(s, el);
    xmlNodePtr f = e ? sample_file(s, e, id) : nullptr;
    std::string text;
    if (!f || !e->doc->get_sample_info(f, number, occurrence, text))
        return kFail;
    return give_text(text, buffer, size);
}

} // namespace

extern "C" {

void* QHSInitializeQuarantineHandlingSystem(int, int mode) {
    return guarded<void*>(nullptr, [&]() -> void* {
        // Mode 1 keeps created elements in memory, mode 2 in the quarantine folder, and mode 3
        // refuses to create or open elements.
        if (mode < 1 || mode > 3)
            return nullptr;
        auto s = std::make_unique<System>();
        s->mode = mode;
        s->fs = new_file_system();
        s->fss = new_file_scanner();
        // Both helpers are needed, so whichever one was obtained is given back before the call
        // fails.
        if (!s->fs || !s->fss) {
            if (const Vfs* v = vfs(); v && s->fs)
                v->free(s->fs);
            free_file_scanner(s->fss);
            return nullptr;
        }
        register_handle(s.get(), HandleKind::System, nullptr);
        return s.release();
    });
}

int QHSFreeQuarantineHandlingSystem(void* h) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        if (!s)
            return kFail;
        // Withdrawn first, so that no later call gets past sys() while the parts are taken down.
        forget_handle(s);
        // Closing the file system closes every element and report file, which frees them.
        if (const Vfs* v = vfs())
            v->free(s->fs);
        free_file_scanner(s->fss);
        // The private key is overwritten before its memory is given back.
        std::fill(s->generated_private.begin(), s->generated_private.end(), '\0');
        delete s;
        return kOk;
    });
}

int QHSSetConfigInt(void* h, int option, int value) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        if (!s)
            return kFail;
        // Settings are changed under the System's lock, which the element code also takes when it
        // reads the folder.
        std::lock_guard<std::mutex> lock(s->mu);
        switch (option) {
        case 2:
            s->option2 = value;
            return kOk;
        case 3:
            s->key_bits = value;
            return kOk;
        case 5:
            s->option5 = value;
            return kOk;
        case 6:
            s->signature = value != 0;
            return kOk;
        case 4: {
            // Takes the new value even when making the keys fails; the earlier key pair stays in
            // place in that case.
            s->option5 = value;
            std::string pub, priv;
            if (!crypto::make_keys(value, pub, priv))
                return kFail;
            s->generated_public = std::move(pub);
            // The old private key is wiped before the new one takes its place.
            std::fill(s->generated_private.begin(), s->generated_private.end(), '\0');
            s->generated_private = std::move(priv);
            s->generated_bits = value;
            return kOk;
        }
        default:
            return kFail;
        }
    });
}

int QHSSetConfigString(void* h, int option, const char* text, int length) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        if (!s || !text || length < 0)
            return kFail;
        // The text needs no closing NUL: at most `length` bytes are read, stopping at the first
        // NUL. So "abc" with length 10 gives "abc", and with length 2 "ab".
        std::string t(text, strnlen(text, size_t(length)));
        std::lock_guard<std::mutex> lock(s->mu);
        if (option == 1) {
            if (t.empty())
                return kFail;
            // Names are appended to the folder directly, so it must end in a backslash: "C:\Q" is
            // kept as "C:\Q\".
            if (t.back() != '\\')
                t += '\\';
            s->folder = t;
            return kOk;
        }
        if (option == 2) {
            s->key = t;
            return kOk;
        }
        return kFail;
    });
}

int QHSGetConfigString(void* h, int option, char* buffer, int* size) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        if (!s || (option != 3 && option != 4))
            return kFail;
        std::lock_guard<std::mutex> lock(s->mu);
        // Both texts are empty until option 4 of QHSSetConfigInt has made a key pair, and
        // give_text fails on an empty text.
        const std::string& text = option == 3 ? s->generated_public : s->generated_private;
        return give_text(text, buffer, size);
    });
}

void* QHSQE_FindFirstQE(void* h, void** walk) {
    return guarded<void*>(nullptr, [&]() -> void* {
        System* s = sys(h);
        std::string folder;
        // host_folder serves as a check that a folder is set and can be mapped to the host; its
        // result is then replaced by the folder as configured, which the scan takes.
        if (!s || !walk || s->mode != 2 || !host_folder(*s, folder))
            return nullptr;
        auto w = std::make_unique<ElementWalk>();
        {
            std::lock_guard<std::mutex> lock(s->mu);
            folder = s->folder;
        }
        w->names = walk_elements(s->fss, folder);
        while (w->next < w->names.size()) {
            // Files that do not open as a container are passed over. Stage 3 marks an element
            // opened by a walk, 2 one opened by name.
            auto e = open_element(*s, w->names[w->next++], 3);
            if (e && (w->current = give_element(s, std::move(e)))) {
                register_handle(w.get(), HandleKind::ElementWalk, s);
                void* first = w->current;
                *walk = w.release();
                return first;
            }
        }
        // With no element to hand out, the walk is freed here and `*walk` is not set.
        return nullptr;
    });
}

void* QHSQE_FindNextQE(void* h, void* walk) {
    return guarded<void*>(nullptr, [&]() -> void* {
        System* s = sys(h);
        if (!s || !live_handle(walk, HandleKind::ElementWalk, s))
            return nullptr;
        auto* w = static_cast<ElementWalk*>(walk);
        // Moving on closes the element handed out before and saves its changes, so its handle must
        // not be used after this call. The check covers a caller who closed it already.
        if (w->current && live_handle(w->current, HandleKind::Element, s))
            close_and_free(s, w->current);
        // Cleared so that, if no further element opens, closing the walk finds nothing left to
        // close.
        w->current = nullptr;
        while (w->next < w->names.size()) {
            auto e = open_element(*s, w->names[w->next++], 3);
            if (e && (w->current = give_element(s, std::move(e))))
                return w->current;
        }
        return nullptr;
    });
}

int QHSQE_FindCloseQE(void* h, void* walk) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        if (!s || !live_handle(walk, HandleKind::ElementWalk, s))
            return kFail;
        auto* w = static_cast<ElementWalk*>(walk);
        // The last element goes with the walk. The result of its save is not passed on; a caller
        // who needs it closes the element first.
        if (w->current && live_handle(w->current, HandleKind::Element, s))
            close_and_free(s, w->current);
        forget_handle(w);
        delete w;
        return kOk;
    });
}

void* QHSQE_Open(void* h, const char* name, int open) {
    return guarded<void*>(nullptr, [&]() -> void* {
        System* s = sys(h);
        if (!s || !name || s->mode == 3)
            return nullptr;
        // Creating works in modes 1 and 2, while open_element gives null outside mode 2.
        if (open == 0)
            return give_element(s, create_element(*s, name));
        if (open == 1)
            return give_element(s, open_element(*s, name, 2));
        return nullptr;
    });
}

int QHSQE_Close(void* h, void* el) {
    return guarded(kFail, [&] { return close_and_free(sys(h), el); });
}

int QHSQE_Delete(void* h, void* el) {
    return guarded(kFail, [&] {
        Element* e = element(sys(h), el);
        // Deleting does not end the handle; the caller still has to close it.
        return e && delete_element(*e) ? kOk : kFail;
    });
}

int QHSQE_AddSample(void* h, void* el, void* sample, QHS_SAMPLE_ID** id) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        Element* e = element(s, el);
        std::string copy, sid;
        std::string_view content;
        // The id is computed and the content obtained before the element is touched. On a disk
        // element success means that the sample is already written, and `*id` is set only then.
        if (!e || e->report || !sample || !id || !sample_id(s->fs, sample, sid) ||
            !view_virtual(sample, copy, content) || !add_sample(*e, content, sid))
            return kFail;
        *id = give_id(s, e, sid);
        return kOk;
    });
}

int QHSQE_SetInfo(void* h, void* el, int number, int occurrence, const char* text) {
    return guarded(kFail, [&] { return set_info(h, el, number, occurrence, text); });
}

int QHSQE_GetInfo(void* h, void* el, int number, int occurrence, char* buffer, int* size) {
    return guarded(kFail, [&] { return get_info(h, el, number, occurrence, buffer, size); });
}

int QHSQE_SetSampleInfo(void* h, void* el, QHS_SAMPLE_ID* id, int number, int occurrence,
                        const char* text) {
    return guarded(kFail, [&] { return set_sample_info(h, el, id, number, occurrence, text); });
}

int QHSQE_GetSampleInfo(void* h, void* el, QHS_SAMPLE_ID* id, int number, int occurrence,
                        char* buffer, int* size) {
    return guarded(kFail,
                   [&] { return get_sample_info(h, el, id, number, occurrence, buffer, size); });
}

QHS_SAMPLE_ID* QHSQE_FindFirstSampleID(void* h, void* el, void** walk) {
    return guarded<QHS_SAMPLE_ID*>(nullptr, [&] { return first_sample(h, el, walk); });
}

QHS_SAMPLE_ID* QHSQE_FindNextSampleID(void* h, void* walk) {
    return guarded<QHS_SAMPLE_ID*>(nullptr, [&] { return next_sample(h, walk); });
}

int QHSQE_FindCloseSampleID(void* h, void* walk) {
    return guarded(kFail, [&] { return close_samples(h, walk); });
}

int QHSQE_FreeSampleID(void* h, void*, QHS_SAMPLE_ID** id) {
    return guarded(kFail, [&] { return free_id(h, id); });
}

int QHSQE_FetchContent(void* h, void* el, const char* entry, void* output) {
    return guarded(kFail, [&] { return fetch_content(h, el, entry, output); });
}

int QHSQE_MergeQERInfo(void* h, void* el, void* report) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        Element* e = element(s, el);
        Element* r = element(s, report);
        // Elements and reports share one handle kind, so the `report` field tells them apart; the
        // target of a merge must not be a report.
        return e && r && !e->report && merge_answer(*e, *r) ? kOk : kFail;
    });
}

int QHSQE_GenerateQERDump(void* h, QHS_QER_REQUEST* request, void* destination) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        std::string out;
        // The size field must match the structure exactly, which turns away a caller built with a
        // different layout.
        if (!s || !request || request->size != sizeof(QHS_QER_REQUEST) || !destination)
            return kFail;
        Element* e = element(s, request->handle);
        if (!e || e->report || !element_dump(*s, *e, *request, out))
            return kFail;
        // The dump is complete in memory first, so a failure while building it leaves the
        // destination untouched.
        return write_virtual(destination, out) ? kOk : kFail;
    });
}

void* QHSQER_Open(void* h, intptr_t size, intptr_t purpose, const char* privateKey,
                  intptr_t privateBits, intptr_t unused, const char* signerKey, intptr_t signerBits,
                  void* file) {
    return guarded<void*>(nullptr, [&]() -> void* {
        System* s = sys(h);
        QHS_QER_OPEN_REQUEST r{size,   purpose,   privateKey, privateBits,
                               unused, signerKey, signerBits};
        std::string bytes;
        // The file is read whole before the report is opened, so an unreadable file fails without
        // creating a handle.
        if (!s || !file || !read_virtual(file, bytes))
            return nullptr;
        return give_element(s, open_report(*s, r, bytes));
    });
}

int QHSQER_Close(void* h, void* report) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        Element* e = element(s, report);
        // Reports are dropped without any save. An element is refused here, since this route would
        // lose its changes.
        if (!e || !e->report)
            return kFail;
        drop_element(e);
        return kOk;
    });
}

int QHSQER_Delete(void* h, void* report) {
    return guarded(kFail, [&] {
        Element* e = element(sys(h), report);
        return e && e->report && delete_element(*e) ? kOk : kFail;
    });
}

int QHSQER_ConvertType(void* h, void* report, QHS_QER_CONVERT_REQUEST* request) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        Element* e = element(s, report);
        return e && request && request->size == sizeof(QHS_QER_CONVERT_REQUEST) &&
                       convert_report(*s, *e, *request)
                   ? kOk
                   : kFail;
    });
}

void* QHSQER_GenerateQER(void* h, QHS_QER_REQUEST* request) {
    return guarded<void*>(nullptr, [&]() -> void* {
        System* s = sys(h);
        if (!s || !request || request->size != sizeof(QHS_QER_REQUEST))
            return nullptr;
        Element* e = element(s, request->handle);
        // The answer is a new object with a handle of its own, separate from the one in the
        // request.
        return e ? give_element(s, answer_skeleton(*s, *e)) : nullptr;
    });
}

int QHSQER_GenerateQERDump(void* h, QHS_QER_REQUEST* request, void* destination) {
    return guarded(kFail, [&] {
        System* s = sys(h);
        std::string out;
        if (!s || !request || request->size != sizeof(QHS_QER_REQUEST) || !destination)
            return kFail;
        Element* e = element(s, request->handle);
        if (!e || !rewrite_report(*s, *e, *request, out))
            return kFail;
        return write_virtual(destination, out) ? kOk : kFail;
    });
}

int QHSQER_SetSampleInfo(void* h, void* report, QHS_SAMPLE_ID* id, int number, int occurrence,
                         const char* text) {
    return guarded(kFail, [&] {
        Element* e = element(sys(h), report);
        // Only these items of a sample may be set, and only in a report of kind 4: number 15 is
        // accepted, 16 is refused.
        bool allowed = (number >= 11 && number <= 15) || number == 26 || number == 27;
        if (!e || !e->report || e->kind != 4 || !allowed)
            return kFail;
        return set_sample_info(h, report, id, number, occurrence, text);
    });
}

int QHSQER_SetInfo(void*, void*, int, int, const char*) {
    // Report-level items cannot be set through the exports, whatever the arguments.
    return kFail;
}

// A second name for the same function, so it takes element handles as well. The alias attribute
// needs its target defined in this same source file.
int QHSQER_GetInfo(void* h, void* report, int number, int occurrence, char* buffer, int* size)
    __attribute__((alias("QHSQE_GetInfo")));

int QHSQER_GetSampleInfo(void* h, void* report, QHS_SAMPLE_ID* id, int number, int occurrence,
                         char* buffer, int* size) {
    return guarded(kFail, [&] {
        // Unlike QHSQER_GetInfo, this one insists on a report handle.
        Element* e = element(sys(h), report);
        return e && e->report ? get_sample_info(h, report, id, number, occurrence, buffer, size)
                              : kFail;
    });
}

QHS_SAMPLE_ID* QHSQER_FindFirstSampleID(void* h, void* report, void** walk) {
    // Reports carry the same kind of document as elements, so the sample walk and the id functions
    // are shared; an id from either family can be freed through the other.
    return guarded<QHS_SAMPLE_ID*>(nullptr, [&] { return first_sample(h, report, walk); });
}

QHS_SAMPLE_ID* QHSQER_FindNextSampleID(void* h, void* walk) {
    return guarded<QHS_SAMPLE_ID*>(nullptr, [&] { return next_sample(h, walk); });
}

int QHSQER_FindCloseSampleID(void* h, void* walk) {
    return guarded(kFail, [&] { return close_samples(h, walk); });
}

int QHSQER_FreeSampleID(void* h, void*, QHS_SAMPLE_ID** id) {
    return guarded(kFail, [&] { return free_id(h, id); });
}

int QHSQER_FetchContent(void* h, void* report, const char* entry, void* output) {
    return guarded(kFail, [&] { return fetch_content(h, report, entry, output); });
}

} // extern "C"
