// The handle of the library and the state of one opened element or report. Handles given to
// callers are checked against the live-handle set before use.
#pragma once

#include "info_doc.h"
#include "vfile.h"
#include "zip_box.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarhandler {

inline constexpr const char* kInfoEntry = "QEINFO";

struct System {
    int mode = 0;
    void* fs = nullptr;  // the virtual file system every element and report is a file of
    void* fss = nullptr; // the file-scanning instance whose folder walk finds the elements
    std::mutex mu;       // guards the options and keys
    std::string folder;  // Windows path with a final backslash
    int option2 = 1024000;
    int option5 = 1;
    bool signature = true;
    std::string key;  // configured public key text (string option 2)
    int key_bits = 0; // option 3
    std::string generated_public, generated_private;
    int generated_bits = 0;
};

struct Element {
    System* owner = nullptr;
    // The element's virtual file (the handle given to callers), which holds this state in its
    // user-data slot: closing the file frees the state. A disk element's file names its
    // container ("<name>.part" until its first save), a memory element's is a memory file.
    void* file = nullptr;
    std::string name;
    int storage = 2;  // 1 memory, 2 disk
    int stage = 1;    // 1 created, 2 opened, 3 reached by enumeration
    std::string host; // container path of a disk element
    Entries entries;  // encoded entries
    std::unique_ptr<InfoDoc> doc;
    bool doc_tried = false;
    bool changed = false;
    bool ever_saved = false;
    bool deleted = false; // closing a deleted element only releases it
    int kind = 0;         // report kind, 0 for a plain element
    bool report = false;
    std::string pkey;
    int pkey_bits = 0;
    // Held while a fetch has an entry deciphered in place (and by report dumps reading them).
    std::mutex entries_lock;
    // Set when an entry could not be enciphered again: the element is never written back.
    bool broken = false;
};

// Live-handle set: every handle given out, with its kind and its library handle.
enum class HandleKind { System, Element, ElementWalk, SampleWalk, SampleId };
void register_handle(void* p, HandleKind k, System* owner);
void forget_handle(void* p);
bool live_handle(void* p, HandleKind k, System* owner);

// Element handles: the element's virtual file, with the state attached; null (everything
// released) on failure. A memory file is made for an element that has none.
void* attach_element(System& s, std::unique_ptr<Element> e);
// The element behind a live handle of `s`, or null.
Element* element_of(System* s, void* handle);
// Closes the element's file, which frees the element.
void release_element(Element* e);

// Element operations (disk elements persist through disk_files).
bool host_folder(System& s, std::string& out);
std::unique_ptr<Element> create_element(System& s, const std::string& name);
std::unique_ptr<Element> open_element(System& s, const std::string& name, int stage);
InfoDoc* document(Element& e);
const std::string* find_entry(const Element& e, const std::string& name);
void put_entry(Element& e, const std::string& name, std::string bytes);
bool remove_entry(Element& e, const std::string& name);
// Stores the current document as the QEINFO entry.
bool refresh_info(Element& e);
// The complete container: entries with the current document as QEINFO.
bool container_bytes(Element& e, std::string& out);
// Stores a sample under its id (the digest the file system gives for the sample's file).
bool add_sample(Element& e, std::string_view content, const std::string& id);
// Decoded content of an entry; a sample that does not hash to its name is refused.
bool fetch(Element& e, const std::string& name, std::string& out);
// The same written into `out` (truncated first) without a copy of the whole sample: the stored
// entry is deciphered in place for the read and enciphered again afterwards. A sample that does
// not hash to its id leaves `out` empty and fails.
bool fetch_to(Element& e, const std::string& name, vrx::VirtualFile& out);
// Saves by storage and stage; false when a needed write failed.
bool close_element(Element& e);
bool delete_element(Element& e);

} // namespace quarhandler
