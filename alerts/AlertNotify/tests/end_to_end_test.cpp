// ctest-label: peer
// A detection packet dispatched through the interface-manager stand-in reaches a real SMTP
// server as a localized mail: the writer binds IMBRIDGE.DLL through the common library's
// loader, the stand-in runs AlertNotify.dll, which sends through the real AlertSend.dll.
#include "alertsend_fixture.h"
#include "an_records.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class AlertNotifyEndToEnd : public alerttest::AlertSendFixture {
protected:
    void SetUp() override {
        AlertSendFixture::SetUp();
        const std::string folder = root_.host(install_);
        std::filesystem::copy_file(testsupport::tests_bin_dir() + "/alertnotify_writer",
                                   folder + "/anwriter.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        // The context path must stay the file that context() writes, C:\Case\context.bin. With
        // calls=mail the expected call log holds DoMailAlert and no network call.
        std::ofstream(folder + "/IMBRIDGE.remote")
            << "plugin=AlertNotify.dll\ncalls=mail\ncontext=C:\\Case\\context.bin\n";
        case_ = root_.host("C:\\Case");
        std::filesystem::create_directories(case_);
        // With 0 at +376 and 2 at +388 the mail reads "Virus." and "Moved to quarantine". The path
        // at +1232 arrives split into a LOCATION line and a File line.
        antest::Event e(7819, 1);
        e.text(116, "EICAR-Test").i32(376, 0).i32(388, 2).text(1232, "C:\\data\\x.exe");
        antest::WriteFile(case_ + "/packet.bin", e.bytes());
    }
    // The language number decides the separator and the charset the tests look for: 3 gives " : "
    // in iso-8859-15, 12 gives the full-width colon in gb18030. The labels themselves stay English
    // in both.
    void context(unsigned language) {
        antest::Context c = antest::MailContext(language, "admin@site.example", "127.0.0.1");
        antest::Context::put(c.c.mailSubject, "Detection on the network");
        antest::WriteFile(case_ + "/context.bin", c.bytes());
    }
    // Runs the writer; its output lines.
    std::vector<std::string> writer(const std::string& mode, const std::string& input) {
        const std::string out = case_ + "/writer.txt";
        // install_ is joined to the program name directly, so it has to end in a backslash. The
        // quotes keep paths with spaces in one argument.
        std::string line =
            "\"" + install_ + "anwriter.exe\" " + mode + " \"" + input + "\" \"" + out + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // ASSERT_TRUE needs a function that returns void, so a failed start is recorded here and
        // the null process handle below ends the call with an empty list.
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        if (!pi.hProcess)
            return {};
        // After 60 seconds the test is marked as failed, but the lines written so far are still
        // read and returned.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0) << "the writer hangs";
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::vector<std::string> lines;
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    static std::string computer() {
        char name[128] = {};
        DWORD size = sizeof name;
        GetComputerNameA(name, &size);
        return name;
    }

    std::string case_;
};

// The comparison is exact, so a missing, extra or reordered call fails the test. The killed-server
// test expects the same list, so "DoMailAlert 0" alone does not prove that a mail was delivered.
const std::vector<std::string> kDelivered = {"dispatch 0",    "terminate 0", "Initialize 0",
                                             "DoMailAlert 0", "Finalize 0",  "end"};

TEST_F(AlertNotifyEndToEnd, FrenchSeparatorArrivesAsParsedMime) {
    alerttest::SmtpPeer peer({});
    services(peer.port());
    context(3);
    EXPECT_EQ(writer("dispatch", case_ + "/packet.bin"), kDelivered);
    const auto reports = peer.messages(1);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& r = reports[0];
    EXPECT_EQ(alerttest::json_field(r, "subject"), "Detection on the network");
    EXPECT_EQ(alerttest::json_field(r, "to"), "admin@site.example");
    EXPECT_EQ(alerttest::json_field(r, "mime"), "1.0");
    EXPECT_NE(r.find("\"defects\": \"0\""), std::string::npos) << r;
    // The formatter's own text has no break after the RESULTS line; the body read back from the
    // mail ends with one.
    EXPECT_EQ(alerttest::json_field(r, "body"),
              "Qimra Shield has detected the following threat:\nType : Virus.\nName : EICAR-Test\n"
              "COMPUTER : " +
                  computer() +
                  "\nLOCATION : C:\\data\\\nFile : x.exe\nRESULTS : Moved to quarantine\n");
    const std::string eml = alerttest::read_file(alerttest::json_field(r, "file"));
    EXPECT_NE(eml.find("charset=\"iso-8859-15\""), std::string::npos) << eml;

    // The received text leaves again as an SNMP trap, through the sender's queue.
    alerttest::TrapReceiver receiver;
    testsupport::reg_dword(alerttest::kSettingsKey, "SnmpTrapPort",
                           static_cast<unsigned>(receiver.port()));
    const std::string body = alerttest::json_field(r, "body");
    // Only the first line of the body, up to its first break, goes into the trap.
    antest::WriteFile(case_ + "/trap.txt", body.substr(0, body.find('\n')));
    EXPECT_EQ(writer("trap", case_ + "/trap.txt"),
              (std::vector<std::string>{"post 0", "finish 0", "end"}));
    const std::string trap = receiver.wait_trap(10000);
    const std::string binding = ".1.3.6.1.2.1.1.1.0 = STRING: \"";
    const size_t first = trap.find(binding);
    ASSERT_NE(first, std::string::npos) << trap;
    // The trap carries this OID (sysDescr.0) twice, and the text is expected in the second
    // binding. Searching from first + 1 steps past the first match.
    const size_t second = trap.find(binding, first + 1);
    ASSERT_NE(second, std::string::npos) << trap;
    // 47 is the length of the expected sentence, so whatever follows it in the binding is not
    // compared.
    EXPECT_EQ(trap.compare(second + binding.size(), 47,
                           "Qimra Shield has detected the following threat:"),
              0)
        << trap;
}

TEST_F(AlertNotifyEndToEnd, ChineseSeparatorArrivesThroughGb18030) {
    alerttest::SmtpPeer peer({});
    services(peer.port());
    context(12);
    EXPECT_EQ(writer("dispatch", case_ + "/packet.bin"), kDelivered);
    const auto reports = peer.messages(1);
    ASSERT_EQ(reports.size(), 1u);
    const std::string body = alerttest::json_field(reports[0], "body");
    // EF BC 9A is the full-width colon U+FF1A in UTF-8. A hex escape runs on through every
    // following hex digit: V and M end it here, while a word starting with A to F would be
    // swallowed.
    EXPECT_NE(body.find("Type\xEF\xBC\x9AVirus.\n"), std::string::npos) << body;
    EXPECT_NE(body.find("RESULTS\xEF\xBC\x9AMoved to quarantine"), std::string::npos) << body;
    const std::string eml = alerttest::read_file(alerttest::json_field(reports[0], "file"));
    EXPECT_NE(eml.find("charset=\"gb18030\""), std::string::npos) << eml;
    // The colon in gb18030 on the wire, as 8-bit text or quoted-printable.
    EXPECT_TRUE(eml.find("\xA3\xBA") != std::string::npos ||
                eml.find("=A3=BA") != std::string::npos)
        << eml;
}

TEST_F(AlertNotifyEndToEnd, PeerKilledInsideDataDoesNotHang) {
    alerttest::SmtpPeer peer({"--script", "--stall", "END"});
    services(peer.port());
    context(1);
    std::vector<std::string> out;
    // writer() blocks until the program ends, so it runs on its own thread while this one polls
    // the peer for up to 200 x 50 ms, 10 seconds. The thread fills out, which may be read only
    // after join().
    std::thread run([&] { out = writer("dispatch", case_ + "/packet.bin"); });
    // Once the whole text is in, the server dies before it answers.
    for (int i = 0; i < 200 && peer.commands().find("\n.\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This has to be an EXPECT: an ASSERT would return with the thread still joinable, and
    // destroying it in that state ends the whole test program.
    EXPECT_NE(peer.commands().find("\n.\n"), std::string::npos) << peer.commands();
    peer.child().stop();
    run.join();
    // A lost server leaves every return code at 0; the test shows that the calls come back, not
    // that the mail arrived.
    EXPECT_EQ(out, kDelivered);
}

} // namespace
