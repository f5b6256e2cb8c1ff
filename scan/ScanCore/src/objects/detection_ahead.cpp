#include "objects/detection_ahead.h"

#include "config/config.h"
#include "enumerators/fs_enumerators.h"
#include "enumerators/virtual_file.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "session/session.h"

#include <algorithm>
#include <cstring>

namespace scancore {
namespace {

constexpr unsigned kMaxThreads = 64;
// Names the listing keeps ahead of the walk. Only the window's files are detected ahead; the
// names beyond it keep the listing from falling behind the walk when its thread waits for a
// processor (a walk that is ahead of the listing detects those files itself).
constexpr size_t kListedAhead = 4096;
// Files the walk reached before the listing did, kept until the listing meets them.
constexpr size_t kMaxPassed = 65536;
// A listing that filled its names waits until this many left, so that it is woken once per
// batch rather than once per file the caller takes.
constexpr size_t kListBatch = 256;

Text Fold(const Text& text) {
    Text out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Size and last write time of a file, or false when it cannot be read.
bool Stamp(const Text& path, uint64_t& size, uint64_t& written) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    written =
        (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

struct Entry {
    Text name;
    bool folder;
};

// A folder's entries as the file-scanning walk orders them: by folded name, "." and ".."
// left out, folders only for a tree walk, hidden and system entries only when the mask asks.
std::vector<Entry> List(const Text& folder, uint32_t mask) {
    std::vector<Entry> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do {
        Text n = data.cFileName;
        if (n == "." || n == "..")
            continue;
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder && !(mask & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~mask)
            continue;
        out.push_back({n, isFolder});
    } while (FindNextFileA(h, &data));
    FindClose(h);
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return Fold(a.name) < Fold(b.name); });
    return out;
}

} // namespace

unsigned DetectionAhead::ThreadsFor(int32_t option) {
    unsigned n = unsigned(std::max<int32_t>(option, 0));
    if (option == 0) {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        n = unsigned(info.dwNumberOfProcessors);
    }
    // One thread is the caller's own: no pool.
    if (n <= 1)
        return 0;
    return std::min<unsigned>(n, kMaxThreads);
}

DetectionAhead::DetectionAhead(AnalysisSystem& session, const Text& folder, bool recursive,
                               uint32_t mask, unsigned threads, size_t window)
    : session_(session), window_(std::max<size_t>(window, 1)) {
    try {
        producer_ = std::thread(&DetectionAhead::Produce, this, folder, recursive, mask);
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back(&DetectionAhead::Work, this);
    } catch (...) {
        // Without threads the caller detects everything itself.
        Stop();
        workers_.clear();
    }
}

void DetectionAhead::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    queuedOrEnd_.notify_all();
    room_.notify_all();
    finished_.notify_all();
    if (producer_.joinable())
        producer_.join();
    for (std::thread& t : workers_)
        if (t.joinable())
            t.join();
    for (auto& [id, slot] : slots_)
        Drop(slot);
    slots_.clear();
    byPath_.clear();
}

void DetectionAhead::Drop(Slot& slot) {
    if (slot.result.file)
        session_.VFClose(slot.result.file);
    slot.result.file = 0;
}

void DetectionAhead::WakeWorkers() {
    // Once the first file no thread took is half a window ahead of the caller, one idle thread
    // is woken; each thread that takes a file wakes the next while files are left, so that the
    // caller pays one wake-up for a batch of files, still early enough that it finds them done
    // or under way.
    if (idle_ && Ready() && queued_.front() <= base_ + window_ / 2)
        queuedOrEnd_.notify_one();
}

void DetectionAhead::WakeListing() {
    if (listingWaits_ && slots_.size() + kListBatch <= kListedAhead)
        room_.notify_one();
}

DetectionAhead::~DetectionAhead() {
    Stop();
}

void DetectionAhead::Produce(Text folder, bool recursive, uint32_t mask) {
    try {
        Walk(folder, recursive, mask);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        producing_ = false;
    }
    queuedOrEnd_.notify_all();
}

bool DetectionAhead::Walk(const Text& folder, bool recursive, uint32_t mask) {
    for (const Entry& e : List(folder, mask)) {
        Text path = folder + "\\" + e.name;
        if (e.folder) {
            if (recursive && !Walk(path, recursive, mask))
                return false;
            continue;
        }
        if (session_.IsUnanalysable(path) || session_.LockConfiguration()->IsExcluded(path))
            continue;
        if (!Push(path))
            return false;
    }
    return true;
}

bool DetectionAhead::Push(const Text& path) {
    Text folded = Fold(path);
    std::unique_lock<std::mutex> lock(mu_);
    // A file the caller reached before it was listed here is behind the walk already.
    if (passed_.erase(folded))
        return true;
    if (slots_.size() >= kListedAhead) {
        listingWaits_ = true;
        room_.wait(lock, [&] { return stopping_ || slots_.size() + kListBatch <= kListedAhead; });
        listingWaits_ = false;
    }
    if (stopping_)
        return false;
    uint64_t id = next_++;
    Slot& slot = slots_[id];
    slot.path = path;
    byPath_[std::move(folded)] = id;
    queued_.push_back(id);
    bool wake = idle_ && id < base_ + window_;
    lock.unlock();
    if (wake)
        queuedOrEnd_.notify_one();
    return true;
}

bool DetectionAhead::Ready() const {
    // Files the caller went past leave the queue as the threads meet them.
    return !queued_.empty() && queued_.front() < base_ + window_;
}

void DetectionAhead::Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        ++idle_;
        queuedOrEnd_.wait(lock,
                          [&] { return stopping_ || Ready() || (!producing_ && queued_.empty()); });
        --idle_;
        if (stopping_ || (queued_.empty() && !producing_))
            return;
        uint64_t id = queued_.front();
        queued_.pop_front();
        auto it = slots_.find(id);
        if (it == slots_.end())
            continue; // the caller went past it
        Slot& slot = it->second;
        slot.state = State::Running;
        Slot work = slot; // detected outside the lock; the slot stays where it is
        const bool more = idle_ && Ready();
        lock.unlock();
        if (more)
            queuedOrEnd_.notify_one();
        Detect(work);
        lock.lock();
        it = slots_.find(id);
        if (it != slots_.end())
            it->second = std::move(work);
        else
            Drop(work); // the caller went past it meanwhile
        if (awaited_ == id)
            finished_.notify_one();
    }
}

void DetectionAhead::Detect(Slot& slot) {
    slot.state = State::Failed;
    uint64_t size = 0, written = 0;
    if (!Stamp(slot.path, size, written))
        return;
    try {
        EA_WORD vf = session_.VFOpen("DIS", slot.path, Word(OpenMode(kReadAccess)));
        if (!vf)
            return;
        MalwareInfo result{};
        DetectionRecord record{{1, 0, 1, 0}, &result};
        int r = ea::DetectVirus(session_, vf, record);
        if (r != 0) {
            session_.VFClose(vf);
            return;
        }
        // An executable's content digest is asked for by the caller when it hands the file to
        // the asynchronous engine or reports a detection: made here, the virtual-file library
        // keeps it for the handle while the file stays as it is.
        int32_t format = 0;
        if ((result.kind != 0 || session_.OptionInt(objopt::kEngineAnalysis)) &&
            ea::InfoInt(session_, vf, 0, format) == 0 &&
            AnalysisSystem::ClassifyFileCode(format) == 2) {
            uint8_t digest[16];
            ea::InfoBytes(session_, vf, 18, digest, sizeof digest);
        }
        slot.result.file = vf; // handed to the caller with the result
        slot.result.info = result;
        std::memcpy(slot.result.words, record.words, sizeof record.words);
        slot.size = size;
        slot.written = written;
        slot.state = State::Done;
    } catch (...) {
    }
}

bool DetectionAhead::Take(const Text& path, AheadResult& out) {
    Text folded = Fold(path);
    std::unique_lock<std::mutex> lock(mu_);
    auto found = byPath_.find(folded);
    if (found == byPath_.end()) {
        // The walk is ahead of the listing here: the listing skips the file when it comes.
        if (passed_.size() >= kMaxPassed)
            passed_.clear();
        passed_.insert(std::move(folded));
        return false;
    }
    uint64_t id = found->second;
    // The walk went past everything before it; the window now starts after it.
    for (auto it = slots_.begin(); it != slots_.end() && it->first < id;) {
        byPath_.erase(Fold(it->second.path));
        Drop(it->second);
        it = slots_.erase(it);
    }
    base_ = std::max(base_, id + 1);
    WakeWorkers();
    auto it = slots_.find(id);
    if (it == slots_.end()) {
        WakeListing();
        return false;
    }
    if (it->second.state == State::Queued) {
        // Not started: the caller detects it now rather than waiting for a thread.
        byPath_.erase(found);
        slots_.erase(it);
        WakeListing();
        return false;
    }
    if (it->second.state == State::Running) {
        awaited_ = id;
        finished_.wait(lock, [&] {
            auto s = slots_.find(id);
            return stopping_ || s == slots_.end() || s->second.state != State::Running;
        });
        awaited_ = UINT64_MAX;
        it = slots_.find(id);
        if (it == slots_.end())
            return false;
    }
    Slot slot = std::move(it->second);
    byPath_.erase(folded); // by name: the listing may have added names while this waited
    slots_.erase(it);
    WakeListing();
    lock.unlock();
    if (slot.state != State::Done)
        return false;
    uint64_t size = 0, written = 0;
    if (!Stamp(path, size, written) || size != slot.size || written != slot.written) {
        Drop(slot);
        return false;
    }
    out = slot.result;
    return true;
}

} // namespace scancore
