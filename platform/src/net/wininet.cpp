// WinInet over libcurl: handles carry options from session to connection to request; a
// request is performed by one easy handle when it is sent, its body kept for InternetReadFile.
#include "core/textconv.h"
#include "platform/win32.h"

#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
using winlayer::ascii_lower;

// Performs HTTP requests through libcurl behind session, connection and request handles. Each
// handle is an entry in one mutex-guarded table, and a child starts with a copy of its parent's
// settings, so later changes to the parent do not reach it. HttpSendRequestA runs the whole
// transfer before it returns, leaving the header lines and body in the request handle, where
// HttpQueryInfoA and InternetReadFile then find them. Helpers report errors by throwing Fail,
// which `run` turns into a last-error code and a failure result.
enum class Kind { Session, Connection, Request };

// 256 MiB, or 268,435,456 bytes; a body of exactly this size is still accepted. The limit matters
// because on_body keeps the whole body in memory.
constexpr size_t kMaxBody = 256u << 20; // a body past this ends the request (12030)

// Copied by value from handle to handle, so each one can be changed on its own.
struct Options {
    DWORD connect_ms = 60000, send_ms = 60000, receive_ms = 60000;
    DWORD access = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxy, bypass; // proxy list as WinInet writes it
    std::string proxy_user, proxy_password;
};

// One struct serves all three kinds, and fields that a kind does not use keep their defaults.
// HttpOpenRequestA relies on this when it copies a whole connection into a request.
struct Handle {
    Kind kind;
    Options options;
    std::string agent;
    std::string server; // connections
    INTERNET_PORT port = 0;
    std::string user, password;
    std::string verb, object; // requests
    bool secure = false;
    // The first entry is the status line, which status_line reads and header_value skips.
    std::vector<std::string> headers; // response header lines of the last block
    std::string body;
    // Offset of the next unread body byte, never past the end of `body`; InternetReadFile advances
    // it and perform resets it.
    size_t read_at = 0;
    bool sent = false;
};

// Owns the open handles. The key is the address of the Handle itself, and that address is also the
// HINTERNET given to the program.
struct Table {
    std::mutex mu;
    std::map<void*, std::unique_ptr<Handle>> live;
};

Table& table() {
    // Allocated once and never deleted, so calls made while the process shuts down still find a
    // live table and mutex.
    static Table* t = new Table;
    return *t;
}

struct Fail {
    DWORD code;
};

// Looks the value up before using it as a pointer, so an unknown or closed handle gives
// ERROR_INVALID_HANDLE and one of the wrong kind gets its own code. It throws, so call it inside
// `run`. The table keeps ownership: the result is valid until InternetCloseHandle removes the
// entry.
Handle* find(HINTERNET h, std::initializer_list<Kind> kinds) {
    std::lock_guard<std::mutex> lock(table().mu);
    auto it = table().live.find(h);
    if (it == table().live.end())
        throw Fail{ERROR_INVALID_HANDLE};
    for (Kind k : kinds)
        if (it->second->kind == k)
            return it->second.get();
    throw Fail{ERROR_INTERNET_INCORRECT_HANDLE_TYPE};
}

HINTERNET add(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(table().mu);
    // The address is taken before the move, which leaves `h` null.
    void* key = h.get();
    table().live.emplace(key, std::move(h));
    return key;
}

// Wraps the body of an exported function so that no exception reaches the program. Failures set
// the last error and give `fail`; a successful call leaves the last error as it was.
template <class T, class F> T run(T fail, F&& body) noexcept {
    try {
        return body();
    } catch (const Fail& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

std::string text(LPCSTR s) {
    // A null string becomes an empty one, since constructing std::string from null is undefined.
    return s ? std::string(s) : std::string();
}

std::string trim(std::string s) {
    // Line ends are stripped at the back only, which is where splitting a header block at '\n'
    // leaves a '\r'.
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

// The proxy of a scheme from a WinInet proxy list: "host:port" for every scheme, or
// "http=host:port;https=host:port" (also space separated). "" when none applies.
std::string proxy_for(const std::string& list, const std::string& scheme) {
    std::string any;
    size_t pos = 0;
    // The final item has no separator after it, so `pos` is set one past the end to stop the loop.
    // For "http=a:80;https=b:443" and scheme "https", the first item is skipped and the second
    // returns "b:443".
    while (pos <= list.size()) {
        size_t end = list.find_first_of("; ", pos);
        const std::string item = trim(list.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? list.size() + 1 : end + 1;
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            // The first entry without a scheme is remembered as a fallback, not returned, because
            // a later "https=..." entry takes precedence over it.
            if (any.empty())
                any = item;
        } else if (ascii_lower(item.substr(0, eq)) == scheme) {
            return item.substr(eq + 1);
        }
    }
    return any;
}

// WinInet's bypass list ("host;*.corp;<local>") as libcurl's no-proxy list.
std::string no_proxy_list(const std::string& bypass) {
    std::string out;
    size_t pos = 0;
    // Turns "host;*.corp;<local>" into "host,.corp,localhost", dropping empty items on the way.
    while (pos <= bypass.size()) {
        size_t end = bypass.find_first_of("; ,", pos);
        std::string item = trim(bypass.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? bypass.size() + 1 : end + 1;
        if (item.empty())
            continue;
        if (item == "<local>")
            item = "localhost";
        // libcurl matches domain suffixes and does not expand a "*." pattern, so only the star is
        // removed and the leading dot stays.
        if (item.rfind("*.", 0) == 0)
            item = item.substr(1);
        if (!out.empty())
            out += ',';
        out += item;
    }
    return out;
}

// The caller's Internet Settings for a PRECONFIG session.
void preconfigured(Options& o) {
    HKEY k;
    // Direct access is the starting point and stays in force if the key is missing, the proxy is
    // disabled or the server value cannot be read.
    o.access = INTERNET_OPEN_TYPE_DIRECT;
    if (RegOpenKeyExA(HKEY_CURRENT_USER,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_READ, &k) != ERROR_SUCCESS)
        return;
    DWORD enable = 0, size = sizeof enable, type = 0;
    if (RegQueryValueExA(k, "ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD && enable) {
        char buf[1024] = {};
        // One byte is held back so the zero-filled buffer still ends in a NUL when the stored
        // string has none. `size` is set again before each query because the call overwrites it
        // with the length it found.
        size = sizeof buf - 1;
        if (RegQueryValueExA(k, "ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                             &size) == ERROR_SUCCESS) {
            o.proxy.assign(buf, strnlen(buf, sizeof buf));
            o.access = INTERNET_OPEN_TYPE_PROXY;
        }
        char bypass[2048] = {};
        size = sizeof bypass - 1;
        if (RegQueryValueExA(k, "ProxyOverride", nullptr, &type, reinterpret_cast<BYTE*>(bypass),
                             &size) == ERROR_SUCCESS)
            o.bypass.assign(bypass, strnlen(bypass, sizeof bypass));
    }
    RegCloseKey(k);
}

// State shared between perform and the libcurl callbacks. It lives on perform's stack for the
// length of one transfer and borrows the request handle.
struct Transfer {
    Handle* request;
    std::chrono::steady_clock::time_point last;
    DWORD receive_ms;
    // Both flags record why a callback stopped the transfer, since libcurl's own code tells only
    // that one did.
    bool stalled = false;
    bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last = std::chrono::steady_clock::now();
    // libcurl passes one header line per call, without a terminating NUL, so the length has to
    // come from size * count.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0)
        t->request->headers.clear(); // a new block (after a proxy's CONNECT or a 100)
    // The blank line that closes a header block is not stored; HTTP_QUERY_RAW_HEADERS_CRLF adds it
    // back.
    if (!line.empty())
        t->request->headers.push_back(line);
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last = std::chrono::steady_clock::now();
    // Checked before appending, so the stored body never grows past the limit. Returning fewer
    // bytes than were offered makes libcurl stop with a write error.
    if (t->request->body.size() + size * count > kMaxBody) {
        t->too_big = true;
        return 0;
    }
    t->request->body.append(data, size * count);
    return size * count;
}

// Ends a transfer that received nothing for the receive timeout.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // `last` is set when perform starts and again on each header or body chunk, so time spent
    // connecting or waiting for the first byte counts as idle too. With a limit of 60000, a gap of
    // 60001 ms ends the transfer. A nonzero return tells libcurl to abort.
    const auto idle = std::chrono::steady_clock::now() - t->last;
    if (idle > std::chrono::milliseconds(t->receive_ms)) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

DWORD curl_error(CURLcode rc, const Transfer& t) {
    // Tested before `rc`, because a stop requested by on_progress arrives as an aborted callback
    // and would otherwise fall into the default case.
    if (t.stalled)
        return ERROR_INTERNET_TIMEOUT;
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    // Whatever has no closer match ends here, failed TLS handshakes included.
    default:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

void curl_once() {
    static std::once_flag once;
    // Threads that race to send the first request wait here until the global setup is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Builds an easy handle from the request's fields, runs it to completion on the calling thread and
// leaves the reply in `r`. Every failure is thrown as Fail, so a normal return means that a
// response with at least one header line arrived.
void perform(Handle& r, const std::string& extra_headers, const std::string& payload) {
    curl_once();
    CURL* c = curl_easy_init();
    if (!c)
        throw Fail{ERROR_NOT_ENOUGH_MEMORY};
    // Releases the handle and the header list on every way out, including the throws below. The
    // list has to outlive curl_easy_perform because libcurl does not copy it.
    struct Cleanup {
        CURL* c;
        curl_slist* list = nullptr;
        ~Cleanup() {
            curl_slist_free_all(list);
            curl_easy_cleanup(c);
        }
    } cleanup{c};
    const std::string scheme = r.secure ? "https" : "http";
    std::string object = r.object.empty() ? "/" : r.object;
    // The path must begin with a slash to follow the port in the URL: "index.html" becomes
    // "/index.html".
    if (object[0] != '/')
        object = "/" + object;
    const std::string host = r.server.find(':') != std::string::npos && r.server[0] != '['
                                 ? "[" + r.server + "]"
                                 : r.server;
    const std::string url = scheme + "://" + host + ":" + std::to_string(r.port) + object;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Limits the handle to the two schemes this code builds URLs for.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, r.agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.options.connect_ms));
    // Never the host's proxy variables: a proxy (or none) and a bypass list are always given.
    std::string proxy;
    if (r.options.access == INTERNET_OPEN_TYPE_PROXY) {
        proxy = proxy_for(r.options.proxy, scheme);
        if (!proxy.empty() && proxy.find("://") == std::string::npos)
            proxy = "http://" + proxy;
    }
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    const std::string no_proxy = no_proxy_list(r.options.bypass);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!proxy.empty() && !r.options.proxy_user.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, r.options.proxy_user.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, r.options.proxy_password.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (!r.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
    }
    const std::string verb = r.verb.empty() ? "GET" : r.verb;
    // NOBODY makes libcurl finish after the headers; changing just the method name to HEAD would
    // leave it expecting a body.
    if (verb == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (verb != "GET")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // An empty POST still takes this branch, so it is sent with an explicit length of 0.
    if (!payload.empty() || verb == "POST") {
        // The explicit size lets the payload contain NUL bytes. libcurl keeps the pointer without
        // copying, so `payload` must stay alive until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    }
    // Splits the caller's block at '\n', and trim removes the '\r': "A: 1\r\nB: 2" becomes two
    // list entries.
    size_t pos = 0;
    while (pos < extra_headers.size()) {
        size_t end = extra_headers.find('\n', pos);
        std::string line =
            trim(extra_headers.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? extra_headers.size() : end + 1;
        if (!line.empty())
            cleanup.list = curl_slist_append(cleanup.list, line.c_str());
    }
    if (cleanup.list)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, cleanup.list);
    Transfer t{&r, std::chrono::steady_clock::now(), r.options.receive_ms};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl leaves the progress callback off by default, and without it the receive timeout
    // would never be checked.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Clears the previous reply, so a handle that is sent again does not mix old headers or body
    // bytes with new ones.
    r.headers.clear();
    r.body.clear();
    r.read_at = 0;
    // An HTTP status such as 404 still gives CURLE_OK; the program learns of it through
    // HttpQueryInfoA.
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        throw Fail{t.too_big ? static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED)
                             : curl_error(rc, t)};
    if (r.headers.empty())
        throw Fail{ERROR_HTTP_INVALID_SERVER_RESPONSE};
    // Set last, so after a first send that fails, header queries and reads are still refused.
    r.sent = true;
}

// "HTTP/1.1 200 OK" -> code and text.
bool status_line(const Handle& r, DWORD& code, std::string& reason) {
    if (r.headers.empty())
        return false;
    const std::string& line = r.headers.front();
    // For "HTTP/1.1 404 Not Found" the first space is at 8 and the second at 12, giving 404 and
    // "Not Found". "HTTP/2 200" has no second space, so its text is empty.
    const size_t sp = line.find(' ');
    if (sp == std::string::npos)
        return false;
    code = static_cast<DWORD>(std::strtoul(line.c_str() + sp + 1, nullptr, 10));
    const size_t sp2 = line.find(' ', sp + 1);
    reason = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
    return true;
}

// Finds a header by name without regard to case. The first match wins when a name is repeated, and
// `out` is untouched when there is none.
bool header_value(const Handle& r, const std::string& name, std::string& out) {
    const std::string want = ascii_lower(name);
    for (size_t i = 1; i < r.headers.size(); ++i) {
        // Splits at the first colon only, so a value such as a URL keeps its own colons.
        const size_t colon = r.headers[i].find(':');
        if (colon != std::string::npos &&
            ascii_lower(trim(r.headers[i].substr(0, colon))) == want) {
            out = trim(r.headers[i].substr(colon + 1));
            return true;
        }
    }
    return false;
}

} // namespace

WL_API HINTERNET WINAPI InternetOpenA(LPCSTR agent, DWORD access, LPCSTR proxy, LPCSTR bypass,
                                      DWORD) {
    return run<HINTERNET>(nullptr, [&] {
        auto h = std::make_unique<Handle>();
        h->kind = Kind::Session;
        h->agent = text(agent);
        switch (access) {
        case INTERNET_OPEN_TYPE_PRECONFIG:
            // Replaces the access type with direct or proxy, so perform never has to deal with
            // PRECONFIG. The proxy arguments are ignored in this mode.
            preconfigured(h->options);
            break;
        case INTERNET_OPEN_TYPE_DIRECT:
            h->options.access = access;
            break;
        case INTERNET_OPEN_TYPE_PROXY:
            // Proxy access without a proxy list is refused here, not at the first send.
            if (!proxy || !*proxy)
                throw Fail{ERROR_INVALID_PARAMETER};
            h->options.access = access;
            h->options.proxy = proxy;
            h->options.bypass = text(bypass);
            break;
        default:
            throw Fail{ERROR_INVALID_PARAMETER};
        }
        return add(std::move(h));
    });
}

WL_API HINTERNET WINAPI InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port,
                                         LPCSTR user, LPCSTR password, DWORD service, DWORD flags,
                                         DWORD_PTR) {
    return run<HINTERNET>(nullptr, [&] {
        Handle* s = find(session, {Kind::Session});
        if (!server || !*server)
            throw Fail{ERROR_INTERNET_INVALID_URL};
        if (service != INTERNET_SERVICE_HTTP)
            throw Fail{ERROR_INVALID_PARAMETER};
        auto h = std::make_unique<Handle>();
        h->kind = Kind::Connection;
        h->options = s->options;
        h->agent = s->agent;
        h->server = server;
        // Has to be set before the port, whose default depends on it: port 0 becomes 443 for a
        // secure connection and 80 otherwise.
        h->secure = flags & INTERNET_FLAG_SECURE;
        h->port =
            port ? port : (h->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
        h->user = text(user);
        h->password = text(password);
        return add(std::move(h));
    });
}

WL_API HINTERNET WINAPI HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR,
                                         LPCSTR, LPCSTR*, DWORD flags, DWORD_PTR) {
    return run<HINTERNET>(nullptr, [&] {
        Handle* c = find(connection, {Kind::Connection});
        // Copies the whole connection, so server, port, credentials and options come along and the
        // request no longer depends on the connection handle.
        auto h = std::make_unique<Handle>(*c);
        h->kind = Kind::Request;
        h->verb = verb && *verb ? verb : "GET";
        h->object = text(object);
        if (flags & INTERNET_FLAG_SECURE)
            h->secure = true;
        return add(std::move(h));
    });
}

WL_API BOOL WINAPI HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headers_length,
                                    LPVOID optional, DWORD optional_length) {
    return run<BOOL>(FALSE, [&] {
        Handle* r = find(request, {Kind::Request});
        std::string extra;
        // A length of -1 or 0 means a NUL-terminated string. Any other length is an upper bound,
        // and the text still ends at an earlier NUL.
        if (headers)
            extra = headers_length == static_cast<DWORD>(-1) || headers_length == 0
                        ? std::string(headers)
                        : std::string(headers, strnlen(headers, headers_length));
        const std::string payload =
            optional ? std::string(static_cast<const char*>(optional), optional_length) : "";
        perform(*r, extra, payload);
        return TRUE;
    });
}

WL_API BOOL WINAPI HttpQueryInfoA(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length,
                                  LPDWORD) {
    return run<BOOL>(FALSE, [&] {
        Handle* r = find(request, {Kind::Request});
        if (!length)
            throw Fail{ERROR_INVALID_PARAMETER};
        if (!r->sent)
            throw Fail{ERROR_HTTP_HEADER_NOT_FOUND};
        // The upper bits of `level` are modifiers and the low 16 select the item, so the flag is
        // read here and masked off below.
        const bool number = level & HTTP_QUERY_FLAG_NUMBER;
        std::string value;
        DWORD code = 0;
        switch (level & 0xFFFF) {
        case HTTP_QUERY_STATUS_CODE: {
            std::string reason;
            status_line(*r, code, reason);
            value = std::to_string(code);
            break;
        }
        case HTTP_QUERY_STATUS_TEXT: {
            status_line(*r, code, value);
            break;
        }
        case HTTP_QUERY_CONTENT_LENGTH:
            if (!header_value(*r, "Content-Length", value))
                throw Fail{ERROR_HTTP_HEADER_NOT_FOUND};
            break;
        case HTTP_QUERY_CONTENT_TYPE:
            if (!header_value(*r, "Content-Type", value))
                throw Fail{ERROR_HTTP_HEADER_NOT_FOUND};
            break;
        case HTTP_QUERY_RAW_HEADERS_CRLF:
            for (const std::string& h : r->headers)
                value += h + "\r\n";
            value += "\r\n";
            break;
        case HTTP_QUERY_CUSTOM:
            // `buffer` carries the header name in and the value out. The value is collected in a
            // separate string first, so the name is not overwritten while it is still needed.
            if (!buffer || !header_value(*r, static_cast<const char*>(buffer), value))
                throw Fail{ERROR_HTTP_HEADER_NOT_FOUND};
            break;
        default:
            throw Fail{ERROR_HTTP_HEADER_NOT_FOUND};
        }
        if (number) {
            if (*length < sizeof(DWORD)) {
                *length = sizeof(DWORD);
                throw Fail{ERROR_INSUFFICIENT_BUFFER};
            }
            // Goes through the text form, so a status code and a Content-Length are converted in
            // the same way.
            const DWORD v = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
            std::memcpy(buffer, &v, sizeof v);
            *length = sizeof v;
            return TRUE;
        }
        // The size reported on failure counts the NUL, while the one on success does not: "200"
        // needs 4 bytes and then reports 3.
        if (!buffer || *length < value.size() + 1) {
            *length = static_cast<DWORD>(value.size() + 1);
            throw Fail{ERROR_INSUFFICIENT_BUFFER};
        }
        std::memcpy(buffer, value.c_str(), value.size() + 1);
        *length = static_cast<DWORD>(value.size());
        return TRUE;
    });
}

WL_API BOOL WINAPI InternetReadFile(HINTERNET request, LPVOID buffer, DWORD size, LPDWORD read) {
    return run<BOOL>(FALSE, [&] {
        Handle* r = find(request, {Kind::Request});
        if (!read || (!buffer && size))
            throw Fail{ERROR_INVALID_PARAMETER};
        if (!r->sent)
            throw Fail{ERROR_INTERNET_INCORRECT_HANDLE_TYPE};
        // Capped at what is left. A 10-byte body read 4 bytes at a time gives 4, 4, 2 and then 0;
        // success with 0 bytes is how the caller recognises the end.
        const size_t n = std::min<size_t>(size, r->body.size() - r->read_at);
        std::memcpy(buffer, r->body.data() + r->read_at, n);
        r->read_at += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    });
}

WL_API BOOL WINAPI InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    return run<BOOL>(FALSE, [&] {
        if (!handle) // process-wide settings: accepted, the defaults stay
            return TRUE;
        Handle* h = find(handle, {Kind::Session, Kind::Connection, Kind::Request});
        if (!buffer)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Changes this handle only. Handles already opened from it keep the options they copied.
        Options& o = h->options;
        switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT: {
            if (length < sizeof(DWORD))
                throw Fail{ERROR_INSUFFICIENT_BUFFER};
            DWORD ms;
            // Copied bytewise, so the caller's buffer need not be aligned for a DWORD.
            std::memcpy(&ms, buffer, sizeof ms);
            (option == INTERNET_OPTION_CONNECT_TIMEOUT ? o.connect_ms
             : option == INTERNET_OPTION_SEND_TIMEOUT  ? o.send_ms
                                                       : o.receive_ms) = ms;
            return TRUE;
        }
        case INTERNET_OPTION_PROXY: {
            if (length < sizeof(INTERNET_PROXY_INFO))
                throw Fail{ERROR_INSUFFICIENT_BUFFER};
            const auto* info = static_cast<const INTERNET_PROXY_INFO*>(buffer);
            if (info->dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
                o.access = INTERNET_OPEN_TYPE_PROXY;
                o.proxy = text(info->lpszProxy);
                o.bypass = text(info->lpszProxyBypass);
            } else if (info->dwAccessType == INTERNET_OPEN_TYPE_DIRECT) {
                o.access = INTERNET_OPEN_TYPE_DIRECT;
                o.proxy.clear();
                o.bypass.clear();
            } else if (info->dwAccessType == INTERNET_OPEN_TYPE_PRECONFIG) {
                preconfigured(o);
            } else {
                throw Fail{ERROR_INVALID_PARAMETER};
            }
            return TRUE;
        }
        case INTERNET_OPTION_PROXY_USERNAME:
        case INTERNET_OPTION_PROXY_PASSWORD: {
            const char* s = static_cast<const char*>(buffer);
            // A length of 0 means a NUL-terminated string; otherwise the text ends at the length
            // or at an earlier NUL.
            std::string v = length ? std::string(s, strnlen(s, length)) : std::string(s);
            (option == INTERNET_OPTION_PROXY_USERNAME ? o.proxy_user : o.proxy_password) = v;
            return TRUE;
        }
        default:
            throw Fail{ERROR_INTERNET_INVALID_OPTION};
        }
    });
}

WL_API BOOL WINAPI InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer,
                                        LPDWORD length) {
    return run<BOOL>(FALSE, [&] {
        // Unlike InternetSetOptionA, a null handle is not accepted here: it is not in the table
        // and gives ERROR_INVALID_HANDLE.
        Handle* h = find(handle, {Kind::Session, Kind::Connection, Kind::Request});
        if (!length)
            throw Fail{ERROR_INVALID_PARAMETER};
        const Options& o = h->options;
        switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT: {
            const DWORD v = option == INTERNET_OPTION_CONNECT_TIMEOUT ? o.connect_ms
                            : option == INTERNET_OPTION_SEND_TIMEOUT  ? o.send_ms
                                                                      : o.receive_ms;
            // A null or short buffer is how a caller asks for the size: `*length` receives it
            // along with the error.
            if (!buffer || *length < sizeof v) {
                *length = sizeof v;
                throw Fail{ERROR_INSUFFICIENT_BUFFER};
            }
            std::memcpy(buffer, &v, sizeof v);
            *length = sizeof v;
            return TRUE;
        }
        case INTERNET_OPTION_PROXY_USERNAME: { // the password is never handed back
            if (!buffer || *length < o.proxy_user.size() + 1) {
                *length = static_cast<DWORD>(o.proxy_user.size() + 1);
                throw Fail{ERROR_INSUFFICIENT_BUFFER};
            }
            std::memcpy(buffer, o.proxy_user.c_str(), o.proxy_user.size() + 1);
            *length = static_cast<DWORD>(o.proxy_user.size());
            return TRUE;
        }
        default:
            throw Fail{ERROR_INTERNET_INVALID_OPTION};
        }
    });
}

WL_API BOOL WINAPI InternetCloseHandle(HINTERNET handle) {
    std::lock_guard<std::mutex> lock(table().mu);
    // Erasing the entry destroys the Handle with its stored body. Children hold copies and no link
    // to their parent, so they stay usable after it is closed.
    if (!table().live.erase(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Reports success without trying a connection, so an unreachable network shows up only when a
// request is sent.
WL_API DWORD WINAPI InternetAttemptConnect(DWORD) {
    return ERROR_SUCCESS;
}
