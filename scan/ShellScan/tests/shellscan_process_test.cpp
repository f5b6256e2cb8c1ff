// ctest-label: process
// The Explorer extension in a machine root: its registration, the menu the shell host shows
// for a selection, and the request its command hands to the on-demand scan library, read back
// from the items file the (recording) task program receives; in this process, the menu item and
// its white-label check mark.
#include "extension.h"
#include "trust_store.h"

#include "common/registry_helpers.h"

#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"
#include "platform/win32/menuinfo.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace shellscan;
// Under this key the class id text is the value's name and the handler name is its data.
const char kApproved[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Binary mode keeps the bytes exact, which matters for the program image read below. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Value(HKEY root, const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "<none>";
    char buffer[1024] = "";
    // One byte is held back from the zeroed buffer, so data stored without a terminator still ends
    // in one.
    DWORD size = sizeof buffer - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(buffer) : std::string("<none>");
}

// Loads the DLL from an installed tree into the test process for direct calls, while Shell runs
// the shell host as a separate process against the same root.
class ShellScanRoot : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // The altered search path makes the loader look for the DLL's own dependencies in the
        // install directory rather than in that of the test program. File names are appended to
        // install_ directly, so it has to end in a separator.
        module_ = LoadLibraryExA((install_ + "ShellScan.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr);
        fs::create_directories(root_.host("C:\\Demo\\sub"));
        std::ofstream(root_.host("C:\\Demo\\a.txt")) << "a";
        std::ofstream(root_.host("C:\\Demo\\sub\\b.txt")) << "b";
    }
    // Runs even when SetUp failed, hence the check on module_. Recorded tasks are ended and waited
    // for, up to 10 seconds each, before root_ is destroyed as a member of the fixture.
    void TearDown() override {
        for (DWORD pid : tasks_)
            if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(p, 0);
                WaitForSingleObject(p, 10000);
                CloseHandle(p);
            }
        if (module_)
            FreeLibrary(module_);
    }
    // Fits only exports that take no arguments and return an HRESULT; a missing export shows up as
    // E_FAIL.
    HRESULT Call(const char* name) {
        auto f = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(module_, name));
        return f ? f() : E_FAIL;
    }
    // The line goes through the host's command shell, so callers put Windows paths in single
    // quotes to keep the backslashes. Error output is merged into the result. Returns the exit
    // code, or -1 if the tool could not be started or did not exit normally.
    int Shell(const std::string& arguments, std::string* output) {
        std::string line =
            "'" + testsupport::build_bin_dir() + "/../tools/winshell' " + arguments + " 2>&1";
        FILE* pipe = popen(line.c_str(), "r");
        if (!pipe)
            return -1;
        output->clear();
        char chunk[4096];
        size_t n;
        // Reads to the end of the output before pclose, so the tool cannot block on a full pipe.
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output->append(chunk, n);
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE module_ = nullptr;
    std::vector<DWORD> tasks_;
};

TEST_F(ShellScanRoot, RegistrationKeysAndTwiceUnregistered) {
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kApproved, kClassText), kHandlerName);
    const std::string clsid = std::string("CLSID\\") + kClassText;
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid, nullptr), kHandlerName);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", nullptr),
              install_ + "ShellScan.dll");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    for (const char* type : {"*", "lnkfile", "folder", "drive"})
        EXPECT_EQ(Value(HKEY_CLASSES_ROOT,
                        std::string(type) + "\\shellex\\ContextMenuHandlers\\" + kHandlerName,
                        nullptr),
                  kClassText)
            << type;
    EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
    // Unregistering again, with the keys already gone, has to succeed as well.
    EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kApproved, kClassText), "<none>");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid, nullptr), "<none>");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "*\\shellex\\ContextMenuHandlers\\Qimra Antivirus", nullptr),
              "<none>");
}

TEST_F(ShellScanRoot, ClassObjectAndInterfaces) {
    auto get = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(module_, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    void* out = nullptr;
    EXPECT_EQ(get(CLSID_ShellLink, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    // The class is known here, yet asking for IUnknown instead of IClassFactory is answered with
    // the same code as an unknown class.
    EXPECT_EQ(get(kClsidShellScan, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(kClsidShellScan, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The live factory alone must keep the DLL loaded. The matching S_OK at the end also shows
    // that the refused CreateInstance calls left no object behind.
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_NOINTERFACE);
    // The factory merely serves as a non-null outer object; any such pointer asks for aggregation.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IContextMenu, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->LockServer(TRUE), E_FAIL);
    IContextMenu* menu = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu)),
              S_OK);
    IShellExtInit* init = nullptr;
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_NOTIMPL);
    char help[32] = "";
    EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, help, sizeof help), S_OK);
    EXPECT_STREQ(help, "Qimra Antivirus");
    // Six bytes hold five characters and the terminator, so the help text is cut to "Qimra" and
    // the call still succeeds.
    char small[6] = "";
    EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Qimra");
    EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, help, sizeof help), E_NOTIMPL);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // A verb given as text is refused, and so is command offset 1 below, because the menu's single
    // item has offset 0.
    info.lpVerb = "open";
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    info.lpVerb = MAKEINTRESOURCEA(1);
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    init->Release();
    menu->Release();
    factory->Release();
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

// Writes a shortcut at `at` to `target`.
void MakeShortcut(const char* target, const char16_t* at) {
    // SUCCEEDED also accepts S_FALSE, returned when COM is already initialized on this thread;
    // that call too needs its CoUninitialize. A failed ASSERT here leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkA* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    IPersistFile* file = nullptr;
    EXPECT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    EXPECT_EQ(link->SetPath(target), S_OK);
    if (file) {
        EXPECT_EQ(file->Save(at, TRUE), S_OK);
        file->Release();
    }
    // The last interface has to go before CoUninitialize, which may unload the server behind it.
    link->Release();
    CoUninitialize();
}

TEST_F(ShellScanRoot, TheMenuCommandRequestsAScanOfTheSelection) {
    // The recording task program stands in for ScanTasks.exe; every program must be trusted.
    std::string recorder = ReadAll(testsupport::tests_bin_dir() + "/ds_scantasks");
    fs::copy_file(testsupport::tests_bin_dir() + "/ds_scantasks",
                  root_.host(install_ + "ScanTasks.exe"), fs::copy_options::overwrite_existing);
    commontest::write_store(root_, install_, {{"ScanTasks.exe", recorder}});
    // Has to exist before the polling loop below, since directory_iterator throws on a missing
    // directory.
    fs::create_directories(root_.host("C:\\Records"));
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    // A shortcut to a file is replaced by its target; one to a folder that has subfolders is
    // scanned as the shortcut's own path.
    fs::create_directories(root_.host("C:\\Demo\\tree\\inner"));
    MakeShortcut("C:\\Demo\\sub\\b.txt", u"C:\\Demo\\b.lnk");
    MakeShortcut("C:\\Demo\\tree", u"C:\\Demo\\tree.lnk");

    std::string output;
    EXPECT_EQ(Shell("menu 'C:\\Demo\\a.txt' 'C:\\Demo\\sub'", &output), 0) << output;
    EXPECT_NE(output.find("\"Scan with "), std::string::npos) << output;
    EXPECT_NE(output.find("help \"Qimra Antivirus\""), std::string::npos) << output;

    // Five paths become four items: the second a.txt is dropped, b.lnk turns into sub\b.txt, and
    // tree.lnk stays as it is. The item sub\b.txt is kept although its folder sub is selected too,
    // as only equal paths count as duplicates.
    EXPECT_EQ(Shell("invoke 0 'C:\\Demo\\a.txt' 'C:\\Demo\\sub' 'C:\\Demo\\a.txt' "
                    "'C:\\Demo\\b.lnk' 'C:\\Demo\\tree.lnk'",
                    &output),
              0)
        << output;
    // The LocalSystem task got the items, once each, in selection order.
    std::string record;
    // The record is written by another process in its own time, so this polls up to 200 times at
    // 50 ms, about 10 seconds, until an item line appears.
    for (int i = 0; i < 200 && record.find("item=") == std::string::npos; ++i) {
        for (auto& e : fs::directory_iterator(root_.host("C:\\Records")))
            if (e.path().extension() == ".txt") {
                record = ReadAll(e.path().string());
                // A record's file name is the process id of its task; TearDown uses it to end the
                // task. The same id may be added on several passes.
                tasks_.push_back(DWORD(std::stoul(e.path().stem().string())));
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(record.find("instance=1"), std::string::npos) << record;
    EXPECT_NE(record.find("hidden=0"), std::string::npos) << record;
    // One search string checks the count, the paths and their order together.
    EXPECT_NE(record.find("items=4\nitem=3:C:\\Demo\\a.txt\nitem=3:C:\\Demo\\sub\n"
                          "item=3:C:\\Demo\\sub\\b.txt\nitem=3:C:\\Demo\\tree.lnk\n"),
              std::string::npos)
        << record;
}

// The extension of the loaded ShellScan.dll asked for its menu over one selected path: the
// item's check-mark bitmaps (the same bitmap checked and unchecked) and its text. The bitmap
// belongs to the extension, so its colour at the centre is read before the extension goes
// (RGB(1, 2, 3) when there is none).
struct MenuMark {
    // Stays E_FAIL when QueryMenu returns early, so a failed setup cannot pass for an empty menu.
    HRESULT query = E_FAIL;
    int items = 0;
    bool same = false;
    COLORREF centre = RGB(1, 2, 3);
    LONG width = 0;
    std::string text;
};

// Plays the shell's part: creates the extension, gives it a selection through Initialize, then
// asks the same object for its menu. The path is taken by value because ParseDisplayName wants a
// writable buffer.
MenuMark QueryMenu(HMODULE module, std::u16string path) {
    MenuMark out;
    auto get = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(module, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(kClsidShellScan, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        return out;
    IShellExtInit* init = nullptr;
    factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    // The extension keeps its own lifetime, so the factory is not needed any longer.
    factory->Release();
    if (!init)
        return out;
    // The selection as the shell gives it for the desktop: whole lists under an empty folder.
    LPITEMIDLIST item = nullptr;
    IShellFolder* desktopFolder = nullptr;
    if (SUCCEEDED(SHGetDesktopFolder(&desktopFolder))) {
        desktopFolder->ParseDisplayName(nullptr, nullptr, path.data(), nullptr, &item, nullptr);
        desktopFolder->Release();
    }
    // Two zero bytes are the terminator of an item ID list, so this is the empty list that stands
    // for the desktop. It comes from the COM allocator and goes back through CoTaskMemFree.
    auto desktop = static_cast<LPITEMIDLIST>(CoTaskMemAlloc(2));
    std::memset(desktop, 0, 2);
    IDataObject* data = nullptr;
    PCUITEMID_CHILD items[] = {item};
    if (item && SUCCEEDED(SHCreateDataObject(desktop, 1, items, nullptr, IID_IDataObject,
                                             reinterpret_cast<void**>(&data))))
        init->Initialize(nullptr, data, nullptr);
    IContextMenu* context = nullptr;
    // Asked of the object that received Initialize, since a newly created one would know no
    // selection.
    init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&context));
    HMENU menu = CreatePopupMenu();
    // Inserts at position 0 and offers command ids 100 to 200. The result code is the highest id
    // offset used plus one, so it is 1 for a single item.
    out.query = context->QueryContextMenu(menu, 0, 100, 200, CMF_CANRENAME | CMF_ITEMMENU);
    out.items = GetMenuItemCount(menu);
    char text[520] = "";
    MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_CHECKMARKS | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = sizeof text;
    // TRUE selects the item by position, so the test need not know which id the extension chose.
    if (out.items > 0 && GetMenuItemInfoA(menu, 0, TRUE, &info)) {
        out.text = text;
        out.same = info.hbmpChecked == info.hbmpUnchecked;
        BITMAP b{};
        if (info.hbmpChecked && GetObjectA(info.hbmpChecked, sizeof b, &b) > 0) {
            out.width = b.bmWidth;
            // GetPixel needs a device context, so the bitmap is selected into a memory one. The
            // point 8, 8 is the middle of a bitmap 16 pixels wide. The old object is put back
            // before DeleteDC, leaving the extension's bitmap unselected.
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(dc, info.hbmpChecked);
            out.centre = GetPixel(dc, 8, 8);
            SelectObject(dc, old);
            DeleteDC(dc);
        }
    }
    context->Release();
    init->Release();
    if (data)
        data->Release();
    DestroyMenu(menu);
    ILFree(item);
    CoTaskMemFree(desktop);
    return out;
}

// The item's check mark is the white-label bitmap 29248, or 29249 on a system whose interface
// language is Japanese; without that bitmap, or without the white-label library, the item is
// still there, with no bitmap.
TEST_F(ShellScanRoot, MenuItemCarriesTheWhiteLabelCheckMark) {
    const std::string resources = testsupport::tests_bin_dir() + "/qmwlres/QMWLRes.dll";
    const std::string brand = testsupport::build_bin_dir() + "/BrandLabel.dll";
    // The default of MenuMark::centre, which QueryMenu leaves alone when the item has no bitmap;
    // none of the expected bitmap colours equals it.
    const COLORREF none = RGB(1, 2, 3);
    const struct {
        const char* name;
        const char* systemLanguage; // user32.dll's version resource answers it
        bool resources, brandLabel;
        COLORREF centre;
    } cases[] = {
        {"English system", "0409", true, true, RGB(0, 160, 0)},
        {"Japanese system", "0411", true, true, RGB(192, 0, 0)},
        {"Spanish system", "0c0a", true, true, RGB(0, 160, 0)},
        {"no resource library", "0411", false, true, none},
        {"no white-label library", "0409", true, false, none},
    };
    // The DLL stays loaded over all cases, so each result has to follow the language and libraries
    // in place at that query, not those of an earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                            "InstallLanguage", c.systemLanguage);
        // Both libraries are removed first, so that a case never inherits a copy from the one
        // before; removing a missing file is no error.
        fs::remove(root_.host(install_ + "QMWLRes.dll"));
        fs::remove(root_.host(install_ + "BrandLabel.dll"));
        if (c.resources)
            fs::copy_file(resources, root_.host(install_ + "QMWLRes.dll"));
        if (c.brandLabel)
            fs::copy_file(brand, root_.host(install_ + "BrandLabel.dll"));
        MenuMark mark = QueryMenu(module_, u"C:\\Demo\\a.txt");
        EXPECT_EQ(mark.query, MAKE_HRESULT(0, 0, 1));
        ASSERT_EQ(mark.items, 1);
        EXPECT_EQ(mark.text.rfind("Scan with ", 0), 0u) << mark.text;
        // Also holds without a bitmap, when both handles are null; the colour and width checks
        // below tell the two situations apart.
        EXPECT_TRUE(mark.same);
        EXPECT_EQ(mark.centre, c.centre);
        EXPECT_EQ(mark.width, c.centre == none ? 0 : 16);
    }
    // After five queries no extension object or factory may still be counted.
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

// A name is handed on in the ANSI code page. One that the code page cannot hold would need a
// short name, which this system does not keep: such a selection gets no menu item.
TEST_F(ShellScanRoot, NamesWithoutAnAnsiFormGetNoMenuItem) {
    // Each row names one file twice, in UTF-8 for creating it and in UTF-16 for parsing. The
    // second name loses characters at its very start. The third loses only its eighth, after
    // "Report_", which a short path could have made up for.
    const struct {
        const char* host;     // UTF-8 on the host
        const char16_t* name; // as the shell parses it
        int items;
    } cases[] = {
        {"Caf\xC3\xA9.txt", u"C:\\Demo\\Caf\u00E9.txt", 1}, // in code page 1252
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", u"C:\\Demo\\\u65E5\u672C.txt", 0},
        {"Report_\xE6\x97\xA5.txt", u"C:\\Demo\\Report_\u65E5.txt", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::ofstream(fs::path(root_.host("C:\\Demo")) / c.host) << "x";
        MenuMark mark = QueryMenu(module_, c.name);
        EXPECT_EQ(mark.items, c.items);
        // With no item the code is 0, so the query still succeeds and reports no command ids used.
        EXPECT_EQ(mark.query, MAKE_HRESULT(0, 0, c.items));
    }
}

// The menu text follows the product language. Without the white-label library the product
// name it would fill in is empty.
TEST_F(ShellScanRoot, MenuTextPerProductLanguage) {
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    fs::remove(root_.host(install_ + "BrandLabel.dll"));
    const struct {
        unsigned language;
        const char* text;
    } cases[] = {{0, "Analizar con "}, {1, "Scan with "}, {4, "Scanne mit "}};
    for (const auto& c : cases) {
        // The value is written to both registry views, so the outcome does not depend on which one
        // the reader opens.
        for (int view : {32, 64})
            testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "Language", c.language,
                                   view);
        std::string output;
        EXPECT_EQ(Shell("menu 'C:\\Demo\\a.txt'", &output), 0) << output;
        // The closing quote directly after the trailing space shows that nothing was filled in for
        // the product name. Each case starts a new shell host, so no language is carried over in
        // memory.
        EXPECT_NE(output.find(std::string("\"") + c.text + "\" help"), std::string::npos)
            << c.language << "\n"
            << output;
    }
}

} // namespace
