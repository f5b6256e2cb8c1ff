// The Internet connection test of a cloud scan: how a task reaches the connection-test server
// (administrator proxy, user proxy, direct, the interactive user's Internet-settings proxy),
// the proxy settings of each kind, and the prompt for proxy credentials. The two tasks of one
// scan meet at the event "Global\EV_Connection_Cfg_<scan id>": the master tests (and prompts),
// the follower waits for it, with a bound, and then tests alone.
#pragma once

#include "common/cfgstore_mod.h"

#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace demandscan {

enum ConnectionKind : uint32_t {
    kConnectionNone = 0,
    kConnectionDirect = 1,
    kConnectionUserProxy = 2,
    kConnectionAdminProxy = 3,
    kConnectionSystemProxy = 4,
    kConnectionCredentials = 5, // a proxy asks for credentials
};

struct ProxySettings {
    std::string host;
    uint32_t port = 0;
    bool authentication = false;
    std::string user, password;
};

// The connection-test server: product key values "ConnectionTestServer" (host; none: no test
// can connect) and "ConnectionTestPort" (default 80).
struct TestServer {
    std::string host;
    uint16_t port = 80;
};
TestServer ConnectionTestServer();

// A "ProxyServer" value: "host:port", or per-scheme entries "http=host:port;https=..." (the
// http entry, else the entry without scheme). False without a host.
bool ParseProxyServer(const std::string& text, std::string* host, uint32_t* port);
// For traces: the password as "****".
std::string DescribeProxy(const ProxySettings& p);
// Whether the last prompt (FILETIME) lies more than 24 hours before `now`.
bool PromptAllowedAt(uint64_t lastPrompt, uint64_t now);

class ConnectionTest {
public:
    ConnectionTest(CFGSTORE_HANDLE store, std::string scanId, bool hidden);

    uint32_t ComprobarConexion(bool master);
    uint32_t CheckINetConnection();
    bool GetProxySettings(uint32_t kind, ProxySettings* out);
    bool SeEliminaTostada();
    bool MayAskProxyCredentials();
    void GuardarHoraAlertaProxy();
    // The interface manager's answer to the prompt (413953 without it).
    int NotificarUsuarioProxy();
    bool CredentialsNeeded() const { return credentials_; }

private:
    bool CheckUrl(HINTERNET internet, const ProxySettings* proxy, bool noAuthentication);
    bool CheckDirect();
    bool CheckProxy(bool admin);
    bool CheckInternetSettings();
    bool UserOrAdmin(bool admin, ProxySettings* out);
    bool SystemProxy(ProxySettings* out);

    CFGSTORE_HANDLE store_;
    std::string scanId_;
    bool hidden_;
    bool credentials_ = false;
};

} // namespace demandscan
