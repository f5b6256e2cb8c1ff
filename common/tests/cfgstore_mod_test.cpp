// The settings-store client over the real CfgStore.dll: binding by full path and by folder, the
// default handle, the forwarders' fixed values while unbound and with a library lacking an
// optional export. Built once per build variant.
#include "common/cfgstore_mod.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The store library as built, and one lacking CfgStore_AddStringData, in folders of the root.
class CfgStoreClientTest : public ::testing::Test {
protected:
    // Both copies are made anew for each test, since every test gets its own root_. The folders
    // come back in Windows form with their closing backslash, which lets a test append a file name
    // or pass the folder on its own.
    void SetUp() override {
        full_ = Install(testsupport::build_bin_dir() + "/CfgStore.dll", "C:\\Store\\Full\\");
        lacking_ = Install(testsupport::tests_bin_dir() + "/cfgstore-lacking/CfgStore.dll",
                           "C:\\Store\\Lacking\\");
    }
    // Finalizar answers nonzero while there was a binding to release and 0 once there is none. The
    // loop therefore also cleans up after a test that stopped at a failed ASSERT, so the next one
    // starts unbound.
    void TearDown() override {
        while (CFGSTORE_MOD_Finalizar()) {
        }
    }
    // The copy goes to the host path behind the Windows folder, but the Windows form is returned
    // because that is what the client functions take.
    std::string Install(const std::string& from, const std::string& folder) {
        std::string host;
        EXPECT_TRUE(winlayer::host_path(folder, host));
        fs::create_directories(host);
        fs::copy_file(from, host + "/CfgStore.dll", fs::copy_options::overwrite_existing);
        return folder;
    }

    testsupport::TempRoot root_;
    std::string full_, lacking_;
};

TEST_F(CfgStoreClientTest, FullPathBindsWithADefaultHandle) {
    std::string path = full_ + "CfgStore.dll";
    // Flag 0 asks for a default handle as well as the binding, and 0 is the answer on success.
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, path.c_str(), 0, nullptr), 0);
    CFGSTORE_HANDLE h = CFGSTORE_MOD_DefaultHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(GetModuleHandleA("CfgStore.dll"), nullptr);
    // A null handle is the default handle.
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(nullptr, 0x1001, 0x9), 0u);
    // At this point the folder holds only the library, and the answer is 8. The same call further
    // down, after SaveConfigFile has written to the folder, answers 0.
    EXPECT_EQ(CFGSTORE_MOD_ReadConfigFile(nullptr, full_.c_str(), nullptr), 8);
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(nullptr, 0x1001, 0x9), 1000u);
    EXPECT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 0x1001, 0x9, 77), 0);
    // The value was set through null and is read through h, which shows that both reach the same
    // store.
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(h, 0x1001, 0x9), 77u);
    EXPECT_EQ(CFGSTORE_MOD_SaveConfigFile(nullptr, full_.c_str()), 0);
    char** list = CFGSTORE_MOD_GetArray(nullptr, 2, 0x20004);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "??_");
    // FreeArray takes the address of the list so that it can also clear the caller's pointer. A
    // null address is accepted, as the next calls show.
    CFGSTORE_MOD_FreeArray(&list);
    EXPECT_EQ(list, nullptr);
    CFGSTORE_MOD_FreeArray(nullptr);
    CFGSTORE_MOD_FreeString(nullptr);
    // An own handle goes through unchanged.
    CfgStoreFunctions f = CFGSTORE_MOD_Funciones();
    ASSERT_NE(f.Open, nullptr);
    EXPECT_EQ(f.GetStruct != nullptr, common::kManagerBuild);
    // A handle opened directly through the function table starts empty: it reads 0 although the
    // default handle already holds 77. The 77 seen after its own ReadConfigFile can therefore only
    // come from the saved file.
    CFGSTORE_HANDLE own = f.Open();
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(own, 0x1001, 0x9), 0u);
    EXPECT_EQ(CFGSTORE_MOD_ReadConfigFile(own, full_.c_str(), nullptr), 0);
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(own, 0x1001, 0x9), 77u);
    // The handle has to be closed before Finalizar, because the pointers in f lead into the
    // library and are dead once it is unloaded.
    f.Close(own);
    // Outside a template the discarded branch of if constexpr is still compiled, so the #if inside
    // is needed to keep the task-only forwarders out of the other builds.
    if constexpr (common::kTaskBuild) {
#if defined(COMMON_VARIANT_TASK)
        EXPECT_EQ(CFGSTORE_MOD_GetConfigState(nullptr), 8);
        EXPECT_EQ(CFGSTORE_MOD_SetString(nullptr, 1, 0x48003, "proxy"), 0);
        EXPECT_EQ(CFGSTORE_MOD_GetDefaultConfig(nullptr, full_.c_str()), 8);
        CFGSTORE_HANDLE opened = CFGSTORE_MOD_Open();
        EXPECT_EQ(CFGSTORE_MOD_GetConfigState(opened), 10);
        CFGSTORE_MOD_Close(opened);
        CFGSTORE_MOD_Close(nullptr);
        // The bound library answers 1 here. The forwarder's own fixed value is 11, so the two
        // cases can be told apart.
        EXPECT_EQ(CFGSTORE_MOD_AddStringData(nullptr, 1, "x"), 1);
#endif
    }
    // The first release unloads the module and drops the default handle; the second finds nothing
    // bound and answers 0.
    EXPECT_NE(CFGSTORE_MOD_Finalizar(), 0);
    EXPECT_EQ(GetModuleHandleA("CfgStore.dll"), nullptr);
    EXPECT_EQ(CFGSTORE_MOD_DefaultHandle(), nullptr);
    EXPECT_EQ(CFGSTORE_MOD_Finalizar(), 0);
}

TEST_F(CfgStoreClientTest, FolderGetsTheFileNameAndFlagSkipsTheDefaultHandle) {
    // A folder is given instead of a file, so the client has to add CfgStore.dll itself.
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, full_.c_str(), kCfgStoreNoDefaultHandle, nullptr),
              0);
    EXPECT_EQ(CFGSTORE_MOD_DefaultHandle(), nullptr);
    // A null handle is passed on as it is.
    EXPECT_EQ(CFGSTORE_MOD_ReadConfigFile(nullptr, full_.c_str(), nullptr), 10);
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(nullptr, 0x1001, 0x9), 0u);
    EXPECT_NE(CFGSTORE_MOD_Finalizar(), 0);
}

TEST_F(CfgStoreClientTest, SecondInitialiseDoesNotCount) {
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, full_.c_str(), 0, nullptr), 0);
    CFGSTORE_HANDLE h = CFGSTORE_MOD_DefaultHandle();
    // The repeated call answers 0 like the first but adds no use. One Finalizar is then enough to
    // unload the library, and the handle from the first call stays valid until then.
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, full_.c_str(), 0, nullptr), 0);
    EXPECT_EQ(CFGSTORE_MOD_DefaultHandle(), h);
    EXPECT_NE(CFGSTORE_MOD_Finalizar(), 0);
    EXPECT_EQ(GetModuleHandleA("CfgStore.dll"), nullptr);
    EXPECT_EQ(CFGSTORE_MOD_Finalizar(), 0);
}

TEST_F(CfgStoreClientTest, MissingLibraryBindsNothingAndFixedValuesAnswer) {
    EXPECT_EQ(CFGSTORE_MOD_Inicializar(nullptr, "C:\\Store\\None\\", 0, nullptr), 1);
    // The folder exists here and only the file is absent; the answer is 1, the same as for a
    // folder that does not exist.
    EXPECT_EQ(CFGSTORE_MOD_Inicializar(nullptr, "C:\\Store\\Full\\Other.dll", 0, nullptr), 1);
    EXPECT_EQ(CFGSTORE_MOD_Finalizar(), 0);
    EXPECT_EQ(CFGSTORE_MOD_GetData(nullptr, 0x1001, 0x17001), nullptr);
    // With nothing bound the 0 is merely the forwarder's fixed value and does not mean that data
    // was stored.
    EXPECT_EQ(CFGSTORE_MOD_SetData(nullptr, 2, 0x2C001, nullptr), 0);
    void* data = nullptr;
    CFGSTORE_MOD_FreeData(&data);
    EXPECT_EQ(CFGSTORE_MOD_GetArrayData(nullptr, 0x10001, 1), nullptr);
    DWORD count = 5;
    EXPECT_EQ(CFGSTORE_MOD_GetStructArray(nullptr, 1, 0x4E001, &data, &count), 0);
    EXPECT_EQ(CFGSTORE_MOD_FreeStructArray(1, 0x4E001, &data), 0);
#if defined(COMMON_VARIANT_TASK)
    EXPECT_EQ(CFGSTORE_MOD_AddStringData(nullptr, 1, "x"), 11);
    EXPECT_EQ(CFGSTORE_MOD_DeleteStringData(nullptr, 1, "x"), 11);
    EXPECT_EQ(CFGSTORE_MOD_DeleteSomeStringsData(nullptr, 2), 11);
    EXPECT_EQ(CFGSTORE_MOD_SetStructArray(nullptr, 1, 0x4E001, nullptr, 0, 0), 0);
#endif
}

TEST_F(CfgStoreClientTest, LibraryLackingAnOptionalExportStillBinds) {
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, lacking_.c_str(), 0, nullptr), 0);
    // A missing optional export leaves its own slot null, while the neighbouring slots are still
    // filled.
    EXPECT_EQ(CFGSTORE_MOD_Funciones().AddStringData, nullptr);
    EXPECT_NE(CFGSTORE_MOD_Funciones().DeleteStringData, nullptr);
    EXPECT_EQ(CFGSTORE_MOD_ReadConfigFile(nullptr, lacking_.c_str(), nullptr), 8);
#if defined(COMMON_VARIANT_TASK)
    uint32_t fake[3] = {8, 1, 56};
    // The library has no AddStringData to hand this made-up handle to, so the forwarder answers 11
    // itself, as it does when unbound. DeleteSomeStringsData is exported and its 1 comes from the
    // library.
    EXPECT_EQ(CFGSTORE_MOD_AddStringData(fake, 1, "x"), 11);
    EXPECT_EQ(CFGSTORE_MOD_DeleteSomeStringsData(nullptr, 2), 1);
#endif
    EXPECT_NE(CFGSTORE_MOD_Finalizar(), 0);
}

} // namespace
