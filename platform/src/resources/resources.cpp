// Finding resources by type, name and language, and the string tables.
#include "kernel/module_table.h"
#include "resource_tree.h"
#include "core/root.h"
#include "core/textconv.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace winlayer {
namespace {

// Looks up resources by type, name and language and copies strings out of string tables. Each
// look-up gets the module's tree from module_resources, which reads a file again when its stamp
// has changed, and picks an entry from it. A found resource is handed out as the address of its
// entry, and LoadResource and SizeofResource read that entry back. This works because the cache
// keeps the trees it has stored, current or retired, for the life of the process; its mutex guards
// both lists.
struct Cached {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::shared_ptr<const ResTree> tree;
};

struct Cache {
    std::mutex mu;
    std::map<std::string, Cached> files; // by host path
    // Trees of files that changed while loaded: kept, so pointers handed out stay valid.
    std::vector<std::shared_ptr<const ResTree>> retired;
};

Cache& cache() {
    static Cache* c = new Cache; // never destroyed: resource pointers outlive static teardown
    return *c;
}

// Device and inode tell a different file under the same path; size and time tell one rewritten in
// place.
bool same_file(const Cached& c, const struct stat& st) {
    return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
           c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

template <class C> ResId id_from_text(const C* s) {
    ResId id;
    // Must come before any read through s, because an ordinal is a number below 0x10000 passed as
    // a pointer. A fresh ResId is taken to be numeric; the text path alone clears the flag.
    if (IS_INTRESOURCE(s)) {
        id.number = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(s));
        return id;
    }
    std::u16string text;
    if constexpr (sizeof(C) == 1)
        text = utf8_to_utf16(acp_to_utf8(std::string_view(s, strnlen(s, 32767))));
    else
        for (const C* p = s; *p && text.size() < 32767; ++p)
            text.push_back(static_cast<char16_t>(*p));
    if (text.size() > 1 && text[0] == u'#') {
        // The range is tested at each digit, so n cannot overflow. "#123" becomes ordinal 123;
        // "#70000" passes 0xFFFF at its last digit and "#12a" stops at the letter, so both stay
        // text names.
        uint32_t n = 0;
        bool digits = true;
        for (size_t i = 1; i < text.size() && digits; ++i) {
            digits = text[i] >= u'0' && text[i] <= u'9';
            n = n * 10 + (text[i] - u'0');
            if (n > 0xFFFF)
                digits = false;
        }
        if (digits) {
            id.number = static_cast<uint16_t>(n);
            return id;
        }
    }
    id.numeric = false;
    // The parsers fold stored names the same way, which makes the comparison ignore case.
    id.text = res_fold(std::move(text));
    return id;
}

// The entries of a type and name, checking the error order: no resources, type, name.
std::vector<const ResEntry*> candidates(const ResTree& tree, const ResId& type, const ResId& name) {
    if (tree.entries.empty())
        throw ResFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    std::vector<const ResEntry*> out;
    bool type_seen = false;
    for (const ResEntry& e : tree.entries)
        if (e.type == type) {
            type_seen = true;
            if (e.name == name)
                out.push_back(&e);
        }
    if (!type_seen)
        throw ResFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
    if (out.empty())
        throw ResFailure{ERROR_RESOURCE_NAME_NOT_FOUND};
    return out;
}

template <class T, class F> T run(T fail, F&& body) noexcept {
    try {
        return body();
    } catch (const ResFailure& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

// The string `id` of the tables as UTF-16 (pointer into the resource and length).
bool find_string(HMODULE module, UINT id, const char16_t*& text, size_t& length) {
    // Strings lie in blocks of 16: id 100 is in block (100 >> 4) + 1 = 7, at slot 100 & 15 = 4.
    auto tree = module_resources(module);
    const ResEntry& block =
        res_find(*tree, res_id_number(6), res_id_number(static_cast<uint16_t>((id >> 4) + 1)));
    const ByteView v(block.data, block.size);
    size_t off = 0;
    // A slot is a 16-bit length and that many units, with no index to jump by, so the slots before
    // the wanted one are stepped over. An empty slot still takes its two length bytes.
    for (UINT i = 0; i <= (id & 15); ++i) {
        uint16_t n;
        if (!v.u16(off, n) || !v.has(off + 2, size_t(n) * 2))
            return false; // a block cut short holds no more strings
        if (i == (id & 15)) {
            // Points into the tree, which outlives this call because the cache holds it too.
            text = reinterpret_cast<const char16_t*>(block.data + off + 2);
            length = n;
            return true;
        }
        off += 2 + size_t(n) * 2;
    }
    return false;
}

// Copies UTF-16 units out of a resource, which need not be aligned.
std::u16string unaligned_text(const char16_t* p, size_t n) {
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), p, n * 2);
    return s;
}

} // namespace

std::shared_ptr<const ResTree> module_resources(HMODULE module) {
    std::string host = module ? module_host_path(module) : program_host_path();
    if (host.empty())
        throw ResFailure{ERROR_INVALID_HANDLE};
    // The stamp is taken before the file is read. If the file changes in between, the old stamp
    // fails the next comparison and the file is read again.
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        throw ResFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        auto it = c.files.find(host);
        if (it != c.files.end() && same_file(it->second, st))
            return it->second.tree;
    }
    // Loaded without the lock, so a slow read does not hold up other look-ups. Two threads may
    // load the same file; the later one to store its tree retires the other's, and both stay
    // valid.
    auto tree = load_resource_file(host);
    if (!tree)
        throw ResFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.files.find(host);
    if (it != c.files.end())
        c.retired.push_back(std::move(it->second.tree));
    c.files[host] = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, tree};
    return tree;
}

ResId res_id_from(LPCSTR s) {
    return id_from_text(s);
}
ResId res_id_from(LPCWSTR s) {
    return id_from_text(s);
}
ResId res_id_number(uint16_t n) {
    ResId id;
    id.number = n;
    return id;
}

std::vector<uint16_t> res_language_order() {
    const LANGID ui = GetUserDefaultUILanguage();
    const LANGID user = GetUserDefaultLangID();
    // With interface language 0x0407 and user language 0x0C07 the order is 0x0407, 0x0C07, 7, 7,
    // 0, 1033. A repeat does no harm, as the first match ends the search.
    std::vector<uint16_t> order = {ui,
                                   user,
                                   static_cast<uint16_t>(PRIMARYLANGID(user)),
                                   static_cast<uint16_t>(PRIMARYLANGID(ui)),
                                   0,
                                   1033};
    return order;
}

const ResEntry& res_find(const ResTree& tree, const ResId& type, const ResId& name) {
    const auto found = candidates(tree, type, name);
    // The language loop is the outer one, so a better language wins over an earlier entry. With no
    // match the first entry serves; there is one, because candidates throws rather than return an
    // empty list.
    for (uint16_t lang : res_language_order())
        for (const ResEntry* e : found)
            if (e->language == lang)
                return *e;
    return *found.front();
}

const ResEntry& res_find_exact(const ResTree& tree, const ResId& type, const ResId& name,
                               uint16_t language) {
    const auto found = candidates(tree, type, name);
    // Unlike res_find there is no wider fallback: asking for 1031 where 1033 alone exists fails.
    for (uint16_t lang : {language, uint16_t(0)})
        for (const ResEntry* e : found)
            if (e->language == lang)
                return *e;
    throw ResFailure{ERROR_RESOURCE_LANG_NOT_FOUND};
}

} // namespace winlayer

using namespace winlayer;

namespace {

template <class C> HRSRC find_export(HMODULE module, const C* name, const C* type) {
    return run<HRSRC>(nullptr, [&] {
        if (!name || !type)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        auto tree = module_resources(module);
        const ResEntry& e = res_find(*tree, res_id_from(type), res_id_from(name));
        // The entry's address is the handle. The local tree pointer ends here, but the cache keeps
        // the tree alive.
        return reinterpret_cast<HRSRC>(const_cast<ResEntry*>(&e));
    });
}

// Takes type before name, the reverse of find_export, following the argument order of the two
// Windows calls.
template <class C> HRSRC find_ex_export(HMODULE module, const C* type, const C* name, WORD lang) {
    return run<HRSRC>(nullptr, [&] {
        if (!name || !type)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        auto tree = module_resources(module);
        const ResEntry& e = res_find_exact(*tree, res_id_from(type), res_id_from(name), lang);
        return reinterpret_cast<HRSRC>(const_cast<ResEntry*>(&e));
    });
}

} // namespace

WL_API HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    return find_export(module, name, type);
}
WL_API HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    return find_export(module, name, type);
}
WL_API HRSRC WINAPI FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
    return find_ex_export(module, type, name, language);
}
WL_API HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    return find_ex_export(module, type, name, language);
}

// The HGLOBAL is the address of the bytes themselves, so LockResource can return it unchanged.
WL_API HGLOBAL WINAPI LoadResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* e = reinterpret_cast<const ResEntry*>(resource);
    // An empty resource still answers a handle: its bytes are a zero-length block.
    static const uint8_t kEmpty = 0;
    return const_cast<uint8_t*>(e->data ? e->data : &kEmpty);
}

WL_API LPVOID WINAPI LockResource(HGLOBAL data) {
    return data;
}

WL_API DWORD WINAPI SizeofResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const ResEntry*>(resource)->size;
}

// The bytes belong to the cached tree, so there is nothing to release; FALSE is the success answer
// of this Windows call.
WL_API BOOL WINAPI FreeResource(HGLOBAL) {
    return FALSE;
}

WL_API int WINAPI LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
    return run<int>(0, [&] {
        if (!buffer || size <= 0)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        // Cleared first, so a missing string leaves an empty text even when the look-up throws.
        buffer[0] = 0;
        const char16_t* p;
        size_t n;
        if (!find_string(module, id, p, n) || n == 0)
            return 0;
        const std::u16string w = unaligned_text(p, n);
        std::string text = utf8_to_acp(utf16_to_utf8(w.data(), static_cast<ptrdiff_t>(w.size())));
        // size counts the terminator: with size 4, Hello is cut to Hel and 3 is returned.
        const size_t copy = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, text.data(), copy);
        buffer[copy] = 0;
        return static_cast<int>(copy);
    });
}

WL_API int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
    return run<int>(0, [&] {
        if (!buffer || size < 0)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        const char16_t* p;
        size_t n;
        const bool found = find_string(module, id, p, n);
        // Size 0 asks for the text in place: buffer receives a pointer into the resource instead
        // of characters. That text need not end in a zero, so the caller has to use the returned
        // length.
        if (size == 0) {
            const LPCWSTR text = found ? p : nullptr;
            std::memcpy(buffer, &text, sizeof text);
            return found ? static_cast<int>(n) : 0;
        }
        buffer[0] = 0;
        if (!found || n == 0)
            return 0;
        const size_t copy = std::min(n, static_cast<size_t>(size - 1));
        std::memcpy(buffer, p, copy * 2);
        buffer[copy] = 0;
        return static_cast<int>(copy);
    });
}
