/*
 * Keeps a quarantine element in memory as a list of named, enciphered entries plus an information
 * document, and moves it to and from its container. create_element and open_element build an
 * Element around a virtual file; attach_element then hands ownership to that file's user slot, so
 * closing the file frees the element. The file pointer is the caller's handle, checked against the
 * table of live handles before use. Changes gather in the entries and the document until persist
 * writes them, either at once for a new disk sample or when close_element finds a write due.
 */
#include "crypto.h"
#include "disk_files.h"
#include "byte_reader.h"
#include "entry_codec.h"
#include "kernel/paths.h"
#include "system.h"
#include "vfs_client.h"
#include "quarantine/test_pause.h"

#include <strings.h>

#include <map>

namespace quarhandler {

namespace {

// What a pointer given to a caller was registered as. The owner is null for a System and the
// owning System for the other kinds.
struct Live {
    HandleKind kind;
    System* owner;
};
std::mutex g_live_mu;
// Shared by all systems of the process and guarded by g_live_mu. The lookup goes by address alone,
// so a handle is judged before anything dereferences it.
std::map<void*, Live> g_live;

std::string part_path(const Element& e) {
    return e.host + ".part";
}

vrx::VirtualFile* file_of(const Element& e) {
    return vrx::as_virtual_file(e.file);
}

// After the first save the element's file has its final name.
void renamed(Element& e) {
    // The file was opened under the ".part" name, so its path and its info texts have to follow
    // the rename.
    if (vrx::VirtualFile* f = file_of(e)) {
        f->path = e.owner->folder + e.name;
        f->info_text[vrx::kInfoFullPath] = f->path;
        f->info_text[vrx::kInfoDisplayName] = e.name;
    }
}

// Makes the current container durable: a complete new container written over the element's
// file ("<name>.part" before the first save of a created element), which the first final
// save then renames to the element's name.
bool persist(Element& e, bool final) {
    vrx::VirtualFile* f = file_of(e);
    // fetch_to sets `broken` when it could not encipher an entry again; writing such an element
    // would replace a good container with a damaged entry.
    if (e.broken || !f)
        return false;
    bool first_save = final && e.stage == 1;
    // A created element whose ".part" file already holds everything becomes the element by
    // a rename.
    if (first_save && !e.changed && e.ever_saved) {
        if (!rename_durable(part_path(e), e.host))
            return false;
        e.stage = 2;
        renamed(e);
        return true;
    }
    // The document is put back among the entries first, otherwise the container would carry its
    // older text.
    if (!refresh_info(e) || !write_container(e.entries, *f))
        return false;
    e.changed = false;
    e.ever_saved = true;
    if (first_save) {
        // If this rename fails, the ".part" file is complete and `changed` is already false, so a
        // later final save needs only the rename above.
        if (!rename_durable(part_path(e), e.host))
            return false;
        e.stage = 2;
        renamed(e);
    }
    return true;
}

// Runs when the file system closes the file, or directly from release_element. The handle leaves
// the table before the memory goes, so it no longer passes live_handle.
void free_state(void* state) {
    auto* e = static_cast<Element*>(state);
    forget_handle(e->file);
    delete e;
}

} // namespace

void register_handle(void* p, HandleKind k, System* owner) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    g_live[p] = Live{k, owner};
}

void forget_handle(void* p) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    g_live.erase(p);
}

bool live_handle(void* p, HandleKind k, System* owner) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    auto it = g_live.find(p);
    // Kind and owner must both match: an element handle of one System is refused when passed with
    // another. A System is matched by kind alone, and null is not a live handle.
    return p && it != g_live.end() && it->second.kind == k &&
           (k == HandleKind::System || it->second.owner == owner);
}

void* attach_element(System& s, std::unique_ptr<Element> e) {
    const Vfs* v = vfs();
    if (!e || !v)
        return nullptr;
    // An element that comes without a file gets an empty memory file, because the file pointer
    // serves as its handle.
    if (!e->file) {
        uint32_t none = 0;
        e->file = v->open(s.fs, "MEM", nullptr, &none);
        if (!e->file)
            return nullptr;
    }
    void* file = e->file;
    // Until the slot is set the unique_ptr still owns the element, so a failure here closes the
    // file and frees the element on return.
    if (v->set_user(file, kStateSlot, e.get(), free_state) != 0) {
        v->close(s.fs, file);
        return nullptr;
    }
    e.release();
    register_handle(file, HandleKind::Element, &s);
    return file;
}

Element* element_of(System* s, void* handle) {
    const Vfs* v = vfs();
    if (!s || !v || !live_handle(handle, HandleKind::Element, s))
        return nullptr;
    return static_cast<Element*>(v->get_user(handle, kStateSlot));
}

void release_element(Element* e) {
    const Vfs* v = vfs();
    void* file = e->file;
    // A successful close has already run free_state, so `e` must not be touched after it; the file
    // pointer was copied out beforehand for the other path.
    if (v && v->close(e->owner->fs, file) == 0)
        return;
    // Not a file of the handle's file system any more: the state goes on its own.
    if (v)
        v->remove_user(file, kStateSlot);
    free_state(e);
}

namespace {

// The element's file: its container in the quarantine folder, or a new memory file.
void* open_file(System& s, const std::string& windows, const char* mode) {
    const Vfs* v = vfs();
    if (!v)
        return nullptr;
    if (windows.empty()) {
        uint32_t none = 0;
        return v->open(s.fs, "MEM", nullptr, &none);
    }
    return v->open(s.fs, "DIS", windows.c_str(), mode);
}

void close_file(System& s, void* file) {
    if (const Vfs* v = vfs(); v && file)
        v->close(s.fs, file);
}

} // namespace

bool host_folder(System& s, std::string& out) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        folder = s.folder;
    }
    if (folder.empty() || !winlayer::host_path(folder, out))
        return false;
    // Callers append "/" and a name, so "/q/" becomes "/q"; a lone "/" is kept.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return true;
}

std::unique_ptr<Element> create_element(System& s, const std::string& name) {
    auto e = std::make_unique<Element>();
    e->owner = &s;
    e->name = name;
    // Storage 1 lives in a memory file, storage 2 in the quarantine folder; only the latter needs
    // a name and a folder.
    e->storage = s.mode == 1 ? 1 : 2;
    e->stage = 1;
    if (e->storage == 2) {
        std::string folder;
        // Separators and colons are refused because the name is joined to the folder as it stands
        // and must not lead out of it.
        if (name.empty() || name.find_first_of("\\/:") != std::string::npos ||
            !host_folder(s, folder))
            return nullptr;
        e->host = folder + "/" + name;
        remove_dead_temporaries(e->host);
        remove_dead_temporaries(part_path(*e));
    }
    e->doc = InfoDoc::create(name);
    // The document is new, so document() must not look for a stored one.
    e->doc_tried = true;
    e->changed = true;
    if (!e->doc)
        return nullptr;
    std::string windows;
    if (e->storage == 2) {
        std::lock_guard<std::mutex> lock(s.mu);
        // The final name appears only with the first final save; until then the container is
        // written under ".part".
        windows = s.folder + name + ".part";
    }
    e->file = open_file(s, windows, "w+b");
    return e->file ? std::move(e) : nullptr;
}

std::unique_ptr<Element> open_element(System& s, const std::string& name, int stage) {
    std::string folder;
    if (s.mode != 2 || name.empty() || name.find_first_of("\\/:") != std::string::npos ||
        !host_folder(s, folder))
        return nullptr;
    auto e = std::make_unique<Element>();
    e->owner = &s;
    e->name = name;
    e->storage = 2;
    e->stage = stage;
    e->host = folder + "/" + name;
    remove_dead_temporaries(e->host);
    std::string windows;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        windows = s.folder + name;
    }
    if (!file_exists(e->host))
        return nullptr;
    e->file = open_file(s, windows, "rb");
    vrx::VirtualFile* f = vrx::as_virtual_file(e->file);
    if (!f || !read_container(*f, e->entries)) {
        // Not attached to the file yet, so the element would not be freed by this close; the file
        // is closed by hand and the unique_ptr frees the rest.
        close_file(s, e->file);
        return nullptr;
    }
    e->ever_saved = true;
    return e;
}

// Names match without regard to case. The result points into `entries` and is good only until the
// list changes.
const std::string* find_entry(const Element& e, const std::string& name) {
    for (const auto& [n, bytes] : e.entries)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return &bytes;
    return nullptr;
}

void put_entry(Element& e, const std::string& name, std::string bytes) {
    for (auto& [n, b] : e.entries)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            // A replaced entry keeps its place and the spelling of its stored name.
            b = std::move(bytes);
            return;
        }
    e.entries.emplace_back(name, std::move(bytes));
}

bool remove_entry(Element& e, const std::string& name) {
    for (auto it = e.entries.begin(); it != e.entries.end(); ++it)
        if (strcasecmp(it->first.c_str(), name.c_str()) == 0) {
            e.entries.erase(it);
            return true;
        }
    return false;
}

InfoDoc* document(Element& e) {
    if (!e.doc && !e.doc_tried) {
        // Set before the attempt, so a missing or damaged entry is tried once and later calls
        // answer null straight away.
        e.doc_tried = true;
        std::string text;
        if (const std::string* stored = find_entry(e, kInfoEntry))
            if (decode_entry(kInfoEntry, *stored, text))
                e.doc = InfoDoc::parse(text);
    }
    return e.doc.get();
}

bool refresh_info(Element& e) {
    // Without a readable document the stored entry is left as it is and the call still succeeds.
    if (InfoDoc* doc = document(e)) {
        std::string text, stored;
        if (!doc->serialize(text) || !encode_entry(kInfoEntry, text, stored))
            return false;
        put_entry(e, kInfoEntry, std::move(stored));
    }
    return true;
}

bool container_bytes(Element& e, std::string& out) {
    return refresh_info(e) && write_container(e.entries, out);
}

bool add_sample(Element& e, std::string_view content, const std::string& id) {
    InfoDoc* doc = document(e);
    if (!doc)
        return false;
    std::string stored;
    if (id.size() != 32 || !encode_entry(id, content, stored))
        return false;
    bool had_entry = find_entry(e, id) != nullptr;
    // A full copy is needed only when an entry is replaced; a new one can be undone by removing
    // it.
    Entries before;
    if (had_entry)
        before = e.entries;
    put_entry(e, id, std::move(stored));
    xmlNodePtr file = doc->add_file(id);
    bool was_changed = e.changed;
    e.changed = true;
    // A disk element holds the sample durably before the caller may drop the original; the
    // entry and its File element are written together or not at all.
    if (file && (e.storage != 2 || persist(e, false))) {
        quarantine::test_pause("sample-durable");
        return true;
    }
    if (file) {
        // xmlFreeNode does not detach a node from its tree, so it has to be unlinked first.
        xmlUnlinkNode(file);
        xmlFreeNode(file);
    }
    if (had_entry)
        e.entries = std::move(before);
    else
        remove_entry(e, id);
    e.changed = was_changed;
    return false;
}

bool fetch(Element& e, const std::string& name, std::string& out) {
    // The document as it stands, saved or not.
    if (strcasecmp(name.c_str(), kInfoEntry) == 0 && e.doc)
        return e.doc->serialize(out);
    const std::string* stored = find_entry(e, name);
    std::string content;
    if (!stored || !decode_entry(name, *stored, content))
        return false;
    // A sample's name is the MD5 of its content, so damaged content is refused here and `out`
    // stays untouched.
    if (strcasecmp(name.c_str(), kInfoEntry) != 0 && crypto::md5_hex(content) != name)
        return false;
    out = std::move(content);
    return true;
}

bool fetch_to(Element& e, const std::string& name, vrx::VirtualFile& out) {
    if (strcasecmp(name.c_str(), kInfoEntry) == 0) {
        std::string text;
        return fetch(e, name, text) && out.seek(0, 0) == 0 && out.truncate(0) &&
               out.write(text.data(), text.size()) == int64_t(text.size());
    }
    // The entry is deciphered in place, so a second fetch at the same time would find it in plain
    // or half-changed form.
    std::lock_guard<std::mutex> g(e.entries_lock);
    std::string* stored = nullptr;
    for (auto& [n, bytes] : e.entries)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            stored = &bytes;
    // Deciphering comes last in this chain: a failure of the output before it leaves the stored
    // entry enciphered.
    if (!stored || stored->empty() || stored->size() % 8 != 0 || !out.writable() ||
        out.seek(0, 0) != 0 || !out.truncate(0) || !crypto::entry_decrypt(name, *stored))
        return false;
    std::string_view packed;
    // The member goes straight into the output; the file system then gives its digest.
    std::string digest;
    bool ok = strip_padding(*stored, packed) && unpack_into(packed, out) &&
              sample_id(e.owner->fs, &out, digest) && digest == name;
    // Runs whether or not unpacking worked, and only after it, since `packed` points into the same
    // bytes.
    if (!crypto::entry_encrypt(name, *stored))
        e.broken = true;
    if (!ok)
        out.truncate(0);
    return ok;
}

bool close_element(Element& e) {
    if (e.storage != 2 || e.report || e.deleted)
        return true;
    // A created element is written even without samples; an opened one only if it changed and its
    // document could be read.
    bool wanted = e.stage == 1 || (e.changed && e.doc);
    // A file the file system reports unusable (deleted under the element) is not written
    // again; changes it should have taken are lost, and the close says so.
    if (unusable(e.owner->fs, e.file))
        return !wanted;
    return wanted ? persist(e, true) : true;
}

bool delete_element(Element& e) {
    // The handle stays live until it is closed; this flag keeps close_element from writing the
    // container again.
    e.deleted = true;
    e.entries.clear();
    e.doc.reset();
    if (e.storage != 2)
        return true;
    bool ok = remove_file(e.host);
    remove_file(part_path(e));
    return ok;
}

} // namespace quarhandler
