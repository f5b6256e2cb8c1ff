// The process-wide records of the walked folders and messages and of the parts held in memory.
#include "parts_in_memory.h"

#include "platform/win32.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace kltex {

namespace {

// Keeps three tables behind one mutex: counted folder paths, noted message pointers, and parts
// filed under generated references. HoldPart files a part, Kltex_ParteEnMemoria looks it up by
// reference for a caller, and ForgetPart drops the table's share. The public functions lock gMu
// themselves, so none may be called with it held.
std::mutex gMu;
std::map<std::string, unsigned>& Folders() {
    static std::map<std::string, unsigned> m;
    return m;
}
std::multiset<const IMessage*>& Messages() {
    static std::multiset<const IMessage*> m;
    return m;
}
std::map<std::string, std::shared_ptr<exparts::Part>>& Parts() {
    static std::map<std::string, std::shared_ptr<exparts::Part>> m;
    return m;
}
std::atomic<unsigned long long> gNextPart{1};

} // namespace

void NoteWalkedFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(gMu);
    ++Folders()[path];
}

void ForgetWalkedFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = Folders().find(path);
    // A path noted twice needs two calls: the count goes from 2 to 1 to 0, and only at 0 does the
    // entry go.
    if (it != Folders().end() && --it->second == 0)
        Folders().erase(it);
}

bool IsWalkedFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(gMu);
    return Folders().count(path) != 0;
}

void NoteWalkedMessage(const IMessage* message) {
    std::lock_guard<std::mutex> lock(gMu);
    Messages().insert(message);
}

void ForgetWalkedMessage(const IMessage* message) {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = Messages().find(message);
    // Erasing by iterator removes one note; erasing by value would drop every note of this
    // pointer.
    if (it != Messages().end())
        Messages().erase(it);
}

bool IsWalkedMessage(const IMessage* message) {
    std::lock_guard<std::mutex> lock(gMu);
    return Messages().count(message) != 0;
}

std::string HoldPart(std::shared_ptr<exparts::Part> part) {
    std::string reference = exparts::kReferencePrefix + std::to_string(gNextPart++);
    std::lock_guard<std::mutex> lock(gMu);
    Parts()[reference] = std::move(part);
    return reference;
}

void ForgetPart(const std::string& reference) {
    std::lock_guard<std::mutex> lock(gMu);
    Parts().erase(reference);
}

} // namespace kltex

// The "EX_" provider's question (ex_part.h).
extern "C" int Kltex_ParteEnMemoria(const char* reference, std::shared_ptr<exparts::Part>* out) {
    try {
        if (!reference || !out)
            return 1;
        std::lock_guard<std::mutex> lock(kltex::gMu);
        // The shared pointer is copied under the lock, so the part outlives a later ForgetPart
        // while the caller holds it.
        auto it = kltex::Parts().find(reference);
        if (it == kltex::Parts().end())
            return 1;
        *out = it->second;
        return 0;
    } catch (...) {
        // No exception may cross the C interface.
        return 1;
    }
}
