// ctest-label: process
// The stand-in mail client MailHost.exe loads the extension in its own process from the mail
// product's folder, installs it in its contexts and delivers the messages of a store folder
// through it: a message with an infected attachment arrives without it, with the notice, and
// the last release unloads the extension.
#include "mailconfig/block_file.h"
#include "mailconfig/config_block.h"
#include "gmime_reader.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string Message(const std::string& name, const std::string& content) {
    return "From: Sender <sender@example.test>\r\nTo: reader@example.test\r\nSubject: Invoice"
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
           "--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nPlease pay.\r\n"
           "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
           "attachment; filename=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(content) +
           "\r\n--XX--\r\n";
}

class MailHostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        Put(install_ + "klt.sig", testpatterns::test_sigfile());
        // The configuration source and the translation library of the tests.
        Copy("excfg", "KLTEXCFG.DLL");
        Copy("lingo", "Lingo5.dll");
        Copy("plug", "MailStorePlug.DLL");
        Copy("aurexch", "AUREXCH.DLL");
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Mail Shield", "PATH",
                            install_.substr(0, install_.size() - 1));
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Setup", "Path", install_);
        fs::create_directories(root_.host("C:\\Store\\Inbox"));
        // The user's copy of the configuration: real-time protection deletes infected parts.
        mailcfg::MailClientConfig block{};
        mailcfg::FillDefaults(block, install_, 2);
        block.bytes[mailcfg::field::kNotices] = 1;
        block.bytes[mailcfg::field::kRealTimeOn] = 1;
        block.bytes[mailcfg::field::kRealTimeVirus] = 1;
        block.bytes[42588] = 1; // every extension
        mailcfg::WriteU32(block, mailcfg::field::kRealTimeAction, 2);
        mailcfg::WriteU32(block, mailcfg::field::kRealTimeSecondAction, 2);
        ASSERT_TRUE(mailcfg::SaveBlockFile(mailcfg::UserCopyPath(), block));
    }
    void Copy(const char* variant, const char* file) {
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/mail/" + variant + "/" + file,
                      root_.host(install_ + file), fs::copy_options::overwrite_existing);
    }
    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(root_.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    std::string Get(const std::string& windows) {
        std::ifstream in(root_.host(windows), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs MailHost.exe of a client version over a script; its result lines.
    std::vector<std::string> Host(const std::string& variant, const std::string& script) {
        std::string scriptFile = root_.host("C:\\host-script.txt");
        std::string resultFile = root_.host("C:\\host-results.txt");
        std::ofstream(scriptFile, std::ios::trunc) << script;
        std::string line = "\"" + testsupport::tests_bin_dir() + "/mailhost/" + variant +
                           "/MailHost.exe\" \"" + scriptFile + "\" \"" + resultFile + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::vector<std::string> lines;
        std::ifstream in(resultFile);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testsupport::TempRoot root_;
    std::string install_;
};

TEST_F(MailHostProcess, ADeliveredInfectedAttachmentIsDeletedThroughTheExtension) {
    Put("C:\\Store\\Inbox\\m1.eml", Message("bill.com", testpatterns::test_file()));
    Put("C:\\Store\\Inbox\\m2.eml", Message("notes.txt", "nothing to see here"));
    auto lines = Host("12_6212", "install 2\ninstall 7\ndeliver C:\\Store\\Inbox\nrelease\n");
    const std::vector<std::string> expected = {"install 2 0x00000000",
                                               "install 7 0x00000000",
                                               "deliver 0x00000001",
                                               "deliver 0x00000001",
                                               "release 0",
                                               "release 0"};
    EXPECT_EQ(lines, expected);

    std::string body;
    std::vector<std::string> names;
    ASSERT_TRUE(mailtest::ReadBackMessage(Get("C:\\Store\\Inbox\\m1.eml"), body, names));
    EXPECT_TRUE(names.empty()) << "the infected attachment is gone";
    EXPECT_NE(body.find("bill.com"), std::string::npos) << body;
    EXPECT_NE(body.find("Please pay."), std::string::npos) << body;
    ASSERT_TRUE(mailtest::ReadBackMessage(Get("C:\\Store\\Inbox\\m2.eml"), body, names));
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "the clean message keeps its part";
}

TEST_F(MailHostProcess, InstallByContextInEveryClientVersion) {
    for (const char* variant : {"8_0", "12_6212"}) {
        auto lines = Host(variant, "install 0\ninstall 3\ninstall 6\ninstall 12\ninstall 13\n"
                                   "release\n");
        const std::vector<std::string> expected = {"install 0 0x00000001",
                                                   "install 3 0x00000001",
                                                   "install 6 0x00000000",
                                                   "install 12 0x00000000",
                                                   "install 13 0x00000001",
                                                   "release 0",
                                                   "release 0",
                                                   "release 0",
                                                   "release 0",
                                                   "release 0"};
        EXPECT_EQ(lines, expected) << variant;
    }
}

} // namespace
