// White-label policies over the unzip stand-in and the white-label test library: identifiers in
// the product characteristics file, resource files of the allow-list only, branded names in
// existing registry keys.
#include "chp_fixture.h"
#include "policyconf_fixture.h"

#include <openssl/evp.h>
#include <zip.h>

using namespace pctest;

namespace {

// Feeds white-label policies to Parse and checks the places they may change: resource files in the
// install folder, the product characteristics file and the brand names in the registry. SetUp
// prepares old values and the libraries that supply names and icons, so each check can tell a
// written value from an untouched one. The policies are built in layers: Zip packs the content,
// B64 encodes it and WhiteLabel places it in the document. The tests move from a full success to
// refused resources, a missing customer identifier and the icon taken from the resource library.
std::string B64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// A zip archive in memory with the given entries.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The process id keeps test processes that run side by side from sharing the temporary file.
    const std::string host = std::filesystem::temp_directory_path() /
                             ("policyconf_zip_" + std::to_string(getpid()) + ".zip");
    int error = 0;
    zip_t* z = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, text] : entries)
        zip_file_add(z, name.c_str(), zip_source_buffer(z, text.data(), text.size(), 0), 0);
    // The archive is written to disk here, so it can be read back only after this call.
    zip_close(z);
    std::ifstream in(host, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(host);
    return bytes;
}

// Names and contents go into the XML unescaped and unencoded. Callers apply B64 themselves, which
// also lets a case pass text that is not base64.
std::string WhiteLabel(int customId,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    std::string x = "<WhiteLabelConfig><ProductInfo><CustomID>" + std::to_string(customId) +
                    "</CustomID><URLRedirector>https://r.example/go</URLRedirector><URLInfoAbout>"
                    "https://about.example/?lang=spa</URLInfoAbout></ProductInfo><ResourceFiles>";
    for (const auto& [name, content] : files)
        x += "<File><Name>" + name + "</Name><Content>" + content + "</Content></File>";
    return Doc(x + "</ResourceFiles></WhiteLabelConfig>");
}

class PolicyWhiteLabel : public PolicyConfTest {
protected:
    void SetUp() override {
        PolicyConfTest::SetUp();
        Install("CipherApi.dll");
        Install("unpackkit.dll");
        Install("BrandLabel.dll", testsupport::tests_bin_dir() + "/policyconf-testlibs/whole");
        InstallResourceLibrary("res");
        // The starting strings differ from those in the policies, so ChpHolds can find the
        // policy's address only after a conversion has written it.
        chptest::File chp;
        chp.product("Basic", 1, 1);
        chp.string(1020, "old redirector");
        chp.string(1016, "0");
        const std::vector<uint8_t> bytes = chp.bytes();
        std::ofstream(Host(std::string(kInstall) + "Qimra.chp"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // The four texts all differ, so the value found in the registry shows which id was used: 1
        // for the publisher, 4 for the long name, 5 for the medium one and 6 for the short one.
        std::ofstream(root_.path() + "/brandlabel.txt")
            << "1=Maker Co\n4=Long Brand Name\n5=Medium Brand\n6=Short\n";
        // Names are applied only to keys that already exist, so a marker value creates these keys
        // first.
        for (const char* key :
             {"HKLM\\SOFTWARE\\Qimra Software\\Setup", "HKLM\\SOFTWARE\\Qimra Security\\Setup",
              "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
              "KVEP Endpoint"})
            testsupport::reg_sz(key, "Marker", "1");
    }
    // The white-label resource library built from a resource script ("res": with the main
    // icon group, "res-noicon": without it).
    void InstallResourceLibrary(const std::string& form) {
        // Both forms are installed under the same file name, so a later call replaces the library
        // that SetUp installed.
        Install("QMWLRes.dll", testsupport::tests_bin_dir() + "/policyconf-testlibs/" + form);
    }
    // What icotool lists of an icon file of the root; empty when it lists nothing.
    std::string IconList(const std::string& windowsPath) {
        // Error output is dropped, so a missing or malformed icon file gives an empty list and
        // fails a comparison with the expected one.
        const std::string cmd = "icotool -l '" + Host(windowsPath) + "' 2>/dev/null";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p))
                out += buf;
            pclose(p);
        }
        return out;
    }
    std::string Reg(const char* key, const char* name) {
        char buf[512] = {};
        DWORD size = sizeof buf;
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return "<no key>";
        LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        return rc == ERROR_SUCCESS ? buf : "<none>";
    }
    // Whether the product characteristics file holds the text (strings are stored masked).
    bool ChpHolds(const std::string& text) {
        // Masks the wanted text instead of unmasking the file, which works because the mask is a
        // single byte applied to each character. A hit shows that the text is somewhere in the
        // file, not under which identifier.
        std::ifstream in(Host(std::string(kInstall) + "Qimra.chp"), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::string masked = text;
        for (char& c : masked)
            c = char(c ^ kChpMask);
        return bytes.find(masked) != std::string::npos;
    }
};

} // namespace

TEST_F(PolicyWhiteLabel, AppliesIdentifiersResourcesAndNames) {
    // The explicit length of 8 is needed because the data starts with a NUL; without it the string
    // would be empty.
    const std::string icon = Zip({{"inner-name-never-used.ico", std::string("\0\0\1\0icon", 8)}});
    const int result = Parse(
        0x20000,
        Write("wl.xml", WhiteLabel(4242, {{"logo.ico", B64(icon)}, {"..\\evil.ico", B64(icon)}})));
    // One resource is acceptable and the other tries to climb out of the folder. The result is
    // still 0, whereas the next test expects -1 when a refused resource is the only one.
    EXPECT_EQ(result, 0);
    std::ifstream in(Host(std::string(kInstall) + "logo.ico"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\0\0\1\0icon", 8));
    EXPECT_FALSE(std::filesystem::exists(Host("C:\\Program Files\\Qimra Software\\evil.ico")));
    // The file takes its name from the policy; the name inside the archive must have no effect.
    EXPECT_FALSE(
        std::filesystem::exists(Host(std::string(kInstall) + "inner-name-never-used.ico")));
    EXPECT_TRUE(ChpHolds("https://r.example/go"));
    EXPECT_TRUE(ChpHolds("4242"));
    EXPECT_EQ(Reg("SOFTWARE\\Qimra Software\\Setup", "LProductName"), "Long Brand Name");
    EXPECT_EQ(Reg("SOFTWARE\\Qimra Security\\Setup", "SProductName"), "Short");
    EXPECT_EQ(Reg("SOFTWARE\\Qimra Software\\Qimra Shield Basic", "Product"), "Medium Brand");
    const char* uninstall =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KVEP Endpoint";
    EXPECT_EQ(Reg(uninstall, "DisplayName"), "Medium Brand");
    EXPECT_EQ(Reg(uninstall, "Publisher"), "Maker Co");
    EXPECT_EQ(Reg(uninstall, "URLInfoAbout"), "https://about.example/?lang=spa");
    EXPECT_TRUE(StoreBytes().empty()); // the store is not touched
}

// Each case is a policy with a single resource, so the result speaks for that resource alone. The
// names cover parent and subfolder paths, a drive prefix, device names with an extension, other
// file types and a trailing dot. The contents cover two entries, 17 MiB of zeros that pack very
// small, data that is no archive, and text that is not base64.
TEST_F(PolicyWhiteLabel, ResourceNamesAndArchivesOutsideTheRulesAreNotWritten) {
    const std::string good = B64(Zip({{"a", "image"}}));
    struct Case {
        std::string name, content;
        int result;
    } cases[] = {
        {"logo.png", good, 0},
        {"Banner.BMP", good, 0},
        {"..\\up.ico", good, -1},
        {"sub\\x.ico", good, -1},
        {"a/b.ico", good, -1},
        {"C:x.ico", good, -1},
        {"CON.ico", good, -1},
        {"lpt1.png", good, -1},
        {"tool.exe", good, -1},
        {"x.ico.", good, -1},
        {"QMWLRes.dll", good, -1}, // a library that does not pass the trust check
        {"two.ico", B64(Zip({{"a", "1"}, {"b", "2"}})), -1},
        {"bomb.ico", B64(Zip({{"a", std::string(17u << 20, '\0')}})), -1},
        {"notzip.ico", B64("plain bytes"), -1},
        {"bad64.ico", "@@not base64@@", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(0x20000, Write("wl.xml", WhiteLabel(7, {{c.name, c.content}}))), c.result);
        std::ifstream in(Host(std::string(kInstall) + c.name), std::ios::binary);
        // Compares the content instead of asking whether the file exists, because SetUp has
        // already installed QMWLRes.dll. A file that cannot be opened reads as empty and counts as
        // not written.
        const bool written = std::string(std::istreambuf_iterator<char>(in), {}) == "image";
        EXPECT_EQ(written, c.result == 0);
    }
}

// A CustomID of -1 stands for no identifier. The resource itself is valid, so the -1 result and
// the three untouched places follow from the identifier alone.
TEST_F(PolicyWhiteLabel, NoCustomerIdentifierWritesNothing) {
    EXPECT_EQ(
        Parse(0x20000, Write("wl.xml", WhiteLabel(-1, {{"logo.ico", B64(Zip({{"a", "x"}}))}}))),
        -1);
    EXPECT_FALSE(std::filesystem::exists(Host(std::string(kInstall) + "logo.ico")));
    EXPECT_FALSE(ChpHolds("https://r.example/go"));
    EXPECT_EQ(Reg("SOFTWARE\\Qimra Software\\Setup", "LProductName"), "<none>");
}

// The library's icon group 0x7101 becomes MAINICO.ico, every image with its size and depth.
TEST_F(PolicyWhiteLabel, MainIconGroupBecomesAnIconFile) {
    const std::string logo = B64(Zip({{"a", "image"}}));
    const std::string mainIcon = std::string(kInstall) + "MAINICO.ico";
    ASSERT_EQ(Parse(0x20000, Write("wl.xml", WhiteLabel(5, {{"logo.png", logo}}))), 0);
    // The two 32 by 32 images differ only in depth, so merging images by size would lose one. The
    // 4-bit image lists a palette of 2^4 = 16 colours.
    EXPECT_EQ(IconList(mainIcon),
              "--icon --index=1 --width=16 --height=16 --bit-depth=32 --palette-size=0\n"
              "--icon --index=2 --width=32 --height=32 --bit-depth=4 --palette-size=16\n"
              "--icon --index=3 --width=32 --height=32 --bit-depth=32 --palette-size=0\n"
              "--icon --index=4 --width=48 --height=48 --bit-depth=32 --palette-size=0\n");
    EXPECT_EQ(Reg("SOFTWARE\\Qimra Software\\Setup", "LProductName"), "Long Brand Name");

    // Both cases run after the successful conversion above, so the loop first has to clear what
    // that one left behind.
    struct Case {
        const char* library; // null: none installed
        int result;
        bool icon;
    } cases[] = {
        {"res-noicon", 0, false}, // no main icon group: success, no icon file
        {nullptr, -1, false},     // no resource library: the names are not applied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library ? c.library : "none");
        // Without this the icon file from the conversion above would still be there and pass for a
        // new one.
        std::filesystem::remove(Host(mainIcon));
        std::filesystem::remove(Host(std::string(kInstall) + "QMWLRes.dll"));
        // Puts back a known old name, so "Long Brand Name" afterwards proves that this round wrote
        // it and "before" that it did not.
        testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Setup", "LProductName", "before");
        if (c.library)
            InstallResourceLibrary(c.library);
        EXPECT_EQ(Parse(0x20000, Write("wl.xml", WhiteLabel(5, {{"logo.png", logo}}))), c.result);
        EXPECT_EQ(std::filesystem::exists(Host(mainIcon)), c.icon);
        EXPECT_EQ(Reg("SOFTWARE\\Qimra Software\\Setup", "LProductName"),
                  c.result == 0 ? "Long Brand Name" : "before");
    }
}
