// Resident-protection loader: every forwarder before initialise, the library's paths, the
// identification and the API version, optional and required exports, and the task program's
// use (open resident 9, send a 528-byte block of type 7, switch, close).
#include "common/liveguard_mod.h"

#include "standin_fixture.h"
#include "support/install.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using commontest::Standin;

const char kFolder[] = "C:\\Program Files\\Qimra\\";

// Every forwarder, called with zero words: the table comes from the export list.
struct Forwarder {
    const char* name;
    int words;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    int (*call)();
};
// The word-count column of the export list is pasted onto these names: W3 becomes
// LIVEGUARD_ZERO_W3 and so the arguments 0, 0, 0. A new shape in the list needs a line here.
#define LIVEGUARD_ZERO_W1 0
#define LIVEGUARD_ZERO_W2 0, 0
#define LIVEGUARD_ZERO_W3 0, 0, 0
#define LIVEGUARD_ZERO_W4 0, 0, 0, 0
#define LIVEGUARD_ZERO_W5 0, 0, 0, 0, 0
#define LIVEGUARD_ZERO_W6 0, 0, 0, 0, 0, 0
// This shape takes a record id by value between two words, so a plain 0 would not do for the
// middle argument.
#define LIVEGUARD_ZERO_R6 0, KltResRecordId{}, 0
// The forwarded column picks the LIVEGUARD_WHEN_ macro that receives the row. The comma before the
// closing bracket belongs to the row and separates it from the next one in the array.
#define LIVEGUARD_TEST_ENTRY(name, words, required, forwarded)                                     \
    LIVEGUARD_WHEN_##forwarded(                                                                    \
        {#name, LIVEGUARD_COUNT_##words, [] { return LIVEGUARD_FORWARDER_CALL(name, words); }}, )
#define LIVEGUARD_FORWARDER_CALL(name, words) LIVEGUARDAPIMOD_##name(LIVEGUARD_ZERO_##words)
const Forwarder kForwarders[] = {LIVEGUARD_EXPORTS(LIVEGUARD_TEST_ENTRY)};
#undef LIVEGUARD_TEST_ENTRY

// SetUp stores the identification that Inicializar needs, inside the test's own root. Tests also
// call it directly, to write the values again after deleting them or after making a new root.
class LiveGuardLoader : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<BYTE> block(kLiveGuardBlockSize);
        // Gives neighbouring bytes different values: 3, 10, 17 and so on, cut to 8 bits, so that i
        // = 37 gives 262 and is stored as 6.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<BYTE>(i * 7 + 3);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "ClientBlock", 0, REG_BINARY, block.data(),
                       static_cast<DWORD>(block.size()));
        DWORD check = 0x5EC0DE;
        RegSetValueExA(key, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
        RegCloseKey(key);
    }
    void TearDown() override { LIVEGUARDAPI_MOD_Finalizar(); }
    testsupport::TempRoot root;
};

TEST_F(LiveGuardLoader, EveryForwarderBeforeInitialise) {
    // Catches an export added to or dropped from the list without this test being looked at again.
    EXPECT_EQ(std::size(kForwarders), 83u);
    for (const Forwarder& f : kForwarders)
        EXPECT_EQ(f.call(), kLiveGuardNotLoaded) << f.name;
    char name[MAX_PATH];
    char expected[64];
    // The name ends in the process id as eight lower-case hex digits, so it differs between
    // running processes: id 4660 gives 00001234.
    std::snprintf(expected, sizeof expected, "__QMI_LIVEGUARDAPIMOD_%08x",
                  static_cast<unsigned>(GetCurrentProcessId()));
    EXPECT_STREQ(LIVEGUARDAPI_MOD_MutexName(name), expected);
}

TEST_F(LiveGuardLoader, TheTaskProgramsUse) {
    Standin lib(root, kFolder, kLiveGuardFile);
    lib.Pin("LiveGuardApi_TestControl");
    ASSERT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, "C:\\elsewhere\\", 0, nullptr), 0); // loaded
    // Inicializar itself calls the library's Initialize. The second call found the library loaded
    // and did not repeat it.
    EXPECT_EQ(lib.Calls("KltRes_Initialize"), 1);
    EXPECT_EQ(lib.Loads(), 2u);
    DWORD handle = 0;
    // The interface passes every argument as a word, so the address of the output goes through a
    // cast.
    ASSERT_EQ(LIVEGUARDAPIMOD_KltRes_Open(9, reinterpret_cast<KltResWord>(&handle)), 0);
    std::vector<BYTE> block(528, 0xA7);
    EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_SendConfiguration(
                  handle, 7, reinterpret_cast<KltResWord>(block.data()), block.size()),
              0);
    EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_ActivateResident(handle, 1), 0);
    EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_Close(handle), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\LiveGuard\\Residents\\9",
                            0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    // Larger than the 528 bytes sent, so a stored block that is too long can be seen. The vector
    // is then cut to the size read, and the comparison covers length and content.
    std::vector<BYTE> stored(1024);
    DWORD size = static_cast<DWORD>(stored.size());
    ASSERT_EQ(RegQueryValueExA(key, "Config7", nullptr, nullptr, stored.data(), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    stored.resize(size);
    EXPECT_EQ(stored, block);
    LIVEGUARDAPI_MOD_Finalizar();
    EXPECT_EQ(lib.Loads(), 1u);
    // The handle is worth nothing after the unload: the forwarder answers by itself, as it did
    // before initialise.
    EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_Close(handle), kLiveGuardNotLoaded);
}

TEST_F(LiveGuardLoader, RefusalsUnloadAndRestoreTheLoadCount) {
    Standin lib(root, kFolder, kLiveGuardFile);
    lib.Pin("LiveGuardApi_TestControl");
    lib.Answer("KltRes_IsCompatibleAPI", 1); // version 19 refused
    // The library had to be loaded to be asked, so the refusal must release it: the loads go back
    // to 1, the pin.
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    EXPECT_EQ(lib.Loads(), 1u);
    EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_Open(9, 0), kLiveGuardNotLoaded);
    // Clears the forced answer, so the next refusal can come only from the missing identification.
    lib.Do(STANDIN_CLEAR, "KltRes_IsCompatibleAPI", 0);

    // Without the installation's identification nothing is accepted.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    RegDeleteValueA(key, "ClientBlock");
    RegCloseKey(key);
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    EXPECT_EQ(lib.Loads(), 1u);
    // The library refuses a caller whose block differs from the installation's.
    lib.Answer("KltRes_Initialize", ERROR_ACCESS_DENIED);
    // Puts back the deleted ClientBlock, so this refusal comes from the library's own answer and
    // not from the registry.
    SetUp();
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    EXPECT_EQ(lib.Loads(), 1u);
    lib.Do(STANDIN_CLEAR, "KltRes_Initialize", 0);
    // With nothing forced and the identification in place the load succeeds, which shows that the
    // three refusals left nothing behind.
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
}

TEST_F(LiveGuardLoader, PathsAndMissingExports) {
    {
        Standin optional(root, kFolder, kLiveGuardFile, "KltRes_ActivateHeuristicAnalisis");
        // A path without a final backslash is the library's own path.
        ASSERT_EQ(LIVEGUARDAPI_MOD_Inicializar(
                      nullptr, (std::string(kFolder) + kLiveGuardFile).c_str(), 0, nullptr),
                  0);
        // A missing optional export does not stop the load. Its forwarder has an answer of its
        // own, distinct from the one for no library.
        EXPECT_EQ(LIVEGUARDAPIMOD_KltRes_ActivateHeuristicAnalisis(0, 0, 0), kLiveGuardMissing);
        EXPECT_NE(LIVEGUARDAPIMOD_KltRes_SetHeuristicExclusionList(0, 0), kLiveGuardNotLoaded);
        // Must come before the next Inicializar, which would otherwise answer 0 for the library
        // still loaded and hide the missing required export.
        LIVEGUARDAPI_MOD_Finalizar();
    }
    testsupport::TempRoot other;
    SetUp();
    Standin required(other, kFolder, kLiveGuardFile, "KltRes_SetAdminInfo");
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    EXPECT_FALSE(required.Mapped());
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, "C:\\Absent\\", 0, nullptr), 1);
    // Without a path: the program's own folder, which has no library.
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(LIVEGUARDAPI_MOD_Inicializar(nullptr, nullptr, 0, "NotLoaded.dll"), 1);
}

} // namespace
