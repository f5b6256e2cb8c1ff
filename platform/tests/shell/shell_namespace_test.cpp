// The shell namespace over a machine root: parsing and display names, attributes (shortcuts
// to folders included), the desktop's two folders, My Computer's drives, enumeration filters,
// binding, comparison, the failures, and the selection's data object.
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include "kernel/paths.h"
#include "shell/shell_pidl.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The shell's folder tree is driven through its COM interfaces over a temporary machine root, and
// the names, attributes, order and data it gives are compared with files made beforehand. SetUp
// creates those files and the two desktop folders, then takes the desktop folder object, from
// which parse and the binds start. Lists handed out belong to the caller, who frees them through
// Pidl or ILFree. Child pointers from SHBindToParent and ILFindLastID point into a list and are
// not freed, so that list must outlive them.
std::string folder_path(int csidl) {
    char buf[MAX_PATH] = {};
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, 0, buf)));
    return buf;
}

// A released-on-scope COM pointer.
template <class T> struct Ref {
    T* p = nullptr;
    // Releases once, so a Ref must not be copied; one built from a raw pointer takes over the
    // caller's reference.
    ~Ref() {
        if (p)
            p->Release();
    }
    void** out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

// Owns an item list. Pidl{parse(...)} takes the list over without copying it, and in the failure
// cases it simply holds null.
struct Pidl {
    LPITEMIDLIST p = nullptr;
    ~Pidl() { ILFree(p); }
};

// Takes two steps because a STRRET may hold the name in several forms, one of them an offset into
// the item; StrRetToBufA needs the item for that. "<failed>" cannot be mistaken for a file name,
// since Windows names may not contain angle brackets.
std::string name_of(IShellFolder* folder, LPCITEMIDLIST item, SHGDNF flags) {
    STRRET sr{};
    if (FAILED(folder->GetDisplayNameOf(item, flags, &sr)))
        return "<failed>";
    char buf[MAX_PATH];
    if (FAILED(StrRetToBufA(&sr, item, buf, sizeof buf)))
        return "<failed>";
    return buf;
}

class ShellNamespaceTest : public ::testing::Test {
protected:
    // The order matters: the desktop folders must exist before host() can map them, and the files
    // go in before any test enumerates.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        fs::create_directories(root_.host("C:\\Docs\\Sub\\Deeper"));
        fs::create_directories(root_.host("C:\\Empty"));
        std::ofstream(root_.host("C:\\Docs") + "/note.txt") << "note";
        std::ofstream(root_.host("C:\\Docs") + "/hidden.txt") << "h";
        // The file is made on the host, but its hidden mark is set through the Windows call; the
        // enumeration filters depend on it.
        SetFileAttributesA("C:\\Docs\\hidden.txt", FILE_ATTRIBUTE_HIDDEN);
        desktop_ = folder_path(CSIDL_DESKTOPDIRECTORY);
        common_ = folder_path(CSIDL_COMMON_DESKTOPDIRECTORY);
        // As the disk spells them.
        desktop_ = winlayer::windows_path(host(desktop_));
        // Going to the host and back replaces the spelling of the folder id with that of the disk.
        // Later checks compare these strings exactly, case included.
        common_ = winlayer::windows_path(host(common_));
        std::ofstream(host(desktop_) + "/mine.txt") << "m";
        std::ofstream(host(common_) + "/shared.txt") << "s";
        ASSERT_EQ(SHGetDesktopFolder(&desk_.p), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // The host path of an existing Windows path (names matched without case).
    static std::string host(const std::string& windows_path) {
        // EXPECT_ is used since an ASSERT_ cannot stand in a function that returns a value; a
        // failed lookup returns whatever out holds.
        std::string out;
        EXPECT_TRUE(winlayer::host_path(windows_path, out));
        return out;
    }

    // Parses `path` on the desktop: the absolute list, or null.
    LPITEMIDLIST parse(const std::string& path, HRESULT* hr = nullptr, ULONG* attrs = nullptr) {
        // A copy that can be written to, as ParseDisplayName takes a non-const string. Characters
        // are widened one by one, so paths must be ASCII.
        std::u16string w(path.begin(), path.end());
        LPITEMIDLIST pidl = nullptr;
        ULONG eaten = 0;
        // attrs goes both ways: the caller sets the bits it asks about and gets back those the
        // item has. Null asks for none.
        HRESULT r = desk_->ParseDisplayName(nullptr, nullptr, reinterpret_cast<LPWSTR>(w.data()),
                                            &eaten, &pidl, attrs);
        if (hr)
            *hr = r;
        return pidl;
    }

    // The names of the last item through SHBindToParent: NORMAL, INFOLDER, FORPARSING,
    // FORPARSING|INFOLDER.
    std::vector<std::string> names(LPCITEMIDLIST pidl) {
        // Names are asked of the item's parent folder, as a folder names only what is in it. last
        // points into pidl and is not freed.
        Ref<IShellFolder> parent;
        PCUITEMID_CHILD last = nullptr;
        EXPECT_EQ(SHBindToParent(pidl, IID_IShellFolder, parent.out(), &last), S_OK);
        if (!parent.p)
            return {};
        return {name_of(parent.p, last, SHGDN_NORMAL), name_of(parent.p, last, SHGDN_INFOLDER),
                name_of(parent.p, last, SHGDN_FORPARSING),
                name_of(parent.p, last, SHGDN_FORPARSING | SHGDN_INFOLDER)};
    }

    SFGAOF attributes(LPCITEMIDLIST pidl) {
        Ref<IShellFolder> parent;
        PCUITEMID_CHILD last = nullptr;
        EXPECT_EQ(SHBindToParent(pidl, IID_IShellFolder, parent.out(), &last), S_OK);
        // The mask is the question as well as the answer: bits not set here could not come back,
        // so the expected values must stay within these four.
        SFGAOF a = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_LINK;
        EXPECT_EQ(parent->GetAttributesOf(1, &last, &a), S_OK);
        return a;
    }

    // Saves a real shortcut through the link object. A target that is a folder is what later gives
    // the shortcut its folder attributes.
    void make_link(const std::string& at, const std::string& target) {
        Ref<IShellLinkA> link;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   link.out()),
                  S_OK);
        ASSERT_EQ(link->SetPath(target.c_str()), S_OK);
        Ref<IPersistFile> file;
        ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
        std::u16string w(at.begin(), at.end());
        ASSERT_EQ(file->Save(reinterpret_cast<LPCOLESTR>(w.c_str()), TRUE), S_OK);
    }

    // Declared before desk_ and so destroyed after it: the folder object goes while the root still
    // exists.
    testsupport::TempRoot root_;
    std::string desktop_, common_;
    Ref<IShellFolder> desk_;
};

} // namespace

TEST_F(ShellNamespaceTest, ParsingAndDisplayNames) {
    // Input differs from the disk in case or by a trailing backslash, and the names must come back
    // as the disk has them: c:\docs gives Docs and C:\Docs. A drive is the exception to in-folder
    // parsing names being the last part only, as it stays C:\.
    const struct {
        const char* path;
        const char* normal;
        const char* infolder;
        const char* parsing;
        const char* parsing_infolder;
    } cases[] = {
        {"C:\\", "Local Disk (C:)", "Local Disk (C:)", "C:\\", "C:\\"},
        {"c:\\docs", "Docs", "Docs", "C:\\Docs", "Docs"},
        {"C:\\Docs\\NOTE.TXT", "note.txt", "note.txt", "C:\\Docs\\note.txt", "note.txt"},
        {"C:\\Docs\\Sub\\Deeper\\", "Deeper", "Deeper", "C:\\Docs\\Sub\\Deeper", "Deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Pidl pidl{parse(c.path)};
        ASSERT_NE(pidl.p, nullptr);
        EXPECT_EQ(names(pidl.p),
                  (std::vector<std::string>{c.normal, c.infolder, c.parsing, c.parsing_infolder}));
        // The way back: the list must turn into the same full path that the parsing name gave.
        char back[MAX_PATH];
        ASSERT_TRUE(SHGetPathFromIDListA(pidl.p, back));
        EXPECT_STREQ(back, c.parsing);
        // Two routes to a list, the desktop's parser and ILCreateFromPathA, must agree item by
        // item.
        Pidl made{ILCreateFromPathA(c.path)};
        EXPECT_TRUE(ILIsEqual(made.p, pidl.p));
    }
    // My Computer by its parsing name and by its folder id.
    Pidl computer{parse("::{20d04fe0-3aea-1069-a2d8-08002b30309d}")};
    Pidl drives;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives.p), S_OK);
    EXPECT_TRUE(ILIsEqual(computer.p, drives.p));
    EXPECT_EQ(names(drives.p),
              (std::vector<std::string>{"My Computer", "My Computer",
                                        "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}",
                                        "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}"}));
    // My Computer is a place without a path on disk, so the conversion has to report failure.
    char path[MAX_PATH] = "x";
    EXPECT_FALSE(SHGetPathFromIDListA(drives.p, path));
    // The desktop itself: the empty list.
    Pidl desktop;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop.p), S_OK);
    // Two bytes are just the zero size that ends a list, with no item before it.
    EXPECT_EQ(ILGetSize(desktop.p), 2u);
    EXPECT_EQ(names(desktop.p)[0], "Desktop");
    // The empty list still has a path, that of the user's desktop directory, not the common one.
    ASSERT_TRUE(SHGetPathFromIDListA(desktop.p, path));
    EXPECT_EQ(path, desktop_);
    // A special folder through My Computer.
    Pidl mine;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &mine.p), S_OK);
    ASSERT_TRUE(SHGetPathFromIDListA(mine.p, path));
    EXPECT_EQ(path, desktop_);
}

TEST_F(ShellNamespaceTest, FailuresGiveTheirCodes) {
    // The code tells which part is missing: the last name gives file not found, a folder or drive
    // before it gives path not found. Text that is no local path at all is an invalid argument.
    const struct {
        const char* path;
        HRESULT hr;
    } cases[] = {
        {"C:\\Docs\\missing.txt", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"C:\\Nope\\note.txt", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"Q:\\", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"\\\\server\\share\\x", E_INVALIDARG},
        {"", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HRESULT hr = S_OK;
        Pidl p{parse(c.path, &hr)};
        EXPECT_EQ(p.p, nullptr);
        EXPECT_EQ(hr, c.hr);
    }
    Pidl none;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x7F, &none.p), E_INVALIDARG);
    EXPECT_EQ(none.p, nullptr);
    // This call has no HRESULT to return, so the reason is read from the last error, before
    // another call can change it.
    EXPECT_EQ(ILCreateFromPathA("C:\\Docs\\missing.txt"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // A file is no folder; a list of no place binds nothing.
    Pidl note{parse("C:\\Docs\\note.txt")};
    Ref<IShellFolder> sub;
    EXPECT_EQ(desk_->BindToObject(note.p, nullptr, IID_IShellFolder, sub.out()), E_INVALIDARG);
    // Well formed as a list: one item of 5 bytes, its size field included, then the zero that ends
    // it. The refusal must therefore come from what the item holds, not from broken framing.
    const uint8_t junk[] = {5, 0, 0x77, 1, 2, 0, 0};
    EXPECT_EQ(desk_->BindToObject(reinterpret_cast<LPCITEMIDLIST>(junk), nullptr, IID_IShellFolder,
                                  sub.out()),
              E_INVALIDARG);
    STRRET sr{};
    EXPECT_EQ(desk_->GetDisplayNameOf(reinterpret_cast<LPCITEMIDLIST>(junk), 0, &sr), E_INVALIDARG);
    // A file-system folder parses relative names only.
    Pidl docs{parse("C:\\Docs")};
    ASSERT_EQ(desk_->BindToObject(docs.p, nullptr, IID_IShellFolder, sub.out()), S_OK);
    // Receives a list relative to the folder, not to the desktop, so it makes sense only together
    // with sub.
    LPITEMIDLIST rel = nullptr;
    std::u16string abs = u"C:\\Docs\\note.txt";
    EXPECT_EQ(sub->ParseDisplayName(nullptr, nullptr, reinterpret_cast<LPWSTR>(abs.data()), nullptr,
                                    &rel, nullptr),
              E_INVALIDARG);
    std::u16string relname = u"Sub\\Deeper";
    // Two levels in one name give a list of two items. The null pointers show that the eaten count
    // and the attributes are optional.
    ASSERT_EQ(sub->ParseDisplayName(nullptr, nullptr, reinterpret_cast<LPWSTR>(relname.data()),
                                    nullptr, &rel, nullptr),
              S_OK);
    // The folder is given both items at once and must name the deepest one by its full path.
    EXPECT_EQ(name_of(sub.p, rel, SHGDN_FORPARSING), "C:\\Docs\\Sub\\Deeper");
    ILFree(rel);
}

TEST_F(ShellNamespaceTest, AttributesOfFilesFoldersAndShortcuts) {
    make_link("C:\\Docs\\ToNote.lnk", "C:\\Docs\\note.txt");
    make_link("C:\\Docs\\ToDocs.lnk", "C:\\Docs");
    make_link("C:\\Docs\\ToEmpty.lnk", "C:\\Empty");
    const SFGAOF F = SFGAO_FILESYSTEM, D = SFGAO_FOLDER, S = SFGAO_HASSUBFOLDER, L = SFGAO_LINK;
    const struct {
        const char* path;
        SFGAOF expected;
    } cases[] = {
        {"C:\\", F | D | S},
        {"C:\\Docs", F | D | S},
        {"C:\\Empty", F | D},
        {"C:\\Docs\\note.txt", F},
        {"C:\\Docs\\ToNote.lnk", F | L},
        {"C:\\Docs\\ToDocs.lnk", F | L | D | S}, // a shortcut to a folder with subfolders
        {"C:\\Docs\\ToEmpty.lnk", F | L | D},
        {"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", D | S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The same question is put in two ways, during parsing and to the parent folder, and both
        // must give the same bits.
        ULONG parsed = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_LINK;
        Pidl p{parse(c.path, nullptr, &parsed)};
        ASSERT_NE(p.p, nullptr);
        EXPECT_EQ(attributes(p.p), c.expected);
        EXPECT_EQ(parsed, c.expected);
    }
    // Only the attributes asked for come back, and those common to all items.
    Pidl docs{parse("C:\\Docs")}, note{parse("C:\\Docs\\note.txt")};
    Ref<IShellFolder> c;
    PCUITEMID_CHILD items[2];
    // Bound only to get note's child pointer; the folder that is questioned below is sub.
    ASSERT_EQ(SHBindToParent(note.p, IID_IShellFolder, c.out(), &items[0]), S_OK);
    Ref<IShellFolder> sub;
    ASSERT_EQ(desk_->BindToObject(docs.p, nullptr, IID_IShellFolder, sub.out()), S_OK);
    Pidl sub_item{ILCreateFromPathA("C:\\Docs\\Sub")};
    items[1] = ILFindLastID(sub_item.p);
    // The file has only the file system bit and Sub has both, so the bits common to the two leave
    // SFGAO_FILESYSTEM.
    SFGAOF a = SFGAO_FILESYSTEM | SFGAO_FOLDER;
    ASSERT_EQ(sub->GetAttributesOf(2, items, &a), S_OK);
    EXPECT_EQ(a, SFGAO_FILESYSTEM);
    // Sub is in the file system too, but that bit was not asked for and must stay out.
    a = SFGAO_FOLDER;
    ASSERT_EQ(sub->GetAttributesOf(1, &items[1], &a), S_OK);
    EXPECT_EQ(a, SFGAO_FOLDER);
}

TEST_F(ShellNamespaceTest, DesktopComputerAndFolderEnumeration) {
    // Collects the names one item at a time and frees each list once it is named. It stops at the
    // first Next that does not return S_OK, which marks the end.
    auto listing = [](IShellFolder* folder, SHCONTF flags, SHGDNF name_flags) {
        std::vector<std::string> out;
        Ref<IEnumIDList> e;
        EXPECT_EQ(folder->EnumObjects(nullptr, flags, &e.p), S_OK);
        if (!e.p)
            return out;
        LPITEMIDLIST item = nullptr;
        ULONG got = 0;
        while (e->Next(1, &item, &got) == S_OK && got == 1) {
            out.push_back(name_of(folder, item, name_flags));
            ILFree(item);
        }
        return out;
    };
    // The desktop: My Computer, then the user's and the common desktop items.
    std::vector<std::string> desk =
        listing(desk_.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, SHGDN_FORPARSING);
    // ASSERT guards the indexing below; the message prints the list when a stray item turns up.
    ASSERT_EQ(desk.size(), 3u) << ::testing::PrintToString(desk);
    EXPECT_EQ(desk[0], "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
    EXPECT_EQ(desk[1], desktop_ + "\\mine.txt");
    EXPECT_EQ(desk[2], common_ + "\\shared.txt");
    // Neither desktop folder has a subfolder in this setup, so My Computer is all that remains.
    EXPECT_EQ(listing(desk_.p, SHCONTF_FOLDERS, SHGDN_NORMAL),
              std::vector<std::string>{"My Computer"});

    // My Computer: the drives, in-folder names and parsing names.
    Pidl drives;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives.p), S_OK);
    Ref<IShellFolder> computer;
    ASSERT_EQ(desk_->BindToObject(drives.p, nullptr, IID_IShellFolder, computer.out()), S_OK);
    // Only the first drive is checked, since further ones may follow.
    std::vector<std::string> roots = listing(computer.p, SHCONTF_FOLDERS, SHGDN_FORPARSING);
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots[0], "C:\\");
    EXPECT_EQ(listing(computer.p, SHCONTF_FOLDERS, SHGDN_INFOLDER)[0], "Local Disk (C:)");
    EXPECT_TRUE(listing(computer.p, SHCONTF_NONFOLDERS, SHGDN_NORMAL).empty());

    // A folder: filters by kind and hidden files.
    Pidl docs{parse("C:\\Docs")};
    Ref<IShellFolder> folder;
    ASSERT_EQ(desk_->BindToObject(docs.p, nullptr, IID_IShellFolder, folder.out()), S_OK);
    EXPECT_EQ(listing(folder.p, SHCONTF_FOLDERS, SHGDN_INFOLDER), std::vector<std::string>{"Sub"});
    EXPECT_EQ(listing(folder.p, SHCONTF_NONFOLDERS, SHGDN_INFOLDER),
              std::vector<std::string>{"note.txt"});
    // Sorted first, so the check does not depend on disk order. The sort goes by byte value, which
    // puts the capital S before the small letters.
    std::vector<std::string> all = listing(
        folder.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, SHGDN_INFOLDER);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"Sub", "hidden.txt", "note.txt"}));

    // Next for several at once, Skip, Reset and Clone.
    Ref<IEnumIDList> e;
    ASSERT_EQ(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &e.p), S_OK);
    LPITEMIDLIST batch[4] = {};
    ULONG got = 0;
    // Four are asked for and two are left, Sub and note.txt. S_FALSE means fewer than asked for,
    // yet those two were delivered and have to be freed.
    EXPECT_EQ(e->Next(4, batch, &got), S_FALSE);
    EXPECT_EQ(got, 2u);
    for (ULONG i = 0; i < got; ++i)
        ILFree(batch[i]);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    Ref<IEnumIDList> copy;
    // The clone takes over the position as well: one of two items was skipped, so it yields one
    // more and then ends. A null count is allowed because a single item is requested.
    ASSERT_EQ(e->Clone(&copy.p), S_OK);
    EXPECT_EQ(copy->Next(1, batch, nullptr), S_OK);
    ILFree(batch[0]);
    EXPECT_EQ(copy->Next(1, batch, nullptr), S_FALSE);
}

TEST_F(ShellNamespaceTest, DesktopItemsBelongToTheirOwnFolder) {
    // A desktop item keeps which desktop folder it came from: the user's folder refuses the
    // common desktop's items, the common folder answers them.
    Ref<IEnumIDList> e;
    // Folders are left out, so My Computer does not come first; the order is then the user's item,
    // then the common one.
    ASSERT_EQ(desk_->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &e.p), S_OK);
    LPITEMIDLIST mine = nullptr, shared = nullptr;
    ASSERT_EQ(e->Next(1, &mine, nullptr), S_OK);
    ASSERT_EQ(e->Next(1, &shared, nullptr), S_OK);
    // Returns a reference the caller owns; the Ref built from it takes it over, so there is no
    // AddRef.
    auto bound = [&](int csidl) {
        Pidl p;
        EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, csidl, &p.p), S_OK);
        IShellFolder* f = nullptr;
        EXPECT_EQ(desk_->BindToObject(p.p, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&f)),
                  S_OK);
        return f;
    };
    Ref<IShellFolder> user{bound(CSIDL_DESKTOPDIRECTORY)};
    Ref<IShellFolder> common{bound(CSIDL_COMMON_DESKTOPDIRECTORY)};
    EXPECT_EQ(name_of(user.p, mine, SHGDN_FORPARSING), desktop_ + "\\mine.txt");
    // Expects the marker that name_of returns when the folder refuses an item.
    EXPECT_EQ(name_of(user.p, shared, SHGDN_FORPARSING), "<failed>");
    EXPECT_EQ(name_of(common.p, shared, SHGDN_FORPARSING), common_ + "\\shared.txt");
    char path[MAX_PATH];
    // An item of the desktop is also an absolute list, and it must lead to the common folder, not
    // to the user's.
    ASSERT_TRUE(SHGetPathFromIDListA(shared, path));
    EXPECT_EQ(path, common_ + "\\shared.txt");
    ILFree(mine);
    ILFree(shared);
}

TEST_F(ShellNamespaceTest, CompareIDsOrdersFoldersBeforeFilesByName) {
    // All of these are absolute lists, so the desktop compares them over several levels.
    Pidl docs{parse("C:\\Docs")}, note{parse("C:\\Docs\\note.txt")}, empty{parse("C:\\Empty")};
    Pidl docs_again{parse("C:\\DOCS")};
    // The result sits in the low 16 bits of the HRESULT as a signed number. Without the cast to
    // short, a code of 0xFFFF would read as 65535 and not as -1.
    auto sign = [&](LPCITEMIDLIST a, LPCITEMIDLIST b) {
        HRESULT hr = desk_->CompareIDs(0, a, b);
        EXPECT_TRUE(SUCCEEDED(hr));
        return static_cast<short>(HRESULT_CODE(hr));
    };
    EXPECT_EQ(sign(docs.p, docs_again.p), 0);
    EXPECT_LT(sign(docs.p, empty.p), 0);
    EXPECT_GT(sign(empty.p, docs.p), 0);
    // By path alone C:\Docs\note.txt would come before C:\Empty; that the folder goes first shows
    // that kind counts before name, even across folders.
    EXPECT_LT(sign(empty.p, note.p), 0); // a folder before any file
}

TEST_F(ShellNamespaceTest, SelectionDataObjectHoldsTheCida) {
    Pidl docs{parse("C:\\Docs")}, note{parse("C:\\Docs\\note.txt")}, sub{parse("C:\\Docs\\Sub")};
    Ref<IShellFolder> folder;
    ASSERT_EQ(desk_->BindToObject(docs.p, nullptr, IID_IShellFolder, folder.out()), S_OK);
    // Both pointers lead into note and sub, which have to live until the data object is made.
    // Their order is the one checked in the block.
    PCUITEMID_CHILD items[] = {ILFindLastID(note.p), ILFindLastID(sub.p)};
    Ref<IDataObject> data;
    ASSERT_EQ(folder->GetUIObjectOf(nullptr, 2, items, IID_IDataObject, nullptr, data.out()), S_OK);

    // The number of the format is given out at run time by name, so it has to be looked up and
    // cannot be a constant.
    const auto format = static_cast<CLIPFORMAT>(RegisterClipboardFormatA(CFSTR_SHELLIDLIST));
    ASSERT_NE(format, 0);
    FORMATETC fmt{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    EXPECT_EQ(data->QueryGetData(&fmt), S_OK);
    STGMEDIUM medium{};
    ASSERT_EQ(data->GetData(&fmt, &medium), S_OK);
    ASSERT_EQ(medium.tymed, TYMED_HGLOBAL);
    // The parse is bounded by the size of the block itself; the layout carries only offsets and a
    // count.
    const SIZE_T size = GlobalSize(medium.hGlobal);
    auto* bytes = static_cast<const uint8_t*>(GlobalLock(medium.hGlobal));
    winlayer::Cida cida;
    ASSERT_TRUE(winlayer::read_cida(winlayer::ByteView(bytes, size), cida));
    GlobalUnlock(medium.hGlobal);
    // cida keeps its own bytes and is still used below, after the block is gone. The call must
    // also clear the handle.
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.hGlobal, nullptr);

    // The folder's absolute list and each item relative to it: together the full paths.
    cida.folder.insert(cida.folder.end(), {0, 0});
    EXPECT_TRUE(ILIsEqual(reinterpret_cast<LPCITEMIDLIST>(cida.folder.data()), docs.p));
    ASSERT_EQ(cida.items.size(), 2u);
    std::vector<std::string> paths;
    for (auto& item : cida.items) {
        item.insert(item.end(), {0, 0});
        // ILCombine makes a new list of folder and item, which Pidl then owns.
        Pidl full{ILCombine(reinterpret_cast<LPCITEMIDLIST>(cida.folder.data()),
                            reinterpret_cast<LPCITEMIDLIST>(item.data()))};
        char path[MAX_PATH];
        ASSERT_TRUE(SHGetPathFromIDListA(full.p, path));
        paths.push_back(path);
    }
    // Compared without sorting: the items must come back in the order they were passed in.
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Docs\\note.txt", "C:\\Docs\\Sub"}));

    // Other formats and media are refused; each GetData is a fresh block.
    FORMATETC other = fmt;
    other.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatA("FileNameW"));
    EXPECT_EQ(data->GetData(&other, &medium), DV_E_FORMATETC);
    FORMATETC stream = fmt;
    // 4 is TYMED_ISTREAM. The format itself is right, so the refusal has to name the medium and
    // not the format.
    stream.tymed = 4;
    EXPECT_EQ(data->GetData(&stream, &medium), DV_E_TYMED);
    // Both blocks are held at the same time; if the first were released early, its handle could be
    // given out again and the comparison would mean nothing.
    STGMEDIUM m1{}, m2{};
    ASSERT_EQ(data->GetData(&fmt, &m1), S_OK);
    ASSERT_EQ(data->GetData(&fmt, &m2), S_OK);
    EXPECT_NE(m1.hGlobal, m2.hGlobal);
    ReleaseStgMedium(&m1);
    ReleaseStgMedium(&m2);
    EXPECT_EQ(data->DAdvise(&fmt, 0, nullptr, nullptr), OLE_E_ADVISENOTSUPPORTED);
}
