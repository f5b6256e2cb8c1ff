/*
 * Starts real server programs as child processes and gives the tests ways to wait for what they
 * report. Child collects a program's stdout line by line on a reader thread, and a mutex and
 * condition variable guard the lines shared with the waiting test. SmtpPeer builds on those lines,
 * while TrapReceiver polls the log file its program writes. Small helpers create certificates,
 * choose ports and read files and JSON reports.
 */
#include "peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/tree_path.h"

namespace alerttest {
namespace {

// mkdtemp replaces the X characters inside t's own buffer, so t holds the finished path
// afterwards.
std::string temp_folder(const char* tag) {
    std::string t = std::string("/tmp/alertsend-") + tag + "-XXXXXX";
    char* made = mkdtemp(t.data());
    EXPECT_NE(made, nullptr);
    return t;
}

} // namespace

Child::Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // The child's stdout becomes the pipe. Both original descriptors can then be closed, as
        // descriptor 1 keeps the write end open.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
        // Its own process group keeps terminal signals such as Ctrl+C from going straight to the
        // child.
        setpgid(0, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // Without this close the parent itself would hold the pipe open, and the reader would never
    // see its end.
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            // A read can stop in the middle of a line: "PORT 25" followed by "25\n" must give the
            // one line "PORT 2525". Text after the last line feed is not stored as a line.
            pending.append(buf, static_cast<size_t>(n));
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(pending.substr(0, lf));
                pending.erase(0, lf + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Wakes the waiters when the output ends, so a child that dies early does not cost them
        // the full timeout.
        closed_ = true;
        cv_.notify_all();
    });
}

Child::~Child() {
    stop();
}

// Allows about one second (50 waits of 20 ms) after SIGTERM before SIGKILL. A second call, such as
// the destructor's, finds pid_ at -1 and the thread already joined.
void Child::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(20000);
        // If the loop already collected the child, this returns -1 and not 0, so no signal goes to
        // a process ID that is no longer ours.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // The reader still uses out_, so it is joined before the descriptor is closed.
    if (reader_.joinable())
        reader_.join();
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

// Lines are not consumed: one that arrived before the call also matches, and the first match wins.
// Empty means a timeout or output that ended without a match.
std::string Child::wait_line(const std::string& prefix, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const std::string& l : lines_)
            if (l.rfind(prefix, 0) == 0) {
                found = l;
                return true;
            }
        // Tested after the lines, so a line printed just before the child exited is still found.
        return closed_;
    });
    return found;
}

std::vector<std::string> Child::lines_with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

bool Child::wait_count(const std::string& prefix, size_t count, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        size_t n = 0;
        for (const std::string& l : lines_)
            n += l.rfind(prefix, 0) == 0;
        return n >= count || closed_;
    }) && [&] {
        // The wait also ends when the output closes, so the lines are counted again, still under
        // the lock, to tell enough lines from an early end.
        size_t n = 0;
        for (const std::string& l : lines_)
            n += l.rfind(prefix, 0) == 0;
        return n >= count;
    }();
}

SmtpPeer::SmtpPeer(const std::vector<std::string>& args) {
    out_ = temp_folder("smtp");
    std::vector<std::string> argv = {"/usr/bin/python3", ALERTSEND_SMTP_PEER, "--out", out_};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv);
    const std::string line = child_->wait_line("PORT ", 15000);
    EXPECT_FALSE(line.empty()) << "the SMTP peer did not start";
    // Skips the five characters of "PORT ".
    if (!line.empty())
        port_ = std::atoi(line.c_str() + 5);
}

// Reports are the output lines that start with "{". A timeout is not an error here: the caller
// gets what has arrived and must check the size.
std::vector<std::string> SmtpPeer::messages(size_t count, int ms) {
    child_->wait_count("{", count, ms);
    return child_->lines_with("{");
}

std::string SmtpPeer::commands() const {
    return read_file(out_ + "/commands.log");
}
std::string SmtpPeer::auth_log() const {
    return read_file(out_ + "/auth.log");
}

// Matches the key followed by a colon and exactly one space, and reads string values only; a
// missing key or a number gives an empty string.
std::string json_field(const std::string& line, const std::string& key) {
    const std::string head = "\"" + key + "\": ";
    size_t p = line.find(head);
    if (p == std::string::npos)
        return "";
    p += head.size();
    if (p >= line.size() || line[p] != '"')
        return "";
    std::string out;
    for (++p; p < line.size() && line[p] != '"'; ++p) {
        if (line[p] != '\\') {
            out += line[p];
            continue;
        }
        if (++p >= line.size())
            break;
        switch (line[p]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned v =
                static_cast<unsigned>(std::strtoul(line.substr(p + 1, 4).c_str(), nullptr, 16));
            p += 4;
            if (v < 0x80)
                out += static_cast<char>(v);
            else if (v < 0x800) {
                out += static_cast<char>(0xC0 | (v >> 6));
                out += static_cast<char>(0x80 | (v & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (v >> 12));
                out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (v & 0x3F));
            }
            break;
        }
        default:
            // Covers the escaped quote, backslash and slash, which stand for themselves.
            out += line[p];
        }
    }
    return out;
}

// san reaches a shell inside single quotes, so it must not contain one. The key is left
// unencrypted so that the peer can load it without a passphrase.
void make_certificate(const std::string& folder, const std::string& san) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=alert-peer"
                            " -keyout '" +
                            folder + "/key.pem' -out '" + folder +
                            "/cert.pem' -addext 'subjectAltName=" + san + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The port starts as zero, which lets the kernel choose a free one; getsockname then reads the
// choice back.
int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TrapReceiver::TrapReceiver() {
    folder_ = temp_folder("trap");
    port_ = free_udp_port();
    std::ofstream(folder_ + "/snmptrapd.conf") << "disableAuthorization yes\n";
    // The format string puts each trap on one line starting with "TRAP ", the mark wait_trap
    // searches for, so the two must change together.
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/sbin/snmptrapd", "-f", "-C", "-c", folder_ + "/snmptrapd.conf", "-n", "-On", "-Lf",
        folder_ + "/traps.log", "-p", folder_ + "/pid", "-F",
        "TRAP enterprise=%N generic=%w specific=%q %V~%v\\n",
        "udp:127.0.0.1:" + std::to_string(port_)});
    // Started once its log names the listening port.
    for (int i = 0; i < 100; ++i) {
        // Polls for at most about 5 seconds; a trap sent before the program listens would be lost,
        // as UDP does not resend.
        if (read_file(folder_ + "/traps.log").find("NET-SNMP version") != std::string::npos)
            break;
        usleep(50000);
    }
}

std::string TrapReceiver::wait_trap(int ms) {
    for (int waited = 0; waited <= ms; waited += 50) {
        const std::string log = read_file(folder_ + "/traps.log");
        const size_t p = log.find("TRAP ");
        if (p != std::string::npos) {
            const size_t end = log.find('\n', p);
            // Without a line feed the trap may be only partly written, so the loop reads the log
            // again.
            if (end != std::string::npos)
                return log.substr(p, end - p);
        }
        usleep(50000);
    }
    return "";
}

// A file that cannot be opened gives an empty string, which lets callers poll a log that does not
// exist yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace alerttest
