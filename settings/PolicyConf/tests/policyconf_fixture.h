// Fixture of the policy module tests: a temporary machine root with an install folder holding
// PolicyConf.dll and the libraries it binds, the library loaded by name, trusted policy files,
// and readers of the store in this process and in another one.
#pragma once

#include "CfgStore.h"
#include "PolicyConf.h"
#include "policy_writer.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pctest {

// Ends in a backslash, so file and folder names are appended to it directly throughout the tests.
inline constexpr char kInstall[] = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
inline constexpr char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// Entry points of the loaded library, filled by Bind. The casts there check nothing, so each
// signature must match the exported function exactly.
struct PolicyConfApi {
    int (*Initialize)();
    int (*ParseConfigFile)(int, const char*, const char*);
    int (*MergePolicyFiles)(MergeInfo**);
    int (*FreeMergeInfo)(MergeInfo*);
    int (*ParseODSItemsToAnalyse)(const char*, ODSItemList**, char*, char*, char*);
    int (*FreeODSItemsToAnalyse)(ODSItemList*);
    int (*Finalize)();
};

// Each test gets its own machine root and its own load of the library. Libraries and registry
// values are put in place first, then the library is loaded, bound and initialized; a test that
// needs another setup changes it after SetUp.
class PolicyConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.host(kInstall));
        for (const char* name : {"PolicyConf.dll", "CfgStore.dll", "CipherKit.dll"})
            Install(name);
        // Written to both registry views, so that a 32-bit and a 64-bit lookup find the same
        // folder.
        for (int view : {32, 64})
            testsupport::reg_sz(kProductKey, "Dir", kInstall, view);
        SetProduct(1);
        module_ = LoadLibraryA((std::string(kInstall) + "PolicyConf.dll").c_str());
        ASSERT_NE(module_, nullptr);
        Bind(api_.Initialize, "PolicyConf_Initialize");
        Bind(api_.ParseConfigFile, "PolicyConf_ParseConfigFile");
        Bind(api_.MergePolicyFiles, "PolicyConf_MergePolicyFiles");
        Bind(api_.FreeMergeInfo, "PolicyConf_FreeMergeInfo");
        Bind(api_.ParseODSItemsToAnalyse, "PolicyConf_ParseODSItemsToAnalyse");
        Bind(api_.FreeODSItemsToAnalyse, "PolicyConf_FreeODSItemsToAnalyse");
        Bind(api_.Finalize, "PolicyConf_Finalize");
        ASSERT_EQ(api_.Initialize(), 0);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, hence the two checks. Finalize lives in the
        // module, so it must be called before FreeLibrary.
        if (api_.Finalize)
            api_.Finalize();
        if (module_)
            FreeLibrary(module_);
    }

    // The function type is deduced from the table member, so a new entry point needs a member and
    // one Bind line.
    template <typename F> void Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(GetProcAddress(module_, name));
        ASSERT_NE(f, nullptr) << name;
    }
    // Copies a built library or test library into the install folder.
    void Install(const std::string& name, const std::string& from = "") {
        const std::string src = (from.empty() ? testsupport::build_bin_dir() : from) + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(src)) << src;
        // Overwriting lets a test put another library of the same name over one that SetUp
        // installed.
        std::filesystem::copy_file(src, root_.host(std::string(kInstall) + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void SetProduct(unsigned id) {
        for (int view : {32, 64})
            testsupport::reg_dword(kProductKey, "PRODUCT_ID", id, view);
    }
    // Writes a policy file in the install folder's "Policies" folder with a descriptor.
    std::string Write(const std::string& name, const std::string& text,
                      const char* sddl = kTrustedSddl) {
        std::filesystem::create_directories(root_.host(std::string(kInstall) + "Policies"));
        const std::string path = std::string(kInstall) + "Policies\\" + name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the descriptor is applied to the file.
        std::ofstream(root_.host(path), std::ios::binary) << text;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd,
                                                                         nullptr));
        // Both owner and access list are applied, which kUserOwnedSddl relies on.
        EXPECT_TRUE(SetFileSecurityA(path.c_str(),
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd))
            << GetLastError();
        LocalFree(sd);
        return path;
    }
    int Parse(int type, const std::string& path) {
        return api_.ParseConfigFile(type, path.c_str(), nullptr);
    }
    std::string Host(const std::string& windowsPath) const { return root_.host(windowsPath); }
    // Raw content of the store file, for comparing it before and after a call; a file that does
    // not open gives an empty vector.
    std::vector<unsigned char> StoreBytes() const {
        std::ifstream in(Host(std::string(kInstall) + "kesw.cfg"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Items read by this process through the store's own code.
    struct Reader {
        // The store is read once, here. Create a new Reader after a call that changes it.
        Reader() {
            h = CfgStore_Open();
            CfgStore_ReadConfigFile(h, nullptr, nullptr);
        }
        ~Reader() { CfgStore_Close(h); }
        DWORD D(DWORD s, DWORD i) { return CfgStore_GetDWORD(h, s, i); }
        // The text is copied before it is freed. A null result becomes "<null>", the same word the
        // reader child prints, so both can be compared with one expectation.
        std::string S(DWORD s, DWORD i) {
            char* t = CfgStore_GetString(h, s, i);
            std::string out = t ? t : "<null>";
            CfgStore_FreeString(&t);
            return out;
        }
        // The array ends with a null entry; a null array gives an empty vector.
        std::vector<std::string> A(DWORD s, DWORD i) {
            char** a = CfgStore_GetArray(h, s, i);
            std::vector<std::string> out;
            for (char** p = a; p && *p; ++p)
                out.emplace_back(*p);
            CfgStore_FreeArray(&a);
            return out;
        }
        // The caller must pass the true record size, since the store reports a count and no size:
        // 2 records of 12 bytes give 24 bytes.
        std::vector<unsigned char> R(DWORD s, DWORD i, DWORD size, DWORD* count) {
            void* e = nullptr;
            *count = 0;
            CfgStore_GetStructArray(h, s, i, &e, count);
            std::vector<unsigned char> out(static_cast<unsigned char*>(e),
                                           static_cast<unsigned char*>(e) + *count * size);
            CfgStore_FreeStructArray(s, i, &e);
            return out;
        }
        CFGSTORE_HANDLE h;
    };

    // Lines printed by the reader child (another process of the root).
    std::vector<std::string> ChildRead(const std::vector<std::string>& items) {
        // The path is quoted for the shell, the items are not, so they must stay plain words such
        // as d:0x2006:0xA0006.
        std::string cmd = "'" + testsupport::tests_bin_dir() + "/policyconf_reader'";
        for (const auto& i : items)
            cmd += " " + i;
        std::vector<std::string> lines;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return lines;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string l = buf;
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            lines.push_back(l);
        }
        // The reader exits with 3 when the store does not read, which fails the test here even if
        // no line is compared.
        EXPECT_EQ(pclose(p), 0);
        return lines;
    }

    testsupport::TempRoot root_;
    // Null until SetUp fills them, as TearDown expects of this handle and of the table below.
    HMODULE module_ = nullptr;
    PolicyConfApi api_{};
};

} // namespace pctest
