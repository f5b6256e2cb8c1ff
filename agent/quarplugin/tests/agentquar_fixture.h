// AgentQuar.dll over the installed build: the real quarantine manager (store in the install
// folder), elements made through its exports, the interface manager's stand-in recording the
// restoration packets.
#pragma once

#include "quarantine/element_records.h"
#include "quarplugin/agentquar_api.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace aqtest {

// Loads the three modules of an installed build and binds their exports, so each test drives the
// plugin through the same calls a client makes. A test calls Init itself, which leaves the
// uninitialised state open to testing.
class AgentQuarFixture : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        manager_ = LoadLibraryA((install_ + "QuarManager.dll").c_str());
        ASSERT_NE(manager_, nullptr);
        plugin_ = LoadLibraryA((install_ + "AgentQuar.dll").c_str());
        ASSERT_NE(plugin_, nullptr) << GetLastError();
        imbridge_ = LoadLibraryA((install_ + "IMBRIDGE.DLL").c_str());
        ASSERT_NE(imbridge_, nullptr);
        Bind(create_, manager_, "MGC_QE_Create");
        Bind(add_, manager_, "MGC_QE_AddComponent");
        Bind(commit_, manager_, "MGC_QE_CommitComponent");
        Bind(closeComponent_, manager_, "MGC_QE_CloseComponent");
        Bind(save_, manager_, "MGC_QE_Save");
        Bind(close_, manager_, "MGC_QE_Close");
        Bind(imControl_, imbridge_, "IMBRIDGE_TestControl");
// Pastes the name into both the member and the export text: AQ_BIND(Restore) binds Restore_ to
// AgentQuar_Restore.
#define AQ_BIND(name) Bind(name##_, plugin_, "AgentQuar_" #name);
        AQ_BIND(Initialize)
        AQ_BIND(Finalize)
        AQ_BIND(GetQElementInfo)
        AQ_BIND(FreeQElementInfo)
        AQ_BIND(GetAllQElementsInfo)
        AQ_BIND(FreeQElementInfoList)
        AQ_BIND(Restore)
        AQ_BIND(Delete)
        AQ_BIND(GenerateReportFile)
        AQ_BIND(ProccessQEARFile)
        AQ_BIND(GetQuarantineFileDate)
        AQ_BIND(UpdateQuarantineFile)
        AQ_BIND(AddQtineExclusion)
#undef AQ_BIND
    }
    void TearDown() override {
        // Pays back one Finalize for each successful Init, so a test that never called Init
        // finalizes nothing.
        while (initialised_-- > 0)
            Finalize_();
        // TearDown also runs after a failed SetUp, when some handles may still be null. The plugin
        // is freed ahead of the other two.
        for (HMODULE m : {plugin_, imbridge_, manager_})
            if (m)
                FreeLibrary(m);
    }
    template <class F> void Bind(F& f, HMODULE m, const char* name) {
        // The cast is unchecked. A missing export fails the test, and since ASSERT returns only
        // from Bind, SetUp carries on with the remaining names.
        f = reinterpret_cast<F>(GetProcAddress(m, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void Init() {
        ASSERT_EQ(Initialize_(), 0);
        ++initialised_;
    }
    // Quarantines a new file C:\Victims\<name> holding the bytes, detected by `engine`: its
    // identifier text. Sources 7 to 9 are mail elements: the manager takes the message and the
    // mail store C:\Mail\store.pst itself.
    std::string Quarantine(const std::string& name, const std::string& bytes, uint32_t source = 5,
                           uint32_t engine = 1) {
        const std::string path = "C:\\Victims\\" + name;
        std::filesystem::create_directories(root_.host("C:\\Victims"));
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
        CloseHandle(h);
        void* e = create_();
        EXPECT_NE(e, nullptr) << GetLastError();
        if (!e)
            return std::string();
        const bool mail = source >= 7 && source <= 9;
        // The zeroed structure is what keeps location terminated: strncpy copies at most one byte
        // less than the field holds.
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        std::strncpy(info.location, path.c_str(), sizeof(info.location) - 1);
        info.details.location_kind = mail ? 1 : 4;
        info.source = source;
        if (mail) {
            std::filesystem::create_directories(root_.host("C:\\Mail"));
            std::ofstream(root_.host("C:\\Mail\\store.pst"), std::ios::binary) << "mail store";
            std::strcpy(info.mail.mail_file, "C:\\Mail\\store.pst");
            std::strcpy(info.mail.mail_version, "11.0");
            // Gives 70 to 74. The element kinds test expects the last, 74, as the detection text
            // of a kind 7 element.
            for (uint32_t i = 0; i < 5; ++i)
                info.mail.mail_values[i] = 70 + i;
        } else {
            // Other elements need their file added as a component, which is committed and closed
            // before the element is saved.
            QELEMENT_COMPONENT_INFO c{};
            c.type = QELEMENT_COMPONENT_FILE;
            c.filedata.path = path.c_str();
            c.filedata.relation = 1;
            c.filedata.engine_data.engine = engine;
            c.filedata.engine_data.engine_version = "9.9";
            void* comp = add_(e, &c);
            EXPECT_NE(comp, nullptr) << GetLastError();
            if (comp) {
                commit_(comp);
                closeComponent_(comp);
            }
        }
        GetSystemTime(&info.detected_at);
        UUID id{};
        EXPECT_EQ(save_(e, &info, &id), 0);
        close_(e);
        // The victim is removed after the save, so a later restoration has a free path and its
        // file can only come from the quarantine.
        DeleteFileA(path.c_str());
        RPC_CSTR text = nullptr;
        UuidToStringA(&id, &text);
        // The text is copied before RpcStringFreeA releases it. UuidToStringA writes lower case
        // without braces, the form tests compare against elementId.
        std::string out = reinterpret_cast<const char*>(text);
        RpcStringFreeA(&text);
        return out;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE manager_ = nullptr, plugin_ = nullptr, imbridge_ = nullptr;
    int initialised_ = 0;
    // The manager's exports are typed by hand here, so a change in their signatures goes unnoticed
    // by the compiler; the plugin's pointers below follow its header through decltype.
    void* (*create_)() = nullptr;
    void* (*add_)(void*, const QELEMENT_COMPONENT_INFO*) = nullptr;
    int (*commit_)(void*) = nullptr;
    int (*closeComponent_)(void*) = nullptr;
    int (*save_)(void*, const QELEMENT_INFO*, UUID*) = nullptr;
    int (*close_)(void*) = nullptr;
    int (*imControl_)(int, const char*, long long, char*, unsigned) = nullptr;
    decltype(&AgentQuar_Initialize) Initialize_ = nullptr;
    decltype(&AgentQuar_Finalize) Finalize_ = nullptr;
    decltype(&AgentQuar_GetQElementInfo) GetQElementInfo_ = nullptr;
    decltype(&AgentQuar_FreeQElementInfo) FreeQElementInfo_ = nullptr;
    decltype(&AgentQuar_GetAllQElementsInfo) GetAllQElementsInfo_ = nullptr;
    decltype(&AgentQuar_FreeQElementInfoList) FreeQElementInfoList_ = nullptr;
    decltype(&AgentQuar_Restore) Restore_ = nullptr;
    decltype(&AgentQuar_Delete) Delete_ = nullptr;
    decltype(&AgentQuar_GenerateReportFile) GenerateReportFile_ = nullptr;
    decltype(&AgentQuar_ProccessQEARFile) ProccessQEARFile_ = nullptr;
    decltype(&AgentQuar_GetQuarantineFileDate) GetQuarantineFileDate_ = nullptr;
    decltype(&AgentQuar_UpdateQuarantineFile) UpdateQuarantineFile_ = nullptr;
    decltype(&AgentQuar_AddQtineExclusion) AddQtineExclusion_ = nullptr;
};

} // namespace aqtest
