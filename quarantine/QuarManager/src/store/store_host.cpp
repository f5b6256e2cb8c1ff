/*
 * Ties one store folder to its engine library, configuration file and inventory. The constructor
 * derives the folder, the lock names and the two file objects; Open then loads the engine, creates
 * its context, points it at the folder and opens both files, and the destructor releases the
 * engine side in reverse. Inventory calls turn the identifier text into a UUID before they reach
 * the inventory.
 */
#include "store_host.h"

#include "codes.h"
#include "dictionaries.h"
#include "store_file.h"
#include "utilities.h"

#include <cstdio>
#include <cstring>

namespace qstore {
namespace {

std::string WithSlash(std::string s) {
    if (!s.empty() && s.back() != '\\')
        s += '\\';
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Answers null when the library lacks the export, so callers test the result before calling it.
template <class F> F Bind(HMODULE m, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}

using InitAs = void* (*)(void*, const char*, int);
using FreeAs = void (*)(void*);
using InitQhs = int (*)(void*, intptr_t, intptr_t);
using FreeQhs = void (*)(void*);
using SetQhsString = int (*)(void*, intptr_t, intptr_t, intptr_t, intptr_t);

} // namespace

// The width of 8 is a minimum, so the length varies: a half of 0x0123456789ABCDEF prints as the 15
// digits 123456789ABCDEF. Lock names are built from this text, so processes that format it
// differently would not share their locks.
std::string DigestName(const std::string& text) {
    uint8_t d[16] = {};
    qelement::ComputeMD5(text.data(), text.size(), d);
    uint64_t a = 0, b = 0;
    memcpy(&a, d, 8);
    memcpy(&b, d + 8, 8);
    char out[40];
    snprintf(out, sizeof(out), "%08llX%08llX", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return out;
}

bool ParseIdentifier(const std::string& text, UUID& out) {
    std::string t = text;
    return UuidFromStringA(reinterpret_cast<RPC_CSTR>(t.data()), &out) == RPC_S_OK;
}

std::string IdentifierText(const UUID& id) {
    UUID u = id;
    RPC_CSTR t = nullptr;
    std::string out;
    if (UuidToStringA(&u, &t) == RPC_S_OK && t) {
        out = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
    }
    return out;
}

// Lower case and the final backslash give "D:\Store" and "d:\store\" the same text, hence the same
// digest and the same locks. An empty folder counts as none given.
std::string StoreFolderOf(const std::string& moduleFolder, const char* storeFolder) {
    return Lower(storeFolder && *storeFolder ? WithSlash(storeFolder)
                                             : WithSlash(moduleFolder) + "QMQStore\\");
}

StoreHost::StoreHost(std::string moduleFolder, const char* storeFolder)
    : module_(WithSlash(std::move(moduleFolder))) {
    store_ = StoreFolderOf(module_, storeFolder);
    key_ = "Global\\QMQ_" + DigestName(store_);
    // Configuration and inventory get separate locks by suffix, so holding one does not block
    // users of the other.
    config_ = std::make_unique<StoreConfig>(store_ + "QMQ.CFG", key_ + "_CFG");
    inventory_ = std::make_unique<Inventory>(store_ + "Invent.QCF", key_ + "_INVENT");
}

// The handling subsystem goes before the context it was set up on, and the library last, because
// both free functions live in it. This also cleans up after an Open that stopped halfway.
StoreHost::~StoreHost() {
    if (context_) {
        if (handling_)
            if (auto f = Bind<FreeQhs>(engine_, "QHS_FreeQuarantineHandlingSubsystem"))
                f(context_);
        if (auto f = Bind<FreeAs>(engine_, "AS_FreeAnalysisSystem"))
            f(context_);
    }
    if (engine_)
        FreeLibrary(engine_);
}

// Meant to be called once per object: a second call would overwrite engine_ and context_ without
// releasing them. `detail` is written only on failure.
int StoreHost::Open(int* detail) {
    auto fail = [&](int code) {
        if (detail)
            *detail = code;
        return 0x20000001;
    };
    if (module_.empty())
        return fail(qelement::kInvalidParameter);
    if (GetFileAttributesA(module_.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail(qelement::kNotFound);
    // The altered search path makes Windows look for the library's own dependencies in its folder
    // instead of the program's.
    engine_ = LoadLibraryExA((module_ + "EngineAccess.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!engine_)
        return fail(static_cast<int>(GetLastError()));
    auto init = Bind<InitAs>(engine_, "AS_InitializeAnalysisSystem");
    auto qhs = Bind<InitQhs>(engine_, "QHS_InitializeQuarantineHandlingSubsystem");
    auto set = Bind<SetQhsString>(engine_, "QHS_SetConfigString");
    // Checked before the first engine call, so a library without one of these exports fails with
    // no context created.
    if (!init || !qhs || !set)
        return fail(ERROR_PROC_NOT_FOUND);
    context_ = init(nullptr, module_.c_str(), 1);
    if (!context_)
        return fail(0x20000001);
    // An existing folder is fine, but only the last path component is created, so the parent must
    // exist.
    if (!CreateDirectoryA(store_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(static_cast<int>(GetLastError()));
    if (qhs(context_, 0, 2) != 0)
        return fail(0x20000001);
    handling_ = true;
    // The length passed includes the terminating zero.
    if (set(context_, 1, reinterpret_cast<intptr_t>(store_.c_str()),
            static_cast<intptr_t>(store_.size() + 1), 0) != 0)
        return fail(0x2000000B);
    if (int r = config_->Open())
        return fail(r);
    // The sweep runs under the lock that configuration writers hold. If the lock cannot be had,
    // the sweep is skipped and Open goes on.
    if (config_->Lock() == 0) {
        RemoveDeadWritersFiles(store_, "QMQ.CFG");
        config_->Unlock();
    }
    std::string restore;
    // Only an empty setting 1 gets the default restore folder; a stored one is kept.
    if (config_->GetText(1, restore) == 0 && restore.empty())
        if (int r = config_->SetText(1, module_ + "Restore\\"))
            return fail(r);
    if (int r = inventory_->Open())
        return fail(r);
    if (inventory_->Lock() == 0) {
        RemoveDeadWritersFiles(store_, "Invent.QCF");
        inventory_->Unlock();
    }
    return 0;
}

int StoreHost::ReadInventory(const std::string& id, qelement::InventoryRecord& out) {
    UUID u{};
    return ParseIdentifier(id, u) ? inventory_->Read(u, out) : qelement::kNotFound;
}
int StoreHost::ReplaceInventory(const std::string& id, const qelement::InventoryRecord& r) {
    UUID u{};
    return ParseIdentifier(id, u) ? inventory_->Replace(u, r) : qelement::kNotFound;
}
// Text that is no identifier is an invalid parameter here, while the other three inventory calls
// answer not found.
int StoreHost::AddInventory(const std::string& id, const qelement::InventoryRecord& r) {
    UUID u{};
    return ParseIdentifier(id, u) ? inventory_->Add(u, r) : qelement::kInvalidParameter;
}
int StoreHost::RemoveInventory(const std::string& id) {
    UUID u{};
    return ParseIdentifier(id, u) ? inventory_->Remove(u) : qelement::kNotFound;
}

int StoreHost::ConvertDescriptor(const char* text, void* buffer, uint32_t* size) {
    if (!text || !size)
        return qelement::kInvalidParameter;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG length = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, &length))
        return static_cast<int>(GetLastError());
    int r = 0;
    // With a null or short buffer nothing is copied, yet `size` still receives the needed length,
    // so a caller can ask first and call again. The incoming size must be compared before it is
    // overwritten.
    if (!buffer || *size < length)
        r = qelement::kInsufficientBuffer;
    else
        memcpy(buffer, sd, length);
    *size = length;
    // The conversion allocates the descriptor and leaves its release to the caller.
    LocalFree(sd);
    return r;
}

const char* StoreHost::Text(qelement::Dictionary d, uint32_t code) {
    return DictionaryText(d, code);
}
bool StoreHost::Code(qelement::Dictionary d, const std::string& text, uint32_t& out) {
    return DictionaryCode(d, text, out);
}

} // namespace qstore
