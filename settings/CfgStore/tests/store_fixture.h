// Fixture of the settings store tests: a fresh machine root with an install folder whose "Dir"
// value the store reads, and small helpers over the exported functions.
#pragma once

#include "CfgStore.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cfgtest {

inline constexpr const char kInstall[] = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
inline constexpr const char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

inline void MakeFolders(const std::string& folder) {
    for (size_t pos = folder.find('\\', 3); pos != std::string::npos;
         pos = folder.find('\\', pos + 1))
        CreateDirectoryA(folder.substr(0, pos).c_str(), nullptr);
}

inline std::vector<std::string> Texts(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p)
        out.emplace_back(*p);
    return out;
}

// Reads an array item and frees it.
inline std::vector<std::string> Array(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    char** list = CfgStore_GetArray(h, section, item);
    auto out = Texts(list);
    CfgStore_FreeArray(&list);
    return out;
}

inline std::string String(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    char* text = CfgStore_GetString(h, section, item);
    std::string out = text ? text : "<null>";
    CfgStore_FreeString(&text);
    return out;
}

// Sets an array item from texts.
inline int SetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                    const std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (const auto& t : texts)
        list.push_back(const_cast<char*>(t.c_str()));
    list.push_back(nullptr);
    return CfgStore_SetArray(h, section, item, list.data());
}

inline std::vector<uint8_t> ReadBytes(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteBytes(const std::string& host, const std::vector<uint8_t>& bytes) {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An ExtensionDefaultsBlob of (text, mask) entries followed by `closingBytes` zero bytes (4 make
// the closing entry; fewer leave it cut).
inline std::vector<uint8_t>
ExtensionBlob(const std::vector<std::pair<std::string, uint32_t>>& entries, size_t closingBytes) {
    std::vector<uint8_t> out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    for (const auto& [text, mask] : entries) {
        u32(uint32_t(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        u32(mask);
    }
    out.insert(out.end(), closingBytes, 0);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFolders(kInstall);
        testsupport::reg_sz(kProductKey, "Dir", kInstall, 32);
        h_ = CfgStore_Open();
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override { CfgStore_Close(h_); }

    // Host path of a file in the install folder.
    std::string Host(const std::string& name) const {
        return root_.host(std::string(kInstall) + name);
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Host(name)); }
    void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteBytes(Host(name), bytes);
    }
    std::vector<uint8_t> Get(const std::string& name) { return ReadBytes(Host(name)); }
    // A good file of the newest version with the job timeout set to `marker` (written under a
    // scratch name that is removed again).
    std::vector<uint8_t> Saved(DWORD marker) {
        CFGSTORE_HANDLE h = CfgStore_Open();
        EXPECT_EQ(CfgStore_GetDefaultConfig(h, nullptr), 8);
        EXPECT_EQ(CfgStore_SetDWORD(h, 0x1001, 0x9, marker), 0);
        std::string scratch = std::string(kInstall) + "scratch.cfg";
        EXPECT_EQ(CfgStore_SaveConfigFile(h, scratch.c_str()), 0);
        CfgStore_Close(h);
        std::vector<uint8_t> bytes = Get("scratch.cfg");
        std::filesystem::remove(Host("scratch.cfg"));
        return bytes;
    }

    testsupport::TempRoot root_;
    CFGSTORE_HANDLE h_ = nullptr;
};

} // namespace cfgtest
