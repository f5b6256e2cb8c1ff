// winshell: plays Explorer's part for context-menu handlers. For a selection of paths it makes
// the selection's data object ("Shell IDList Array"), loads the approved handlers registered
// for it (HKCR\*, lnkfile, Folder and Drive \shellex\ContextMenuHandlers), calls Initialize and
// QueryContextMenu on a single-threaded apartment and prints the menu; `invoke` then calls
// InvokeCommand with a command offset.
//
//   winshell menu <path>...            one line per item: offset, state, text, help text
//   winshell invoke <offset> <path>... the handler whose commands include <offset> runs it
//
// Exit codes: 0 done, 1 no handler or command, 2 bad use or a selection that cannot be made.
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// Builds a context menu from registered shell extensions, then lists it or runs one of its
// commands. main checks the arguments and opens the apartment; run makes a Selection, whose parent
// list, data object and attributes feed classes_for and query. query gathers candidates through
// add_handlers, starts them and gives each a range of menu ids, by which print_menu finds an
// item's handler again. Initialize has to come before QueryContextMenu, and the COM objects have
// to be released before CoUninitialize.
constexpr const char* kApproved =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Ids start at 1, so an item with id 0 falls in no handler's range.
constexpr UINT kFirstId = 1;
constexpr UINT kLastId = 0x7FFF;
// What Explorer passes for a selection in a folder view.
constexpr UINT kMenuFlags = CMF_CANRENAME | CMF_ITEMMENU;

int usage() {
    std::fprintf(stderr, "usage: winshell menu <path>...\n"
                         "       winshell invoke <offset> <path>...\n");
    return 2;
}

// Gives an empty string for a missing key, a missing value or a type other than REG_SZ, so callers
// cannot tell these apart from empty text. A null name reads the key's default value.
std::string reg_text(HKEY root, const std::string& key, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return {};
    char buf[1024] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even when the
    // stored data has no zero at its end.
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return std::string(buf, strnlen(buf, sizeof buf));
}

// The value's presence under the class id is what counts; its data is not read. If the Approved
// key cannot be opened, no handler passes.
bool approved(const std::string& clsid_text) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    bool ok =
        RegQueryValueExA(k, clsid_text.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

// One handler's registration and, once query has started it, its share of the menu: ids first up
// to but not including first + count. The struct has no destructor, so copies share the menu
// pointer without a reference of their own, and run releases it once from the final list.
struct Handler {
    std::string type; // the HKCR class it was registered under
    std::string clsid_text;
    CLSID clsid{};
    IContextMenu* menu = nullptr;
    UINT first = 0;
    UINT count = 0;
};

// The classes whose handlers serve the selection's first item, in Explorer's order.
std::vector<std::string> classes_for(const std::string& path, SFGAOF attributes) {
    // Takes "C:" and "C:\" as drives by their length and the colon in second place; a longer path
    // such as "C:\a" goes on to the attribute tests.
    const bool drive = path.size() <= 3 && path.size() >= 2 && path[1] == ':';
    if (drive)
        return {"Drive", "Folder"};
    // A link that also reports itself as a folder is kept out of this case, so it gets the "*" and
    // "lnkfile" handlers.
    if ((attributes & SFGAO_FOLDER) && !(attributes & SFGAO_LINK))
        return {"Folder"};
    std::vector<std::string> out{"*"};
    if (attributes & SFGAO_LINK)
        out.push_back("lnkfile");
    return out;
}

// Appends to a list shared by all classes of the selection, so the order of the calls sets the
// order of the menu. A class without a handlers key adds nothing.
void add_handlers(const std::string& type, std::vector<Handler>& out) {
    const std::string key = type + "\\shellex\\ContextMenuHandlers";
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The subkey's default value normally holds the class id, with the subkey name as a free
        // label.
        std::string text = reg_text(HKEY_CLASSES_ROOT, key + "\\" + name, nullptr);
        if (text.empty())
            text = name; // a handler may be named by its class id
        // Widening char by char is enough because a class id in text form is plain ASCII.
        std::u16string wide(text.begin(), text.end());
        Handler h;
        h.type = type;
        h.clsid_text = text;
        // Text that is no class id is dropped without a message.
        if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &h.clsid)))
            continue;
        // A handler registered under two classes is kept once, under the class that was read
        // first. For a drive, one listed under both Drive and Folder keeps Drive, and query later
        // opens that key for it.
        bool seen = false;
        for (const Handler& o : out)
            seen = seen || o.clsid == h.clsid;
        if (seen)
            continue;
        if (!approved(text)) {
            std::fprintf(stderr, "winshell: %s is not approved\n", text.c_str());
            continue;
        }
        out.push_back(h);
    }
    RegCloseKey(k);
}

// Owns the item lists, the parent list and the data object of the selected paths. make is to be
// called once, with at least one path, and the getters are meaningful only after it has returned
// true. What they return stays owned by this object, so it must outlive the handlers' use of it.
class Selection {
public:
    // Also runs after a make that stopped halfway: ILFree accepts null, and data_ is checked
    // before its release.
    ~Selection() {
        for (LPITEMIDLIST p : full_)
            ILFree(p);
        ILFree(parent_);
        if (data_)
            data_->Release();
    }

    // False with a message when a path is no object of the namespace.
    bool make(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            LPITEMIDLIST pidl = ILCreateFromPathA(p.c_str());
            if (!pidl) {
                std::fprintf(stderr, "winshell: %s: error %lu\n", p.c_str(),
                             static_cast<unsigned long>(GetLastError()));
                return false;
            }
            // Stored at once, so the destructor frees the lists already made if a later path
            // fails.
            full_.push_back(pidl);
        }
        // When this succeeds it has already replaced full_ and set parent_, so the folder
        // comparison below must not run.
        if (on_desktop())
            return finish(true);
        // One parent folder for all, as Explorer's views give; else the desktop and full lists.
        parent_ = ILClone(full_[0]);
        ILRemoveLastID(parent_);
        bool common = true;
        for (LPITEMIDLIST p : full_) {
            // Compares the parents as raw bytes, on a clone because ILRemoveLastID shortens the
            // list in place. "C:\a\x" and "C:\a\y" share a parent; "C:\a\x" and "C:\b\y" do not.
            LPITEMIDLIST q = ILClone(p);
            ILRemoveLastID(q);
            common = common && ILGetSize(q) == ILGetSize(parent_) &&
                     std::memcmp(q, parent_, ILGetSize(q)) == 0;
            ILFree(q);
        }
        if (!common)
            while (ILRemoveLastID(parent_)) {
            }
        return finish(!common);
    }

    LPCITEMIDLIST parent() const { return parent_; }
    IDataObject* data() const { return data_; }
    SFGAOF attributes() const { return attributes_; }

private:
    // Items that all lie directly in the user's or the common desktop folder become the
    // desktop's own items, as Explorer's desktop hands them.
    bool on_desktop() {
        IShellFolder* desk = nullptr;
        IEnumIDList* e = nullptr;
        if (FAILED(SHGetDesktopFolder(&desk)))
            return false;
        HRESULT hr = desk->EnumObjects(
            nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &e);
        desk->Release();
        if (FAILED(hr))
            return false;
        std::vector<std::string> wanted;
        // Both sides are compared as file system paths, because the same file has a different item
        // list when reached through the desktop folder than through its drive. An item without a
        // path leaves the zeroed buffer empty.
        for (LPITEMIDLIST p : full_) {
            char path[MAX_PATH] = {};
            SHGetPathFromIDListA(p, path);
            wanted.push_back(path);
        }
        std::vector<LPITEMIDLIST> found(full_.size(), nullptr);
        LPITEMIDLIST item = nullptr;
        ULONG got = 0;
        while (e->Next(1, &item, &got) == S_OK && got == 1) {
            char path[MAX_PATH] = {};
            bool used = false;
            if (SHGetPathFromIDListA(item, path))
                for (size_t i = 0; i < wanted.size() && !used; ++i)
                    if (!found[i] && strcasecmp(path, wanted[i].c_str()) == 0) {
                        found[i] = item;
                        used = true;
                    }
            if (!used)
                ILFree(item);
        }
        e->Release();
        bool all = true;
        for (LPITEMIDLIST f : found)
            all = all && f;
        // All or nothing: with one path not on the desktop, the items found so far are freed and
        // full_ stays as it was for make to carry on with.
        if (!all) {
            for (LPITEMIDLIST f : found)
                ILFree(f);
            return false;
        }
        // The new lists take the place of the old ones, which must be freed first; from here the
        // destructor owns the found items.
        for (LPITEMIDLIST p : full_)
            ILFree(p);
        full_ = found;
        // Two zero bytes are an item list with no items, the desktop itself. It comes from the COM
        // task allocator because ILFree will release it.
        parent_ = static_cast<LPITEMIDLIST>(CoTaskMemAlloc(2));
        std::memset(parent_, 0, 2);
        return true;
    }

    // The data object of the selection: the items' lists relative to parent_ (whole lists when
    // `whole`), from the folder that holds them.
    bool finish(bool whole) {
        std::vector<PCUITEMID_CHILD> items;
        for (LPITEMIDLIST p : full_)
            items.push_back(whole ? p : ILFindLastID(p));
        IShellFolder* folder = nullptr;
        HRESULT hr;
        // A size of 2 is the terminator alone, so the folder is the desktop. Otherwise all items
        // share one parent, and binding to the first item's parent serves them all.
        if (ILGetSize(parent_) <= 2)
            hr = SHGetDesktopFolder(&folder);
        else
            hr = SHBindToParent(full_[0], IID_IShellFolder, reinterpret_cast<void**>(&folder),
                                nullptr);
        if (FAILED(hr)) {
            std::fprintf(stderr, "winshell: no folder: 0x%08lx\n", static_cast<unsigned long>(hr));
            return false;
        }
        // The call reads this as the set of attributes wanted and writes back those the item has.
        // Only the first item is asked, which is also the one classes_for goes by.
        attributes_ = SFGAO_FOLDER | SFGAO_LINK | SFGAO_FILESYSTEM;
        folder->GetAttributesOf(1, &items[0], &attributes_);
        hr = folder->GetUIObjectOf(nullptr, static_cast<UINT>(items.size()), items.data(),
                                   IID_IDataObject, nullptr, reinterpret_cast<void**>(&data_));
        folder->Release();
        if (FAILED(hr)) {
            std::fprintf(stderr, "winshell: no data object: 0x%08lx\n",
                         static_cast<unsigned long>(hr));
            return false;
        }
        return true;
    }

    std::vector<LPITEMIDLIST> full_;
    LPITEMIDLIST parent_ = nullptr;
    IDataObject* data_ = nullptr;
    SFGAOF attributes_ = 0;
};

// Loads, initialises and asks each handler for its items; the handlers that added any stay.
void query(const Selection& sel, const std::vector<std::string>& classes, HMENU menu,
           std::vector<Handler>& handlers) {
    std::vector<Handler> found;
    for (const std::string& c : classes)
        add_handlers(c, found);
    UINT next = kFirstId;
    for (Handler& h : found) {
        IShellExtInit* init = nullptr;
        HRESULT hr = CoCreateInstance(h.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                      reinterpret_cast<void**>(&init));
        if (FAILED(hr)) {
            std::fprintf(stderr, "winshell: %s: create 0x%08lx\n", h.clsid_text.c_str(),
                         static_cast<unsigned long>(hr));
            continue;
        }
        // Initialize gets the key of the class the handler was registered under, or null when it
        // cannot be opened. The handle is closed right after the call.
        HKEY key = nullptr;
        RegOpenKeyExA(HKEY_CLASSES_ROOT, h.type.c_str(), 0, KEY_READ, &key);
        hr = init->Initialize(sel.parent(), sel.data(), key);
        if (key)
            RegCloseKey(key);
        // The menu interface is asked of the same object that was initialised; a second instance
        // would know nothing of the selection. Its reference keeps the object alive after init is
        // released.
        if (SUCCEEDED(hr))
            hr = init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&h.menu));
        init->Release();
        if (FAILED(hr)) {
            std::fprintf(stderr, "winshell: %s: initialize 0x%08lx\n", h.clsid_text.c_str(),
                         static_cast<unsigned long>(hr));
            continue;
        }
        // Inserting at the current count places each handler's items after those of the handlers
        // before it.
        const int index = GetMenuItemCount(menu);
        hr = h.menu->QueryContextMenu(menu, static_cast<UINT>(index), next, kLastId, kMenuFlags);
        std::printf("handler %s %s 0x%08lx\n", h.type.c_str(), h.clsid_text.c_str(),
                    static_cast<unsigned long>(hr));
        h.first = next;
        // On success the code part of the HRESULT is the highest command offset used plus one. If
        // the first handler returns 3 it holds ids 1 to 3, and the next one starts at 4. A failure
        // counts as 0, so its range matches no id.
        h.count = SUCCEEDED(hr) ? HRESULT_CODE(hr) : 0;
        next += h.count;
        // A handler without commands is kept as well, because its menu reference still has to be
        // released by run.
        handlers.push_back(h);
    }
}

// Joins the words with commas, as in "checked,grayed", and gives "-" when none apply so that the
// printed column is not empty.
std::string state_text(UINT state) {
    std::string s;
    auto add = [&](const char* w) { s += s.empty() ? w : std::string(",") + w; };
    if (state & MF_SEPARATOR)
        add("separator");
    if (state & MF_POPUP)
        add("popup");
    if (state & MF_CHECKED)
        add("checked");
    if (state & MF_GRAYED)
        add("grayed");
    return s.empty() ? "-" : s;
}

void print_menu(HMENU menu, const std::vector<Handler>& handlers) {
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        const UINT id = GetMenuItemID(menu, i);
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        char text[520] = {};
        GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
        char help[520] = {};
        long offset = -1;
        // Turns the menu id back into the handler's own offset: with a range starting at 4, id 5
        // is offset 1. Popups report UINT(-1) and keep offset -1, as does an item outside the
        // ranges.
        for (const Handler& h : handlers)
            if (id != UINT(-1) && id >= h.first && id < h.first + h.count) {
                offset = static_cast<long>(id - h.first);
                // The handler fills the buffer itself, so text left by a failed call is discarded
                // and the last byte is forced to zero.
                if (FAILED(h.menu->GetCommandString(offset, GCS_HELPTEXTA, nullptr, help,
                                                    sizeof help)))
                    help[0] = 0;
                help[sizeof help - 1] = 0;
            }
        std::printf("item %d offset %ld %s \"%s\" help \"%s\"\n", i, offset,
                    state_text(state).c_str(), text, help);
    }
}

// Declares sel first, so the data object outlives the handlers, which are released before the
// return.
int run(const std::string& cmd, long offset, const std::vector<std::string>& paths) {
    Selection sel;
    if (!sel.make(paths))
        return 2;
    HMENU menu = CreatePopupMenu();
    std::vector<Handler> handlers;
    query(sel, classes_for(paths[0], sel.attributes()), menu, handlers);
    int rc = handlers.empty() ? 1 : 0;
    if (cmd == "menu") {
        print_menu(menu, handlers);
    } else {
        rc = 1;
        for (const Handler& h : handlers) {
            // Offsets count from each handler's own start, so the first handler with enough
            // commands is taken: with counts of 1 and 4, offset 2 runs the second handler's third
            // command.
            if (offset < 0 || UINT(offset) >= h.count)
                continue;
            CMINVOKECOMMANDINFO info{};
            info.cbSize = sizeof info;
            // A verb whose high word is zero is read as a command offset and not as a string
            // pointer, and it is relative to the handler, not a menu id.
            info.lpVerb = MAKEINTRESOURCEA(offset);
            info.nShow = SW_SHOWNORMAL;
            HRESULT hr = h.menu->InvokeCommand(&info);
            std::printf("invoked %s offset %ld 0x%08lx\n", h.clsid_text.c_str(), offset,
                        static_cast<unsigned long>(hr));
            rc = SUCCEEDED(hr) ? 0 : 1;
            break;
        }
        if (rc && handlers.size())
            std::fprintf(stderr, "winshell: no command at offset %ld\n", offset);
    }
    for (Handler& h : handlers)
        h.menu->Release();
    DestroyMenu(menu);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string cmd = argv[1];
    int first = 2;
    long offset = 0;
    if (cmd == "invoke") {
        if (argc < 4)
            return usage();
        char* end = nullptr;
        offset = std::strtol(argv[2], &end, 10);
        // The whole argument has to be a number: "3x" stops at the x and is refused.
        if (!end || *end || offset < 0)
            return usage();
        first = 3;
    } else if (cmd != "menu") {
        return usage();
    }
    std::vector<std::string> paths(argv + first, argv + argc);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fprintf(stderr, "winshell: no apartment\n");
        return 2;
    }
    // The selection and the handlers are gone when run returns, so nothing of theirs is released
    // after CoUninitialize has closed the apartment.
    int rc = run(cmd, offset, paths);
    std::fflush(stdout);
    CoUninitialize();
    return rc;
}
