// The registrar of registry scripts (see registrar.h): a parser into a key tree, then one
// pass that registers or unregisters it.
#include "com_internal.h"
#include "kernel/paths.h"
#include "shell/shell_link.h"
#include "core/textconv.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

// Turns a registry script into registry changes. A recursive-descent parser reads the text,
// substitutes %NAME% replacements and builds a tree of keys and values, which is then walked
// either to create keys or to delete them. The COM object's entry points for strings, files and
// module resources differ in how they fetch the text and meet in one common routine. The
// replacements are the object's shared state, guarded by a mutex, and must be added before the
// call whose script uses them. Parsing ends before the first registry write, so a malformed script
// changes nothing. The last function picks the class object for a CLSID.
WL_API const CLSID CLSID_Registrar = {
    0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};
WL_API const IID IID_IRegistrar = {
    0x44EC053B, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};

namespace winlayer {
namespace {

// The data is in number when dword is set and in text otherwise; set_value reads just one of the
// two.
struct Value {
    std::string name; // empty: the key's default value
    bool dword = false;
    std::string text;
    DWORD number = 0;
};

struct Key {
    std::string name;
    bool no_remove = false, force_remove = false, remove = false;
    bool has_default = false;
    Value def;
    std::vector<Value> values;
    std::vector<Key> children;
};

struct Root {
    // A predefined handle such as HKEY_CLASSES_ROOT, so nobody opens or closes it.
    HKEY hkey;
    Key key;
};

// Holds references to the text and the replacements, so both must outlive the parser. The methods
// share the one cursor p_, and syntax errors leave by exception, which run turns into
// DISP_E_EXCEPTION.
class ScriptParser {
public:
    ScriptParser(const std::string& t, const std::map<std::string, std::string>& repl)
        : t_(t), repl_(repl) {}

    std::vector<Root> parse() {
        std::vector<Root> roots;
        while (!end()) {
            std::string name = word();
            Root r{root_key(name), {}};
            r.key.name = name;
            r.key.no_remove = true;
            expect('{');
            body(r.key);
            roots.push_back(std::move(r));
        }
        return roots;
    }

private:
    [[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }
    void skip() {
        while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_])))
            ++p_;
    }
    bool end() {
        skip();
        return p_ >= t_.size();
    }
    // White space is skipped even when the character does not match, so a caller can test for
    // several characters in turn at the same token.
    bool accept(char c) {
        if (!end() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!accept(c))
            fail("unexpected text");
    }
    // Runs on a token that is already cut out, so spaces or braces inside a replacement cannot
    // split it, and inserted text is not scanned again. With MODULE set to C:\a.dll, "%Module%,1"
    // becomes "C:\a.dll,1", and "%%" gives a single percent sign.
    std::string replace(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '%') {
                out.push_back(s[i]);
                continue;
            }
            size_t e = s.find('%', i + 1);
            if (e == std::string::npos)
                fail("unterminated %");
            std::string k = s.substr(i + 1, e - i - 1);
            if (k.empty()) {
                out.push_back('%');
            } else {
                auto it = repl_.find(k);
                // The exact spelling is tried first, then upper case. A script may thus write
                // %Module% for a stored MODULE, but %MODULE% does not find a stored Module.
                if (it == repl_.end()) {
                    std::string up = k;
                    for (auto& c : up)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    it = repl_.find(up);
                }
                if (it == repl_.end())
                    fail("unknown replacement");
                out += it->second;
            }
            // Lands on the closing percent sign; the loop's own increment then steps past it.
            i = e;
        }
        return out;
    }
    // A bare word or a quoted '...' string ('' is a quote inside).
    std::string word() {
        if (end())
            fail("unexpected end");
        if (t_[p_] == '\'') {
            std::string s;
            ++p_;
            for (;;) {
                if (p_ >= t_.size())
                    fail("unterminated string");
                if (t_[p_] == '\'') {
                    // The look-ahead separates a doubled quote from the closing one: 'it''s'
                    // yields it's.
                    if (p_ + 1 < t_.size() && t_[p_ + 1] == '\'') {
                        s.push_back('\'');
                        p_ += 2;
                        continue;
                    }
                    ++p_;
                    break;
                }
                s.push_back(t_[p_++]);
            }
            return replace(s);
        }
        size_t s = p_;
        // Where a name is due, a brace followed by a hex digit starts a GUID, as in ForceRemove
        // {44EC053A-...}. A brace that opens a body has already been taken by accept or expect.
        if (t_[p_] == '{' && p_ + 1 < t_.size() &&
            std::isxdigit(static_cast<unsigned char>(t_[p_ + 1]))) {
            size_t e = t_.find('}', p_); // a braced GUID is one name
            if (e == std::string::npos)
                fail("unterminated name");
            p_ = e + 1;
            return replace(t_.substr(s, p_ - s));
        }
        while (p_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[p_])) &&
               t_[p_] != '{' && t_[p_] != '}' && t_[p_] != '=')
            ++p_;
        // Nothing was consumed, for instance because the cursor stands on '}' or '='. Failing here
        // keeps body from looping without progress or creating a nameless key.
        if (s == p_)
            fail("expected a name");
        return replace(t_.substr(s, p_ - s));
    }
    HKEY root_key(const std::string& n) {
        static const std::map<std::string, HKEY> roots = {
            {"HKCR", HKEY_CLASSES_ROOT},  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {"HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
            {"HKCU", HKEY_CURRENT_USER},  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {"HKU", HKEY_USERS},          {"HKEY_USERS", HKEY_USERS},
        };
        auto it = roots.find(n);
        if (it == roots.end())
            fail("unknown root");
        return it->second;
    }
    Value value_after_equals(const std::string& name) {
        Value v;
        v.name = name;
        std::string kind = word();
        std::string data = word();
        if (kind == "s") {
            v.text = data;
        } else if (kind == "d") {
            char* e = nullptr;
            // Base 0 lets the prefix choose the radix: "0x10" is 16 and "10" is ten. The end
            // pointer exposes trailing characters, but for empty data it points at the terminator
            // too, hence the separate test for empty.
            unsigned long n = std::strtoul(data.c_str(), &e, 0);
            if (data.empty() || *e)
                fail("bad number");
            v.dword = true;
            v.number = static_cast<DWORD>(n);
        } else {
            fail("unknown value kind");
        }
        return v;
    }
    // Entered just after the opening brace and left just after its matching '}'. If the text ends
    // first, word fails, so an unclosed body is an error.
    void body(Key& k) {
        for (;;) {
            if (accept('}'))
                return;
            std::string w = word();
            if (w == "val") {
                std::string name = word();
                expect('=');
                k.values.push_back(value_after_equals(name));
                continue;
            }
            Key child;
            // Prefix words may be combined in any order; the first word that is not one of them is
            // the key's name.
            for (;;) {
                if (w == "NoRemove")
                    child.no_remove = true;
                else if (w == "ForceRemove")
                    child.force_remove = true;
                else if (w == "Delete")
                    child.remove = true;
                else
                    break;
                w = word();
            }
            child.name = w;
            // The default value comes before the body: Name = s 'text' { ... }. Both parts are
            // optional, and a key with neither is still recorded and created.
            if (accept('=')) {
                child.has_default = true;
                child.def = value_after_equals("");
            }
            if (accept('{'))
                body(child);
            k.children.push_back(std::move(child));
        }
    }

    const std::string& t_;
    size_t p_ = 0;
    const std::map<std::string, std::string>& repl_;
};

// A null name addresses the key's default value. String sizes include the terminating zero, so
// "abc" is written as 4 bytes.
LSTATUS set_value(HKEY k, const Value& v) {
    const char* name = v.name.empty() ? nullptr : v.name.c_str();
    if (v.dword)
        return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), 4);
    return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                          static_cast<DWORD>(v.text.size() + 1));
}

bool register_key(HKEY parent, const Key& k) {
    // A key marked Delete is removed during registration and its values and children are not
    // looked at. Both results are ignored, so a key that is already absent is no error.
    if (k.remove) {
        RegDeleteTreeA(parent, k.name.c_str());
        RegDeleteKeyA(parent, k.name.c_str());
        return true;
    }
    // ForceRemove clears out what an earlier registration left, then goes on to build the key
    // afresh.
    if (k.force_remove) {
        RegDeleteTreeA(parent, k.name.c_str());
        RegDeleteKeyA(parent, k.name.c_str());
    }
    HKEY h;
    if (RegCreateKeyExA(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    if (k.has_default)
        ok = set_value(h, k.def) == ERROR_SUCCESS;
    // The first failure stops further writes below this key, yet control still reaches
    // RegCloseKey. What was written before the failure stays.
    for (auto& v : k.values)
        ok = ok && set_value(h, v) == ERROR_SUCCESS;
    for (auto& c : k.children)
        ok = ok && register_key(h, c);
    RegCloseKey(h);
    return ok;
}

void unregister_key(HKEY parent, const Key& k) {
    // Delete entries act on registration; there is nothing to undo for them here.
    if (k.remove)
        return;
    // Without NoRemove the whole subtree goes, including entries the script does not list, so
    // there is no need to visit the children. With it the key and its default value stay; just the
    // listed values are deleted and the children handled by their own flags.
    if (!k.no_remove) {
        RegDeleteTreeA(parent, k.name.c_str());
        RegDeleteKeyA(parent, k.name.c_str());
        return;
    }
    HKEY h;
    if (RegOpenKeyExA(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS)
        return;
    for (auto& v : k.values)
        RegDeleteValueA(h, v.name.c_str());
    for (auto& c : k.children)
        unregister_key(h, c);
    RegCloseKey(h);
}

// Replacements persist across calls on the same object until ClearReplacements. The bool passed
// down by the public methods is true for registering and false for unregistering.
class Registrar final : public SingleInterfaceObject<IRegistrar, IID_IRegistrar> {
public:
    STDMETHODIMP AddReplacement(LPCOLESTR key, LPCOLESTR item) override {
        if (!key || !item)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        repl_[utf16_to_utf8(key)] = utf16_to_utf8(item);
        return S_OK;
    }
    STDMETHODIMP ClearReplacements() override {
        std::lock_guard<std::mutex> g(lock_);
        repl_.clear();
        return S_OK;
    }
    STDMETHODIMP ResourceRegisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
        return from_resource(file, id, type, true);
    }
    STDMETHODIMP ResourceUnregisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
        return from_resource(file, id, type, false);
    }
    STDMETHODIMP FileRegister(LPCOLESTR file) override { return from_file(file, true); }
    STDMETHODIMP FileUnregister(LPCOLESTR file) override { return from_file(file, false); }
    STDMETHODIMP StringRegister(LPCOLESTR data) override {
        return data ? run(utf16_to_utf8(data), true) : E_INVALIDARG;
    }
    STDMETHODIMP StringUnregister(LPCOLESTR data) override {
        return data ? run(utf16_to_utf8(data), false) : E_INVALIDARG;
    }
    STDMETHODIMP ResourceRegister(LPCOLESTR file, UINT id, LPCOLESTR type) override {
        // The number travels in the pointer argument, so numeric and string ids share one path. Id
        // 0 becomes a null pointer and is refused with E_INVALIDARG.
        return from_resource(file, MAKEINTRESOURCEW(id), type, true);
    }
    STDMETHODIMP ResourceUnregister(LPCOLESTR file, UINT id, LPCOLESTR type) override {
        return from_resource(file, MAKEINTRESOURCEW(id), type, false);
    }

private:
    // A script carried by a module (a REGISTRY resource): its bytes are the script's text,
    // UTF-16 when they start with a byte-order mark.
    HRESULT from_resource(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type, bool reg) {
        try {
            if (!file || !id || !type)
                return E_INVALIDARG;
            std::string bytes;
            HRESULT hr = module_resource_bytes(utf16_to_utf8(file), type, id, bytes);
            if (FAILED(hr))
                return hr;
            if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                static_cast<unsigned char>(bytes[1]) == 0xFE) {
                // Counts UTF-16 units after the two mark bytes: 12 bytes give 5 units. The bytes
                // are copied because a char buffer may not be read through a char16_t pointer.
                std::u16string w((bytes.size() - 2) / 2, u'\0');
                std::memcpy(w.data(), bytes.data() + 2, w.size() * 2);
                bytes = utf16_to_utf8(w.data(), static_cast<ptrdiff_t>(w.size()));
            } else {
                bytes = acp_to_utf8(bytes);
            }
            // Zero padding is not white space to the parser, which would take it for another root
            // name and fail.
            while (!bytes.empty() && bytes.back() == '\0')
                bytes.pop_back();
            return run(bytes, reg);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT from_file(LPCOLESTR file, bool reg) {
        if (!file)
            return E_INVALIDARG;
        std::string host;
        if (!host_path(utf16_to_utf8(file), host))
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        std::ifstream f(host, std::ios::binary);
        if (!f)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        std::stringstream ss;
        ss << f.rdbuf();
        return run(ss.str(), reg);
    }
    HRESULT run(const std::string& text, bool reg) {
        try {
            std::map<std::string, std::string> repl;
            {
                // Works on a snapshot, so the lock is not held during parsing and registry access,
                // and a concurrent AddReplacement cannot alter a run in progress.
                std::lock_guard<std::mutex> g(lock_);
                repl = repl_;
            }
            auto roots = ScriptParser(text, repl).parse();
            bool ok = true;
            for (auto& r : roots)
                for (auto& c : r.key.children) {
                    // The call stands before "&& ok" so that a failed key does not keep the
                    // following top-level keys from being registered. Only children are passed on;
                    // the predefined root itself is neither created nor deleted.
                    if (reg)
                        ok = register_key(r.hkey, c) && ok;
                    else
                        unregister_key(r.hkey, c);
                }
            return ok ? S_OK : REGDB_E_WRITEREGDB;
        } catch (const std::runtime_error&) {
            return DISP_E_EXCEPTION;
        }
    }

    std::mutex lock_;
    std::map<std::string, std::string> repl_;
};

} // namespace

// CLSIDs that match neither test go to firewall_class_object, whose answer is then final. The
// registrar's factory is one static object shared by its callers.
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    static BuiltinClassFactory<Registrar> registrar;
    if (clsid == CLSID_Registrar)
        return registrar.QueryInterface(riid, ppv);
    if (clsid == CLSID_ShellLink)
        return shell_link_class_object(riid, ppv);
    return firewall_class_object(clsid, riid, ppv);
}

} // namespace winlayer
