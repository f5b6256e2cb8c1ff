// Registry functions: keys, values, size and truncation answers, names, rights, views, users.
#include "platform/win32.h"
#include "advapi/regstore.h"
#include "core/root.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <dlfcn.h>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

// Put into outputs and the last error before a call, to tell a variable that was written from one
// left alone.
constexpr DWORD kMarker = 0xdeadbeef;
const char* const kTestKey = "SOFTWARE\\RegTest";

// Every test gets a new fixture and so its own root_; keys made by one test are not there for the
// next.
class Registry : public ::testing::Test {
protected:
    // The bitness and the user are process-wide, so an override left by one test would reach the
    // next. TearDown runs before root_ is destroyed.
    void TearDown() override {
        winlayer::set_process_bitness_for_tests(0);
        be_user(nullptr);
    }

    // The process's user as a program started for that user sees it.
    static void be_user(const char* sid) {
        if (sid)
            setenv("WINLAYER_USER_SID", sid, 1);
        else
            unsetenv("WINLAYER_USER_SID");
        // The reset has to follow the change of the variable: a token built before it would still
        // carry the former user.
        winlayer::reset_process_token();
    }

    // Creates missing parents as well, and the caller closes the handle. It uses EXPECT because
    // ASSERT cannot return from a function with a result, so after a failure the test goes on with
    // the handle it got.
    HKEY create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, sam, nullptr, &k, nullptr),
                  ERROR_SUCCESS)
            << path;
        return k;
    }

    // Stores the terminator with the text, as the + 1 shows. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void set_sz(HKEY k, const char* name, const char* text) {
        ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>(strlen(text) + 1)),
                  ERROR_SUCCESS);
    }

    // Errors come back as text, so one EXPECT_EQ covers both the lookup and the value. A null path
    // opens root itself, which lets a test pass an open key. Values must fit in 512 bytes with
    // their terminator.
    std::string get_sz(HKEY root, const char* path, const char* name) {
        HKEY k;
        if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return "<no key>";
        char buf[512];
        DWORD size = sizeof buf, type = 0;
        LSTATUS rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        if (rc != ERROR_SUCCESS)
            return "<error " + std::to_string(rc) + ">";
        return std::string(buf);
    }

    // The architecture is itself a registry value of the root; together with the process bitness
    // it decides the view in the Wow64 test.
    void set_machine_arch(const char* arch) {
        HKEY k = create(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
        set_sz(k, "PROCESSOR_ARCHITECTURE", arch);
        RegCloseKey(k);
    }

    // Value and subkey names of a key by RegEnumValueA / RegEnumKeyExA from index 0.
    static std::vector<std::string> value_names(HKEY k) {
        // Stops at any error, not only at the end of the list: a name of more than 63 characters
        // would cut the result short.
        std::vector<std::string> out;
        for (DWORD i = 0;; ++i) {
            char name[64];
            DWORD len = sizeof name;
            if (RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                return out;
            out.push_back(name);
        }
    }
    static std::vector<std::string> subkey_names(HKEY k) {
        std::vector<std::string> out;
        for (DWORD i = 0;; ++i) {
            char name[64];
            // The length has to be set anew for each index, since a successful call replaces it
            // with the length of the name found.
            DWORD len = sizeof name;
            if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                return out;
            out.push_back(name);
        }
    }
    // The name at one index, or "<rc>" when there is none.
    static std::string value_at(HKEY k, DWORD i) {
        // Index and result are all the caller sees, so a test can ask in any order. Past the end
        // the answer is "<259>", ERROR_NO_MORE_ITEMS.
        char name[64];
        DWORD len = sizeof name;
        LSTATUS rc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        return rc == ERROR_SUCCESS ? std::string(name) : "<" + std::to_string(rc) + ">";
    }
    static std::string subkey_at(HKEY k, DWORD i) {
        char name[64];
        DWORD len = sizeof name;
        LSTATUS rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        return rc == ERROR_SUCCESS ? std::string(name) : "<" + std::to_string(rc) + ">";
    }
    static void sort_folded(std::vector<std::string>& names) {
        // Folds to upper case, as the store's folded column does ("Mid" is kept as "MID"). The
        // choice matters for '_', which sorts after upper-case letters but before lower-case ones.
        auto fold = [](std::string s) {
            for (char& c : s)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return s;
        };
        std::sort(names.begin(), names.end(),
                  [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    }
    // Only the key's existence matters here, so its handle is closed at once.
    void add_subkey(HKEY k, const std::string& name) {
        HKEY s = create(k, name.c_str());
        RegCloseKey(s);
    }

    testsupport::TempRoot root_;
};

TEST_F(Registry, CreateReportsDispositionAndMakesParents) {
    HKEY k = nullptr;
    DWORD disp = kMarker;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\A\\B", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    disp = kMarker;
    // The same path in lower case reaches the key just made and creates nothing.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\regtest\\a\\b", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);

    // The intermediate key exists on its own, under a trailing backslash too.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\A\\", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // Closing twice is a bad handle.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, OpenErrors) {
    // A key name may have at most 255 characters, so 300 is refused as a bad parameter and not
    // reported as a missing key.
    std::string long_name(300, 'k');
    struct Case {
        HKEY root;
        const char* path;
        bool null_result;
        LSTATUS expected;
    } cases[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchKey", false, ERROR_FILE_NOT_FOUND},
        {HKEY_LOCAL_MACHINE, "\\SOFTWARE", false, ERROR_BAD_PATHNAME},
        {HKEY_PERFORMANCE_DATA, "x", false, ERROR_INVALID_HANDLE},
        {HKEY_DYN_DATA, "x", false, ERROR_INVALID_HANDLE},
        {reinterpret_cast<HKEY>(0x1234), "x", false, ERROR_INVALID_HANDLE},
        {nullptr, "x", false, ERROR_INVALID_HANDLE},
        {HKEY_LOCAL_MACHINE, "SOFTWARE", true, ERROR_INVALID_PARAMETER},
        {HKEY_LOCAL_MACHINE, long_name.c_str(), false, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so the null found after a failed open shows that the call
        // cleared it.
        HKEY k = reinterpret_cast<HKEY>(0x77);
        EXPECT_EQ(RegOpenKeyExA(c.root, c.path, 0, KEY_READ, c.null_result ? nullptr : &k),
                  c.expected)
            << c.path;
        if (!c.null_result) {
            EXPECT_EQ(k, nullptr) << c.path;
        }
    }
    HKEY k;
    // Creating refuses a leading backslash just as opening does.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_BAD_PATHNAME);
    // Opening may leave the subkey out, as the shortcuts test does, but creating needs a path.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_INVALID_PARAMETER);
    // Registry functions leave the last error alone.
    SetLastError(kMarker);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchKey", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), kMarker);
}

TEST_F(Registry, ValuesKeepTypeAndBytes) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    const DWORD dword = 0x12345678;
    const ULONGLONG qword = 0x1122334455667788ull;
    const BYTE binary[] = {0, 1, 2, 0xff, 0, 0x80};
    // The literal adds its own NUL, so sizeof gives 9 bytes: "one" and "two" with a terminator
    // each, and the one that ends the list.
    const char multi[] = "one\0two\0";
    struct Case {
        const char* name;
        DWORD type;
        // Built with explicit lengths in the table, because a std::string made from a plain
        // literal would stop at the first NUL.
        std::string bytes;
    } cases[] = {
        {"Sz", REG_SZ, std::string("text\0", 5)},
        {"Expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
        {"Multi", REG_MULTI_SZ, std::string(multi, sizeof multi)},
        {"Dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
        {"Qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8)},
        {"Binary", REG_BINARY, std::string(reinterpret_cast<const char*>(binary), sizeof binary)},
        {"None", REG_NONE, std::string()},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type,
                                 reinterpret_cast<const BYTE*>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
        // Size query.
        DWORD type = kMarker, size = kMarker;
        ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.bytes.size());
        // Exact buffer with a marker byte after it.
        std::vector<BYTE> buf(c.bytes.size() + 1, 0xbd);
        // The REG_NONE value offers a size of 0 here: a value without bytes still answers
        // ERROR_SUCCESS, and the guard byte at index 0 must stay.
        size = static_cast<DWORD>(c.bytes.size());
        ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), c.bytes);
        EXPECT_EQ(buf[c.bytes.size()], 0xbd);
        // One byte short: ERROR_MORE_DATA, the size needed, the buffer untouched.
        if (!c.bytes.empty()) {
            // Filled again, because the exact read above has overwritten the buffer. An empty
            // value is left out, as no size is one short of 0.
            std::fill(buf.begin(), buf.end(), 0xbd);
            size = static_cast<DWORD>(c.bytes.size() - 1);
            EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf.data(), &size),
                      ERROR_MORE_DATA);
            EXPECT_EQ(size, c.bytes.size());
            EXPECT_EQ(buf[0], 0xbd);
        }
    }
    // A null name is the default value.
    char text[16];
    DWORD size = sizeof text;
    // The last case stored this value under the empty name; null and "" name the same value.
    ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "default");
    // Overwriting changes type and bytes.
    ASSERT_EQ(RegSetValueExA(k, "sz", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
              ERROR_SUCCESS);
    DWORD type = 0, got = 0;
    // The value was first stored as "Sz", rewritten as "sz" and is read as "SZ": one value
    // throughout, now 4 bytes of REG_DWORD in place of 5 of REG_SZ.
    size = sizeof got;
    ASSERT_EQ(RegQueryValueExA(k, "SZ", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(got, dword);
    RegCloseKey(k);
}

TEST_F(Registry, QueryErrors) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    set_sz(k, "v", "x");
    DWORD size = 4, type;
    BYTE buf[4];
    EXPECT_EQ(RegQueryValueExA(k, "missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
    // A data buffer without a size pointer is refused, as its room is unknown.
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(0x4444), "v", nullptr, &type, buf, &size),
              ERROR_INVALID_HANDLE);
    // Type only: no size pointer needed.
    type = kMarker;
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // Null data with a length of 4 is answered with an error code and does not fault.
    EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    RegCloseKey(k);
}

TEST_F(Registry, AnsiStringGetsItsTerminatorCounted) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    // Stored without the terminator: the A query counts and writes one.
    ASSERT_EQ(RegSetValueExA(k, "bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcd"), 4),
              ERROR_SUCCESS);
    DWORD size = 0;
    // Four bytes are stored, but the query asks for room for five.
    ASSERT_EQ(RegQueryValueExA(k, "bare", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    char buf[8];
    // A filler that is neither text nor a terminator, so the check at index 5 can tell that the
    // call wrote five bytes and no more.
    memset(buf, 0x7f, sizeof buf);
    // Room for the four letters but not for the added terminator, which is too little.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 0x7f);
    // Binary data gets nothing added.
    ASSERT_EQ(RegSetValueExA(k, "bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("abcd"), 4),
              ERROR_SUCCESS);
    size = 0;
    ASSERT_EQ(RegQueryValueExA(k, "bin", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    RegCloseKey(k);
}

TEST_F(Registry, WideFunctionsConvertAndRoundTrip) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    // A value written by the A function (code page 1252: 0xE9 is e acute) read through W.
    const char ansi[] = "Caf\xe9";
    ASSERT_EQ(
        RegSetValueExA(k, "ansi", 0, REG_SZ, reinterpret_cast<const BYTE*>(ansi), sizeof ansi),
        ERROR_SUCCESS);
    WCHAR wbuf[16];
    DWORD size = sizeof wbuf, type = 0;
    // The name written as "ansi" is found as "ANSI", so W and A names meet in one folded form.
    ASSERT_EQ(RegQueryValueExW(k, u"ANSI", nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // Four characters and the terminator are five UTF-16 units, so 10 bytes; the stored A form had
    // 5.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(wbuf), u"Caf\u00e9");

    // Written by W, read by A: converted to the code page.
    const char16_t wide[] = u"na\u00efve";
    ASSERT_EQ(
        RegSetValueExW(k, u"wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide),
        ERROR_SUCCESS);
    char abuf[16];
    size = sizeof abuf;
    ASSERT_EQ(RegQueryValueExA(k, "wide", nullptr, nullptr, reinterpret_cast<BYTE*>(abuf), &size),
              ERROR_SUCCESS);
    // Twelve bytes went in through W. The A form has one byte per character in code page 1252:
    // five letters and the terminator.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(abuf, "na\xefve");

    // W to W keeps characters the code page cannot hold.
    const char16_t cjk[] = u"\u4e2d\u6587";
    ASSERT_EQ(RegSetValueExW(k, u"cjk", 0, REG_SZ, reinterpret_cast<const BYTE*>(cjk), sizeof cjk),
              ERROR_SUCCESS);
    size = sizeof wbuf;
    ASSERT_EQ(RegQueryValueExW(k, u"cjk", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &size),
              ERROR_SUCCESS);
    // Two characters and the terminator, 6 bytes, come back as they went in; a detour through the
    // code page would have lost them.
    EXPECT_EQ(size, sizeof cjk);
    EXPECT_EQ(std::u16string(wbuf), u"\u4e2d\u6587");

    // A multi-string keeps its pieces apart through the conversion.
    const char multi[] = "a\0bc\0";
    ASSERT_EQ(RegSetValueExA(k, "multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                             sizeof multi),
              ERROR_SUCCESS);
    size = sizeof wbuf;
    ASSERT_EQ(RegQueryValueExW(k, u"multi", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &size),
              ERROR_SUCCESS);
    // The 6 bytes a, NUL, b, c, NUL, NUL become 6 units, 12 bytes.
    EXPECT_EQ(size, 12u);
    // Compared with an explicit length of 6, because a comparison of plain strings would end at
    // the first NUL.
    EXPECT_EQ(std::u16string(wbuf, 6), std::u16string(u"a\0bc\0\0", 6));
    RegCloseKey(k);

    HKEY wk;
    DWORD disp = 0;
    // Created through W with a capital E acute and opened below through A with the small one
    // (0xE9), so the name needs both the code page conversion and case folding outside ASCII.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RegTest\\W\u00c9", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &wk, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(wk);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\w\xe9", 0, KEY_READ, &wk),
              ERROR_SUCCESS);
    RegCloseKey(wk);
}

TEST_F(Registry, NamesCompareIgnoringCaseAndKeepTheirCase) {
    // 0xC4/0xE4: A with diaeresis; 0x8A/0x9A: S with caron (code page 1252 letters).
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Mixed\xc4\x8a");
    set_sz(k, "ValueName\xc4", "1");
    RegCloseKey(k);
    HKEY o;
    // The pair 0xC4/0xE4 differs by 0x20 like ASCII letters, but 0x8A/0x9A differs by 0x10, so an
    // ASCII-style fold would miss this key.
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\REGTEST\\mixed\xe4\x9a", 0, KEY_READ, &o),
        ERROR_SUCCESS);
    // The null path makes get_sz work on o itself.
    EXPECT_EQ(get_sz(o, nullptr, "VALUENAME\xe4"), "1");
    char name[64];
    DWORD len = sizeof name;
    // Enumeration gives the name as it was written, not as it was looked up.
    ASSERT_EQ(RegEnumValueA(o, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "ValueName\xc4");
    RegCloseKey(o);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &o), ERROR_SUCCESS);
    len = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(o, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Mixed\xc4\x8a");
    // The length returned leaves out the terminator.
    EXPECT_EQ(len, strlen("Mixed\xc4\x8a"));
    RegCloseKey(o);
}

TEST_F(Registry, EnumerationOrderAndShortBuffers) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    for (const char* sub : {"beta", "Alpha", "gamma"}) {
        HKEY s = create(k, sub);
        RegCloseKey(s);
    }
    // Written in an order that is not name order (Eta, theta, zeta), so the two rules can be told
    // apart. Each value holds its own name as data, which lets the loop below check that name and
    // data belong together.
    for (const char* v : {"zeta", "Eta", "theta"})
        set_sz(k, v, v);

    // Subkeys in case-insensitive name order.
    std::vector<std::string> keys;
    for (DWORD i = 0;; ++i) {
        char name[32];
        DWORD len = sizeof name;
        LSTATUS rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        // Only this code may end the walk; another error fails the test and does not pass for a
        // short list.
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Values in the order they were written.
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        char name[32], data[32];
        DWORD len = sizeof name, size = sizeof data, type = 0;
        LSTATUS rc =
            RegEnumValueA(k, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_SZ);
        // The name length leaves the terminator out, while the data size on the next line counts
        // it.
        EXPECT_EQ(len, strlen(name));
        EXPECT_EQ(size, strlen(name) + 1);
        EXPECT_STREQ(data, name);
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Eta", "theta"}));

    // A name buffer without room for the terminator: 234, the buffer and length untouched.
    char name[8];
    memset(name, 'x', sizeof name);
    DWORD len = 5; // "Alpha" needs 6
    EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(name[0], 'x');
    len = 4; // "zeta"
    EXPECT_EQ(RegEnumValueA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(len, 4u);
    // Data too short: the name is given, the size needed is reported.
    char data[2];
    DWORD size = sizeof data;
    len = sizeof name;
    // The data buffer has 2 bytes, and "zeta" with its terminator needs the 5 reported in size.
    EXPECT_EQ(
        RegEnumValueA(k, 0, name, &len, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    // Three values take indexes 0 to 2, so 3 is the first past the end.
    EXPECT_EQ(RegEnumValueA(k, 3, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // Wide enumeration.
    WCHAR wname[32];
    // Name lengths of the W calls count characters, not bytes; the data size further down is in
    // bytes.
    len = 32;
    ASSERT_EQ(RegEnumKeyExW(k, 1, wname, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wname), u"beta");
    len = 32;
    DWORD type;
    WCHAR wdata[32];
    size = sizeof wdata;
    ASSERT_EQ(
        RegEnumValueW(k, 1, wname, &len, nullptr, &type, reinterpret_cast<BYTE*>(wdata), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wname), u"Eta");
    EXPECT_EQ(std::u16string(wdata), u"Eta");
    // Three letters and a terminator at 2 bytes each.
    EXPECT_EQ(size, 8u);

    DWORD subkeys = 0, maxsub = 0, nvalues = 0, maxname = 0, maxdata = 0;
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, &maxsub, nullptr, &nvalues,
                               &maxname, &maxdata, nullptr, &ft),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 3u);
    // The longest subkey names, "Alpha" and "gamma", have 5 characters; maxima of names leave out
    // the terminator.
    EXPECT_EQ(maxsub, 5u);
    EXPECT_EQ(nvalues, 3u);
    EXPECT_EQ(maxname, 5u);
    // In bytes and with the terminator: "theta" takes 6.
    EXPECT_EQ(maxdata, 6u);
    // The high half of a FILETIME passes zero within minutes of 1601, so any real write time has
    // it set.
    EXPECT_NE(ft.dwHighDateTime, 0u);
    RegCloseKey(k);
}

TEST_F(Registry, RightsOfTheHandle) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    set_sz(k, "v", "x");
    RegCloseKey(k);
    const DWORD dword = 1;
    // Each row gives an access mask and which of the four operations a handle opened with it may
    // do.
    struct Case {
        REGSAM sam;
        bool query, set, enumerate, create;
    } cases[] = {
        {KEY_READ, true, false, true, false},     {KEY_QUERY_VALUE, true, false, false, false},
        {KEY_WRITE, false, true, false, true},    {KEY_ALL_ACCESS, true, true, true, true},
        {GENERIC_READ, true, false, true, false}, {MAXIMUM_ALLOWED, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sam);
        HKEY h;
        // The rights asked for at opening stay with the handle, so each row needs an open of its
        // own.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, c.sam, &h), ERROR_SUCCESS);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, nullptr, nullptr, &size),
                  c.query ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegSetValueExA(h, "d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
                  c.set ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        char name[32];
        DWORD len = sizeof name;
        // The key has no subkeys, so a permitted enumeration answers ERROR_NO_MORE_ITEMS, which
        // still differs from a denied one.
        EXPECT_EQ(RegEnumKeyExA(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
                  c.enumerate ? ERROR_NO_MORE_ITEMS : ERROR_ACCESS_DENIED);
        HKEY sub;
        EXPECT_EQ(RegCreateKeyExA(h, "NewSub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
                  c.create ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        if (c.create) {
            RegCloseKey(sub);
            // Taken away again, or the next row that may enumerate would find a subkey at index 0.
            EXPECT_EQ(RegDeleteKeyA(h, "NewSub"), ERROR_SUCCESS);
        }
        RegCloseKey(h);
    }
}

TEST_F(Registry, DeletingKeysAndValues) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree\\Leaf\\Deeper");
    set_sz(k, "v", "x");
    RegCloseKey(k);
    HKEY tree = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree");
    set_sz(tree, "top", "y");

    // Leaf still has the subkey Deeper, and RegDeleteKeyA does not delete recursively; a key with
    // children is refused with this code.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree\\Leaf"),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree\\Leaf\\Deeper"),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree\\Leaf\\Deeper"),
              ERROR_FILE_NOT_FOUND);
    // The empty path names the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(tree, "top"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(tree, "top"), ERROR_FILE_NOT_FOUND);

    // RegDeleteTreeA without a subkey empties the key and keeps it.
    HKEY again = create(tree, "A\\B");
    RegCloseKey(again);
    set_sz(tree, "kept?", "no");
    ASSERT_EQ(RegDeleteTreeA(tree, nullptr), ERROR_SUCCESS);
    // Both start at 9, so the zeros below must come from the call.
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyA(tree, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);

    // SHDeleteKeyA removes the whole tree; a handle into it then answers ERROR_KEY_DELETED.
    HKEY inner = create(tree, "X\\Y");
    set_sz(inner, "v", "1");
    // Both tree and inner are still open; open handles do not hold up the deletion.
    ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(inner, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    // A write does not bring the key back either.
    EXPECT_EQ(RegSetValueExA(inner, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("a"), 2),
              ERROR_KEY_DELETED);
    RegCloseKey(inner);
    RegCloseKey(tree);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree"), ERROR_FILE_NOT_FOUND);
    // Recreated with the same name, it is a new key.
    k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree");
    // The same call found nothing a moment ago. It now succeeds although k is still open on the
    // key.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Tree"), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(Registry, Wow64Views) {
    // Each row pairs the machine's architecture, the process's bitness and a view flag with the
    // path where the key must really be stored.
    struct Case {
        const char* arch;
        int bits;
        REGSAM flag;
        const char* physical; // where "SOFTWARE\Vendor" lands
    } cases[] = {
        {"AMD64", 32, 0, "SOFTWARE\\Wow6432Node\\Vendor"},
        {"AMD64", 64, 0, "SOFTWARE\\Vendor"},
        {"AMD64", 32, KEY_WOW64_64KEY, "SOFTWARE\\Vendor"},
        {"AMD64", 64, KEY_WOW64_32KEY, "SOFTWARE\\Wow6432Node\\Vendor"},
        {"x86", 32, 0, "SOFTWARE\\Vendor"},
        {"x86", 32, KEY_WOW64_32KEY, "SOFTWARE\\Vendor"},
    };
    for (const Case& c : cases) {
        // The flag is part of the trace because some rows differ only in it.
        SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.bits) + " " +
                     std::to_string(c.flag));
        set_machine_arch(c.arch);
        winlayer::set_process_bitness_for_tests(c.bits);
        HKEY k;
        // The same path is created in every row; only the view decides where it lands.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", 0, nullptr, 0,
                                  KEY_ALL_ACCESS | c.flag, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        set_sz(k, "Where", "here");
        // A subkey opened through the handle stays in the same view.
        HKEY sub = create(k, "Sub");
        // Sub was created through k without a view flag of its own, so it can only take the view
        // from its parent handle.
        set_sz(sub, "Where", "sub");
        RegCloseKey(sub);
        RegCloseKey(k);
        // As a 64-bit process the test reads paths as they are stored, so c.physical reaches
        // Wow6432Node or the plain key without redirection.
        winlayer::set_process_bitness_for_tests(64);
        EXPECT_EQ(
            get_sz(HKEY_LOCAL_MACHINE, (std::string(c.physical) + "\\Product").c_str(), "Where"),
            "here");
        EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, (std::string(c.physical) + "\\Product\\Sub").c_str(),
                         "Where"),
                  "sub");
        // Clears the row's tree, so that a later row cannot pass on keys left by an earlier one.
        ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, c.physical), ERROR_SUCCESS);
    }
    // Shared keys: the Windows version key and Classes are the same in both views.
    set_machine_arch("AMD64");
    winlayer::set_process_bitness_for_tests(32);
    // Found although the process is now 32-bit.
    EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                     "CurrentVersion"),
              "5.1");
    HKEY cls = create(HKEY_CLASSES_ROOT, "RegTest.Class");
    set_sz(cls, "", "shared");
    RegCloseKey(cls);
    winlayer::set_process_bitness_for_tests(64);
    // Written by a 32-bit process through HKEY_CLASSES_ROOT and read by a 64-bit one under
    // SOFTWARE\Classes: both names lead to one key.
    EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\RegTest.Class", ""), "shared");
    // A 32-bit program that opens SOFTWARE and then Vendor through that handle is redirected.
    HKEY v = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Vendor32");
    // Written with the bitness still at 64, so the Wow6432Node path is taken literally.
    set_sz(v, "x", "32-bit");
    RegCloseKey(v);
    winlayer::set_process_bitness_for_tests(32);
    HKEY sw;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &sw), ERROR_SUCCESS);
    // The redirection also applies when the path comes in two steps: the handle on SOFTWARE leads
    // to the 32-bit Vendor32.
    EXPECT_EQ(get_sz(sw, "Vendor32", "x"), "32-bit");
    RegCloseKey(sw);
}

TEST_F(Registry, CurrentUserIsTheCallersHive) {
    be_user("S-1-5-21-1-2-3-1001");
    HKEY k = create(HKEY_CURRENT_USER, "Software\\RegTest");
    set_sz(k, "who", "user1001");
    RegCloseKey(k);
    // HKEY_CURRENT_USER is the caller's SID key under HKEY_USERS, so the value shows up there.
    EXPECT_EQ(get_sz(HKEY_USERS, "S-1-5-21-1-2-3-1001\\Software\\RegTest", "who"), "user1001");
    be_user("S-1-5-21-1-2-3-1002");
    // The second user has a hive of its own and does not see the first one's key.
    EXPECT_EQ(get_sz(HKEY_CURRENT_USER, "Software\\RegTest", "who"), "<no key>");
    // The default user (LocalSystem) has the seeded locale.
    be_user(nullptr);
    EXPECT_EQ(get_sz(HKEY_CURRENT_USER, "Control Panel\\International", "Locale"), "00000409");
    // The hive key of a user cannot be deleted through HKU.
    EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, "S-1-5-21-1-2-3-1001\\Software\\RegTest"), ERROR_SUCCESS);
    // Keys inside the hive are deleted as usual, but the SID key at its top is refused even to the
    // recursive delete.
    EXPECT_EQ(SHDeleteKeyA(HKEY_USERS, "S-1-5-21-1-2-3-1001"), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, ShortcutsAndConnect) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Short", &k), ERROR_SUCCESS);
    HKEY same;
    ASSERT_EQ(RegOpenKeyA(k, nullptr, &same), ERROR_SUCCESS);
    // Opening without a subkey gives back the handle it was given, not a second one, so the single
    // RegCloseKey below is enough.
    EXPECT_EQ(same, k);
    DWORD v = 42, type = 0, got = 0, size = sizeof got;
    // Deep does not exist yet; SHSetValueA creates it on the way.
    ASSERT_EQ(SHSetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RegTest\\Short\\Deep", "n", REG_DWORD, &v,
                          sizeof v),
              ERROR_SUCCESS);
    ASSERT_EQ(SHGetValueA(k, "Deep", "n", &type, &got, &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 42u);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(RegFlushKey(k), ERROR_SUCCESS);
    char name[16];
    // Also shows that Deep was created as a real subkey of Short, the first and only one.
    ASSERT_EQ(RegEnumKeyA(k, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Deep");
    RegCloseKey(k);

    HKEY remote = reinterpret_cast<HKEY>(0x77);
    EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    // Connecting to the local machine gives the predefined root itself, so there is nothing to
    // close.
    EXPECT_EQ(remote, HKEY_LOCAL_MACHINE);
    // The machine's own name counts as local too; a name that is not this machine's fails with
    // ERROR_BAD_NETPATH.
    EXPECT_EQ(RegConnectRegistryA("\\\\winlayer-pc", HKEY_USERS, &remote), ERROR_SUCCESS);
    EXPECT_EQ(remote, HKEY_USERS);
    EXPECT_EQ(RegConnectRegistryA("\\\\elsewhere", HKEY_LOCAL_MACHINE, &remote), ERROR_BAD_NETPATH);
    // HKEY_CURRENT_USER depends on the caller and is not accepted as a root to connect to, even
    // locally.
    EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_CURRENT_USER, &remote), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, SeededIdentity) {
    // Nothing in this test writes these values; a new root has to hold them from the start.
    struct Case {
        const char* path;
        const char* name;
        const char* value;
    } cases[] = {
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "5.1"},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", "Service Pack 3"},
        {"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", "WinNT"},
        {"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP", "1252"},
        {"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "OEMCP", "850"},
        {"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "InstallLanguage", "0409"},
        {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
         "PROCESSOR_ARCHITECTURE", "x86"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, c.path, c.name), c.value) << c.name;
    // The fallback is 0, so 3 must come from the store, in agreement with the "Service Pack 3"
    // text above.
    EXPECT_EQ(
        winlayer::reg::read_dword(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", "ServicePackMajor", 0),
        3u);
}

TEST_F(Registry, HandlesOfAnotherRootAreStale) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    {
        // While this second root exists it is the one the registry functions use, and a handle
        // from the first root is no handle there.
        testsupport::TempRoot other;
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(k, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        HKEY o;
        // The new root has its seeded keys only, so the test key of the first root is not in it.
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &o),
                  ERROR_FILE_NOT_FOUND);
    }
    RegCloseKey(k);
}

TEST_F(Registry, CorruptDatabaseIsReportedAndKept) {
    testsupport::TempRoot broken;
    std::string file = broken.path() + "/registry.db";
    std::string garbage(8192, 'G');
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // first registry call opens this root's database.
    std::ofstream(file, std::ios::binary) << garbage;
    HKEY k = reinterpret_cast<HKEY>(0x77);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k),
              ERROR_REGISTRY_CORRUPT);
    // The output handle is cleared for this error as for the others.
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_REGISTRY_CORRUPT);
    std::ifstream in(file, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Byte for byte the same: neither opening nor creating may replace the damaged file with a new
    // one.
    EXPECT_EQ(now, garbage);
}

TEST_F(Registry, ThreadsWriteAndReadTogether) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread 2 writes 2000 to 2049, for example. With the thread number in the name as
                // well, no two threads write the same value.
                DWORD v = static_cast<DWORD>(t * 1000 + i);
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                HKEY h;
                // A failed open only skips its value; the threads assert nothing, and the count at
                // the end shows any loss.
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &h) !=
                    ERROR_SUCCESS)
                    continue;
                RegSetValueExA(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
                RegCloseKey(h);
            }
        });
    // The count is right only once all the writers are done.
    for (auto& t : threads)
        t.join();
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 threads with 50 values each make 200.
    EXPECT_EQ(values, (DWORD)(kThreads * kEach));
    RegCloseKey(k);
}

// A key with more entries than a glance: values come back in the order they were first
// written (an overwrite keeps its place), subkeys in case-insensitive name order, whether
// walked from 0, asked again at the same index, or asked in any order; A and W walks agree.
TEST_F(Registry, WideKeyEnumeratesInItsOrderFromAnyIndex) {
    constexpr int kCount = 64;
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    std::vector<std::string> values, keys;
    for (int i = 0; i < kCount; ++i) {
        // 37 and 64 have no common factor, so each number from 0 to 63 comes up once: 0, 37, 10,
        // 47 and so on.
        int n = (i * 37) % kCount; // written out of name order
        char name[32];
        // Odd numbers get "val" and even ones "Val", so the names differ in case as well as in
        // number.
        std::snprintf(name, sizeof name, n % 2 ? "val%02d" : "Val%02d", n);
        set_sz(k, name, "x");
        values.push_back(name);
        // Multiples of three become "KEY03" and the others "key_01". Folded, all the KEY names
        // come first, since digits sort before '_'.
        std::snprintf(name, sizeof name, n % 3 ? "key_%02d" : "KEY%02d", n);
        add_subkey(k, name);
        keys.push_back(name);
    }
    // values[10] is "Val50" (370 modulo 64 is 50). It stays tenth from index 0 although it is now
    // the value written last.
    set_sz(k, values[10].c_str(), "overwritten"); // keeps its place
    // Only keys is sorted; values stays in the order of writing, which is the order expected of
    // it.
    sort_folded(keys);
    EXPECT_EQ(value_names(k), values);
    EXPECT_EQ(subkey_names(k), keys);

    // The same index twice (as after a short buffer), backwards, jumps, past the end.
    for (DWORD i : {5u, 5u, 6u, 4u, 63u, 0u, 31u, 32u, 32u, 64u, 65u, 1u}) {
        SCOPED_TRACE(i);
        // 64 and 65 lie past the last entry, and the index asked after them, 1, must work again.
        EXPECT_EQ(value_at(k, i), i < kCount ? values[i] : "<259>");
        EXPECT_EQ(subkey_at(k, i), i < kCount ? keys[i] : "<259>");
    }
    // A short buffer answers ERROR_MORE_DATA and the retry at that index gives the name.
    char tiny[2];
    DWORD len = sizeof tiny;
    // The names have five characters, so two bytes are too few. The failed call must not move the
    // walk on.
    EXPECT_EQ(RegEnumValueA(k, 7, tiny, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(value_at(k, 7), values[7]);
    EXPECT_EQ(value_at(k, 8), values[8]);

    // W and A calls interleaved on one walk.
    for (DWORD i = 0; i < kCount; ++i) {
        WCHAR wname[64];
        DWORD wlen = 64;
        if (i % 2) {
            ASSERT_EQ(RegEnumValueW(k, i, wname, &wlen, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            // The names are plain ASCII, so widening them byte by byte gives the expected UTF-16.
            EXPECT_EQ(std::u16string(wname), std::u16string(values[i].begin(), values[i].end()));
            // The call above put the name's length here, so the full room has to be given again.
            wlen = 64;
            ASSERT_EQ(RegEnumKeyExW(k, i, wname, &wlen, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(wname), std::u16string(keys[i].begin(), keys[i].end()));
        } else {
            EXPECT_EQ(value_at(k, i), values[i]);
            EXPECT_EQ(subkey_at(k, i), keys[i]);
        }
    }
    RegCloseKey(k);
}

// A change during a walk moves the positions after it, as the order says: the next index is
// the entry at that position now, never the one after the entry the walk saw last.
TEST_F(Registry, ChangesDuringAWalkMoveThePositions) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    std::vector<std::string> values = {"a", "b", "c", "d", "e", "f", "g"};
    for (const std::string& v : values)
        set_sz(k, v.c_str(), "x");
    // Walks up to "c" first, so that the deletion below falls behind the walk's position.
    for (DWORD i = 0; i < 3; ++i)
        ASSERT_EQ(value_at(k, i), values[i]);
    ASSERT_EQ(RegDeleteValueA(k, "b"), ERROR_SUCCESS);
    // values is the model: each change to the key is repeated on it, and the expected entry is
    // then just values[i].
    values.erase(values.begin() + 1);
    EXPECT_EQ(value_at(k, 3), values[3]); // "e": "d" moved to index 2
    set_sz(k, "new", "x");
    values.push_back("new");
    set_sz(k, "c", "rewritten"); // an overwrite moves nothing
    // The list is now a, c, d, e, f, g, new, so indexes 4 to 6 give f, g and new.
    for (DWORD i = 4; i < values.size(); ++i)
        EXPECT_EQ(value_at(k, i), values[i]);
    EXPECT_EQ(value_at(k, DWORD(values.size())), "<259>");

    // Deleting at index 0 until nothing is left empties the key; deleting while counting up
    // skips every other value.
    while (value_at(k, 0) != "<259>")
        ASSERT_EQ(RegDeleteValueA(k, value_at(k, 0).c_str()), ERROR_SUCCESS);
    // The values are gone but the key stays, and k goes on being used.
    EXPECT_TRUE(value_names(k).empty());
    for (const char* v : {"1", "2", "3", "4", "5"})
        set_sz(k, v, "x");
    // Index 0 deletes "1" and the rest move down, so index 1 is "3" and index 2 is "5". Index 3 is
    // then past the end, with "2" and "4" left.
    for (DWORD i = 0;; ++i) {
        std::string name = value_at(k, i);
        if (name == "<259>")
            break;
        ASSERT_EQ(RegDeleteValueA(k, name.c_str()), ERROR_SUCCESS);
    }
    EXPECT_EQ(value_names(k), (std::vector<std::string>{"2", "4"}));

    // Subkeys: one made before the walk's position moves the later ones up, one deleted
    // moves them down.
    std::vector<std::string> keys = {"b", "d", "f", "h"};
    for (const std::string& s : keys)
        add_subkey(k, s);
    ASSERT_EQ(subkey_at(k, 0), "b");
    ASSERT_EQ(subkey_at(k, 1), "d");
    add_subkey(k, "A");
    // "A" sorts first and pushes b, d, f and h to indexes 1 to 4, so the walk meets "d" a second
    // time.
    EXPECT_EQ(subkey_at(k, 2), "d");
    ASSERT_EQ(RegDeleteKeyA(k, "A"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(k, "b"), ERROR_SUCCESS);
    // With "A" and "b" gone the order is d, f, h; "f" is at index 1 and "h" is the last.
    EXPECT_EQ(subkey_at(k, 1), "f");
    EXPECT_EQ(subkey_at(k, 2), "h");
    EXPECT_EQ(subkey_at(k, 3), "<259>");
    RegCloseKey(k);
}

// Walks of several keys at once (a tree walk) and two walks of one key through two handles
// keep their own positions.
TEST_F(Registry, NestedAndInterleavedWalks) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kTestKey);
    // Already in name order, the order in which the subkeys will be walked.
    std::vector<std::string> keys = {"one", "three", "two"};
    for (const std::string& s : keys) {
        HKEY sub = create(k, s.c_str());
        for (const char* v : {"x", "y", "z"})
            set_sz(sub, (s + v).c_str(), "x");
        RegCloseKey(sub);
    }
    std::vector<std::string> walked;
    for (DWORD i = 0;; ++i) {
        std::string name = subkey_at(k, i);
        if (name == "<259>")
            break;
        HKEY sub;
        ASSERT_EQ(RegOpenKeyExA(k, name.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
        // A whole walk of the subkey's values runs between two steps of the outer walk on k, which
        // must not lose its place.
        for (const std::string& v : value_names(sub))
            walked.push_back(name + "/" + v);
        RegCloseKey(sub);
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"one/onex", "one/oney", "one/onez", "three/threex",
                                                "three/threey", "three/threez", "two/twox",
                                                "two/twoy", "two/twoz"}));

    HKEY other;
    // A second handle on the same key; the two handles on "two" are opened through different
    // parents.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &other), ERROR_SUCCESS);
    HKEY first;
    ASSERT_EQ(RegOpenKeyExA(k, "two", 0, KEY_READ, &first), ERROR_SUCCESS);
    HKEY second;
    ASSERT_EQ(RegOpenKeyExA(other, "two", 0, KEY_READ, &second), ERROR_SUCCESS);
    EXPECT_EQ(value_at(first, 0), "twox");
    EXPECT_EQ(value_at(second, 0), "twox");
    EXPECT_EQ(value_at(first, 1), "twoy");
    EXPECT_EQ(value_at(second, 1), "twoy");
    // Here second runs ahead of first, so a position shared between the two would show in the next
    // line.
    EXPECT_EQ(value_at(second, 2), "twoz");
    EXPECT_EQ(value_at(first, 2), "twoz");
    for (HKEY h : {first, second, other, k})
        RegCloseKey(h);
}

// A registry.db of schema version 1 (before the value order index) opens: it gets the index
// and version 2, and its keys and values come back in their order.
TEST_F(Registry, AnOlderDatabaseOpensAndIsUpgraded) {
    // SQLite's own functions, from the library the layer loaded.
    auto sym = [](const char* name) {
        // RTLD_DEFAULT searches the libraries already loaded into the process, so the test uses
        // the same SQLite as the registry and loads none itself.
        void* p = dlsym(RTLD_DEFAULT, name);
        EXPECT_NE(p, nullptr) << name;
        return p;
    };
    // decltype takes only the function's type from the header, so the test makes no direct
    // reference to SQLite that the linker would have to resolve.
    auto open = reinterpret_cast<decltype(&sqlite3_open)>(sym("sqlite3_open"));
    auto exec = reinterpret_cast<decltype(&sqlite3_exec)>(sym("sqlite3_exec"));
    auto close = reinterpret_cast<decltype(&sqlite3_close)>(sym("sqlite3_close"));
    ASSERT_TRUE(open && exec && close);
    // Runs a script on a connection of its own and returns every column of every row followed by
    // ";", so a single value of 7 would read "7;".
    auto query = [&](const std::string& file, const char* sql) {
        sqlite3* db = nullptr;
        std::string out;
        EXPECT_EQ(open(file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(exec(
                      db, sql,
                      [](void* to, int n, char** row, char**) {
                          // SQLite hands over a null pointer for NULL, which must not reach
                          // std::string; it counts as empty text here.
                          for (int i = 0; i < n; ++i)
                              *static_cast<std::string*>(to) +=
                                  std::string(row[i] ? row[i] : "") + ";";
                          return 0;
                      },
                      &out, &error),
                  SQLITE_OK)
            << (error ? error : "");
        // Closed before the result is returned, so that no connection of the test is open when the
        // registry works on the file.
        close(db);
        return out;
    };

    testsupport::TempRoot old;
    // The file must be written before the first registry call on this root, so that the registry
    // finds an old database and does not make its own.
    const std::string file = old.path() + "/registry.db";
    // The schema and rows as version 1 wrote them: key 3 is HKLM\SOFTWARE\Old with two
    // subkeys, values written zeta, alpha, Mid.
    query(file,
          "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
          " name TEXT NOT NULL, folded TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', sd BLOB,"
          " mtime INTEGER NOT NULL DEFAULT 0);"
          "CREATE UNIQUE INDEX keys_child ON keys(parent, folded);"
          "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL,"
          " folded TEXT NOT NULL, type INTEGER NOT NULL, enc INTEGER NOT NULL, data BLOB NOT NULL);"
          "CREATE UNIQUE INDEX vals_name ON vals(key, folded);"
          "INSERT INTO keys(id,parent,name,folded) VALUES(1,0,'HKEY_LOCAL_MACHINE',"
          " 'HKEY_LOCAL_MACHINE'),(2,0,'HKEY_USERS','HKEY_USERS'),(3,1,'SOFTWARE','SOFTWARE'),"
          " (4,3,'Old','OLD'),(5,4,'sub','SUB'),(6,4,'Another','ANOTHER');"
          "INSERT INTO vals(key,name,folded,type,enc,data) VALUES(4,'zeta','ZETA',1,1,x'7a00'),"
          " (4,'alpha','ALPHA',1,1,x'6100'),(4,'Mid','MID',1,1,x'6d00');"
          "PRAGMA journal_mode=WAL; PRAGMA user_version=1;");
    HKEY k;
    // The first registry call on this root: it opens the old file and upgrades it on the way.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    // The order is that of the row ids, which followed the inserts, and not that of the names.
    EXPECT_EQ(value_names(k), (std::vector<std::string>{"zeta", "alpha", "Mid"}));
    // Subkeys go by folded name, so "Another" comes first although its row id is higher than that
    // of "sub".
    EXPECT_EQ(subkey_names(k), (std::vector<std::string>{"Another", "sub"}));
    set_sz(k, "after", "x");
    // A value written after the upgrade is placed behind the three old ones.
    EXPECT_EQ(value_at(k, 3), "after");
    RegCloseKey(k);
    EXPECT_EQ(query(file, "PRAGMA user_version"),
              std::to_string(winlayer::reg::kSchemaVersion) + ";");
    // The script above creates no index of this name, so finding it proves that the upgrade made
    // it.
    EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE name='vals_order'"), "vals_order;");
}

} // namespace
