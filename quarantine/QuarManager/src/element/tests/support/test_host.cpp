/*
 * Gives the element tests a working environment inside a temporary machine root. The engine
 * libraries are copied to a fixed folder and TestHost loads EngineAccess.dll from there, so
 * InstallEngine has to run before a TestHost is built. The constructor opens one analysis context
 * and points its quarantine calls at the store folder. Inventory records are raw struct images in
 * the store's inv folder, while 64-bit settings live in a map in memory; adding a record also
 * moves the byte total kept in that map.
 */
#include "test_host.h"

#include "codes.h"
#include "text.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qetest {

namespace fs = std::filesystem;
using namespace qelement;

// Standard filesystem calls and streams need the host's own path, while the Win32 calls here take
// the Windows path as it is.
std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

// It can run again on the same root: existing folders are accepted and existing files are
// overwritten.
void InstallEngine() {
    std::string to = Host(kEngineFolder);
    fs::create_directories(to);
    fs::create_directories(Host(kStoreFolder));
    for (const auto& e : fs::directory_iterator(testsupport::build_bin_dir())) {
        std::string name = e.path().filename().string();
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Names are matched in lower case but copied with their own spelling. The rfind call with
        // position 0 is a prefix test, so it accepts every name that begins with "vrx".
        if (lower == "engineaccess.dll" || lower == "quarhandler.dll" ||
            lower.rfind("vrx", 0) == 0 || lower == "cipherapi.dll" || lower == "memstrm.dll")
            fs::copy_file(e.path(), to + "/" + name, fs::copy_options::overwrite_existing);
    }
}

TestHost::TestHost() {
    // The altered search path makes Windows look for the library's own dependencies in the
    // library's folder, where InstallEngine put them, instead of the test program's folder. It
    // needs the full path given here.
    engine_ = LoadLibraryExA((std::string(kEngineFolder) + "EngineAccess.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(engine_, nullptr) << GetLastError();
    // EXPECT does not stop the constructor, and the ASSERT macros cannot be used in one, so it
    // returns by hand. The members left null tell the destructor what there is to release.
    if (!engine_)
        return;
    auto init = reinterpret_cast<decltype(&AS_InitializeAnalysisSystem)>(
        GetProcAddress(engine_, "AS_InitializeAnalysisSystem"));
    auto qhs = reinterpret_cast<decltype(&QHS_InitializeQuarantineHandlingSubsystem)>(
        GetProcAddress(engine_, "QHS_InitializeQuarantineHandlingSubsystem"));
    auto cfg = reinterpret_cast<int (*)(void*, EA_WORD, EA_WORD, EA_WORD)>(
        GetProcAddress(engine_, "QHS_SetConfigString"));
    context_ = init ? init(nullptr, kEngineFolder, 1) : nullptr;
    EXPECT_NE(context_, nullptr);
    if (!context_)
        return;
    EXPECT_EQ(qhs(context_, 0, 2), 0);
    // The address and length are passed as integer words, which keep nothing alive, so the text
    // sits in a named local that outlives the call. The length leaves out the terminating null.
    std::string store = kStoreFolder;
    EXPECT_EQ(cfg(context_, 1, reinterpret_cast<EA_WORD>(store.c_str()),
                  static_cast<EA_WORD>(store.size())),
              0);
    // The key the store records in its reports.
    std::string pkey = "store public key";
    EXPECT_EQ(cfg(context_, 2, reinterpret_cast<EA_WORD>(pkey.c_str()),
                  static_cast<EA_WORD>(pkey.size())),
              0);
    auto cfgInt = reinterpret_cast<int (*)(void*, EA_WORD, EA_WORD, EA_WORD)>(
        GetProcAddress(engine_, "QHS_SetConfigInt"));
    EXPECT_EQ(cfgInt(context_, 3, 1024, 0), 0);
    // ReplaceInventory creates files but no folders, and InventoryCount would throw on a missing
    // folder, so inv must exist from the start.
    fs::create_directories(Host(std::string(kStoreFolder) + "inv"));
}

// The context is freed first because the function that frees it lives in the library unloaded
// afterwards. A non-null context_ implies that engine_ was loaded.
TestHost::~TestHost() {
    if (context_) {
        auto freeFn = reinterpret_cast<decltype(&AS_FreeAnalysisSystem)>(
            GetProcAddress(engine_, "AS_FreeAnalysisSystem"));
        if (freeFn)
            freeFn(context_);
    }
    if (engine_)
        FreeLibrary(engine_);
}

// Tests set max_element_mib directly, and the next call sees the change. For any other id, out is
// left as it was.
int TestHost::ConfigInt(uint32_t id, uint32_t& out) {
    if (id != 2)
        return kNotFound;
    out = max_element_mib;
    return 0;
}

int TestHost::ConfigString(uint32_t id, std::string& out) {
    if (id == 1) {
        out = restore_folder;
        return 0;
    }
    if (id == 0x1003) {
        out = "7.1.0";
        return 0;
    }
    return kNotFound;
}

// A value that was never set reads as 0 with success, so callers need no first-time case. Using
// find keeps a read from adding an entry to the map.
int TestHost::ConfigU64(uint32_t id, uint64_t& out) {
    auto it = u64.find(id);
    out = it == u64.end() ? 0 : it->second;
    return 0;
}

int TestHost::SetConfigU64(uint32_t id, uint64_t value) {
    u64[id] = value;
    return 0;
}

std::string TestHost::RecordPath(const std::string& id) {
    return std::string(kStoreFolder) + "inv\\" + id + ".rec";
}

int TestHost::ReadInventory(const std::string& id, InventoryRecord& out) {
    HANDLE h = CreateFileA(RecordPath(id).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return kNotFound;
    DWORD n = 0;
    BOOL ok = ReadFile(h, &out, sizeof(out), &n, nullptr);
    CloseHandle(h);
    // A file shorter than the struct gives kInvalidData, and out may by then be partly
    // overwritten.
    return ok && n == sizeof(out) ? 0 : kInvalidData;
}

// The record is written and flushed under a temporary name, then moved over the old one, so a
// failed write leaves the previous record in place. The temporary name ends in .tmp, so
// InventoryCount does not count it.
int TestHost::ReplaceInventory(const std::string& id, const InventoryRecord& r) {
    std::string path = RecordPath(id);
    std::string tmp = path + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD n = 0;
    BOOL ok = WriteFile(h, &r, sizeof(r), &n, nullptr) && FlushFileBuffers(h);
    // The handle was opened without sharing, so it must be closed before the file can be moved.
    CloseHandle(h);
    if (!ok || !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return static_cast<int>(GetLastError());
    return 0;
}

// The old record has to be read before it is replaced, because the total moves by the difference.
// Replacing a container size of 60 with 100 adds 40; a new record of 100 adds the full 100. If the
// replacement fails, the total stays unchanged.
int TestHost::AddInventory(const std::string& id, const InventoryRecord& r) {
    InventoryRecord old{};
    bool had = ReadInventory(id, old) == 0;
    int res = ReplaceInventory(id, r);
    if (res == 0)
        u64[0x10000003] += r.container_size - (had ? old.container_size : 0);
    return res;
}

int TestHost::RemoveInventory(const std::string& id) {
    if (DeleteFileA(RecordPath(id).c_str()))
        return 0;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? kNotFound : static_cast<int>(GetLastError());
}

size_t TestHost::InventoryCount() {
    size_t n = 0;
    // The comparison adds 1 for each .rec file and 0 for others. InventoryFull relies on this
    // count, so the limit follows what is on disk.
    for (const auto& e : fs::directory_iterator(Host(std::string(kStoreFolder) + "inv")))
        n += e.path().extension() == ".rec";
    return n;
}

// Callers can ask for the size first: a null or too small buffer gives kInsufficientBuffer, with
// the needed length in size. The converted descriptor is self-relative, one block without outside
// pointers, so memcpy is enough. It is freed on both paths.
int TestHost::ConvertDescriptor(const char* text, void* buffer, uint32_t* size) {
    if (!text || !size)
        return kInvalidParameter;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG length = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, &length))
        return static_cast<int>(GetLastError());
    int r = 0;
    if (!buffer || *size < length) {
        r = kInsufficientBuffer;
    } else {
        memcpy(buffer, sd, length);
    }
    *size = length;
    LocalFree(sd);
    return r;
}

namespace {

// Codes repeat between dictionaries, so a row is identified by d and code together: 1 is "Mail
// Resident" in Source and "Unavailable" in Status.
struct Entry {
    Dictionary d;
    uint32_t code;
    const char* text;
};

const Entry kEntries[] = {
    {Dictionary::Source, 1, "Mail Resident"},
    {Dictionary::Source, 2, "Disk Resident"},
    {Dictionary::Source, 4, "Scanner"},
    {Dictionary::Source, 8, "Vantor"},
    {Dictionary::Source, 16, "IM Resident"},
    {Dictionary::Source, 32, "Web Resident"},
    {Dictionary::Engine, 1, "Application (Infected)"},
    {Dictionary::Engine, 2, "Kernel (Makro Heuristic)"},
    {Dictionary::Engine, 4, "Kernel (Script Heuristic)"},
    {Dictionary::Engine, 8, "Kernel (Zephyn)"},
    {Dictionary::Engine, 16, "Kernel (Hidden)"},
    {Dictionary::Engine, 32, "Application (Morvik)"},
    {Dictionary::Engine, 64, "Application (Content Filtering)"},
    {Dictionary::Engine, 128, "Application (Dravel)"},
    {Dictionary::Engine, 256, "Kernel (No Desinfectable)"},
    {Dictionary::Engine, 512, "Kernel (Genetic Heuristic)"},
    {Dictionary::Engine, 1024, "Kernel (Trace Heuristic)"},
    {Dictionary::Engine, 2048, "Nano Heuristic"},
    {Dictionary::Engine, 0x4000, "Kernel (1N Signature)"},
    {Dictionary::Status, 1, "Unavailable"},
    {Dictionary::Status, 2, "Analyzing"},
    {Dictionary::Status, 4, "Malware Nodesinf"},
    {Dictionary::Status, 8, "Malware Desinf"},
    {Dictionary::Status, 16, "Malware Delete"},
    {Dictionary::Status, 32, "Goodware"},
    {Dictionary::MalwareType, 0, "Unknown"},
    {Dictionary::MalwareType, 1, "Virus"},
    {Dictionary::MalwareType, 2, "Trojan"},
    {Dictionary::MalwareSubtype, 0, "None"},
    {Dictionary::MalwareSubtype, 1, "Generic"},
    {Dictionary::HeuristicMode, 2, "Normal"},
    {Dictionary::HeuristicMode, 3, "Intensive"},
    {Dictionary::HeuristicLevel, 1, "Low"},
    {Dictionary::HeuristicLevel, 2, "Medium"},
    {Dictionary::HeuristicLevel, 3, "High"},
    {Dictionary::RegistryType, 1, "Key"},
    {Dictionary::RegistryType, 2, "Key64"},
    {Dictionary::RegistryType, 3, "Value_Reg_Sz"},
    {Dictionary::RegistryType, 4, "Value_Reg_Dword"},
    {Dictionary::RegistryType, 5, "Value_Reg_Expand_Sz"},
    {Dictionary::RegistryType, 6, "Value_Reg_Multi_Sz"},
    {Dictionary::RegistryType, 7, "Value_Reg_Binary"},
    {Dictionary::RegistryType, 8, "Value_Reg_None"},
    {Dictionary::RegistryType, 9, "Value_Reg_Link"},
    {Dictionary::RegistryType, 10, "Ini_File"},
    {Dictionary::Product, 10, "Qimra Shield Basic"},
};

} // namespace

// The match is exact, so combined bits find nothing: Engine 3 gives nullptr although 1 and 2 have
// rows. The text returned is a literal that the caller must not free.
const char* TestHost::Text(Dictionary d, uint32_t code) {
    for (const auto& e : kEntries)
        if (e.d == d && e.code == code)
            return e.text;
    return nullptr;
}

// The reverse lookup stays within one dictionary and leaves out alone when no row matches.
bool TestHost::Code(Dictionary d, const std::string& text, uint32_t& out) {
    for (const auto& e : kEntries)
        if (e.d == d && EqualNoCase(e.text, text)) {
            out = e.code;
            return true;
        }
    return false;
}

QELEMENT_ENVIRONMENT Environment() {
    QELEMENT_ENVIRONMENT env{};
    CopyText(env.muid, sizeof(env.muid), "MUID-TEST-0001");
    env.product.type = 1;
    // Code 10 is the one product that has a row in the Product dictionary, so its text can be
    // found.
    env.product.code = 10;
    CopyText(env.product.version, sizeof(env.product.version), "3.2");
    CopyText(env.os.name, sizeof(env.os.name), "Microsoft Windows XP");
    CopyText(env.os.version, sizeof(env.os.version), "5.1");
    env.os.service_pack = 3;
    return env;
}

QELEMENT_INFO ElementInfo(const std::string& location, uint32_t source) {
    QELEMENT_INFO info{};
    info.size = sizeof(info);
    CopyText(info.location, sizeof(info.location), location);
    info.source = source;
    // Only sources 1 to 3 get origin data; with 5 or 7, as the update tests use, the block stays
    // zeroed.
    if (source >= 1 && source <= 3) {
        info.origin.source_code = 77;
        CopyText(info.origin.source_name, sizeof(info.origin.source_name), "Eicar.Test");
    }
    info.before_detection = 0x11223344;
    // The third value is the weekday, so this is 5 March 2009, 07:04:09.
    info.detected_at = {2009, 3, 4, 5, 7, 4, 9, 0};
    return info;
}

} // namespace qetest
