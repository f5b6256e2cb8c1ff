// The text form of our type libraries: the IDL subset the product's interfaces use.
//
//   [uuid(...), version(1.0)] library Name {
//       importlib("stdole2.tlb");
//       [object, uuid(...), dual] interface IFoo : IDispatch {
//           [id(1)] HRESULT Bar([in] ULONG a, [out] BYTE* b, [out, retval] BSTR* c);
//       };
//       [uuid(...)] dispinterface _IFooEvents { properties: methods: [id(1)] HRESULT E(LONG x); };
//       [uuid(...)] coclass Foo { [default] interface IFoo; [default, source] dispinterface
//       _IFooEvents; };
//   };
//
// Comments, import lines, cpp_quote and preprocessor lines are skipped.
#include "typelib.h"

#include <cctype>
#include <map>
#include <stdexcept>

namespace winlayer {
namespace {

// An attribute without parentheses, such as dual or in, keeps an empty value.
struct Attr {
    std::string name;
    std::string value; // raw text between the parentheses
};

// Recursive descent over one string with a single cursor, p_. Token readers skip blanks and
// comments before they look at the text, and errors leave as exceptions that parse_type_library
// turns into its false result. An instance serves one parse, since the cursor, the id counter and
// the declared names are not reset.
class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    // Items may stand before, inside or after the library block, and they all land in the same
    // lib. Attributes and keyword have to be read before it is known which of the two follows, so
    // they are handed on to item_after_attrs.
    void library(TypeLibrary& lib) {
        while (!at_end()) {
            auto attrs = attributes();
            std::string kw = ident();
            if (kw == "library") {
                lib.name = ident();
                for (auto& a : attrs) {
                    if (a.name == "uuid")
                        lib.libid = guid(a.value);
                    else if (a.name == "version")
                        version(a.value, lib.major, lib.minor);
                }
                expect('{');
                // peek fails at the end of the text, so a block that is never closed ends in an
                // error.
                while (!peek('}'))
                    item(lib);
                expect('}');
                accept(';');
                libs_++;
            } else {
                item_after_attrs(lib, attrs, kw);
            }
        }
        // Checked after the whole text is read, so both a text with no library and one with two
        // are rejected.
        if (libs_ != 1)
            fail("expected one library");
    }

private:
    // The line number is worked out only here, by counting the newlines before the cursor, so the
    // token readers need not track it.
    [[noreturn]] void fail(const std::string& what) {
        size_t line = 1;
        for (size_t i = 0; i < p_ && i < t_.size(); ++i)
            line += t_[i] == '\n';
        throw std::runtime_error("line " + std::to_string(line) + ": " + what);
    }

    void skip() {
        // Loops because a comment can be followed by more blanks and another comment; it returns
        // when a pass meets neither kind of comment.
        for (;;) {
            while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_])))
                ++p_;
            // At p_ == size compare sees an empty string and reports a mismatch, which ends the
            // loop. The newline itself is left for the blank-skipping above.
            if (t_.compare(p_, 2, "//") == 0 || (p_ < t_.size() && t_[p_] == '#')) {
                while (p_ < t_.size() && t_[p_] != '\n')
                    ++p_;
            } else if (t_.compare(p_, 2, "/*") == 0) {
                size_t e = t_.find("*/", p_ + 2);
                if (e == std::string::npos)
                    fail("unterminated comment");
                p_ = e + 2;
            } else {
                return;
            }
        }
    }
    bool at_end() {
        skip();
        return p_ >= t_.size();
    }
    // Differs from accept at the end of the text: here that is an error, there it is simply no
    // match.
    bool peek(char c) {
        skip();
        if (p_ >= t_.size())
            fail("unexpected end");
        return t_[p_] == c;
    }
    bool accept(char c) {
        if (!at_end() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!accept(c))
            fail(std::string("expected '") + c + "'");
    }
    // A digit may come first, so this is looser than a C identifier. It fails rather than return
    // an empty name, so a successful call has moved the cursor.
    std::string ident() {
        skip();
        size_t s = p_;
        while (p_ < t_.size() &&
               (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_'))
            ++p_;
        if (s == p_)
            fail("expected a name");
        return t_.substr(s, p_ - s);
    }
    // Returns the text up to the matching bracket, counting nested pairs: "(a(b)c)" gives "a(b)c".
    // Nothing inside is skipped as a comment.
    std::string raw_parens() {
        expect('(');
        int depth = 1;
        size_t s = p_;
        while (p_ < t_.size()) {
            if (t_[p_] == '(')
                ++depth;
            else if (t_[p_] == ')' && --depth == 0)
                break;
            ++p_;
        }
        if (p_ >= t_.size())
            fail("unterminated '('");
        std::string v = t_.substr(s, p_ - s);
        ++p_;
        // Blanks and quotes are trimmed from both ends, so ( "x" ) gives x; a value made of
        // nothing else gives an empty string.
        size_t a = v.find_first_not_of(" \t\r\n\""), b = v.find_last_not_of(" \t\r\n\"");
        return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    }
    // A missing list and an empty [] both give an empty vector, so callers need not ask whether
    // attributes were written.
    std::vector<Attr> attributes() {
        std::vector<Attr> out;
        if (!accept('['))
            return out;
        if (accept(']'))
            return out;
        do {
            Attr a;
            a.name = ident();
            // at_end also skips blanks, which allows a space before the bracket and keeps the
            // index in range.
            if (!at_end() && t_[p_] == '(')
                a.value = raw_parens();
            out.push_back(a);
        } while (accept(','));
        expect(']');
        return out;
    }
    // CLSIDFromString expects the braced form, while the uuid attribute holds the bare digits, so
    // braces are added while widening.
    GUID guid(const std::string& text) {
        std::u16string w = u"{";
        for (char c : text)
            w.push_back(static_cast<char16_t>(c));
        w.push_back(u'}');
        GUID g{};
        if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(w.c_str()), &g)))
            fail("bad uuid " + text);
        return g;
    }
    // The two parts are separate integers, not a decimal fraction: "1.10" gives major 1 and minor
    // 10, and "3" gives 3 and 0.
    void version(const std::string& v, WORD& major, WORD& minor) {
        size_t dot = v.find('.');
        major = static_cast<WORD>(std::strtoul(v.c_str(), nullptr, 10));
        minor = dot == std::string::npos
                    ? 0
                    : static_cast<WORD>(std::strtoul(v.c_str() + dot + 1, nullptr, 10));
    }

    void item(TypeLibrary& lib) {
        auto attrs = attributes();
        std::string kw = ident();
        item_after_attrs(lib, attrs, kw);
    }

    void item_after_attrs(TypeLibrary& lib, const std::vector<Attr>& attrs, const std::string& kw) {
        if (kw == "importlib" || kw == "import" || kw == "cpp_quote") {
            if (kw == "import") {
                while (!accept(';'))
                    ++p_;
                return;
            }
            raw_parens();
            accept(';');
            return;
        }
        TypeDescr d;
        d.name = ident();
        for (auto& a : attrs) {
            if (a.name == "uuid")
                d.guid = guid(a.value);
            else if (a.name == "dual")
                d.dual = true;
        }
        // Recorded before the body is read, so methods can take pointers to their own interface,
        // and forward declarations make a name usable early. A repeated declaration without a uuid
        // does not wipe a guid already known.
        if (!declared_.count(d.name) || d.guid != GUID{})
            declared_[d.name] = d.guid;
        if (kw == "interface") {
            if (accept(';'))
                return; // forward declaration
            // A dual interface shares TKIND_DISPATCH with a dispinterface; d.dual is what tells
            // them apart when slots are assigned.
            d.kind = d.dual ? TKIND_DISPATCH : TKIND_INTERFACE;
            // The base is kept as a name and resolved in parse_type_library, so it may be declared
            // further down.
            if (accept(':'))
                d.base = ident();
            expect('{');
            while (!accept('}'))
                d.methods.push_back(method(lib));
        } else if (kw == "dispinterface") {
            if (accept(';'))
                return;
            d.kind = TKIND_DISPATCH;
            d.base = "IDispatch";
            expect('{');
            while (!accept('}')) {
                // The compares below look at the raw text, so blanks and comments must be passed
                // first. The two labels are merely stepped over, and what follows either is read
                // by method().
                skip();
                if (t_.compare(p_, 11, "properties:") == 0) {
                    p_ += 11;
                    continue;
                }
                if (t_.compare(p_, 8, "methods:") == 0) {
                    p_ += 8;
                    continue;
                }
                d.methods.push_back(method(lib));
            }
        } else if (kw == "coclass") {
            d.kind = TKIND_COCLASS;
            expect('{');
            while (!accept('}')) {
                auto ia = attributes();
                std::string ik = ident();
                if (ik != "interface" && ik != "dispinterface")
                    fail("expected an interface in coclass");
                int flags = 0;
                // The flags combine: [default, source] sets both bits, and an entry without
                // attributes stays 0.
                for (auto& a : ia) {
                    if (a.name == "default")
                        flags |= IMPLTYPEFLAG_FDEFAULT;
                    else if (a.name == "source")
                        flags |= IMPLTYPEFLAG_FSOURCE;
                }
                d.impls.emplace_back(ident(), flags);
                expect(';');
            }
        } else {
            fail("unknown item '" + kw + "'");
        }
        accept(';');
        lib.types.push_back(std::move(d));
    }

    // The type of a parameter: its base name, how many '*' follow, whether it is an interface.
    void type(const TypeLibrary&, ParamDesc& p, int& stars) {
        // On return, stars counts only the levels beyond what the type itself implies, which lets
        // method() judge directions uniformly: BYTE* leaves 1, char* leaves 0, IFoo* leaves 0 and
        // IFoo** leaves 1.
        std::string base = ident();
        if (base == "const")
            base = ident();
        // Joined with one space to match the two-word keys of the table, whatever blanks stood
        // between the words.
        if (base == "unsigned" || base == "signed") {
            std::string next = ident();
            base = base + " " + next;
        }
        stars = 0;
        while (accept('*'))
            ++stars;
        static const std::map<std::string, ParamType> simple = {
            {"BYTE", ParamType::UI1},
            {"UCHAR", ParamType::UI1},
            {"byte", ParamType::UI1},
            {"unsigned char", ParamType::UI1},
            {"boolean", ParamType::UI1},
            {"ULONG", ParamType::UI4},
            {"DWORD", ParamType::UI4},
            {"UINT", ParamType::UI4},
            {"unsigned long", ParamType::UI4},
            {"unsigned int", ParamType::UI4},
            {"LONG", ParamType::I4},
            {"long", ParamType::I4},
            {"int", ParamType::I4},
            {"INT", ParamType::I4},
            {"HRESULT", ParamType::I4},
            {"SCODE", ParamType::I4},
            {"VARIANT_BOOL", ParamType::Bool},
            {"BSTR", ParamType::Bstr},
            {"LPSTR", ParamType::Lpstr},
            {"VARIANT", ParamType::Variant},
            {"GUID", ParamType::GuidRef},
            {"IID", ParamType::GuidRef},
            {"REFIID", ParamType::GuidRef},
            {"REFGUID", ParamType::GuidRef},
        };
        auto it = simple.find(base);
        if (base == "char" || base == "CHAR") {
            if (stars < 1)
                fail("char is only known as LPSTR");
            p.type = ParamType::Lpstr;
            // The first star is part of Lpstr itself.
            stars -= 1;
            return;
        }
        if (it != simple.end()) {
            p.type = it->second;
            // A REFIID is a pointer without a written star; counting one makes it look the same to
            // method() as GUID*.
            if (base == "REFIID" || base == "REFGUID")
                stars += 1;
            return;
        }
        // Any name outside the table is taken as an interface. void counts as IUnknown, which
        // covers the usual void** result whose real interface is named by iid_is.
        p.type = ParamType::Iface;
        if (base == "IUnknown")
            p.iid = IID_IUnknown;
        else if (base == "IDispatch")
            p.iid = IID_IDispatch;
        else if (base == "void")
            p.iid = IID_IUnknown;
        else {
            // The name must have appeared earlier in the text, and the guid is copied as known at
            // this point.
            auto d = declared_.find(base);
            if (d == declared_.end())
                fail("unknown type " + base);
            p.iid = d->second;
        }
        if (stars < 1)
            fail("interface " + base + " passed by value");
        stars -= 1;
    }

    MethodDesc method(const TypeLibrary& lib) {
        MethodDesc m;
        auto attrs = attributes();
        bool has_id = false;
        for (auto& a : attrs) {
            if (a.name == "id") {
                // Base 0 accepts hexadecimal as well as decimal: id(0x10) and id(16) are the same.
                m.id = static_cast<DISPID>(std::strtol(a.value.c_str(), nullptr, 0));
                has_id = true;
            } else if (a.name == "propget") {
                m.invkind = DISPATCH_PROPERTYGET;
            } else if (a.name == "propput") {
                m.invkind = DISPATCH_PROPERTYPUT;
            }
        }
        std::string ret = ident();
        if (ret != "HRESULT" && ret != "void")
            fail("methods answer HRESULT");
        m.name = ident();
        // The counter runs across the whole text, not per interface, so two methods without an id
        // never share a generated one: the first gets 0x60000000, the next 0x60000001.
        if (!has_id)
            m.id = 0x60000000 + static_cast<DISPID>(counter_++);
        expect('(');
        if (!accept(')')) {
            // Tells "(void)" from a list whose first type is void, such as "(void** p)". The word
            // has been consumed by the time the missing bracket shows the difference, so the
            // cursor goes back. peek comes first because ident would fail on '['.
            size_t save = p_;
            if (!peek('[') && ident() == "void" && accept(')'))
                goto done;
            p_ = save;
            do {
                ParamDesc p;
                auto pa = attributes();
                bool any_dir = false;
                for (auto& a : pa) {
                    if (a.name == "in")
                        any_dir = true;
                    else if (a.name == "out")
                        p.out = true, any_dir = true;
                    else if (a.name == "retval")
                        p.retval = true;
                    else if (a.name == "iid_is")
                        iid_is_name_ = a.value;
                }
                bool has_in = false;
                for (auto& a : pa)
                    has_in |= a.name == "in";
                // No direction means in: a bare parameter is in, [out] alone is not, and [in, out]
                // is both.
                p.in = has_in || !any_dir;
                int stars = 0;
                type(lib, p, stars);
                p.name = ident();
                // Only parameters already read are searched, so the naming one must come first: in
                // ([in] REFIID riid, [out, iid_is(riid)] void** ppv) ppv gets index 0. No match
                // leaves -1. The name is cleared so that it cannot carry over to the next
                // parameter.
                if (!iid_is_name_.empty()) {
                    for (size_t i = 0; i < m.params.size(); ++i)
                        if (m.params[i].name == iid_is_name_)
                            p.iid_is = static_cast<int>(i);
                    iid_is_name_.clear();
                }
                // With the type's own stars already taken off, an out parameter has exactly one
                // left: BSTR* and IFoo** pass, BSTR and IFoo* do not.
                if (p.out && stars != 1)
                    fail("[out] " + p.name + " needs one '*'");
                // The two kinds that may be passed in through a pointer are VARIANT* and GUID*,
                // the latter including REFIID.
                if (!p.out && stars != 0 && !(p.type == ParamType::Variant && stars == 1) &&
                    !(p.type == ParamType::GuidRef && stars == 1))
                    fail("[in] " + p.name + " passed by reference");
                // True for [in] VARIANT v, false for [in] VARIANT* v; the two are laid out
                // differently in a call.
                p.by_value = !p.out && p.type == ParamType::Variant && stars == 0;
                if (p.out && p.type == ParamType::Lpstr)
                    fail("[out] LPSTR is not supported");
                m.params.push_back(p);
            } while (accept(','));
            expect(')');
        }
    done:
        expect(';');
        return m;
    }

    // A reference, so the text must outlive the parser.
    const std::string& t_;
    size_t p_ = 0;
    int libs_ = 0;
    int counter_ = 0;
    // Holds the name from the attributes until the parameter has been read; empty otherwise.
    std::string iid_is_name_;
    std::map<std::string, GUID> declared_;
};

} // namespace

// The result points into types, so it is valid only while that vector is unchanged. The match is
// case-sensitive and the first one wins.
const TypeDescr* TypeLibrary::find(const std::string& n) const {
    for (auto& t : types)
        if (t.name == n)
            return &t;
    return nullptr;
}

const TypeDescr* TypeLibrary::find(const GUID& g) const {
    for (auto& t : types)
        if (t.guid == g)
            return &t;
    return nullptr;
}

// out is assigned only on success, so after a failure it still holds what the caller had; error is
// written only on failure.
bool parse_type_library(const std::string& text, TypeLibrary& out, std::string& error) {
    try {
        TypeLibrary lib;
        Parser(text).library(lib);
        // Slots: after the base's (IUnknown 3, IDispatch 7, a declared interface its own end).
        std::map<std::string, int> ends = {{"IUnknown", 3}, {"IDispatch", 7}};
        // A base may be declared after the types that use it, so one pass is not enough. With A :
        // B, B : C and C : IUnknown in that order, the first pass places C, the second B, the
        // third A. Bases declared first are settled in a single pass.
        for (int pass = 0; pass < 8; ++pass) {
            for (auto& t : lib.types) {
                // A name already in ends is finished; numbering it again is pointless, and the
                // built-in ends of IUnknown and IDispatch stay as they are.
                if (t.kind == TKIND_COCLASS || ends.count(t.name))
                    continue;
                if (t.base.empty() && t.kind == TKIND_INTERFACE)
                    t.base = "IUnknown";
                auto b = ends.find(t.base);
                if (b == ends.end())
                    continue;
                bool dispinterface = t.kind == TKIND_DISPATCH && !t.dual;
                int slot = b->second;
                // A dual interface on IDispatch with three methods gets slots 7, 8 and 9 and ends
                // at 10, where a type derived from it starts. Dispinterface members have no slot
                // of their own, so the end stays at IDispatch's 7.
                for (auto& m : t.methods)
                    m.slot = dispinterface ? -1 : slot++;
                ends[t.name] = dispinterface ? 7 : slot;
            }
        }
        // Whatever is still unplaced has an undeclared base, a cycle of bases, or a backwards
        // chain too long for the passes above.
        for (auto& t : lib.types)
            if (t.kind != TKIND_COCLASS && !ends.count(t.name))
                throw std::runtime_error("unknown base " + t.base + " of " + t.name);
        out = std::move(lib);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

} // namespace winlayer
