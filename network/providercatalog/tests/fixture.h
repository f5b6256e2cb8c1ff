// ProviderCatalog.dll installed in a temporary machine root and bound by name, with helpers
// that lay out the 32-bit catalog through the layer's own installer calls.
#pragma once

#include "providercatalog/providercatalog.h"

#include "LayerSetup.h"
#include "standin_control.h"

#include "platform/win32.h"
#include "platform/win32/winsock.h"
#include "platform/win32/wscatalog.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace pctest {

// The pointer types are taken from the declarations in the public header, so a changed signature
// carries over here. decltype does not evaluate its operand, so the exports need not be linked;
// PcFixture fills the pointers by name.
struct Api {
    decltype(&WSPFindFirstLsp) FindFirstLsp = nullptr;
    decltype(&WSPFindNextLsp) FindNextLsp = nullptr;
    decltype(&WSPFindCloseLsp) FindCloseLsp = nullptr;
    decltype(&WSPDeleteLspByName) DeleteLspByName = nullptr;
    decltype(&WSPFindFirstNsp) FindFirstNsp = nullptr;
    decltype(&WSPFindNextNsp) FindNextNsp = nullptr;
    decltype(&WSPFindCloseNsp) FindCloseNsp = nullptr;
    decltype(&WSPDeleteNspById) DeleteNspById = nullptr;
    decltype(&WSPGetInfoString) GetInfoString = nullptr;
    decltype(&WSPGetInfoInt) GetInfoInt = nullptr;
    decltype(&WSPGetLastError) GetLastError = nullptr;
};

// Only the first field varies: MakeGuid(1) starts with 11110001 and MakeGuid(2) with 11110002.
inline GUID MakeGuid(unsigned n) {
    return GUID{0x11110000u + n, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
}

// Turns each char into one 16-bit unit without decoding, so it suits plain ASCII names and paths
// only.
inline std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Asks for the size first and then reads the entries. The buffer gets one entry more than
// reported, so it is never empty: 5 entries reported give room for 6. The result is cut to the
// count returned, and a failed read gives an empty list.
inline std::vector<WSAPROTOCOL_INFOW> Catalog() {
    DWORD length = 0;
    int error = 0;
    WSCEnumProtocols(nullptr, nullptr, &length, &error);
    std::vector<WSAPROTOCOL_INFOW> all(length / sizeof(WSAPROTOCOL_INFOW) + 1);
    length = static_cast<DWORD>(all.size() * sizeof(WSAPROTOCOL_INFOW));
    int n = WSCEnumProtocols(nullptr, all.data(), &length, &error);
    all.resize(n > 0 ? n : 0);
    return all;
}

// Reads the catalog afresh on each call, so it shows the state after whatever the test has just
// done.
inline bool HasGuid(const GUID& g) {
    for (const auto& e : Catalog())
        if (std::memcmp(&e.ProviderId, &g, sizeof(GUID)) == 0)
            return true;
    return false;
}

// Answers the first entry with this GUID, or 0 if there is none. Several layered entries can share
// one GUID, so the answer is unambiguous only for a GUID with a single entry, such as a dummy.
inline DWORD IdOf(const GUID& g) {
    for (const auto& e : Catalog())
        if (std::memcmp(&e.ProviderId, &g, sizeof(GUID)) == 0)
            return e.dwCatalogEntryId;
    return 0;
}

// The first unlayered IPv4 TCP entry, or 0 if there is none.
inline DWORD BaseTcp() {
    for (const auto& e : Catalog())
        if (e.ProtocolChain.ChainLen == BASE_PROTOCOL && e.iAddressFamily == AF_INET &&
            e.iProtocol == IPPROTO_TCP)
            return e.dwCatalogEntryId;
    return 0;
}

// Cuts the name at WSAPROTOCOL_LEN characters. The array has one more element, which leaves room
// for the terminator.
inline void SetName(WSAPROTOCOL_INFOW& e, const std::string& name) {
    size_t i = 0;
    for (; i < name.size() && i < WSAPROTOCOL_LEN; ++i)
        e.szProtocol[i] = static_cast<WCHAR>(name[i]);
    e.szProtocol[i] = 0;
}

// A foreign layered provider: a dummy entry under `dummy` and `layers` layered entries over
// the TCP base entry under `layered` (both in `path`); `with_dummy` false leaves it orphaned.
inline void InstallForeign(const GUID& dummy, const GUID& layered, const std::string& path,
                           int layers, bool with_dummy = true) {
    const std::u16string p = Wide(path);
    int error = 0;
    // Local copies, because WSCInstallProvider takes a pointer to a non-const GUID.
    GUID d = dummy;
    GUID l = layered;
    // Stays in the chain when no dummy is installed, and is meant to match no entry.
    DWORD dummy_id = 999999;
    if (with_dummy) {
        WSAPROTOCOL_INFOW e{};
        e.iAddressFamily = AF_INET;
        SetName(e, "Foreign dummy");
        // A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_EQ(WSCInstallProvider(&d, p.c_str(), &e, 1, &error), 0) << error;
        // The catalog id is known only after installation, so the dummy has to go in before the
        // layered entries that refer to it.
        dummy_id = IdOf(dummy);
    }
    std::vector<WSAPROTOCOL_INFOW> list(layers);
    for (int i = 0; i < layers; ++i) {
        auto& e = list[i];
        e.iAddressFamily = AF_INET;
        e.iProtocol = IPPROTO_TCP;
        // The chain has two links: the dummy's id first, then the base TCP provider below it.
        e.ProtocolChain.ChainLen = 2;
        e.ProtocolChain.ChainEntries[0] = dummy_id;
        e.ProtocolChain.ChainEntries[1] = BaseTcp();
        SetName(e, "Foreign over TCP " + std::to_string(i));
    }
    // With `layers` 0 only the dummy is installed.
    if (layers) {
        ASSERT_EQ(WSCInstallProvider(&l, p.c_str(), list.data(), layers, &error), 0) << error;
    }
}

// Each test gets its own machine root with a fresh install, and loads both libraries from it.
// ProviderCatalog.dll is the library under test, while LayerSetup.dll installs the own provider
// and offers the control function that counts its calls and steers their results.
class PcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        lib_ = LoadLibraryExA((install_ + "ProviderCatalog.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        setup_ = LoadLibraryExA((install_ + "LayerSetup.dll").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(setup_, nullptr);
        Bind(api_.FindFirstLsp, "WSPFindFirstLsp");
        Bind(api_.FindNextLsp, "WSPFindNextLsp");
        Bind(api_.FindCloseLsp, "WSPFindCloseLsp");
        Bind(api_.DeleteLspByName, "WSPDeleteLspByName");
        Bind(api_.FindFirstNsp, "WSPFindFirstNsp");
        Bind(api_.FindNextNsp, "WSPFindNextNsp");
        Bind(api_.FindCloseNsp, "WSPFindCloseNsp");
        Bind(api_.DeleteNspById, "WSPDeleteNspById");
        Bind(api_.GetInfoString, "WSPGetInfoString");
        Bind(api_.GetInfoInt, "WSPGetInfoInt");
        Bind(api_.GetLastError, "WSPGetLastError");
        control_ =
            reinterpret_cast<decltype(control_)>(GetProcAddress(setup_, "LayerSetup_TestControl"));
        ASSERT_NE(control_, nullptr);
        // Clears counts and prepared answers, so that nothing set by an earlier test carries over.
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    // Runs even when an ASSERT has stopped SetUp early, so either handle may still be null.
    void TearDown() override {
        if (setup_)
            FreeLibrary(setup_);
        if (lib_)
            FreeLibrary(lib_);
    }
    // A missing export is reported by name. The ASSERT ends only this helper, so SetUp goes on to
    // bind the rest.
    template <class F> void Bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(GetProcAddress(lib_, name));
        ASSERT_NE(slot, nullptr) << name;
    }
    // Calls the installer directly and not through the library under test. The call is counted
    // like any other, so tests that check counts reset them afterwards.
    int InstallOwn() {
        using Fn = int (*)();
        return reinterpret_cast<Fn>(GetProcAddress(setup_, "InstalarLsp"))();
    }
    // The strings of a layered search, one "name|path" per entry.
    std::vector<std::string> ListLsp(DWORD flags) {
        std::vector<std::string> out;
        void* h = nullptr;
        // A search that cannot start gives an empty list.
        if (api_.FindFirstLsp(1, &h, flags) != 0)
            return out;
        do {
            out.push_back(Info(h, 1) + "|" + Info(h, 0));
        } while (api_.FindNextLsp(h) == 0);
        // The loop must have ended because the entries ran out, which is code 9, and not because
        // of an error.
        EXPECT_EQ(api_.GetLastError(), 9);
        EXPECT_EQ(api_.FindCloseLsp(h), 0);
        return out;
    }
    // A failure comes back as text, for example "<4>", so it shows up in a comparison instead of
    // passing as an empty string.
    std::string Info(void* h, int id) {
        char buffer[600] = {};
        DWORD size = sizeof(buffer);
        if (api_.GetInfoString(h, id, buffer, &size) != 0)
            return "<" + std::to_string(api_.GetLastError()) + ">";
        return buffer;
    }

    // Declared first, so it is destroyed last, after the other members.
    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    HMODULE setup_ = nullptr;
    Api api_;
    int (*control_)(int, const char*, long long, char*, unsigned) = nullptr;
};

// Standard output and error of a call, captured through temporary files.
class Captured {
public:
    // Swaps descriptors 1 and 2 themselves, so output that a loaded library writes is caught as
    // well. The flush sends text buffered earlier to the real output before the swap.
    Captured() {
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fileno(out_), 1);
        dup2(fileno(err_), 2);
    }
    ~Captured() { Stop(); }
    // Ends the capture once; the negative saved descriptor turns later calls into no-ops, since
    // both readers and the destructor call it. The second flush must come before the descriptors
    // are restored, or buffered text would go to the real output.
    void Stop() {
        if (saved_out_ < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = -1;
        out_text_ = Read(out_);
        err_text_ = Read(err_);
        std::fclose(out_);
        std::fclose(err_);
    }
    // Reading either text ends the capture of both, so output of later calls is not included.
    const std::string& out() {
        Stop();
        return out_text_;
    }
    const std::string& err() {
        Stop();
        return err_text_;
    }

private:
    static std::string Read(FILE* f) {
        std::string s;
        // The redirected descriptors share the file's position, which stands at the end after
        // writing.
        std::rewind(f);
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        return s;
    }
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

} // namespace pctest
