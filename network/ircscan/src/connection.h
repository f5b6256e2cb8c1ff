// One relayed IRC connection: the sockets of both sides, the copied host fields and the event
// operations the relay threads call; the IRC class cuts lines, injects NAMES, hands blocks to
// the application plug-ins and sends the lines on.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "lines.h"

#include "ircscan/ircscan.h"

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace ircscan {

constexpr int kRelayBuffer = 40960;
constexpr int kDirectionToServer = 3;
constexpr int kDirectionToClient = 2;

// A 48-byte information record of the proxy's connection classes.
struct ConnectionRecord {
    uint8_t bytes[48];
};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Event operations, in the order of their slots (0 to 5), then the destructor (6).
    virtual int Established() = 0;
    virtual int FromClient(char* data, int* length) = 0;
    virtual int FromServer(char* data, int* length) = 0;
    virtual int ReadyForClient() = 0;
    virtual int ReadyForServer() = 0;
    virtual int Finished() = 0;
    virtual ~Connection() = default;

    // Information operations (slots 7 to 25) of the proxy's connection classes. An IRC
    // connection has none of that information: integers answer 0, texts come back empty,
    // records zeroed (null outputs are left alone), and every result is 0.
    virtual int InfoInteger7(int* out) { return Zero(out); }
    virtual int InfoInteger8(int* out) { return Zero(out); }
    virtual int InfoInteger9(int* out) { return Zero(out); }
    virtual int InfoInteger10(int* out) { return Zero(out); }
    virtual int InfoInteger11(int* out) { return Zero(out); }
    virtual int InfoInteger12(int* out) { return Zero(out); }
    virtual int InfoText13(char* out, int size) { return Empty(out, size); }
    virtual int InfoText14(char* out, int size) { return Empty(out, size); }
    virtual int InfoText15(char* out, int size) { return Empty(out, size); }
    virtual int InfoText16(char* out, int size) { return Empty(out, size); }
    virtual int InfoText17(char* out, int size) { return Empty(out, size); }
    virtual int InfoText18(char* out, int size) { return Empty(out, size); }
    virtual int InfoRecord19(ConnectionRecord* out) { return Zero(out); }
    virtual int InfoRecord20(ConnectionRecord* out) { return Zero(out); }
    virtual int InfoRecord21(ConnectionRecord* out) { return Zero(out); }
    virtual int Info22() { return 0; }
    virtual int Info23() { return 0; }
    virtual int Info24() { return 0; }
    virtual int Info25() { return 0; }

    // Ends the connection: both sides shut down and marked closed, which ends both relay
    // threads (the descriptors are closed by the run once both threads are gone).
    void CloseBoth();

    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    std::atomic<bool> client_open{false};
    std::atomic<bool> server_open{false};
    int last_error = 0;

    uint16_t port = 0;
    uint16_t kept10 = 0;
    uint32_t protocol_kind = 0;
    std::string program;
    uint32_t host_values[3] = {};
    uint32_t host_value = 0;

private:
    template <class T> static int Zero(T* out) {
        if (out)
            std::memset(out, 0, sizeof *out);
        return 0;
    }
    static int Empty(char* out, int size) {
        if (out && size > 0)
            out[0] = 0;
        return 0;
    }
};

class IrcConnection : public Connection {
public:
    int Established() override { return 0; }
    int FromClient(char* data, int* length) override;
    int FromServer(char* data, int* length) override;
    int ReadyForClient() override;
    int ReadyForServer() override;
    int Finished() override { return 0; }

private:
    int Receive(LineDirection& side, int direction, char* data, int* length);
    int Send(LineDirection& side, SOCKET to);

    LineDirection from_client_;
    LineDirection from_server_;
};

// Runs one connection for the host record (Part of the interface's run slot).
void RunConnection(const DatosConexionProxy* record, uint32_t host_value);

} // namespace ircscan
