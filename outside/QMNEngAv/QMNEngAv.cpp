// Scanning engine: accepted objects queue up for a pool of engine threads; each thread reads
// the object's file through the layer's path translation, matches it and calls the object's
// callback exactly once. Flush waits until every accepted object's callback has returned.
#include "module_folder.h"
#include "QMNEngAv.h"

#include "family.h"
#include "kernel/paths.h"
#include "scanengine.h"
#include "sigfile.h"
#include "vfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace {

standin::Controls g_controls;

struct Object {
    std::mutex mu;
    std::string name;
    bool has_digest = false;
    unsigned char digest[16] = {};
    std::map<int, uint32_t> settings; // 3, 5
    std::string matched;              // 4: what the caller's own detection applied already
    bool has_block = false;
    QmnEngCallbackBlock block{};
    bool accepted = false;
    bool done = false;
    std::map<int, uint32_t> results;
    std::u16string malware;
};

vrx::Handles<Object> g_objects;

struct Engine {
    std::mutex mu;
    std::condition_variable work, idle;
    std::map<int, uint32_t> settings{{8, 1}};
    std::u16string folder;
    bool initialised = false;
    bool stopping = false;
    std::shared_ptr<vrx::ScanEngine> matcher;
    uint32_t mainNumber = 0, extraNumber = 0; // of the signature files it was built from
    std::deque<std::shared_ptr<Object>> queue;
    size_t outstanding = 0; // accepted, callback not yet returned
    size_t waiting = 0;     // engine threads waiting for work
    size_t wakes = 0;       // of those, signalled and not yet back
    std::vector<std::thread> threads;

    ~Engine() { stop(); }
    void stop();
    void run();
    bool take_wake(); // mu held: true when the caller is to wake one waiting thread
    void analyse(Object& o, const vrx::ScanEngine& matcher, bool archives, uint64_t limit);
};

// "<main>.<extra>.<further>:<archives>" of property 4: true when the caller's detection applied
// everything the engine would (the same main file, the engine's extra file when it has one,
// archives opened when the engine opens them), so that matching again would only repeat it.
bool AlreadyMatched(const std::string& text, uint32_t main, uint32_t extra, bool archives) {
    unsigned long long n[3] = {};
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9')
            return false;
        char* end = nullptr;
        n[i] = std::strtoull(p, &end, 10);
        if (end - p > 10 || *end != (i < 2 ? '.' : ':'))
            return false;
        p = end + 1;
    }
    if ((p[0] != '0' && p[0] != '1') || p[1] != 0)
        return false;
    bool opened = p[0] == '1';
    return main != 0 && n[0] == main && (extra == 0 || n[1] == extra) && (opened || !archives);
}

vrx::Handles<Engine> g_engines;

// A callback that flushes or releases its own engine would wait for itself.
bool on_engine_thread(Engine& e) {
    std::lock_guard<std::mutex> lock(e.mu);
    for (const std::thread& t : e.threads)
        if (t.get_id() == std::this_thread::get_id())
            return true;
    return false;
}

std::string utf8(const std::u16string& s) {
    std::string out;
    int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(s.c_str()), -1, nullptr, 0,
                                nullptr, nullptr);
    if (n <= 1)
        return out;
    out.resize(size_t(n));
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(s.c_str()), -1, out.data(), n,
                        nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

std::u16string utf16(const std::string& s) {
    std::u16string out;
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return out;
    out.resize(size_t(n));
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, reinterpret_cast<LPWSTR>(out.data()), n);
    out.resize(size_t(n - 1));
    return out;
}

// Reads and checks one signature file; false when it is missing or damaged.
bool read_sigfile(const std::string& path, vrx::SigFile& out) {
    int error = 0;
    auto f = vrx::open_disk(path, "rb", &error);
    std::string bytes;
    return f && vrx::read_all(*f, bytes) &&
           vrx::parse_sigfile(bytes.data(), bytes.size(), out) == vrx::SigStatus::ok;
}

void Engine::stop() {
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
        // Objects still queued are abandoned: they get no callback.
        outstanding -= queue.size();
        for (auto& o : queue)
            g_objects.remove(o.get());
        queue.clear();
        joining.swap(threads);
    }
    work.notify_all();
    for (std::thread& t : joining)
        if (t.joinable())
            t.join();
    idle.notify_all();
}

void Engine::analyse(Object& o, const vrx::ScanEngine& m, bool archives, uint64_t limit) {
    std::string name;
    bool matched = false;
    {
        std::lock_guard<std::mutex> lock(o.mu);
        name = o.name;
        matched = AlreadyMatched(o.matched, mainNumber, extraNumber, archives);
    }
    vrx::ScanResult r;
    bool readable = matched; // read and matched by the caller: nothing to add
    std::string host;
    if (!matched)
        g_controls.record("QMNENGAV_Match", name);
    if (!matched && !name.empty() && winlayer::host_path(name, host)) {
        int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            off_t size = ::lseek(fd, 0, SEEK_END);
            ::lseek(fd, 0, SEEK_SET);
            if (size >= 0 && uint64_t(size) <= limit) {
                r = m.scan_file(fd, name.c_str(), {archives, false});
                readable = r.error == 0;
            }
            ::close(fd);
        }
    }
    if (!readable && o.has_digest) {
        r = vrx::ScanResult{};
        std::string found = m.lookup_md5(o.digest);
        if (!found.empty())
            r.names.push_back(found);
    }
    std::lock_guard<std::mutex> lock(o.mu);
    o.results.clear();
    o.results[8] = uint32_t(r.scanned_bytes);
    o.results[9] = readable ? 1 : 0;
    o.results[10] = m.signatures();
    if (!readable && !o.has_digest)
        o.results[19] = 29;
    if (r.infected()) {
        vrx::Verdict v = vrx::classify(r.names[0]);
        o.results[7] = v.heuristic ? 4 : 1;
        o.results[12] = v.kind;
        o.results[13] = v.identifier;
        o.results[15] = 0;
        o.results[16] = 0;
        o.malware = utf16(r.names[0]);
    } else {
        o.results[7] = 8;
        o.malware.clear();
    }
    o.done = true;
}

// The caller that queues objects is the only producer and usually the slower side: the engine
// threads wait for work most of the time. A new object wakes one waiting thread only when no
// thread is at work or on its way (the threads pass wakes on among themselves), and the signal
// goes out after the lock is released, so that the queueing thread never waits for a woken
// engine thread to take the lock it holds.
bool Engine::take_wake() {
    if (waiting <= wakes)
        return false;
    ++wakes;
    return true;
}

void Engine::run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        while (!stopping && queue.empty()) {
            ++waiting;
            work.wait(lock);
            --waiting;
            if (wakes > 0)
                --wakes;
        }
        if (stopping)
            return;
        std::shared_ptr<Object> o = std::move(queue.front());
        queue.pop_front();
        std::shared_ptr<vrx::ScanEngine> m = matcher;
        bool archives = settings[8] != 0;
        uint64_t limit = uint64_t(settings[6] ? settings[6] : 100) << 20;
        // More work queued than threads on their way to it: pass a wake on.
        bool more = !queue.empty() && take_wake();
        lock.unlock();
        if (more)
            work.notify_one();
        analyse(*o, *m, archives, limit);
        QmnEngCallbackBlock block;
        {
            std::lock_guard<std::mutex> olock(o->mu);
            block = o->block;
        }
        void* handle = o.get();
        o.reset(); // the callback may release the object
        try {
            block.callback(handle, 0, 0);
        } catch (...) {
        }
        lock.lock();
        if (--outstanding == 0)
            idle.notify_all();
    }
}

} // namespace

extern "C" {

int WINAPI QMNENGAV_CreateEngine(void** engine) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_CreateEngine", QMNENG_NO_MEMORY))
        return *r;
    if (!engine)
        return QMNENG_BAD_ARGUMENT;
    try {
        *engine = g_engines.add(std::make_unique<Engine>());
        return QMNENG_OK;
    } catch (const std::exception&) {
        *engine = nullptr;
        return QMNENG_NO_MEMORY;
    }
}

int WINAPI QMNENGAV_SetPropertyEngine(void* engine, int id, uintptr_t value) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_SetPropertyEngine", QMNENG_BAD_ARGUMENT))
        return *r;
    auto e = g_engines.find(engine);
    if (!e)
        return QMNENG_BAD_HANDLE;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->initialised)
        return QMNENG_WRONG_STATE;
    if (id == 7) {
        const auto* text = reinterpret_cast<const char16_t*>(value);
        if (!text)
            return QMNENG_BAD_ARGUMENT;
        e->folder.assign(text, std::char_traits<char16_t>::length(text));
        g_controls.record("QMNENGAV_SetPropertyEngine", "7 " + utf8(e->folder));
        return QMNENG_OK;
    }
    if (id < 3 || id > 8)
        return QMNENG_UNKNOWN_ID;
    if (id == 4 && value > 256)
        return QMNENG_BAD_ARGUMENT;
    e->settings[id] = uint32_t(value);
    g_controls.record("QMNENGAV_SetPropertyEngine",
                      std::to_string(id) + " " + std::to_string(uint32_t(value)));
    return QMNENG_OK;
}

int WINAPI QMNENGAV_InitializeEngine(void* engine) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_InitializeEngine", QMNENG_NO_SIGNATURES))
        return *r;
    auto e = g_engines.find(engine);
    if (!e)
        return QMNENG_BAD_HANDLE;
    try {
        std::lock_guard<std::mutex> lock(e->mu);
        if (e->initialised)
            return QMNENG_WRONG_STATE;
        std::string folder = e->folder.empty() ? standin::own_folder() : utf8(e->folder);
        if (!folder.empty() && folder.back() != '\\')
            folder += '\\';
        vrx::SigFile main, extra;
        if (!read_sigfile(folder + "klt.sig", main))
            return QMNENG_NO_SIGNATURES;
        std::vector<const vrx::SigFile*> files{&main};
        e->mainNumber = main.number;
        e->extraNumber = 0;
        if (read_sigfile(folder + "kltexp.sig", extra)) {
            files.push_back(&extra);
            e->extraNumber = extra.number;
        }
        std::string error;
        e->matcher = vrx::ScanEngine::build(files, &error);
        if (!e->matcher) {
            g_controls.record("QMNENGAV_InitializeEngine", "refused: " + error);
            return QMNENG_NO_SIGNATURES;
        }
        unsigned n = e->settings[4];
        if (n == 0)
            n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            e->threads.emplace_back([raw = e.get()] { raw->run(); });
        e->initialised = true;
        return QMNENG_OK;
    } catch (const std::exception&) {
        return QMNENG_NO_MEMORY;
    }
}

int WINAPI QMNENGAV_Flush(void* engine) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_Flush", QMNENG_BAD_ARGUMENT))
        return *r;
    auto e = g_engines.find(engine);
    if (!e)
        return QMNENG_BAD_HANDLE;
    if (on_engine_thread(*e))
        return QMNENG_WRONG_STATE;
    std::unique_lock<std::mutex> lock(e->mu);
    if (!e->initialised)
        return QMNENG_NOT_READY;
    e->idle.wait(lock, [&] { return e->outstanding == 0 || e->stopping; });
    return QMNENG_OK;
}

int WINAPI QMNENGAV_ReleaseEngine(void* engine) {
    g_controls.enter("QMNENGAV_ReleaseEngine");
    auto e = g_engines.find(engine);
    if (!e)
        return QMNENG_BAD_HANDLE;
    if (on_engine_thread(*e))
        return QMNENG_WRONG_STATE;
    g_engines.remove(engine);
    e->stop();
    return QMNENG_OK;
}

int WINAPI QMNENGAV_CreateObject(void** object) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_CreateObject", QMNENG_NO_MEMORY))
        return *r;
    if (!object)
        return QMNENG_BAD_ARGUMENT;
    try {
        *object = g_objects.add(std::make_unique<Object>());
        return QMNENG_OK;
    } catch (const std::exception&) {
        *object = nullptr;
        return QMNENG_NO_MEMORY;
    }
}

int WINAPI QMNENGAV_SetPropertyObject(void* object, int id, uintptr_t value) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_SetPropertyObject", QMNENG_BAD_ARGUMENT))
        return *r;
    auto o = g_objects.find(object);
    if (!o)
        return QMNENG_BAD_HANDLE;
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->accepted)
        return QMNENG_WRONG_STATE;
    switch (id) {
    case 1: {
        const char* text = reinterpret_cast<const char*>(value);
        if (!text)
            return QMNENG_BAD_ARGUMENT;
        o->name.assign(text, strnlen(text, 32768));
        return QMNENG_OK;
    }
    case 2:
        if (!value)
            return QMNENG_BAD_ARGUMENT;
        std::memcpy(o->digest, reinterpret_cast<const void*>(value), 16);
        o->has_digest = true;
        return QMNENG_OK;
    case 3:
    case 5:
        o->settings[id] = uint32_t(value);
        return QMNENG_OK;
    case 4: {
        const char* text = reinterpret_cast<const char*>(value);
        if (!text)
            return QMNENG_BAD_ARGUMENT;
        o->matched.assign(text, strnlen(text, 64));
        return QMNENG_OK;
    }
    case 6: {
        const auto* block = reinterpret_cast<const QmnEngCallbackBlock*>(value);
        if (!block || !block->callback)
            return QMNENG_BAD_ARGUMENT;
        o->block = *block;
        o->has_block = true;
        return QMNENG_OK;
    }
    }
    return QMNENG_UNKNOWN_ID;
}

int WINAPI QMNENGAV_Analyze(void* engine, void* object) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_Analyze", QMNENG_BAD_ARGUMENT))
        return *r;
    auto e = g_engines.find(engine);
    auto o = g_objects.find(object);
    if (!e || !o)
        return QMNENG_BAD_HANDLE;
    {
        std::lock_guard<std::mutex> lock(o->mu);
        if (!o->has_block)
            return QMNENG_BAD_ARGUMENT;
        if (o->accepted)
            return QMNENG_WRONG_STATE;
        o->accepted = true;
        g_controls.record("QMNENGAV_Analyze", o->name);
    }
    std::unique_lock<std::mutex> lock(e->mu);
    if (!e->initialised || e->stopping) {
        std::lock_guard<std::mutex> olock(o->mu);
        o->accepted = false;
        return QMNENG_NOT_READY;
    }
    e->queue.push_back(std::move(o));
    e->outstanding++;
    // A thread at work takes the queued objects after its own and passes wakes on while more
    // are queued: the caller wakes one only when none is at work or on its way.
    bool wake = e->threads.size() - e->waiting + e->wakes == 0 && e->take_wake();
    lock.unlock();
    if (wake)
        e->work.notify_one();
    return QMNENG_OK;
}

int WINAPI QMNENGAV_GetPropertyObject(void* object, int id, const void** pointer) {
    if (auto r = vrx::gate<int>(g_controls, "QMNENGAV_GetPropertyObject", QMNENG_BAD_ARGUMENT))
        return *r;
    if (!pointer)
        return QMNENG_BAD_ARGUMENT;
    *pointer = nullptr;
    auto o = g_objects.find(object);
    if (!o)
        return QMNENG_BAD_HANDLE;
    // The values live in the object, which its owner keeps until it releases it.
    std::lock_guard<std::mutex> lock(o->mu);
    if (id == 6) {
        if (!o->has_block)
            return QMNENG_ABSENT;
        *pointer = &o->block;
        return QMNENG_OK;
    }
    if (id == 1) {
        *pointer = o->name.c_str();
        return QMNENG_OK;
    }
    if (id == 14) {
        if (o->malware.empty())
            return QMNENG_ABSENT;
        *pointer = o->malware.c_str();
        return QMNENG_OK;
    }
    auto it = o->results.find(id);
    if (it == o->results.end())
        return QMNENG_ABSENT;
    *pointer = &it->second;
    return QMNENG_OK;
}

int WINAPI QMNENGAV_ReleaseObject(void* object) {
    g_controls.enter("QMNENGAV_ReleaseObject");
    auto o = g_objects.find(object);
    if (!o)
        return QMNENG_BAD_HANDLE;
    {
        std::lock_guard<std::mutex> lock(o->mu);
        if (o->accepted && !o->done)
            return QMNENG_WRONG_STATE; // the engine still owns it
    }
    g_objects.remove(object);
    return QMNENG_OK;
}

int QMNEngAv_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
