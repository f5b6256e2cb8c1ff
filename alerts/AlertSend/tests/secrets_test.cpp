// After a STARTTLS + AUTH send with tracing on, the password is in no file and no output.
#include "alertsend_fixture.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Sends one authenticated mail to a local TLS peer with logging switched on, then searches the
// machine root's files and the captured stdout and stderr for the password. The peer and the send
// get the same marker string, so a successful login shows that the marker really was used before
// the test looks for its absence. The library is unloaded before the output and the log are read.
class AlertSecrets : public alerttest::AlertSendFixture {};

// Returns at the first file that holds the needle and leaves its path in where; on false, where is
// unchanged. The error_code overloads keep filesystem errors from throwing out of the test.
bool found_under(const std::string& folder, const std::string& needle, std::string& where) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Each file is read whole, so a match cannot be split between two reads.
        if (it->is_regular_file(ec) &&
            alerttest::read_file(it->path().string()).find(needle) != std::string::npos) {
            where = it->path().string();
            return true;
        }
    }
    return false;
}

TEST_F(AlertSecrets, PasswordNeverWritten) {
    const std::string marker = "Marker-Pw-7f3a9c";
    const std::string certs = root_.host("C:\\certs");
    std::filesystem::create_directories(certs);
    alerttest::make_certificate(certs, "IP:127.0.0.1");
    // The certificate is self-signed, so it also serves as its own CA file.
    put("C:\\certs\\ca.pem", alerttest::read_file(certs + "/cert.pem"));
    testsupport::reg_sz(alerttest::kSettingsKey, "TlsCaFile", "C:\\certs\\ca.pem");
    testsupport::reg_sz(alerttest::kSettingsKey, "LogFolder", "C:\\Logs\\Alerts");
    testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Log", "On", "1");
    // A link planted where the trace goes is replaced, never written through.
    std::filesystem::create_directories(root_.host("C:\\Logs\\Alerts"));
    put("C:\\victim.txt", "untouched");
    std::filesystem::create_symlink(root_.host("C:\\victim.txt"),
                                    root_.host("C:\\Logs\\Alerts\\alertsend.log"));
    alerttest::SmtpPeer peer({"--cert", certs + "/cert.pem", "--key", certs + "/key.pem", "--user",
                              "alert", "--password", marker, "--require-tls"});
    services(peer.port());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load();
    auto send2 = ALERT_BIND(KLTALERT_SendAlert2);
    const int rc = send2(4, "t", "m", 0, "s@h.example", "admin@site.example", "127.0.0.1", nullptr,
                         nullptr, nullptr, nullptr, "1252", "alert", marker.c_str());
    // Clearing lib_ after the unload keeps TearDown from freeing the same handle again.
    FreeLibrary(lib_);
    lib_ = nullptr;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(peer.messages(1).size(), 1u);
    EXPECT_NE(peer.auth_log().find("ok=True"), std::string::npos);
    const std::string log = alerttest::read_file(root_.host("C:\\Logs\\Alerts\\alertsend.log"));
    // The log must exist and have content, or finding no password in it would prove nothing.
    EXPECT_NE(log.find("ModoAlerta: SMTP"), std::string::npos) << log;
    EXPECT_EQ(alerttest::read_file(root_.host("C:\\victim.txt")), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(root_.host("C:\\Logs\\Alerts\\alertsend.log")));
    std::string where;
    EXPECT_FALSE(found_under(root_.path(), marker, where)) << where;
    // The 16 password bytes encode to 22 characters plus "=="; the padding is left out of the
    // needle.
    EXPECT_FALSE(found_under(root_.path(), "TWFya2VyLVB3LTdmM2E5Yw", where)) << where; // base64
    EXPECT_EQ(out.find(marker), std::string::npos);
    EXPECT_EQ(err.find(marker), std::string::npos);
}

} // namespace
