/*
 * Runs one IRC connection between client and server until it ends. RunConnection takes over a
 * prepared server socket or connects one, then blocks while two threads run Relay, one per
 * direction. Each pass receives bytes, gives them to FromClient or FromServer, which cut them into
 * lines and show blocks to the plug-ins, and writes the lines out through ReadyForServer or
 * ReadyForClient. The threads share the two open flags, and clearing either one ends both loops.
 * RunConnection closes the sockets only after joining both threads.
 */
#include "connection.h"

#include "config.h"
#include "impersonation.h"
#include "plugins.h"

#include <cstring>
#include <memory>
#include <thread>

namespace ircscan {
namespace {

constexpr SOCKET kMaxTakenOverSocket = 9999;

bool SendAll(SOCKET s, const char* data, int length) {
    while (length > 0) {
        const int n = send(s, data, length, 0);
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

// Waits until the socket is readable (100 ms at a time) or the direction is closed, then one
// recv: the count, 0 at the peer's close, -1 on error.
int Receive(Connection& c, SOCKET s, char* buffer, int size) {
    for (;;) {
        // The flags are tested again after each wait, so this thread notices within about 100 ms
        // that the other one has ended.
        if (!c.client_open || !c.server_open)
            return 0;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{0, 100 * 1000};
        const int ready = select(0, &set, nullptr, nullptr, &wait);
        if (ready < 0) {
            c.last_error = WSAGetLastError();
            return -1;
        }
        if (ready > 0)
            break;
        Sleep(1);
    }
    const int n = recv(s, buffer, size, 0);
    if (n < 0)
        c.last_error = WSAGetLastError();
    return n;
}

// "WinPM-32.exe" is paced by its prefix, on port 25 only. "Eudora" is paced on every port, but
// "eudora.exe" is not, as that name must match whole.
bool Paced(const Connection& c) {
    std::string name = c.program;
    for (char& ch : name)
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return (name.compare(0, 8, "winpm-32") == 0 && c.port == 25) || name == "eudora";
}

// One direction of the relay.
void Relay(Connection& c, bool to_server) {
    ApplyActiveUserImpersonation();
    std::unique_ptr<char[]> buffer(new char[kRelayBuffer]);
    const SOCKET from = to_server ? c.client : c.server;
    const SOCKET to = to_server ? c.server : c.client;
    std::atomic<bool>& from_open = to_server ? c.client_open : c.server_open;
    while (c.client_open && c.server_open) {
        int n = Receive(c, from, buffer.get(), kRelayBuffer);
        if (n < 0) {
            from_open = false;
            break;
        }
        // The pass is still finished at the end of the stream; Send writes as long as the other
        // flag is true.
        if (n == 0)
            from_open = false;
        if (to_server)
            c.FromClient(buffer.get(), &n);
        else
            c.FromServer(buffer.get(), &n);
        // IrcConnection sets n to 0 once it has taken the bytes, so they are not also sent raw
        // here.
        for (int sent = 0; n > 0 && sent < n;) {
            const int piece = std::min(n - sent, kRelayBuffer);
            const int r = send(to, buffer.get() + sent, piece, 0);
            if (r <= 0)
                break;
            sent += r;
        }
        if (to_server)
            c.ReadyForServer();
        else
            c.ReadyForClient();
        if (Paced(c))
            Sleep(1);
    }
    // The other direction ends at its next wait.
    shutdown(to, SD_BOTH);
    (to_server ? c.server_open : c.client_open) = false;
    RevertToSelf();
}

SOCKET TakeOver(const DatosConexionProxy& r) {
    WSAPROTOCOL_INFOA info;
    std::memcpy(&info, r.server_protocol_info, sizeof info);
    // An all-zero record fails this test, and RunConnection then connects by address.
    if (info.iProtocol != IPPROTO_TCP || info.dwCatalogEntryId == 0)
        return INVALID_SOCKET;
    const SOCKET s =
        WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    if (s == INVALID_SOCKET || s == 0)
        return INVALID_SOCKET;
    if (s >= kMaxTakenOverSocket) {
        closesocket(s); // not used: not left open
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET Connect(Connection& c, uint32_t address) {
    if (address == 0)
        return INVALID_SOCKET;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        c.last_error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    // Versions 6.0 and 6.1 are Windows Vista and 7 with their server counterparts. The result of
    // the control call is ignored, so its failure does not stop the connection.
    if (GetVersionExA(&v) && v.dwMajorVersion == 6 && v.dwMinorVersion <= 1) {
        DWORD in[2] = {2, 0x05010200};
        DWORD returned = 0;
        WSAIoctl(s, 0x9800012C, in, sizeof in, nullptr, 0, &returned, nullptr, nullptr);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address is already in network byte order; the port is not and needs htons.
    to.sin_addr.s_addr = address;
    to.sin_port = htons(c.port);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        c.last_error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace

// Shuts the sockets down without closing them, because the relay threads may still be using the
// handles; RunConnection closes them after the joins.
void Connection::CloseBoth() {
    if (client != INVALID_SOCKET)
        shutdown(client, SD_BOTH);
    if (server != INVALID_SOCKET)
        shutdown(server, SD_BOTH);
    client_open = false;
    server_open = false;
}

int IrcConnection::Receive(LineDirection& side, int direction, char* data, int* length) {
    // An exception leaving a thread function would end the process, so it is turned into -1 here.
    try {
        if (!length || !side.Receive(data, *length))
            return -1;
        *length = 0;
        if (direction == kDirectionToServer)
            InspectClientLines(side.lines());
        ForEachBlock(side.lines(), [&](const char* block, int n) {
            DataFilter(*this, block, n, direction).Send();
        });
        return 0;
    } catch (...) {
        return -1;
    }
}

int IrcConnection::FromClient(char* data, int* length) {
    return Receive(from_client_, kDirectionToServer, data, length);
}

int IrcConnection::FromServer(char* data, int* length) {
    return Receive(from_server_, kDirectionToClient, data, length);
}

// The pass's lines go out each with CR LF, in one stream write. A failed send ends the
// connection: a truncated line is never followed by the next one.
int IrcConnection::Send(LineDirection& side, SOCKET to) {
    try {
        if (side.lines().empty())
            return 0;
        int result = 0;
        // One open flag is enough, so the last lines still go out after the sending side has
        // closed.
        if (client_open || server_open) { // not closed meanwhile (by a plug-in)
            const std::string& out = side.Joined();
            if (!SendAll(to, out.data(), static_cast<int>(out.size()))) {
                // Read before CloseBoth, whose shutdown calls can replace the error code.
                last_error = WSAGetLastError();
                CloseBoth();
                result = -1;
            }
        }
        // Cleared even when nothing was sent, or the next pass would send the old lines again.
        side.lines().clear();
        return result;
    } catch (...) {
        return -1;
    }
}

int IrcConnection::ReadyForClient() {
    return Send(from_server_, client);
}
int IrcConnection::ReadyForServer() {
    return Send(from_client_, server);
}

void RunConnection(const DatosConexionProxy* record, uint32_t host_value) {
    KeepPluginsLoaded();
    auto c = std::make_unique<IrcConnection>();
    c->host_value = host_value;
    if (!record)
        return;
    c->port = record->server_port;
    c->kept10 = record->kept10;
    c->protocol_kind = record->protocol_kind;
    // At most 259 characters are taken, so the name and its terminator fit the 260-byte program
    // field of the plug-in records.
    c->program.assign(record->program, strnlen(record->program, 259));
    std::memcpy(c->host_values, record->host_values, sizeof c->host_values);
    // The 32-bit mark for no socket must be mapped, as INVALID_SOCKET is wider in a 64-bit build.
    c->client =
        record->client_socket == 0xFFFFFFFFu ? INVALID_SOCKET : SOCKET(record->client_socket);
    c->client_open = true;
    c->server = TakeOver(*record);
    if (c->server == INVALID_SOCKET)
        c->server = Connect(*c, record->server_address);
    if (c->server != INVALID_SOCKET) {
        c->server_open = true;
        c->Established();
        // Both threads refer to c, so they are joined before it is destroyed; Finished runs when
        // no further pass can start.
        std::thread up([&] { Relay(*c, true); });
        std::thread down([&] { Relay(*c, false); });
        up.join();
        down.join();
        c->Finished();
    }
    if (c->server != INVALID_SOCKET) {
        shutdown(c->server, SD_BOTH);
        closesocket(c->server);
    }
    if (c->client != INVALID_SOCKET) {
        shutdown(c->client, SD_BOTH);
        closesocket(c->client);
    }
    c->client_open = c->server_open = false;
}

} // namespace ircscan
