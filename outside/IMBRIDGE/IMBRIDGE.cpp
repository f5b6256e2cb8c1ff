// Stand-in for the outside interface-manager client (see IMBRIDGE.h).
#include "IMBRIDGE.h"

#include "module_folder.h"
#include "remote.h"
#include "standin_control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

standin::Controls g_controls;

// State behind one handle. The handle is this object's address, and deleting it in
// ImTerminateInterfaceManager drops the stored data together with the handle.
struct Manager {
    // ImSetConfig stores under base 0 and ImSetConfigEx under the base it is given, so an
    // ImSetConfigEx call with base 0 shares its entries with ImSetConfig.
    std::map<std::pair<DWORD, DWORD>, std::string> configs; // (base or 0, id or kind) -> data
    std::map<DWORD, std::string> params;
    std::map<DWORD, std::string> sessions; // session id -> user name
    bool remoteTried = false;              // the remote path is set up at the first packet
    // Null until a packet has opened it, and still null afterwards when the setup is unusable.
    // Shared, because a dispatch in progress keeps its own copy while the manager may be
    // terminated.
    std::shared_ptr<imbridge::RemotePath> remote;
};

// Bound of ImTerminateInterfaceManager's wait for running remote alerts.
constexpr long long kRemoteWaitMs = 60000;

// Guards g_managers and the contents of the managers in it. It is not recursive, so code that runs
// under it must not call back into an export that locks it.
std::mutex g_mu;
std::set<Manager*> g_managers;

// The manager behind a handle, with g_mu held by the caller; null for an unknown handle.
Manager* Find(HANDLE handle) {
    // The handle is compared as an address and not dereferenced, so a stale or foreign pointer
    // gives null instead of a read through it.
    auto it = g_managers.find(static_cast<Manager*>(handle));
    return it == g_managers.end() ? nullptr : *it;
}

// Every accepted packet is appended, whole and in one write, to IMBRIDGE.journal beside the
// stand-in, so that another process (a requester waiting for a scan's summary) reads them.
void Journal(const void* packet, uint16_t size) {
    // The folder text is joined directly to the file name here, without adding a separator. An
    // unknown folder means no journal, and the packet is still accepted.
    const std::string folder = standin::own_folder();
    if (folder.empty())
        return;
    // FILE_APPEND_DATA makes the write land at the current end of the file, and the wide sharing
    // lets readers keep it open, or delete it, meanwhile.
    HANDLE file = CreateFileA((folder + "IMBRIDGE.journal").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, packet, size, &written, nullptr);
    CloseHandle(file);
}

// Session notices are appended as text lines to IMBRIDGE.sessions beside the stand-in
// ("new <session>|<user>|<administrator>", "delete <session>"), for readers in other processes.
void SessionJournal(const std::string& line) {
    const std::string folder = standin::own_folder();
    if (folder.empty())
        return;
    // Opened and closed for one line, so a reader sees the notice without waiting for this process
    // to end. A failure is dropped and does not change the export's result.
    HANDLE file = CreateFileA((folder + "IMBRIDGE.sessions").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// The answer a test in another process chose for packets of a type: IMBRIDGE.answers beside
// the stand-in, section "Answers", key the packet type, value the answer (0 without one).
int FileAnswer(uint16_t type) {
    // Read again at every call, so another process can change the answer between two packets. For
    // type 7 the key looked up is "7"; a missing file, section or key gives 0.
    const std::string folder = standin::own_folder();
    if (folder.empty())
        return 0;
    return static_cast<int>(GetPrivateProfileIntA("Answers", std::to_string(type).c_str(), 0,
                                                  (folder + "IMBRIDGE.answers").c_str()));
}

// The explicit length keeps zero bytes inside the data. A null pointer gives an empty string
// whatever the size says.
std::string Bytes(const void* data, DWORD size) {
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

// Common frame of the exports that work on one manager. The test control decides first: a forced
// failure or a preset answer returns before the handle is looked at and without running the body.
// Otherwise the body runs with g_mu held on a manager known to exist, and an unknown handle gives
// -1.
template <class Body> int Guarded(const char* name, HANDLE handle, Body body) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return -1;
    if (d.answer)
        return static_cast<int>(*d.answer);
    try {
        std::lock_guard<std::mutex> lock(g_mu);
        Manager* m = Find(handle);
        return m ? body(*m) : -1;
    } catch (...) {
        // An exception must not leave through the C interface, so it becomes the ordinary failure
        // result.
        return -1;
    }
}

} // namespace

extern "C" {

// A forced failure gives a null handle. A preset answer is not consulted here, since the result is
// a pointer that must be registered in g_managers before other exports accept it.
HANDLE ImInitializeInterfaceManager(void) {
    standin::Decision d = g_controls.enter("ImInitializeInterfaceManager");
    if (d.fail)
        return nullptr;
    try {
        auto* m = new Manager;
        std::lock_guard<std::mutex> lock(g_mu);
        g_managers.insert(m);
        return m;
    } catch (...) {
        return nullptr;
    }
}

// Unregisters and deletes the manager under the lock, then closes its remote path outside it. A
// forced failure or preset answer returns earlier and leaves the handle valid.
int ImTerminateInterfaceManager(HANDLE manager) {
    standin::Decision d = g_controls.enter("ImTerminateInterfaceManager");
    if (d.fail)
        return -1;
    if (d.answer)
        return static_cast<int>(*d.answer);
    try {
        std::shared_ptr<imbridge::RemotePath> remote;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            Manager* m = Find(manager);
            if (!m)
                return -1;
            // Taken out before the delete so that the path outlives the manager. Close may wait up
            // to a minute, and holding g_mu that long would block the calls on other handles.
            remote = std::move(m->remote);
            g_managers.erase(m);
            delete m;
        }
        if (remote)
            remote->Close(DWORD(g_controls.setting("remote_wait_ms").value_or(kRemoteWaitMs)));
        return 0;
    } catch (...) {
        return -1;
    }
}

// Checks the packet, records and journals it, opens the remote path if this is the manager's first
// accepted packet, hands the packet on and then picks the answer. Unlike the exports built on
// Guarded, a preset answer is used only at the end, so the packet is still recorded and
// dispatched.
int ImDispatchRequest(HANDLE manager, const void* packet) {
    standin::Decision d = g_controls.enter("ImDispatchRequest");
    if (d.fail)
        return -1;
    try {
        std::shared_ptr<imbridge::RemotePath> remote;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            Manager* m = Find(manager);
            if (!m || !packet)
                return -1;
            remote = m->remote;
        }
        // The fields are copied out with memcpy because the packet may be unaligned: signature at
        // offset 0, type at 4, total size at 10. The caller must supply at least the 12 header
        // bytes, as they are read before the size is known.
        const auto* bytes = static_cast<const unsigned char*>(packet);
        uint32_t signature;
        uint16_t size;
        std::memcpy(&signature, bytes, 4);
        std::memcpy(&size, bytes + 10, 2);
        // The size counts the header, so 12 is the smallest accepted value, and a 16-bit field
        // limits a packet to 65535 bytes.
        if (signature != kImPacketSignature || size < kImPacketHeaderSize)
            return kImBadPacket;
        g_controls.record("ImDispatchRequest", Bytes(packet, size));
        Journal(packet, size);
        if (!remote) {
            std::lock_guard<std::mutex> lock(g_mu);
            // The lock was released since the first lookup, so the manager is looked up again;
            // another thread may have terminated it, and then the packet goes to no remote path.
            Manager* m = Find(manager);
            if (m && !m->remoteTried) {
                // Set before opening, so a failed attempt is not repeated for later packets.
                // Opening under g_mu keeps two threads from both loading the plug-in for the same
                // manager.
                m->remoteTried = true;
                m->remote = imbridge::RemotePath::Open(g_controls);
            }
            remote = m ? m->remote : nullptr;
        }
        if (remote)
            remote->Dispatch(packet, size);
        if (d.answer)
            return static_cast<int>(*d.answer);
        // Without a preset answer the type selects one from the answers file.
        uint16_t type = 0;
        std::memcpy(&type, bytes + 4, 2);
        return FileAnswer(type);
    } catch (...) {
        return -1;
    }
}

// Keeps no state: the process id is recorded and a known handle gets 0.
int ImEmptyByPID(HANDLE manager, DWORD processId) {
    return Guarded("ImEmptyByPID", manager, [&](Manager&) {
        g_controls.record("ImEmptyByPID", std::to_string(processId));
        return 0;
    });
}

int ImSetConfig(HANDLE manager, DWORD kind, DWORD version, DWORD size, const void* data) {
    return Guarded("ImSetConfig", manager, [&](Manager& m) {
        if (!data && size)
            return -1;
        // Replaces earlier data of the same kind. The version is not stored; it appears in the
        // record alone, as in "19|4|" followed by the data.
        m.configs[{0, kind}] = Bytes(data, size);
        g_controls.record("ImSetConfig", std::to_string(kind) + "|" + std::to_string(version) +
                                             "|" + Bytes(data, size));
        return 0;
    });
}

int ImSetConfigEx(HANDLE manager, DWORD base, DWORD configId, DWORD kind, DWORD size,
                  const void* data) {
    return Guarded("ImSetConfigEx", manager, [&](Manager& m) {
        if (!data && size)
            return -1;
        // Appends, so data sent in several calls under one base and id adds up. Starting anew
        // takes an ImDeleteConfig first.
        m.configs[{base, configId}] += Bytes(data, size);
        g_controls.record("ImSetConfigEx", std::to_string(base) + "|" + std::to_string(configId) +
                                               "|" + std::to_string(kind) + "|" +
                                               Bytes(data, size));
        return 0;
    });
}

int ImDeleteConfig(HANDLE manager, DWORD base, DWORD configId) {
    return Guarded("ImDeleteConfig", manager, [&](Manager& m) {
        // Erasing reports how many entries went, so a second delete of the same key answers 1.
        return m.configs.erase({base, configId}) ? 0 : 1;
    });
}

int ImNewUserSession(HANDLE manager, DWORD sessionId, const char* userName, BOOL administrator) {
    return Guarded("ImNewUserSession", manager, [&](Manager& m) {
        // A repeated session id overwrites the earlier name, and a null name is kept as empty
        // text.
        m.sessions[sessionId] = userName ? userName : "";
        const std::string line = std::to_string(sessionId) + "|" + (userName ? userName : "") +
                                 "|" + (administrator ? "1" : "0");
        g_controls.record("ImNewUserSession", line);
        SessionJournal("new " + line);
        return 0;
    });
}

int ImDeleteUserSession(HANDLE manager, DWORD sessionId) {
    return Guarded("ImDeleteUserSession", manager, [&](Manager& m) {
        // Written before the lookup, so the notice appears even when the session is unknown and
        // the answer is 1.
        SessionJournal("delete " + std::to_string(sessionId));
        return m.sessions.erase(sessionId) ? 0 : 1;
    });
}

int ImSetGlobalParam(HANDLE manager, DWORD parameter, const DWORD* size, const void* value) {
    return Guarded("ImSetGlobalParam", manager, [&](Manager& m) {
        if (!size || (!value && *size))
            return -1;
        m.params[parameter] = Bytes(value, *size);
        uint32_t number = 0;
        // The number is for the record alone and stays 0 unless the value has exactly 4 bytes;
        // parameter 121 set to 10 records "121=10". The stored bytes keep whatever length was
        // given.
        if (*size == 4)
            std::memcpy(&number, value, 4);
        g_controls.record("ImSetGlobalParam",
                          std::to_string(parameter) + "=" + std::to_string(number));
        return 0;
    });
}

int ImGetGlobalParam(HANDLE manager, DWORD parameter, DWORD* size, void* value) {
    return Guarded("ImGetGlobalParam", manager, [&](Manager& m) {
        if (!size)
            return -1;
        auto it = m.params.find(parameter);
        if (it == m.params.end())
            return 1;
        // On entry *size is the buffer's capacity, so it is saved before being replaced by the
        // stored length. A capacity of 2 for a 4-byte value gives 234 with *size 4, and a null
        // buffer can thus be used to ask for the length.
        DWORD have = *size;
        *size = static_cast<DWORD>(it->second.size());
        if (!value || have < it->second.size())
            return 234;
        std::memcpy(value, it->second.data(), it->second.size());
        return 0;
    });
}

int IMBRIDGE_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
