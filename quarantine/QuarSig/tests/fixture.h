// QuarSig.dll installed with PolicyParse.dll and CipherKit.dll in a temporary machine root,
// bound by name as the agent's plug-in binds it, and signature files in C:\Sig.
#pragma once

#include "cipher_guard.h"
#include "sig_codec.h"

#include "quarsig/quarsig.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace qstest {

// Gives each test a fresh machine root with the library loaded from its install, and helpers that
// drive the exports through the pointers in qs_. SetUp creates the signature folder, loads the DLL
// and binds the names; Initialize has to follow before the exports are used, and TearDown
// finalizes and unloads. Tests write and read files by host path while the exports take Windows
// paths, so Host and Path translate one file name for the two sides. Encipher and WithDate build
// inputs from the shared fixture text, and Date, List and Add wrap the calls that read or edit a
// file.
inline std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// bytes are written out before an export opens the file.
inline void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The shared fixture file: one Config section per product code.
inline std::string FixtureText() {
    return ReadHost(std::string(QUARSIG_TEST_DATA) + "/Qtine.Sig");
}

// Standard output of a shell command.
inline std::string Shell(const std::string& command) {
    // Neither the exit status nor standard error is returned: a command that must show its errors
    // has to redirect them itself, as XPath does with 2>&1. A failed popen gives an empty string.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// The exports, bound by name.
struct QuarSigApi {
    // The types come from the declarations in quarsig.h, so a changed signature there reaches the
    // tests at compile time. The null defaults matter to TearDown, which runs even when SetUp
    // stopped early.
    decltype(&QuarSig_InitializeDll) InitializeDll = nullptr;
    decltype(&QuarSig_FinalizeDll) FinalizeDll = nullptr;
    decltype(&QuarSig_GetSigDate) GetSigDate = nullptr;
    decltype(&QuarSig_UpdateSig) UpdateSig = nullptr;
    decltype(&QuarSig_GetConfiguration) GetConfiguration = nullptr;
    decltype(&QuarSig_GetExclusionList) GetExclusionList = nullptr;
    decltype(&QuarSig_ReleaseExclusionList) ReleaseExclusionList = nullptr;
    decltype(&QuarSig_AddTmpExclusionList) AddTmpExclusionList = nullptr;
    decltype(&QuarSig_GetLastDLLError) GetLastDLLError = nullptr;
};

class QsFixture : public ::testing::Test {
protected:
    static constexpr const char* kFolder = "C:\\Sig";

    void SetUp() override {
        std::filesystem::create_directories(root_.host(kFolder));
        install_ = testsupport::install_build();
        // The altered search path makes Windows look for the DLL's own dependencies in the DLL's
        // folder instead of the test program's. install_ ends with a separator, since the file
        // name is appended directly.
        lib_ = LoadLibraryExA((install_ + "QuarSig.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        Bind(qs_.InitializeDll, "QuarSig_InitializeDll");
        Bind(qs_.FinalizeDll, "QuarSig_FinalizeDll");
        Bind(qs_.GetSigDate, "QuarSig_GetSigDate");
        Bind(qs_.UpdateSig, "QuarSig_UpdateSig");
        Bind(qs_.GetConfiguration, "QuarSig_GetConfiguration");
        Bind(qs_.GetExclusionList, "QuarSig_GetExclusionList");
        Bind(qs_.ReleaseExclusionList, "QuarSig_ReleaseExclusionList");
        Bind(qs_.AddTmpExclusionList, "QuarSig_AddTmpExclusionList");
        Bind(qs_.GetLastDLLError, "QuarSig_GetLastDLLError");
    }
    void TearDown() override {
        // Finalize runs first because its pointer leads into the module that FreeLibrary may
        // unmap.
        if (qs_.FinalizeDll)
            qs_.FinalizeDll();
        if (lib_)
            FreeLibrary(lib_);
    }
    // A failed ASSERT returns from Bind alone, so SetUp goes on to the other names and reports
    // each one missing; GoogleTest then skips the test body.
    template <class F> void Bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(GetProcAddress(lib_, name));
        ASSERT_NE(slot, nullptr) << name;
    }
    void Initialize() { ASSERT_EQ(qs_.InitializeDll(), 1) << qs_.GetLastDLLError(); }

    // Windows path and host path of a file of C:\Sig.
    static std::string Path(const std::string& name) { return std::string(kFolder) + "\\" + name; }
    std::string Host(const std::string& name) const { return root_.host(Path(name)); }
    // Returns the Windows path, ready to be passed to an export, although the bytes were written
    // through the host path.
    std::string Put(const std::string& name, const std::string& bytes) {
        WriteHost(Host(name), bytes);
        return Path(name);
    }
    std::string Get(const std::string& name) const { return ReadHost(Host(name)); }

    // The enciphered file of a text under the configured pass phrase, as the library writes it.
    static std::string Encipher(const std::string& text) {
        quarsig::CipherGuard cipher;
        std::string hex;
        EXPECT_TRUE(quarsig::EncipherToHex(text, cipher, hex));
        // The zero byte belongs to the enciphered file form. Tests compare whole files with this
        // result, so it has to be included.
        return hex + std::string(1, '\0');
    }
    // The fixture text with another DateFile.
    static std::string WithDate(const std::string& date) {
        std::string t = FixtureText();
        // 10 is the length of "<DateFile>", so a is the first character of the value and the
        // replacement stops before the closing tag. Both tags must be present in the fixture text.
        const size_t a = t.find("<DateFile>") + 10;
        return t.replace(a, t.find("</DateFile>") - a, date);
    }

    std::vector<std::string> List(const std::string& path, int kind) {
        QUARSIG_EXCLUSION_LIST list{};
        std::vector<std::string> out;
        EXPECT_EQ(qs_.GetExclusionList(path.c_str(), kind, &list), 1) << qs_.GetLastDLLError();
        // The texts are copied out before the release, because the entries belong to the library
        // and the pointer is expected to be null afterwards.
        for (uint32_t i = 0; i < list.count; ++i)
            out.emplace_back(list.entries[i].text);
        qs_.ReleaseExclusionList(&list);
        EXPECT_EQ(list.entries, nullptr);
        return out;
    }
    // The date as "YYYY-MM-DD HH:MM:SS", or "error <code>".
    std::string Date(const std::string& path) {
        SYSTEMTIME st{};
        if (qs_.GetSigDate(path.c_str(), &st) != 1)
            return "error " + std::to_string(qs_.GetLastDLLError());
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
        return text;
    }
    // Adds entries (copied into 100-byte slots) to a list of the file.
    int Add(const std::string& path, int kind, const std::vector<std::string>& entries,
            const char* date = "2026-12-17 08:00:00") {
        // The slots live until the call returns. snprintf always ends a slot with a zero, so a
        // text of 150 characters arrives as its first 99.
        std::vector<QuarSigExclusionEntry> slots(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            std::snprintf(slots[i].text, sizeof slots[i].text, "%s", entries[i].c_str());
        QUARSIG_EXCLUSION_LIST list{slots.data(), uint32_t(slots.size())};
        return qs_.AddTmpExclusionList(path.c_str(), kind, &list, date);
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    QuarSigApi qs_;
};

} // namespace qstest
