// The link of one store to the process that serves it: in the serving process a local RPC
// server (ncalrpc endpoint "MGC_CONNECTION_<store key>", procedures 0 EscribirDatos and
// 1 LeerDatos) that hands each message to a receiver; in every other process a client that
// sends records to that server. The server mutex, ready event and endpoint carry
// descriptors that let only SYSTEM and Administrators control them; a server finds a mutex or
// event that is already there refused (6), and a client sends only to a server whose mutex
// is owned by SYSTEM, Administrators or its own user.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qnotify {

// (message kind, data, size, context) → the receiver's answer.
using Receiver = int (*)(int kind, const void* data, uint32_t size, void* context);

class ManagerConnection {
public:
    explicit ManagerConnection(const std::string& storeKey);
    ~ManagerConnection();
    ManagerConnection(const ManagerConnection&) = delete;
    ManagerConnection& operator=(const ManagerConnection&) = delete;

    void SetReceiver(Receiver receiver, void* context);
    // 0; 6 the store is served already (or its mutex or event is someone else's), 3 the
    // endpoint or interface, 5 the listener.
    int StartServer();
    void StopServer();
    bool Serving() const { return serving_; }

    // 87 without data; 0 delivered (directly while serving); 2 no server for the store;
    // 4 the server does not listen; 5 a server this process does not trust; E_UNEXPECTED a
    // failed call. A failed write is tried again three times over a new binding.
    int Send(int kind, const void* data, uint32_t size);

    // Called by the server's procedure 0 (under the server lock).
    int Deliver(int kind, const void* data, uint32_t size);

    const std::string& Name() const { return name_; }
    std::string MutexName() const;
    std::string ReadyEventName() const;

private:
    struct Binding;
    int Open(Binding*& out);
    static void Close(Binding*& b);
    int Write(Binding* b, int kind, const void* data, uint32_t size);

    std::string name_;
    std::mutex client_lock_;
    Binding* binding_ = nullptr;
    std::atomic<bool> serving_{false};
    std::mutex receiver_lock_;
    Receiver receiver_ = nullptr;
    void* receiver_context_ = nullptr;
};

// The waits of the client's connect (500 ms each, 5 of them); QUARMANAGER_TEST_TIMES
// "connect=<ms>" shortens them.
uint32_t ConnectPollMs();

} // namespace qnotify
