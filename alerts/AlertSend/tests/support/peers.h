// Peers of the alert tests, children of the test process stopped by pid: the SMTP peer
// (smtp_peer.py over aiosmtpd, or its scripted bad servers) and snmptrapd on a free UDP port.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alerttest {

// A child process with its standard output read line by line.
class Child {
public:
    Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The first line starting with `prefix` (waiting at most `ms`); "" when none came.
    std::string wait_line(const std::string& prefix, int ms);
    std::vector<std::string> lines_with(const std::string& prefix);
    // Waits until `count` lines start with `prefix`; false on time-out.
    bool wait_count(const std::string& prefix, size_t count, int ms);
    void stop();

private:
    int pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

class SmtpPeer {
public:
    // `args` are smtp_peer.py's options besides --out; the output folder is made here.
    explicit SmtpPeer(const std::vector<std::string>& args);
    int port() const { return port_; }
    const std::string& out() const { return out_; }
    // The JSON reports of accepted messages, after waiting for `count` of them.
    std::vector<std::string> messages(size_t count, int ms = 10000);
    std::string commands() const; // commands.log of the scripted server
    std::string auth_log() const;
    Child& child() { return *child_; }

private:
    std::string out_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// A string field of a flat JSON object line (ASCII escapes only).
std::string json_field(const std::string& line, const std::string& key);

// A key and a self-signed certificate for `san` (e.g. "IP:127.0.0.1"), in `folder` as key.pem
// and cert.pem.
void make_certificate(const std::string& folder, const std::string& san);

class TrapReceiver {
public:
    TrapReceiver();
    int port() const { return port_; }
    // The first logged trap line, waiting at most `ms`.
    std::string wait_trap(int ms);

private:
    std::string folder_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

std::string read_file(const std::string& path);
int free_udp_port();

} // namespace alerttest
