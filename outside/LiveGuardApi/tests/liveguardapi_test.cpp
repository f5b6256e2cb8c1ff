// ctest-label: process
// The resident-protection stand-in: the API versions, residents and handles, a configuration
// sent by another process read back here, a plain user's change refused, the status counters
// and the callbacks fired by the test control.
#include "LiveGuardApi.h"

#include "kernel/paths.h"
#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the library against a temporary machine root, calling its exports by name as a client
// would. Each test builds a root, then a Library that installs the DLL there and loads it, and
// works through handles from Open. Results are checked twice where possible: by the code a call
// returns, and by what is left in the registry or read back through a second call. Seed goes the
// other way, planting registry records before the service is opened. The root must be declared
// before the Library, so that the DLL is unloaded before its folder goes.
const char kFolder[] = "C:\\Program Files\\LiveGuard\\";

// Owns one installed and loaded copy of the DLL. The constructor copies it through the root's host
// path but loads it by its Windows path, so the load goes through the same path mapping a client
// meets. A failed load leaves module null and is not reported here, which is why the first test
// asserts on it.
struct Library {
    HMODULE module = nullptr;
    explicit Library(const testsupport::TempRoot& root) {
        std::filesystem::path target = root.host(kFolder);
        std::filesystem::create_directories(target);
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/LiveGuardApi.dll",
                                   target / "LiveGuardApi.dll");
        module = LoadLibraryExA(Path().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    ~Library() {
        if (module)
            FreeLibrary(module);
    }
    static std::string Path() { return std::string(kFolder) + "LiveGuardApi.dll"; }
    // The export's signature is built from the types of the arguments passed, with no prototype to
    // check them. Callers must therefore wrap integers in KltResWord and cast pointers to it; a
    // bare int would produce a different function type. A missing export yields -1000, which
    // matches none of the results the tests expect.
    template <class... A> int Call(const char* name, A... a) {
        auto fn = reinterpret_cast<int(WINAPI*)(A...)>(GetProcAddress(module, name));
        return fn ? fn(a...) : -1000;
    }
    // A failed open is recorded as a test failure but does not stop the test, and the handle
    // returned is then whatever the call left, 0 if it wrote nothing.
    DWORD Open(KltResWord resident) {
        DWORD handle = 0;
        EXPECT_EQ(Call("KltRes_Open", resident, reinterpret_cast<KltResWord>(&handle)), 0);
        return handle;
    }
};

// Reads the registry directly instead of asking the library, so it shows what was really stored.
// Resident 9 and type 7 give the value Config7 under the key Residents\9. A missing key or value
// gives an empty vector, which cannot equal the 528-byte blocks compared with it.
std::vector<BYTE> StoredConfiguration(DWORD resident, DWORD type) {
    HKEY key;
    std::string path =
        "Software\\Qimra Software\\LiveGuard\\Residents\\" + std::to_string(resident);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> data(4096);
    DWORD size = static_cast<DWORD>(data.size());
    std::string name = "Config" + std::to_string(type);
    LONG r = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, data.data(), &size);
    RegCloseKey(key);
    // The buffer is cut to the size the query reported. A value above 4096 bytes makes the query
    // fail and so also ends up empty.
    data.resize(r == ERROR_SUCCESS ? size : 0);
    return data;
}

TEST(LiveGuardStandin, VersionsResidentsAndHandles) {
    testsupport::TempRoot root;
    Library lib(root);
    ASSERT_NE(lib.module, nullptr);
    EXPECT_EQ(lib.Call("KltRes_IsCompatibleAPI", KltResWord{19}), 0);
    EXPECT_EQ(lib.Call("KltRes_IsCompatibleAPI", KltResWord{28}), 0);
    // 20 lies between the two accepted versions, so this shows that the check is for exact values
    // and not for a range.
    EXPECT_EQ(lib.Call("KltRes_IsCompatibleAPI", KltResWord{20}), 1);
    DWORD handle = 0;
    EXPECT_EQ(lib.Call("KltRes_Open", KltResWord{3}, reinterpret_cast<KltResWord>(&handle)),
              ERROR_FILE_NOT_FOUND);
    for (KltResWord resident : {9, 5, 11}) {
        DWORD h = lib.Open(resident);
        EXPECT_NE(h, 0u);
        EXPECT_EQ(lib.Call("KltRes_Close", KltResWord{h}), 0);
        // Closing the same handle again must fail, which proves that the first close really
        // retired it.
        EXPECT_EQ(lib.Call("KltRes_Close", KltResWord{h}), ERROR_INVALID_HANDLE);
    }
    DWORD service = lib.Open(5);
    // Starts at a value other than 0, so the check below proves that the library wrote the count.
    // With nothing to list, a null array is a success and not KLTRES_MORE_DATA.
    DWORD count = 7;
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessList", KltResWord{service}, KltResWord{0},
                       reinterpret_cast<KltResWord>(&count)),
              0);
    EXPECT_EQ(count, 0u);
    // Without the installation's identification the library refuses its caller.
    BYTE block[77] = {1, 2, 3};
    EXPECT_EQ(lib.Call("KltRes_Initialize", reinterpret_cast<KltResWord>(block), KltResWord{77},
                       KltResWord{5}),
              ERROR_ACCESS_DENIED);
}

TEST(LiveGuardStandin, ConfigurationFromAnotherProcessAndPlainUsers) {
    testsupport::TempRoot root;
    Library lib(root);
    std::string child = winlayer::windows_path(testsupport::tests_bin_dir() + "/liveguard_child");
    // Both paths are quoted because the library's contains a space. The child reads 5a as
    // hexadecimal and fills its 528-byte block with 0x5a.
    std::string line = "\"" + child + "\" \"" + Library::Path() + "\" 5a";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    // Starts as a failure, so an exit code that could not be read does not pass for the child's
    // success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(StoredConfiguration(9, 7), std::vector<BYTE>(528, 0x5a));

    // Opened before the token changes, so the refusals below come from the calls themselves and
    // not from opening the resident.
    DWORD handle = lib.Open(9);
    winlayer::TokenData user;
    user.user_sid = "S-1-5-21-9-9-9-1001";
    user.owner_sid = user.primary_group_sid = user.user_sid;
    // S-1-5-32-545 is the built-in Users group; no administrators group is added, which makes this
    // a plain user.
    user.groups.push_back({"S-1-5-32-545", SE_GROUP_ENABLED});
    winlayer::set_process_token(user);
    std::vector<BYTE> other(528, 0x11);
    EXPECT_EQ(lib.Call("KltRes_SendConfiguration", KltResWord{handle}, KltResWord{7},
                       reinterpret_cast<KltResWord>(other.data()), KltResWord{528}),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(lib.Call("KltRes_ActivateResident", KltResWord{handle}, KltResWord{1}),
              ERROR_ACCESS_DENIED);
    // The checks under the plain token use EXPECT, which continues after a failure, so this reset
    // is still reached. An ASSERT there could leave the token in place for later code in the
    // process.
    winlayer::reset_process_token();
    // Still 0x5a and not 0x11: the refused call must not have changed the stored block.
    EXPECT_EQ(StoredConfiguration(9, 7), std::vector<BYTE>(528, 0x5a));
    // The same call on the same handle now succeeds, so the token alone made the difference.
    EXPECT_EQ(lib.Call("KltRes_ActivateResident", KltResWord{handle}, KltResWord{1}), 0);

    KltResStatus status{sizeof status, 0, 0, 0};
    EXPECT_EQ(
        lib.Call("KltRes_GetStatus", KltResWord{handle}, reinterpret_cast<KltResWord>(&status)), 0);
    EXPECT_EQ(status.active, 1u);
    EXPECT_EQ(lib.Call("KltRes_ResetCounters", KltResWord{handle}), 0);
}

TEST(LiveGuardStandin, CallbacksFireFromTheTestControl) {
    testsupport::TempRoot root;
    Library lib(root);
    DWORD handle = lib.Open(9);
    // Static, so the lambda can use it without a capture; a lambda with captures would not convert
    // to the plain function pointer needed below.
    static DWORD seen = 0;
    auto callback = [](DWORD event, void* context) WINAPI -> int {
        seen = event + *static_cast<DWORD*>(context);
        return 0;
    };
    // The context is added to the event number, so 1000 + 7 = 1007 proves that both the event and
    // the context pointer reached the callback.
    DWORD context = 1000;
    int (*fn)(DWORD, void*) = callback;
    EXPECT_EQ(lib.Call("KltRes_SetCallback", KltResWord{handle}, reinterpret_cast<KltResWord>(fn),
                       reinterpret_cast<KltResWord>(&context), KltResWord{0}),
              0);
    auto control = reinterpret_cast<decltype(&LiveGuardApi_TestControl)>(
        GetProcAddress(lib.module, "LiveGuardApi_TestControl"));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control(STANDIN_SET, "callback", 7, nullptr, 0), 1);
    // Checked straight after the control call, so the callback has to run before that call
    // returns.
    EXPECT_EQ(seen, 1007u);
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KltRes_SetCallback", 0, nullptr, 0), 1);
}

// Plants a record where the library looks for it, the last part of the key being the record's
// identifier in hexadecimal. An empty modules string writes no Modules value. A failed ASSERT here
// leaves this function but not the calling test.
void Seed(const std::string& key, const void* record, DWORD size, const std::string& modules) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "Record", 0, REG_BINARY, static_cast<const BYTE*>(record), size);
    if (!modules.empty())
        RegSetValueExA(k, "Modules", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(modules.data()),
                       static_cast<DWORD>(modules.size()));
    RegCloseKey(k);
}

TEST(LiveGuardStandin, SeededListsAndVerdictsWrittenBack) {
    testsupport::TempRoot root;
    Library lib(root);
    KltResSuspiciousProcess seeded{};
    seeded.size = sizeof seeded;
    seeded.value1 = 42;
    std::strcpy(seeded.path, "C:\\Temp\\odd.exe");
    std::strcpy(seeded.shortText, "odd");
    const char kId[] = "00112233445566778899aabbccddeeff";
    // The length is given because the string has nulls inside; without it the text would end after
    // the first path.
    Seed(std::string("Software\\Qimra Software\\LiveGuard\\Suspicious\\") + kId, &seeded,
         sizeof seeded, std::string("C:\\Temp\\a.dll\0C:\\Temp\\b.dll\0\0", 28));
    KltResAttack attack{};
    attack.size = sizeof attack;
    std::strcpy(attack.text1, "port scan");
    Seed(std::string("Software\\Qimra Software\\LiveGuard\\Attacks\\") + kId, &attack,
         sizeof attack, "");

    // The list is read in two steps: a null array returns the count needed, then the same count
    // tells the library how many identifiers fit.
    DWORD service = lib.Open(5);
    DWORD count = 0;
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessList", KltResWord{service}, KltResWord{0},
                       reinterpret_cast<KltResWord>(&count)),
              KLTRES_MORE_DATA);
    ASSERT_EQ(count, 1u);
    KltResRecordId id{};
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessList", KltResWord{service},
                       reinterpret_cast<KltResWord>(&id), reinterpret_cast<KltResWord>(&count)),
              0);
    // Byte 1 comes from the second pair of digits in kId, 11. Byte 0 would prove nothing, since it
    // is 0 in the cleared identifier too.
    EXPECT_EQ(id.bytes[1], 0x11);
    KltResSuspiciousProcess record{};
    record.size = sizeof record;
    // Without a modules array the call reports KLTRES_MORE_DATA, yet the other fields and
    // moduleCount are filled in. The second call passes that count back along with an array of two
    // paths.
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessInfo", KltResWord{service}, id,
                       reinterpret_cast<KltResWord>(&record)),
              KLTRES_MORE_DATA);
    EXPECT_STREQ(record.path, "C:\\Temp\\odd.exe");
    EXPECT_EQ(record.value1, 42u);
    ASSERT_EQ(record.moduleCount, 2u);
    char modules[2][256];
    record.modules = modules;
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessInfo", KltResWord{service}, id,
                       reinterpret_cast<KltResWord>(&record)),
              0);
    EXPECT_STREQ(modules[1], "C:\\Temp\\b.dll");

    KltResSuspiciousProcess verdict{};
    verdict.size = sizeof verdict;
    // Mask 2 selects the state alone. value1 is 0 in this record, so the 42 read back later shows
    // that unselected fields were not copied.
    verdict.mask = 2;
    verdict.state = 0x21;
    EXPECT_EQ(lib.Call("KltRes_SetSuspiciousProcessInfo", KltResWord{service}, id,
                       reinterpret_cast<KltResWord>(&verdict)),
              0);
    record.modules = nullptr;
    record.moduleCount = 0;
    // The result is not checked: with no modules array, KLTRES_MORE_DATA is expected as above, and
    // the fixed fields are still filled.
    lib.Call("KltRes_GetSuspiciousProcessInfo", KltResWord{service}, id,
             reinterpret_cast<KltResWord>(&record));
    EXPECT_EQ(record.state, 0x21u);
    EXPECT_EQ(record.value1, 42u); // fields outside the mask stay
    // No record was seeded under this identifier.
    KltResRecordId unknown{};
    EXPECT_EQ(lib.Call("KltRes_GetSuspiciousProcessInfo", KltResWord{service}, unknown,
                       reinterpret_cast<KltResWord>(&record)),
              ERROR_NOT_FOUND);

    DWORD attacks = lib.Open(11);
    KltResAttack read{};
    read.size = sizeof read;
    // The identifier from the suspicious-process list works here because both records were seeded
    // under kId.
    EXPECT_EQ(lib.Call("KltRes_GetBoAttackInfo", KltResWord{attacks}, id,
                       reinterpret_cast<KltResWord>(&read)),
              0);
    EXPECT_STREQ(read.text1, "port scan");
    KltResAttack value{};
    value.size = sizeof value;
    value.mask = 16;
    value.value2[0] = 9;
    EXPECT_EQ(lib.Call("KltRes_SetBoAttackInfo", KltResWord{attacks}, id,
                       reinterpret_cast<KltResWord>(&value)),
              0);
    lib.Call("KltRes_GetBoAttackInfo", KltResWord{attacks}, id,
             reinterpret_cast<KltResWord>(&read));
    EXPECT_EQ(read.value2[0], 9u);
    // The attack list is not the suspicious-process service's.
    EXPECT_EQ(lib.Call("KltRes_GetBoAttackList", KltResWord{service}, KltResWord{0},
                       reinterpret_cast<KltResWord>(&count)),
              ERROR_INVALID_FUNCTION);
}

} // namespace
