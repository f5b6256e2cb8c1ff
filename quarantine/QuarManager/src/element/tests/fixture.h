// An element store on a temporary machine root: the engine installed, the test host, the
// engine object, and original files made through the layer.
#pragma once

#include "codes.h"
#include "container_store.h"
#include "element.h"
#include "test_host.h"
#include "text.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qetest {

// Gives each element test its own store and the tools the tests share: files written and described
// through the layer, generated contents, and short forms of adding components and saving. SetUp
// installs the engine, then builds the host, then the store over that host, so each step needs the
// one before it. A test usually makes its files, calls Create, adds components and calls Save, and
// the identifier it gets back is what Open takes. Paths are given in Windows form, and Host turns
// them into paths for the standard library.
inline std::string ReadFileBytes(const std::string& windows) {
    std::ifstream in(Host(windows), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file through the layer (so its attributes and descriptor are the layer's).
inline void MakeFile(const std::string& windows, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Host(windows)).parent_path());
    HANDLE h = CreateFileA(windows.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << windows << " " << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    CloseHandle(h);
}

inline std::string FileSddl(const std::string& windows) {
    SECURITY_INFORMATION si =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    // Called without a buffer only to learn the size, so its result is not looked at.
    GetFileSecurityA(windows.c_str(), si, nullptr, 0, &need);
    if (!need)
        return "<none>";
    std::vector<uint8_t> buf(need);
    if (!GetFileSecurityA(windows.c_str(), si, buf.data(), need, &need))
        return "<none>";
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(buf.data(), SDDL_REVISION_1, si,
                                                              &text, nullptr))
        return "<none>";
    std::string out = text;
    LocalFree(text);
    return out;
}

// The current process's user SID as text.
inline std::string OwnSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    LPSTR text = nullptr;
    // The SID pointer points into buf, which must therefore outlive this call.
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    std::string out = text ? text : "";
    LocalFree(text);
    return out;
}

// Repeatable contents with a period of 256 bytes: seed 1 starts 24, 155, 30.
inline std::string Bytes(size_t n, int seed) {
    std::string b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<char>((i * 131 + seed * 17 + 7) & 0xff));
    return b;
}

// Bytes that do not compress.
inline std::string Noise(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    // The + 1 keeps seed 0 off the zero state, from which xorshift yields only zeros; seed 0
    // starts at x = 1, and its first byte is 33.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return b;
}

class ElementFixture : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngine();
        host_ = std::make_unique<TestHost>();
        ASSERT_NE(host_->Context(), nullptr);
        store_ = std::make_unique<qelement::ContainerStore>(*host_);
    }
    void TearDown() override {
        store_.reset();
        host_.reset();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<qelement::QuarantineElement> Create() {
        auto e = qelement::QuarantineElement::CreateNew(*host_, *store_);
        EXPECT_TRUE(e->IsUsable());
        return e;
    }
    // An identifier no longer stored still gives an object, whose IsUsable is false.
    std::unique_ptr<qelement::QuarantineElement> Open(const UUID& id) {
        return qelement::QuarantineElement::OpenExisting(*host_, *store_, id);
    }

    // Adds, commits and closes a file component taken from `path`.
    int AddFile(qelement::QuarantineElement& e, const std::string& path, uint32_t relation,
                uint32_t engine = 1, const char* security = nullptr) {
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = path.c_str();
        c.filedata.security = security;
        c.filedata.relation = relation;
        c.filedata.engine_data.engine = engine;
        c.filedata.engine_data.engine_version = "9.9";
        qelement::ComponentHandle* h = e.AddComponent(&c);
        // Read at once, before the commit and the close can change the last error.
        int r = static_cast<int>(GetLastError());
        // A null handle with no error code becomes -1, so this failure never looks like success.
        if (!h)
            return r ? r : -1;
        e.CommitComponent(h);
        e.CloseComponent(h);
        return r;
    }
    // For components the caller has filled in; unlike AddFile, the result is the commit's.
    int AddEntry(qelement::QuarantineElement& e, const QELEMENT_COMPONENT_INFO& c) {
        qelement::ComponentHandle* h = e.AddComponent(&c);
        if (!h)
            return static_cast<int>(GetLastError());
        int r = e.CommitComponent(h);
        e.CloseComponent(h);
        return r;
    }
    // Saves with the element information of the file at `location`.
    int Save(qelement::QuarantineElement& e, const std::string& location, uint32_t source,
             UUID* id = nullptr) {
        QELEMENT_INFO info = ElementInfo(location, source);
        QELEMENT_ENVIRONMENT env = Environment();
        return e.Save(&info, &env, id);
    }
    bool ContainerExists(const std::string& id) { return store_->Exists(id); }

    // Declared first, so it is destroyed after the host and the store.
    testsupport::TempRoot root_;
    std::unique_ptr<TestHost> host_;
    std::unique_ptr<qelement::ContainerStore> store_;
};

} // namespace qetest
