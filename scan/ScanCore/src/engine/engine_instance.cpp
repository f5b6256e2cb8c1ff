// The session's scan engine instance: created on the first GetEngine from the engine options
// of the configuration, kept until the session releases it. The instances live in a table of
// this module keyed by session, because the session record leaves the engine to this module.
#include "engine/engine_api.h"
#include "session/session.h"

#include <map>
#include <mutex>

namespace scancore {

namespace {

// Options read when the engine is created.
constexpr uint32_t kOptionThreads = 28676;      // engine property 4
constexpr uint32_t kOptionLargest = 28677;      // engine property 6
constexpr uint32_t kOptionSignatures = 28678;   // engine property 7 (text)
constexpr uint32_t kOptionProperty5 = 28679;    // engine property 5 when not 0
constexpr uint32_t kOptionNoContainers = 28674; // engine property 8 gets its negation

struct EngineTable {
    std::mutex lock;
    std::map<const AnalysisSystem*, void*> engines;
};

EngineTable& Table() {
    static EngineTable table;
    return table;
}

std::u16string ToUtf16(const Text& text) {
    std::u16string out;
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return out;
    out.resize(size_t(n));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(out.data()), n);
    out.resize(size_t(n - 1));
    return out;
}

} // namespace

bool AnalysisSystem::HasEngine() const {
    EngineTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    return table.engines.count(this) != 0;
}

void* AnalysisSystem::GetEngine() {
    EngineTable& table = Table();
    {
        std::lock_guard<std::mutex> hold(table.lock);
        auto found = table.engines.find(this);
        if (found != table.engines.end())
            return found->second;
    }
    // The options are read before the table is locked: each read takes the session lock.
    int32_t threads = OptionInt(kOptionThreads);
    int32_t largest = OptionInt(kOptionLargest);
    Text signatures = OptionText(kOptionSignatures);
    int32_t property5 = OptionInt(kOptionProperty5);
    int32_t noContainers = OptionInt(kOptionNoContainers);
    void* context = LockConfiguration()->EngineContext();

    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.engines.find(this);
    if (found != table.engines.end())
        return found->second; // made meanwhile by another thread
    const QmnEngApi* api;
    try {
        api = &BindEngineApi(LibraryFolder());
    } catch (...) {
        return nullptr; // without the engine library objects are analysed synchronously
    }
    void* engine = nullptr;
    bool ok = api->CreateEngine(&engine) == engres::kOk;
    if (!engine)
        return nullptr;
    std::u16string folder = ToUtf16(signatures);
    if (!signatures.empty() && ok)
        ok = api->SetPropertyEngine(engine, 7, reinterpret_cast<uintptr_t>(folder.c_str())) ==
             engres::kOk;
    if (ok)
        ok = api->SetPropertyEngine(engine, 4, uintptr_t(uint32_t(threads))) == engres::kOk;
    if (ok)
        ok = api->SetPropertyEngine(engine, 6, uintptr_t(uint32_t(largest))) == engres::kOk;
    if (ok)
        ok = api->SetPropertyEngine(engine, 8, noContainers == 0 ? 1 : 0) == engres::kOk;
    if (property5 != 0 && ok)
        ok = api->SetPropertyEngine(engine, 5, uintptr_t(uint32_t(property5))) == engres::kOk;
    if (ok)
        api->SetPropertyEngine(engine, 3, reinterpret_cast<uintptr_t>(context));
    if (api->InitializeEngine(engine) != engres::kOk) {
        api->ReleaseEngine(engine);
        return nullptr;
    }
    table.engines[this] = engine;
    return engine;
}

void AnalysisSystem::ReleaseEngine() {
    void* engine = nullptr;
    {
        EngineTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        auto found = table.engines.find(this);
        if (found == table.engines.end())
            return;
        engine = found->second;
        table.engines.erase(found);
    }
    // Outside the table's lock: releasing waits for the engine's threads, whose callbacks may
    // ask for an engine themselves.
    if (const QmnEngApi* api = EngineApi())
        api->ReleaseEngine(engine);
}

} // namespace scancore
