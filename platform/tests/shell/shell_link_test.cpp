// Shortcuts: CLSID_ShellLink saves a .lnk that lnkinfo reads and that loads back field by
// field; hand-built shortcut files (ANSI link information, a path split into base and suffix,
// only a relative path) load; Resolve finds moved targets; cut and garbage files fail cleanly.
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Shortcut files are made here in two ways, by saving a shell link object and by laying down bytes
// by hand, then loaded into a new object whose fields are checked. The fixture starts COM and
// fills a temporary machine root. Shell calls take Windows paths, while root_.host gives the host
// path for work done directly on disk. LnkBuilder only appends, so its calls must follow the order
// of the file: header, id list or link information, strings, closing zero. Each load goes through
// a fresh object, so what a test reads back came from the file.
constexpr int kShowMinNoActive = 7;

namespace {

// Owns one COM reference and drops it at scope end. Pass it by reference: the implicit copy would
// share the pointer, and both destructors would release it.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
    // Gives the raw slot to calls that return an interface through void**. Nothing already held is
    // released first, so use it on an empty Ref.
    void** out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

// Each char becomes one UTF-16 unit with no decoding, which is right for the ASCII paths used here
// and for nothing beyond them.
std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Builds shortcut bytes the way the file layout describes them.
struct LnkBuilder {
    std::vector<uint8_t> b;
    // Little-endian: 0x1234 is stored as 34 12.
    void u16(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    // The low half goes first, so 0x1234 becomes 34 12 00 00.
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    // NUL-terminated single-byte text, as link information and id list entries hold it; the
    // strings after them carry a count instead, see counted.
    void text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // Writes exactly the 0x4C (76) bytes that its first field announces. The flags say which parts
    // follow, so they must match the builder calls made afterwards.
    void header(uint32_t flags) {
        u32(0x4C);
        // CLSID_ShellLink in memory order: the first three GUID fields are little-endian, so
        // 0x00021401 starts with the byte 1.
        const uint8_t clsid[16] = {1, 0x14, 2, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
        b.insert(b.end(), clsid, clsid + 16);
        u32(flags);
        u32(0x20);                  // attributes
        b.resize(b.size() + 24, 0); // three times
        u32(4);                     // file size
        u32(0);                     // icon index
        u32(SW_SHOWNORMAL);
        u16(0);
        u16(0);
        u32(0);
        u32(0);
    }
    // ANSI link information (header of 0x1C bytes): a volume, the base path and the suffix.
    void ansi_info(const std::string& base, const std::string& suffix) {
        // Offsets inside the block count from its own start, not from the start of the file, so
        // they do not depend on the header already in the buffer.
        const size_t start = b.size();
        // The volume part follows the 0x1C byte header and holds four 32-bit fields (0x10 bytes)
        // and the lone NUL of an empty label. For the base "C:\Links\near.txt" (17 characters) and
        // no suffix: base_at = 28 + 17 = 45, suffix_at = 45 + 18 = 63, total = 64.
        const uint32_t volume = 0x1C, label_size = 0x10 + 1;
        const uint32_t base_at = volume + label_size;
        const uint32_t suffix_at = base_at + uint32_t(base.size()) + 1;
        const uint32_t total = suffix_at + uint32_t(suffix.size()) + 1;
        u32(total);
        u32(0x1C);
        u32(1); // volume and local path
        u32(volume);
        u32(base_at);
        // No network part, in keeping with the value 1 written above.
        u32(0);
        u32(suffix_at);
        u32(label_size);
        u32(DRIVE_FIXED);
        u32(0x1234);
        // Offset of the label within the volume part, right behind its four fields.
        u32(0x10);
        text("");
        text(base);
        text(suffix);
        // Ties the sizes computed up front to the bytes really written; a field added without
        // changing the sums is caught here.
        EXPECT_EQ(b.size() - start, total);
    }
    // A target id list as the shell writes it: My Computer, the drive, then file entries of
    // an 8.3 name and (when `long_names`) an extension block with the long name.
    void id_list(const std::vector<std::pair<std::string, std::string>>& names, bool long_names) {
        // Entries are collected apart because the size of the whole list has to be written before
        // them.
        LnkBuilder items;
        // An entry's size counts its own two bytes: 2 + 18 here, and 2 + 4 + 19 = 25 for the drive
        // below.
        items.u16(20);
        const uint8_t computer[18] = {0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69,
                                      0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
        items.b.insert(items.b.end(), computer, computer + 18);
        items.u16(25);
        items.b.insert(items.b.end(), {0x2F, 'C', ':', '\\'});
        items.b.resize(items.b.size() + 19, 0);
        for (size_t i = 0; i < names.size(); ++i) {
            LnkBuilder e;
            // Only the last name is a file (0x32, attribute 0x20); the ones before it are folders
            // (0x31, attribute 0x10).
            const bool last = i + 1 == names.size();
            e.b = {uint8_t(last ? 0x32 : 0x31), 0};
            e.u32(0);                  // size
            e.u32(0);                  // date and time
            e.u16(last ? 0x20 : 0x10); // attributes
            e.text(names[i].first);
            // The extension block must start at an even offset. With 12 bytes before the name,
            // "NEAR.TXT" and its NUL end at 21, so one byte is added; "LINKS" ends at 18 and needs
            // none.
            if (e.b.size() % 2)
                e.b.push_back(0);
            if (long_names) {
                LnkBuilder x;
                x.u16(0); // size, below
                x.u16(9);
                x.u32(0xBEEF0004);
                // Fills up to byte 46, where the long name starts in UTF-16.
                x.b.resize(46, 0);
                for (char c : names[i].second)
                    x.u16(uint8_t(c));
                x.u16(0);
                x.u16(14);
                // The size is known only now: 46 + 2 * 5 + 4 = 60 for "Links". Only the low byte
                // is patched, so a long name may have at most 102 characters.
                x.b[0] = uint8_t(x.b.size());
                e.b.insert(e.b.end(), x.b.begin(), x.b.end());
            }
            items.u16(uint16_t(e.b.size() + 2));
            items.b.insert(items.b.end(), e.b.begin(), e.b.end());
        }
        // The zero that ends the list is part of the size written next. For LINKS and NEAR.TXT
        // without long names that is 20 + 25 + 20 + 24 + 2 = 91.
        items.u16(0);
        u16(uint16_t(items.b.size()));
        b.insert(b.end(), items.b.begin(), items.b.end());
    }
    // The count is in characters, not bytes, and no NUL follows: ".\near.txt" gives 10 and then 20
    // bytes. The text is UTF-16, so the header needs flag 0x80.
    void counted(const std::string& s) {
        u16(uint16_t(s.size()));
        for (char c : s)
            u16(uint8_t(c));
    }
};

// Sets up a long-named target and a Links folder holding just near.txt. The save test counts the
// entries of Links, so a file added here changes its expected 2.
class ShellLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        fs::create_directories(root_.host("C:\\Program Files\\Long Named Tool"));
        fs::create_directories(root_.host("C:\\Links"));
        // The four bytes of "tool" are the file size that the find data is checked for later.
        std::ofstream(root_.host("C:\\Program Files\\Long Named Tool") + "/tool.exe") << "tool";
        std::ofstream(root_.host("C:\\Links") + "/near.txt") << "near";
    }
    void TearDown() override { CoUninitialize(); }

    // Both Refs point at the same object, through two interfaces. It returns void because the
    // ASSERT_ macros need that; a failed one leaves this function, not the test.
    void create(Ref<IShellLinkA>& link, Ref<IPersistFile>& file) {
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   link.out()),
                  S_OK);
        ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
    }

    // The result code is ignored: the zeroed buffer reads as an empty string when GetPath writes
    // nothing.
    std::string path_of(IShellLinkA* link, DWORD flags = 0) {
        char buf[MAX_PATH] = {};
        link->GetPath(buf, sizeof buf, nullptr, flags);
        return buf;
    }

    // The IPersistFile reference ends with this function, while link keeps the object alive. link
    // is set even when loading fails, so a test can still question the object.
    HRESULT load(const std::string& at, Ref<IShellLinkA>& link) {
        Ref<IPersistFile> file;
        create(link, file);
        return file->Load(reinterpret_cast<LPCOLESTR>(wide(at).c_str()), 0);
    }

    // Bypasses the shell and writes the bytes as they are. Opening truncates, so a name used again
    // holds nothing of the earlier, perhaps longer, file.
    void write_host(const std::string& windows_path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(root_.host(windows_path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    testsupport::TempRoot root_;
};

} // namespace

TEST_F(ShellLinkTest, SavedShortcutLoadsBackAndLnkinfoReadsIt) {
    const std::string target = "C:\\Program Files\\Long Named Tool\\tool.exe";
    {
        // This scope releases the saving object before the file is loaded again.
        Ref<IShellLinkA> link;
        Ref<IPersistFile> file;
        create(link, file);
        ASSERT_EQ(link->SetPath(target.c_str()), S_OK);
        ASSERT_EQ(link->SetArguments("/scan \"C:\\a b\""), S_OK);
        ASSERT_EQ(link->SetWorkingDirectory("C:\\Program Files"), S_OK);
        ASSERT_EQ(link->SetDescription("Scan tool"), S_OK);
        ASSERT_EQ(link->SetIconLocation("C:\\Windows\\icons.dll", 3), S_OK);
        ASSERT_EQ(link->SetRelativePath("..\\Program Files\\Long Named Tool\\tool.exe", 0), S_OK);
        ASSERT_EQ(link->SetHotkey(0x0241), S_OK);
        ASSERT_EQ(link->SetShowCmd(kShowMinNoActive), S_OK);
        EXPECT_EQ(file->IsDirty(), S_OK);
        ASSERT_EQ(file->Save(u"C:\\Links\\Tool.lnk", TRUE), S_OK);
        EXPECT_EQ(file->IsDirty(), S_FALSE);
        // The string belongs to the caller, hence the CoTaskMemFree.
        LPOLESTR cur = nullptr;
        ASSERT_EQ(file->GetCurFile(&cur), S_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(cur)), u"C:\\Links\\Tool.lnk");
        CoTaskMemFree(cur);
    }
    // No temporary file stays beside it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(root_.host("C:\\Links")), fs::directory_iterator()),
        2);

    Ref<IShellLinkA> link;
    ASSERT_EQ(load("C:\\Links\\Tool.lnk", link), S_OK);
    EXPECT_EQ(path_of(link.p), target);
    char buf[MAX_PATH];
    int index = 0;
    WORD hotkey = 0;
    int show = 0;
    ASSERT_EQ(link->GetArguments(buf, sizeof buf), S_OK);
    EXPECT_STREQ(buf, "/scan \"C:\\a b\"");
    ASSERT_EQ(link->GetWorkingDirectory(buf, sizeof buf), S_OK);
    EXPECT_STREQ(buf, "C:\\Program Files");
    ASSERT_EQ(link->GetDescription(buf, sizeof buf), S_OK);
    EXPECT_STREQ(buf, "Scan tool");
    ASSERT_EQ(link->GetIconLocation(buf, sizeof buf, &index), S_OK);
    EXPECT_STREQ(buf, "C:\\Windows\\icons.dll");
    EXPECT_EQ(index, 3);
    ASSERT_EQ(link->GetHotkey(&hotkey), S_OK);
    EXPECT_EQ(hotkey, 0x0241);
    ASSERT_EQ(link->GetShowCmd(&show), S_OK);
    EXPECT_EQ(show, kShowMinNoActive);
    WIN32_FIND_DATAA fd;
    ASSERT_EQ(link->GetPath(buf, sizeof buf, &fd, 0), S_OK);
    EXPECT_STREQ(fd.cFileName, "tool.exe");
    EXPECT_EQ(fd.nFileSizeLow, 4u);
    // Short form, and a buffer too small for anything but the NUL.
    char shortp[MAX_PATH];
    // The expected short form comes from the kernel call, so the test relies on no particular 8.3
    // alias.
    ASSERT_GT(GetShortPathNameA(target.c_str(), shortp, sizeof shortp), 0u);
    EXPECT_EQ(path_of(link.p, SLGP_SHORTPATH), shortp);
    // One byte has room for the NUL alone and still succeeds; a size of zero cannot hold even that
    // and is an invalid argument.
    ASSERT_EQ(link->GetPath(buf, 1, nullptr, 0), S_OK);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(link->GetPath(buf, 0, nullptr, 0), E_INVALIDARG);
    // The list of the target.
    LPITEMIDLIST pidl = nullptr;
    ASSERT_EQ(link->GetIDList(&pidl), S_OK);
    ASSERT_TRUE(SHGetPathFromIDListA(pidl, buf));
    EXPECT_EQ(buf, target);
    ILFree(pidl);

    // An independent reader of the layout agrees.
    const std::string cmd = "lnkinfo '" + root_.host("C:\\Links") + "/Tool.lnk' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    // Reads to the end before pclose; lines longer than 511 characters arrive in pieces and are
    // joined again.
    while (std::fgets(line, sizeof line, p))
        out += line;
    EXPECT_EQ(pclose(p), 0) << out;
    for (const char* expected :
         {"Local path\t\t\t: C:\\Program Files\\Long Named Tool\\tool.exe",
          "Description\t\t\t: Scan tool", "Working directory\t\t: C:\\Program Files",
          "Command line arguments\t\t: /scan \"C:\\a b\"",
          "Relative path\t\t\t: ..\\Program Files\\Long Named Tool\\tool.exe",
          "Icon location\t\t\t: C:\\Windows\\icons.dll"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

TEST_F(ShellLinkTest, HandBuiltShortcutsLoad) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* target;
        const char* description;
    };
    std::vector<Case> cases;
    {
        LnkBuilder l;
        l.header(0x02 | 0x04); // link information, a name (ANSI strings: no unicode flag)
        l.ansi_info("C:\\Links\\near.txt", "");
        // Not counted(), which would write UTF-16: without flag 0x80 each character is one byte.
        l.u16(4);
        l.b.insert(l.b.end(), {'n', 'e', 'a', 'r'});
        // A zero size ends the file's extra data.
        l.u32(0);
        cases.push_back({"ANSI local path", l.b, "C:\\Links\\near.txt", "near"});
    }
    {
        LnkBuilder l;
        l.header(0x02 | 0x80);
        // The base brings its own backslash, so the two parts are expected simply put together.
        l.ansi_info("C:\\Links\\", "near.txt");
        l.u32(0);
        cases.push_back({"base and suffix", l.b, "C:\\Links\\near.txt", ""});
    }
    {
        LnkBuilder l;
        l.header(0x08 | 0x80); // only a relative path, UTF-16
        // With no other target in the file, the path is taken from the folder of the shortcut,
        // C:\Links.
        l.counted(".\\near.txt");
        l.u32(0);
        cases.push_back({"relative path only", l.b, "C:\\Links\\near.txt", ""});
    }
    {
        LnkBuilder l;
        l.header(0x02 | 0x80); // link information of a share and the rest of the path
        const std::string share = "\\\\srv\\share";
        // "\\srv\share" has 11 characters, so the network part takes 20 + 11 + 1 = 32 bytes and
        // the whole block 28 + 32 + 6 = 66, the 6 being "x.txt" and its NUL.
        const uint32_t net_size = 0x14 + uint32_t(share.size()) + 1;
        l.u32(0x1C + net_size + 6);
        l.u32(0x1C);
        l.u32(2);
        l.u32(0);
        l.u32(0);
        l.u32(0x1C);
        l.u32(0x1C + net_size);
        l.u32(net_size);
        l.u32(0);
        l.u32(0x14);
        l.u32(0);
        l.u32(0);
        l.text(share);
        l.text("x.txt");
        l.u32(0);
        // Unlike the local base above, the share ends without a backslash, so one is expected
        // between the parts.
        cases.push_back({"network path", l.b, "\\\\srv\\share\\x.txt", ""});
    }
    // Without the extension block only the 8.3 spelling is there to return, so the expected path
    // is in capitals; Resolve must still find the file.
    for (bool long_names : {true, false}) {
        LnkBuilder l;
        l.header(0x01 | 0x80); // a target id list alone
        l.id_list({{"LINKS", "Links"}, {"NEAR.TXT", "near.txt"}}, long_names);
        l.u32(0);
        cases.push_back({long_names ? "id list with long names" : "id list of 8.3 names", l.b,
                         long_names ? "C:\\Links\\near.txt" : "C:\\LINKS\\NEAR.TXT", ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_host("C:\\Links\\fixture.lnk", c.bytes);
        Ref<IShellLinkA> link;
        ASSERT_EQ(load("C:\\Links\\fixture.lnk", link), S_OK);
        EXPECT_EQ(path_of(link.p), c.target);
        char buf[MAX_PATH];
        ASSERT_EQ(link->GetDescription(buf, sizeof buf), S_OK);
        EXPECT_STREQ(buf, c.description);
        // The network target is not resolved, as no file in the machine root stands behind it.
        if (c.target[0] != '\\') {
            EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), S_OK);
        }
    }
}

TEST_F(ShellLinkTest, ResolveFindsMovedTargetsByTheRelativePath) {
    fs::create_directories(root_.host("C:\\Links\\Old"));
    std::ofstream(root_.host("C:\\Links\\Old") + "/doc.txt") << "d";
    {
        Ref<IShellLinkA> link;
        Ref<IPersistFile> file;
        create(link, file);
        EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), E_FAIL); // no target yet
        ASSERT_EQ(link->SetPath("C:\\Links\\Old\\doc.txt"), S_OK);
        // New does not exist yet. The path matters only once the stored target is gone, and then
        // counts from the shortcut's folder.
        ASSERT_EQ(link->SetRelativePath(".\\New\\doc.txt", 0), S_OK);
        ASSERT_EQ(file->Save(u"C:\\Links\\Doc.lnk", TRUE), S_OK);
    }
    Ref<IShellLinkA> link;
    ASSERT_EQ(load("C:\\Links\\Doc.lnk", link), S_OK);
    EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), S_OK);
    EXPECT_EQ(path_of(link.p), "C:\\Links\\Old\\doc.txt");

    // Afterwards the stored path is dead, while .\New\doc.txt leads from C:\Links to the file.
    fs::rename(root_.host("C:\\Links\\Old"), root_.host("C:\\Links") + "/New");
    Ref<IShellLinkA> moved;
    ASSERT_EQ(load("C:\\Links\\Doc.lnk", moved), S_OK);
    // SLR_NOSEARCH keeps Resolve to the stored path, so it fails although the relative one would
    // fit. The same object must then succeed without that flag.
    EXPECT_EQ(moved->Resolve(nullptr, SLR_NO_UI | SLR_NOSEARCH),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(moved->Resolve(nullptr, SLR_NO_UI | SLR_UPDATE), S_OK);
    EXPECT_EQ(path_of(moved.p), "C:\\Links\\New\\doc.txt");
    // SLR_UPDATE saved the found target.
    Ref<IShellLinkA> again;
    ASSERT_EQ(load("C:\\Links\\Doc.lnk", again), S_OK);
    EXPECT_EQ(path_of(again.p), "C:\\Links\\New\\doc.txt");

    // The updated target and the relative path now name the same missing file, so nothing is left
    // to try.
    fs::remove_all(root_.host("C:\\Links") + "/New");
    EXPECT_EQ(again->Resolve(nullptr, SLR_NO_UI), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ShellLinkTest, BadFilesFailCleanly) {
    Ref<IShellLinkA> none;
    EXPECT_EQ(load("C:\\Links\\missing.lnk", none), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(path_of(none.p), "");
    char buf[8];
    EXPECT_EQ(none->GetPath(buf, sizeof buf, nullptr, 0), S_FALSE);

    // 300 bytes are more than a header, so it is the content that gets refused, not the length.
    write_host("C:\\Links\\garbage.lnk", std::vector<uint8_t>(300, 0x41));
    Ref<IShellLinkA> garbage;
    EXPECT_EQ(load("C:\\Links\\garbage.lnk", garbage), E_FAIL);

    // Sizes that lie about what follows are refused before any is believed (a link
    // information "of" 3.5 GB in a file of 200 bytes, a string running past the end).
    for (uint32_t flags : {0x02u | 0x80u, 0x04u | 0x80u}) {
        LnkBuilder l;
        l.header(flags);
        // With flag 0x02 this is the size of the link information. With 0x04 its first half is a
        // string count: 0xD5D5 = 54741 characters, where 124 bytes are left.
        l.u32(0xD5D5D5D5);
        l.b.resize(200, 0xD5);
        write_host("C:\\Links\\lying.lnk", l.b);
        Ref<IShellLinkA> lying;
        EXPECT_EQ(load("C:\\Links\\lying.lnk", lying), E_FAIL) << flags;
    }

    // Every cut of a good file loads or fails, never more.
    {
        Ref<IShellLinkA> link;
        Ref<IPersistFile> file;
        create(link, file);
        ASSERT_EQ(link->SetPath("C:\\Links\\near.txt"), S_OK);
        ASSERT_EQ(link->SetDescription("cut me"), S_OK);
        ASSERT_EQ(file->Save(u"C:\\Links\\Whole.lnk", FALSE), S_OK);
    }
    std::ifstream in(root_.host("C:\\Links") + "/Whole.lnk", std::ios::binary);
    // The empty braces stand for the end-of-stream iterator; the extra parentheses keep the line
    // from being read as a function declaration.
    std::vector<uint8_t> whole((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(whole.size(), 0x4Cu);
    // Starts with an empty file and takes odd and even lengths in turn. A cut within the 76 header
    // bytes must fail; a later one may still load.
    for (size_t n = 0; n < whole.size(); n += 3) {
        write_host("C:\\Links\\cut.lnk", std::vector<uint8_t>(whole.begin(), whole.begin() + n));
        Ref<IShellLinkA> cut;
        HRESULT hr = load("C:\\Links\\cut.lnk", cut);
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << n;
        if (n < 0x4C) {
            EXPECT_EQ(hr, E_FAIL) << n;
        }
    }
    // Saving into a folder that is not there.
    Ref<IShellLinkA> link;
    Ref<IPersistFile> file;
    create(link, file);
    ASSERT_EQ(link->SetPath("C:\\Links\\near.txt"), S_OK);
    EXPECT_TRUE(FAILED(file->Save(u"C:\\Nowhere\\x.lnk", TRUE)));
}

TEST_F(ShellLinkTest, NetworkTargetsRoundTrip) {
    {
        Ref<IShellLinkA> link;
        Ref<IPersistFile> file;
        create(link, file);
        ASSERT_EQ(link->SetPath("\\\\srv\\share\\dir\\f.txt"), S_OK);
        ASSERT_EQ(file->Save(u"C:\\Links\\Net.lnk", TRUE), S_OK);
    }
    Ref<IShellLinkA> link;
    ASSERT_EQ(load("C:\\Links\\Net.lnk", link), S_OK);
    EXPECT_EQ(path_of(link.p), "\\\\srv\\share\\dir\\f.txt");
    // A share has no id list here, which is reported as S_FALSE with a null list, not as an error.
    LPITEMIDLIST pidl = nullptr;
    EXPECT_EQ(link->GetIDList(&pidl), S_FALSE); // no place of this namespace
    EXPECT_EQ(pidl, nullptr);
}
