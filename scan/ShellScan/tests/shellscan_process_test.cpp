// ctest-label: process
// The Explorer extension in a machine root: its registration, the menu the shell host shows
// for a selection, and the request its command hands to the on-demand scan library, read back
// from the items file the (recording) task program receives.
#include "extension.h"
#include "trust_store.h"

#include "common/registry_helpers.h"

#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace shellscan;
const char kApproved[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Value(HKEY root, const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "<none>";
    char buffer[1024] = "";
    DWORD size = sizeof buffer - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(buffer) : std::string("<none>");
}

class ShellScanRoot : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        module_ = LoadLibraryExA((install_ + "ShellScan.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr);
        fs::create_directories(root_.host("C:\\Demo\\sub"));
        std::ofstream(root_.host("C:\\Demo\\a.txt")) << "a";
        std::ofstream(root_.host("C:\\Demo\\sub\\b.txt")) << "b";
    }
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
    HRESULT Call(const char* name) {
        auto f = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(module_, name));
        return f ? f() : E_FAIL;
    }
    int Shell(const std::string& arguments, std::string* output) {
        std::string line =
            "'" + testsupport::build_bin_dir() + "/../tools/winshell' " + arguments + " 2>&1";
        FILE* pipe = popen(line.c_str(), "r");
        if (!pipe)
            return -1;
        output->clear();
        char chunk[4096];
        size_t n;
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
    EXPECT_EQ(get(kClsidShellScan, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(kClsidShellScan, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_NOINTERFACE);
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
    char small[6] = "";
    EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Qimra");
    EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, help, sizeof help), E_NOTIMPL);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = "open";
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    info.lpVerb = MAKEINTRESOURCEA(1);
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    init->Release();
    menu->Release();
    factory->Release();
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

TEST_F(ShellScanRoot, TheMenuCommandRequestsAScanOfTheSelection) {
    // The recording task program stands in for ScanTasks.exe; every program must be trusted.
    std::string recorder = ReadAll(testsupport::tests_bin_dir() + "/ds_scantasks");
    fs::copy_file(testsupport::tests_bin_dir() + "/ds_scantasks",
                  root_.host(install_ + "ScanTasks.exe"), fs::copy_options::overwrite_existing);
    commontest::write_store(root_, install_, {{"ScanTasks.exe", recorder}});
    fs::create_directories(root_.host("C:\\Records"));
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);

    std::string output;
    EXPECT_EQ(Shell("menu 'C:\\Demo\\a.txt' 'C:\\Demo\\sub'", &output), 0) << output;
    EXPECT_NE(output.find("\"Scan with "), std::string::npos) << output;
    EXPECT_NE(output.find("help \"Qimra Antivirus\""), std::string::npos) << output;

    EXPECT_EQ(Shell("invoke 0 'C:\\Demo\\a.txt' 'C:\\Demo\\sub' 'C:\\Demo\\a.txt'", &output), 0)
        << output;
    // The LocalSystem task got both items, once each, in selection order.
    std::string record;
    for (int i = 0; i < 200 && record.find("item=") == std::string::npos; ++i) {
        for (auto& e : fs::directory_iterator(root_.host("C:\\Records")))
            if (e.path().extension() == ".txt") {
                record = ReadAll(e.path().string());
                tasks_.push_back(DWORD(std::stoul(e.path().stem().string())));
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(record.find("instance=1"), std::string::npos) << record;
    EXPECT_NE(record.find("hidden=0"), std::string::npos) << record;
    EXPECT_NE(record.find("items=2\nitem=3:C:\\Demo\\a.txt\nitem=3:C:\\Demo\\sub\n"),
              std::string::npos)
        << record;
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
        for (int view : {32, 64})
            testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "Language", c.language,
                                   view);
        std::string output;
        EXPECT_EQ(Shell("menu 'C:\\Demo\\a.txt'", &output), 0) << output;
        EXPECT_NE(output.find(std::string("\"") + c.text + "\" help"), std::string::npos)
            << c.language << "\n"
            << output;
    }
}

} // namespace
