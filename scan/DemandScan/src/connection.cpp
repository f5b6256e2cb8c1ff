/*
 * Finds a route to the connection-test server by fetching one page through each candidate in turn,
 * and reports the first that works as a ConnectionKind. ComprobarConexion coordinates the two
 * tasks of a scan through a named event: the master tests, prompts for proxy credentials if a
 * route seemed to need them, and then signals, while the other waits and runs the same test
 * itself. The checks share credentials_, which CheckUrl raises on a failure that may come from a
 * proxy, and which CheckINetConnection clears at its start and reads once every route has failed.
 * Proxy settings come from the configuration store or from the registry hive of the user who runs
 * explorer.exe.
 */
#include "connection.h"

#include "common/imbridge_mod.h"
#include "common/os_info.h"
#include "common/registry_helpers.h"
#include "common/request_packet.h"
#include "common/security_helpers.h"
#include "common/session_launch.h"
#include "common/trace.h"
#include "companions.h"
#include "launch.h"
#include "test_times.h"

#include "platform/win32/wininet.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace demandscan {
namespace {

namespace rp = common::request_packet;

constexpr DWORD kGeneral = 1;
// 864,000,000,000 units; the ull suffix keeps the product from overflowing 32 bits.
constexpr uint64_t kPromptInterval = 24ull * 3600 * 10000000; // 100 ns units
constexpr int kPromptRounds = 3;
// ComprobarConexion goes on to another prompt only while NotificarUsuarioProxy returns this value.
constexpr int kCredentialsShown = 413699; // 0x65003

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// A null string from the store becomes an empty one. The text is cut at 259 characters and copied
// before the store's buffer is released.
std::string Text(CFGSTORE_HANDLE store, DWORD item) {
    char* t = CFGSTORE_MOD_GetString(store, kGeneral, item);
    std::string s = t ? std::string(t, strnlen(t, 259)) : std::string();
    if (t)
        CFGSTORE_MOD_FreeString(&t);
    return s;
}

// Takes HTTP statuses and WinINet error codes alike, because CheckUrl passes whichever of the two
// it has. The ranges do not overlap.
bool CredentialsStatus(DWORD code) {
    return code == 407 || code == 502 || code == 12002 || code == 12015;
}

void SetTimeouts(HINTERNET h, DWORD ms) {
    for (DWORD option :
         {DWORD(INTERNET_OPTION_SEND_TIMEOUT), DWORD(INTERNET_OPTION_RECEIVE_TIMEOUT),
          DWORD(INTERNET_OPTION_CONNECT_TIMEOUT)})
        InternetSetOptionA(h, option, &ms, sizeof ms);
}

// Proxy and credentials on a handle; the credentials go to the configured proxy only.
void SetProxy(HINTERNET h, const ProxySettings& p) {
    std::string proxy = p.host + ":" + std::to_string(p.port);
    InternetSetOptionA(h, INTERNET_OPTION_PROXY, proxy.data(), DWORD(proxy.size()));
    // Without authentication the user and password are not even set by UserOrAdmin, so they are
    // not passed on.
    if (p.authentication) {
        InternetSetOptionA(h, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>(p.user.c_str()),
                           DWORD(p.user.size()));
        InternetSetOptionA(h, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>(p.password.c_str()),
                           DWORD(p.password.size()));
    }
}

std::string ProgramName() {
    // The array is one longer than the size given to the call and starts zeroed, so a truncated
    // path still ends in a zero.
    char path[MAX_PATH + 1] = "";
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

} // namespace

// Reads the registry again on each call. An empty host makes CheckUrl fail before it opens
// anything.
TestServer ConnectionTestServer() {
    TestServer s;
    char host[260] = "";
    DWORD size = sizeof host;
    // A registry string may be stored without its terminator, hence the bounded length.
    if (RegReadSzHKLM(kProductKeyPath, "ConnectionTestServer", host, &size))
        s.host.assign(host, strnlen(host, sizeof host));
    DWORD port = 0;
    // A port outside 1 to 65535 leaves the default of 80; without the test the cast would turn
    // 70000 into 4464.
    if (RegReadDwordHKLM(kProductKeyPath, "ConnectionTestPort", &port) && port > 0 && port < 65536)
        s.port = uint16_t(port);
    return s;
}

// The first entry of each sort wins: "c:3;http=a:1" gives plain "c:3" and chosen "a:1", so host
// "a" and port 1. Both outputs are written even when the result is false.
bool ParseProxyServer(const std::string& text, std::string* host, uint32_t* port) {
    // "http=a:1;https=b:2" or "a:1": the http entry, else the one without a scheme.
    std::string chosen, plain;
    size_t at = 0;
    // The bound includes size(), so an empty text or one that ends in ';' yields one last empty
    // entry; substr accepts that position.
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        std::string entry =
            text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The comparison below covers the whole scheme up to '=', so "https" does not pass for
        // "http".
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (plain.empty())
                plain = entry;
        } else if (entry.compare(0, eq, "http") == 0 && chosen.empty()) {
            chosen = entry.substr(eq + 1);
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    std::string value = chosen.empty() ? plain : chosen;
    while (!value.empty() && value.front() == ' ')
        value.erase(value.begin());
    size_t colon = value.find(':');
    *host = value.substr(0, colon);
    *port = colon == std::string::npos
                ? 80
                : uint32_t(std::strtoul(value.c_str() + colon + 1, nullptr, 10));
    return !host->empty();
}

std::string DescribeProxy(const ProxySettings& p) {
    return p.host + ":" + std::to_string(p.port) +
           (p.authentication ? " user " + p.user + " password ****" : std::string());
}

bool PromptAllowedAt(uint64_t lastPrompt, uint64_t now) {
    // The first test keeps the unsigned difference from wrapping: a stored time in the future
    // would otherwise look very old and allow the prompt. Exactly 24 hours is still refused; a
    // stored zero allows it.
    return now > lastPrompt && now - lastPrompt > kPromptInterval;
}

// The store handle is kept but not closed by this class, so it has to outlive the object.
ConnectionTest::ConnectionTest(CFGSTORE_HANDLE store, std::string scanId, bool hidden)
    : store_(store), scanId_(std::move(scanId)), hidden_(hidden) {}

// True only when the server answered 200 and the whole body could be read. The caller keeps
// ownership of the internet handle, which may be null. credentials_ is raised here but not
// lowered, so it gathers over all routes of one run.
bool ConnectionTest::CheckUrl(HINTERNET internet, const ProxySettings* proxy,
                              bool noAuthentication) {
    const TestServer server = ConnectionTestServer();
    if (!internet || server.host.empty())
        return false;
    SetTimeouts(internet, 3000);
    HINTERNET connection = InternetConnectA(internet, server.host.c_str(), server.port, nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection)
        return false;
    SetTimeouts(connection, 1000);
    if (proxy)
        SetProxy(connection, *proxy);
    // Forces a fetch from the server; a page served from the cache would report a connection that
    // does not exist.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION |
                  INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
    if (noAuthentication)
        flags |= INTERNET_FLAG_NO_AUTH;
    bool ok = false;
    HINTERNET request = HttpOpenRequestA(connection, "GET", "connectiontest.html", nullptr, nullptr,
                                         nullptr, flags, 0);
    if (request) {
        SetTimeouts(request, 5000);
        if (proxy)
            SetProxy(request, *proxy);
        // On failure the error code is read before any handle is closed, since closing could
        // replace it.
        if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
            // Zero at the start, so a failed status query counts neither as success nor as a
            // request for credentials.
            DWORD status = 0, length = sizeof status;
            HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                           &length, nullptr);
            if (status == 200) {
                // Reads of 500 bytes until five in a row bring nothing.
                char chunk[500];
                // A body of 700 bytes arrives, for instance, as 500 and 200, then five empty reads
                // end the loop with ok true. Data resets the count, and a failed read leaves it
                // below five, so ok stays false.
                int empty = 0;
                while (empty < 5) {
                    DWORD read = 0;
                    if (!InternetReadFile(request, chunk, sizeof chunk, &read))
                        break;
                    empty = read ? 0 : empty + 1;
                }
                ok = empty >= 5;
            } else if (CredentialsStatus(status)) {
                credentials_ = true;
            }
        } else if (CredentialsStatus(GetLastError())) {
            credentials_ = true;
        }
        InternetCloseHandle(request);
    }
    InternetCloseHandle(connection);
    return ok;
}

// A null handle needs no check of its own before the call, because CheckUrl answers false for it.
bool ConnectionTest::CheckDirect() {
    HINTERNET internet =
        InternetOpenA(ProgramName().c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    bool ok = CheckUrl(internet, nullptr, false);
    if (internet)
        InternetCloseHandle(internet);
    return ok;
}

// Tests the administrator's proxy or the user's, by the flag. A proxy that is switched off in the
// store fails here without network traffic.
bool ConnectionTest::CheckProxy(bool admin) {
    ProxySettings p;
    if (!UserOrAdmin(admin, &p))
        return false;
    traza(10, "Proxy %s", DescribeProxy(p).c_str());
    std::string proxy = p.host + ":" + std::to_string(p.port);
    HINTERNET internet =
        InternetOpenA(ProgramName().c_str(), INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), "", 0);
    bool ok = CheckUrl(internet, &p, false);
    if (internet)
        InternetCloseHandle(internet);
    return ok;
}

// Unlike CheckProxy it passes noAuthentication, as the proxy found in the registry comes without
// credentials.
bool ConnectionTest::CheckInternetSettings() {
    ProxySettings p;
    if (!SystemProxy(&p)) {
        traza(10, "No proxy configured for IExplore");
        return false;
    }
    std::string proxy = p.host + ":" + std::to_string(p.port);
    HINTERNET internet =
        InternetOpenA(ProgramName().c_str(), INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), "", 0);
    if (!internet) {
        if (CredentialsStatus(GetLastError()))
            credentials_ = true;
        return false;
    }
    bool ok = CheckUrl(internet, &p, true);
    InternetCloseHandle(internet);
    return ok;
}

// The order decides the answer, since the first working route is returned. The result of
// InternetAttemptConnect is only traced.
uint32_t ConnectionTest::CheckINetConnection() {
    traza(10, "InternetAttemptConnect -> %u", unsigned(InternetAttemptConnect(0)));
    // Forgets earlier runs. Within a run the flag survives a later success: if the administrator
    // proxy answers 407 and the direct route works, the result is direct and CredentialsNeeded()
    // is still true.
    credentials_ = false;
    if (CheckProxy(true))
        return kConnectionAdminProxy;
    if (CheckProxy(false))
        return kConnectionUserProxy;
    if (CheckDirect())
        return kConnectionDirect;
    if (CheckInternetSettings())
        return kConnectionSystemProxy;
    return credentials_ ? kConnectionCredentials : kConnectionNone;
}

// Returns false and leaves the output alone when the proxy is switched off. The values come from
// the store as last read, so a caller that needs fresh ones reads the file first, as
// GetProxySettings does.
bool ConnectionTest::UserOrAdmin(bool admin, ProxySettings* out) {
    const DWORD on = admin ? 0x40011 : 0x40001;
    if (!CFGSTORE_MOD_GetDWORD(store_, kGeneral, on)) {
        if (admin)
            traza(10, "No esta configurado el proxy de admin");
        return false;
    }
    out->host = Text(store_, admin ? 0x48007 : 0x48003);
    out->port = CFGSTORE_MOD_GetDWORD(store_, kGeneral, admin ? 0x40012 : 0x40002);
    out->authentication = CFGSTORE_MOD_GetDWORD(store_, kGeneral, admin ? 0x40013 : 0x40003) != 0;
    if (out->authentication) {
        out->user = Text(store_, admin ? 0x48008 : 0x48004);
        out->password = Text(store_, admin ? 0x48009 : 0x48005);
    }
    return true;
}

// The task may run under another account, whose own hive would hold other settings. The SID of the
// user running explorer.exe therefore selects the hive under HKEY_USERS.
bool ConnectionTest::SystemProxy(ProxySettings* out) {
    DWORD* ids = nullptr;
    std::string sid;
    if (FindProcessesByName("explorer.exe", &ids) && ids) {
        // The list ends with a zero id. The first process whose token yields a SID ends the
        // search.
        for (DWORD* p = ids; *p && sid.empty(); ++p) {
            HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, *p);
            HANDLE token = nullptr;
            if (process && OpenProcessToken(process, TOKEN_QUERY, &token)) {
                sid = GetTokenUserSidString(token);
                CloseHandle(token);
            }
            if (process)
                CloseHandle(process);
        }
    }
    // Runs on the failure path too; free accepts null.
    std::free(ids);
    if (sid.empty())
        return false;
    const std::string key =
        sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    DWORD enabled = 0;
    if (!RegReadDword(HKEY_USERS, key.c_str(), "ProxyEnable", &enabled) || !enabled)
        return false;
    char server[260] = "";
    // One byte less than the array, so the last zero remains as terminator.
    DWORD size = sizeof server - 1;
    if (!RegReadSz(HKEY_USERS, key.c_str(), "ProxyServer", server, &size))
        return false;
    out->authentication = false;
    return ParseProxyServer(std::string(server, strnlen(server, sizeof server)), &out->host,
                            &out->port);
}

bool ConnectionTest::GetProxySettings(uint32_t kind, ProxySettings* out) {
    // Only the three proxy kinds have settings, which leaves the system proxy as the sole case for
    // default below.
    if (kind < 2 || kind > 4)
        return false;
    int read = CFGSTORE_MOD_ReadConfigFile(store_, "", nullptr);
    if (read != 0 && read != 8)
        return false;
    switch (kind) {
    case kConnectionUserProxy:
        return UserOrAdmin(false, out);
    case kConnectionAdminProxy:
        return UserOrAdmin(true, out);
    default:
        return SystemProxy(out);
    }
}

bool ConnectionTest::SeEliminaTostada() {
    DWORD value = 0;
    return RegReadDwordHKLM(kProductKeyPath, "NoQueryProxy", &value) && value != 0;
}

bool ConnectionTest::MayAskProxyCredentials() {
    int read = CFGSTORE_MOD_ReadConfigFile(store_, "", nullptr);
    if (read != 0 && read != 8)
        return false;
    auto get = CFGSTORE_MOD_Funciones().GetStruct;
    // A time that cannot be read stays zero, which PromptAllowedAt takes as long ago, so a first
    // prompt is allowed. A store that cannot be read forbids it instead.
    FILETIME last{};
    if (get && !get(store_, kGeneral, 0x44001, &last))
        last = FILETIME{};
    return PromptAllowedAt(uint64_t(last.dwHighDateTime) << 32 | last.dwLowDateTime, Now());
}

// Reads the file before setting the time, so that the save writes back the file's present values
// together with the new one.
void ConnectionTest::GuardarHoraAlertaProxy() {
    int read = CFGSTORE_MOD_ReadConfigFile(store_, "", nullptr);
    auto set = CFGSTORE_MOD_Funciones().SetStruct;
    if ((read != 0 && read != 8) || !set)
        return;
    const uint64_t now = Now();
    FILETIME ft{DWORD(now), DWORD(now >> 32)};
    set(store_, kGeneral, 0x44001, &ft);
    CFGSTORE_MOD_SaveConfigFile(store_, "");
}

// Every failure before the dispatch yields 413953. The bridge's start and end calls are paired, as
// are those of the interface manager inside them.
int ConnectionTest::NotificarUsuarioProxy() {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return 413953;
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    if (IMBRIDGE_MOD_Inicializar(nullptr, folder.c_str(), 0, nullptr) != 0)
        return 413953;
    int result = 413953;
    HANDLE handle = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    if (handle) {
        const uint32_t record[5] = {20, 4, 1, 1, IsServerOS() ? 4u : 2u};
        IMBRIDGE_MOD_ImSetConfig(handle, 17, 4, sizeof record, record);
        rp::RequestPacketWriter w(rp::kGeneric, 0, 420);
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        uint32_t use = 1;
        // A hidden task on a workstation addresses the shell's session instead of its own; on a
        // server it keeps its own and clears the field at 24.
        if (hidden_) {
            if (IsServerOS())
                use = 0;
            else
                session = GetShellSessionId();
        }
        const uint64_t now = Now();
        FILETIME local{};
        FILETIME utc{DWORD(now), DWORD(now >> 32)};
        FileTimeToLocalFileTime(&utc, &local);
        w.put32(20, session);
        w.put32(24, use);
        w.put32(36, 1);
        w.put32(40, 3);
        w.put32(44, 1);
        w.put32(76, local.dwLowDateTime);
        w.put32(80, local.dwHighDateTime);
        w.put32(116, 13);
        w.put32(120, 17);
        w.put32(388, 1);
        if (w.ok()) {
            std::vector<uint8_t> packet = w.take();
            result = IMBRIDGE_MOD_ImDispatchRequest(handle, packet.data());
        }
        // The time is stored only for answers that count as shown, so a failed attempt does not
        // block prompts for the next 24 hours. This needs the raw result: after the folding in the
        // return statement, 413697 would no longer match for products other than 8.
        const bool shown = GetProductId() == 8 ? (result == 413699 || result == 65537)
                                               : (result == 413697 || result == 413698);
        if (shown)
            GuardarHoraAlertaProxy();
        IMBRIDGE_MOD_ImTerminateInterfaceManager(handle);
    }
    IMBRIDGE_MOD_Finalizar();
    return result == 413697 ? kCredentialsShown : result;
}

uint32_t ConnectionTest::ComprobarConexion(bool master) {
    SystemEveryoneSecurity security{};
    const bool secured = CreateSystemEveryoneSecurity(&security, true);
    // The Global prefix lets tasks in different sessions meet at the same event.
    const std::string name = "Global\\EV_Connection_Cfg_" + scanId_;
    SECURITY_ATTRIBUTES* sa = secured ? &security.attributes : nullptr;
    uint32_t kind = kConnectionNone;
    if (master) {
        // Created before the test, so that the other task finds it while the test runs. It is a
        // manual-reset event and stays signalled once set.
        HANDLE event = CreateEventA(sa, TRUE, FALSE, name.c_str());
        kind = CheckINetConnection();
        if (kind == kConnectionCredentials) {
            // When no prompt is allowed, the need for credentials is reported as no connection.
            if (SeEliminaTostada() || !MayAskProxyCredentials()) {
                kind = kConnectionNone;
            } else {
                for (int round = 0; round < kPromptRounds && kind == kConnectionCredentials;
                     ++round) {
                    // Any other answer makes this the last round, but the user proxy is still
                    // tested once more. With 413953 in round one, a failed CheckProxy ends the
                    // loop with kConnectionNone.
                    const bool last = NotificarUsuarioProxy() != kCredentialsShown;
                    kind = CheckProxy(false) ? kConnectionUserProxy : kConnectionCredentials;
                    if (last && kind == kConnectionCredentials)
                        kind = kConnectionNone;
                }
                if (kind == kConnectionCredentials)
                    kind = kConnectionNone;
            }
        }
        // Signalled after the prompts and whatever the outcome, so the waiting task tests with
        // settled settings.
        if (event) {
            SetEvent(event);
            CloseHandle(event);
        }
    } else {
        HANDLE event = nullptr;
        bool existed = false;
        // Six attempts with five pauses of a second give the master time to create the event. If
        // it never appears, the wait is skipped.
        for (int tries = 0; tries < 6; ++tries) {
            event = CreateEventA(sa, TRUE, FALSE, name.c_str());
            existed = event && GetLastError() == ERROR_ALREADY_EXISTS;
            if (existed || tries == 5)
                break;
            // The handle must be closed before the next attempt; otherwise this task would find
            // its own event and take it for the master's.
            if (event)
                CloseHandle(event);
            event = nullptr;
            Sleep(1000);
        }
        // A master that died never signals: wait for about three prompt rounds and four
        // checks, then test alone.
        if (existed)
            WaitForSingleObject(event, FollowerWaitMs());
        if (event)
            CloseHandle(event);
        // This task does not prompt, so unlike the master it can return kConnectionCredentials.
        kind = CheckINetConnection();
    }
    if (secured)
        FreeSystemEveryoneSecurity(&security);
    return kind;
}

} // namespace demandscan
