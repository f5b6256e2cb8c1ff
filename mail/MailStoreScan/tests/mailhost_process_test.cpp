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

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        PROCESS_INFORMATION pi = Start(variant, script, "host");
        EXPECT_EQ(Finish(pi), 0u);
        return Results("host");
    }

    // Starts MailHost.exe over a script without waiting for it.
    PROCESS_INFORMATION Start(const std::string& variant, const std::string& script,
                              const std::string& name) {
        std::string scriptFile = root_.host("C:\\" + name + "-script.txt");
        std::string resultFile = root_.host("C:\\" + name + "-results.txt");
        std::ofstream(scriptFile, std::ios::trunc) << script;
        std::remove(resultFile.c_str());
        std::string line = "\"" + testsupport::tests_bin_dir() + "/mailhost/" + variant +
                           "/MailHost.exe\" \"" + scriptFile + "\" \"" + resultFile + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }
    std::vector<std::string> Results(const std::string& name) {
        std::vector<std::string> lines;
        std::ifstream in(root_.host("C:\\" + name + "-results.txt"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Waits (60 s at most) until the host has written `line`.
    bool WaitForLine(const std::string& name, const std::string& line) {
        for (int i = 0; i < 600; ++i) {
            for (const auto& l : Results(name))
                if (l == line)
                    return true;
            Sleep(100);
        }
        return false;
    }
    static DWORD Finish(PROCESS_INFORMATION& pi) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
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

// The scan button on the viewer's selection: the selected message and the selected folder with
// its subfolder are scanned on the worker, the release waits for it, the rest is left alone.
TEST_F(MailHostProcess, OnDemandScanOfTheViewersSelection) {
    const std::string profiles = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                 "Windows Messaging Subsystem\\Profiles";
    testsupport::reg_sz(profiles + "\\Main", "StoreFolder", "C:\\Store");
    testsupport::reg_sz(profiles, "DefaultProfile", "Main");
    mailcfg::MailClientConfig block{};
    ASSERT_EQ(mailcfg::LoadBlockFile(mailcfg::UserCopyPath(), block), mailcfg::FileRead::Loaded);
    mailcfg::WriteU32(block, mailcfg::field::kOnDemandAction, 2);
    block.bytes[44656] = 1; // every extension
    block.bytes[54009] = 1; // viruses
    ASSERT_TRUE(mailcfg::SaveBlockFile(mailcfg::UserCopyPath(), block));
    fs::create_directories(root_.host("C:\\Store\\Archive\\Old"));
    const char* files[] = {"C:\\Store\\Inbox\\a.eml", "C:\\Store\\Inbox\\b.eml",
                           "C:\\Store\\Archive\\c.eml", "C:\\Store\\Archive\\Old\\d.eml"};
    for (const char* f : files)
        Put(f, Message("bill.com", testpatterns::test_file()));
    auto scanned = [&](const char* f) {
        std::string body;
        std::vector<std::string> names;
        return mailtest::ReadBackMessage(Get(f), body, names) && names.empty();
    };
    // The scan runs on the extension's worker: the host holds its object until the selected
    // messages are clean (a release during the scan cancels it).
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "MailHostScanDone");
    ASSERT_NE(go, nullptr);
    PROCESS_INFORMATION pi =
        Start("12_6212",
              "install 2\nscan C:\\Store\\Inbox\\a.eml;C:\\Store\\Archive\npause "
              "MailHostScanDone\nrelease\n",
              "scan");
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
        done = scanned(files[0]) && scanned(files[2]) && scanned(files[3]);
        if (!done)
            Sleep(100);
    }
    SetEvent(go);
    EXPECT_EQ(Finish(pi), 0u);
    CloseHandle(go);
    EXPECT_TRUE(done) << "the selected message and folders are scanned";
    const std::vector<std::string> expected = {"install 2 0x00000000", "scan 2 0x00000000",
                                               "pause MailHostScanDone", "go", "release 0"};
    EXPECT_EQ(Results("scan"), expected);
    EXPECT_FALSE(scanned(files[1])) << "an unselected message is left alone";
}

// The side file's hex text of a stored value, as bytes.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A value of a message's side file ("" when absent).
std::string SideValue(const std::string& side, const std::string& key) {
    size_t at = side.find(key + "=");
    if (at == std::string::npos)
        return {};
    size_t end = side.find('\n', at);
    std::string value =
        side.substr(at + key.size() + 1,
                    end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    if (!value.empty() && value.back() == '\r')
        value.pop_back();
    return value;
}

// The plain-body notice goes through the messaging library: the text in front of the body, the
// rendered attachment's position moved past it, the RTF made again from the new body, the view
// mark set.
TEST_F(MailHostProcess, AnInfectedMessageGetsItsNoticeOverTheMessagingInterface) {
    std::string text = Message("bill.com", testpatterns::test_file());
    const std::string clean =
        "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
        "filename=\"notes.txt\"\r\nX-Rendering-Position: 5\r\n\r\nplain notes\r\n";
    text.insert(text.rfind("--XX--"), clean);
    Put("C:\\Store\\Inbox\\m1.eml", text);
    // The message keeps RTF (the stored uncompressed form) that no longer follows the body.
    std::string rtf = "{\\rtf1 Please pay.}";
    std::string stored(16, '\0');
    uint32_t words[4] = {uint32_t(rtf.size() + 12), uint32_t(rtf.size()), 0x414C454Du, 0};
    std::memcpy(stored.data(), words, 16);
    stored += rtf;
    std::string hex;
    for (unsigned char c : stored) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    Put("C:\\Store\\Inbox\\m1.eml.props", "@RtfCompressed=" + hex + "\n@RtfInSync=1\n");

    auto lines = Host("12_6212", "install 2\ninstall 7\ndeliver C:\\Store\\Inbox\nrelease\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "deliver 0x00000001");

    std::string raw = Get("C:\\Store\\Inbox\\m1.eml"), body;
    std::vector<std::string> names;
    ASSERT_TRUE(mailtest::ReadBackMessage(raw, body, names));
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
    size_t notice = body.find(std::string(76, '#')), pay = body.find("Please pay.");
    ASSERT_NE(notice, std::string::npos) << body;
    ASSERT_NE(pay, std::string::npos) << body;
    EXPECT_LT(notice, pay) << "the notice goes in front of the body";
    EXPECT_NE(body.find("bill.com"), std::string::npos) << body;
    // The notice goes in as ANSI text and reads back as the same characters.
    EXPECT_NE(body.find("Notificación"), std::string::npos) << body;
    size_t header = raw.find("X-Rendering-Position: ");
    ASSERT_NE(header, std::string::npos) << raw;
    EXPECT_GT(std::stol(raw.substr(header + 22)), 5 + 76) << "moved past the notice";

    std::string side = Get("C:\\Store\\Inbox\\m1.eml.props");
    EXPECT_EQ(SideValue(side, "PR_CLTEEX_MSG_VIEW_MARK"), "1") << side;
    EXPECT_EQ(SideValue(side, "@RtfInSync"), "1") << side;
    std::string synced = Unhex(SideValue(side, "@RtfCompressed"));
    ASSERT_GT(synced.size(), 16u) << side;
    EXPECT_NE(synced.find("bill.com", 16), std::string::npos) << "the RTF follows the new body";
    EXPECT_NE(synced.find("Please pay.", 16), std::string::npos);
}

// The configuration comes from another process: the test publishes a block in the source's
// mapping; the holder in MailHost.exe takes the next one on the change event, the next event's
// client acknowledges it and the analysed-message cache empties; the holder's copy is then read
// by the switches library in this process.
TEST_F(MailHostProcess, ConfigurationPublishedByAnotherProcess) {
    fs::copy_file(testsupport::build_bin_dir() + "/KLTEXCFG.DLL",
                  root_.host(install_ + "KLTEXCFG.DLL"), fs::copy_options::overwrite_existing);
    setenv("WINLAYER_MAIL_RETRY_MS", "1", 1);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, mailcfg::kBlockSize,
                           mailcfg::KernelName("KLTEXCFGFILEMAPPING").c_str());
    ASSERT_NE(mapping, nullptr);
    static mailcfg::MailClientConfig block;
    auto publish = [&](bool everyExtension) {
        mailcfg::FillDefaults(block, install_, 2);
        block.bytes[mailcfg::field::kNotices] = 1;
        block.bytes[mailcfg::field::kRealTimeOn] = 1;
        block.bytes[mailcfg::field::kRealTimeVirus] = 1;
        mailcfg::WriteU32(block, mailcfg::field::kRealTimeAction, 2);
        mailcfg::WriteU32(block, mailcfg::field::kRealTimeSecondAction, 2);
        std::memset(block.bytes + 42590, 0, 512); // no extension list
        block.bytes[42589] = 0;                   // no OLE check
        block.bytes[42588] = everyExtension ? 1 : 0;
        block.bytes[mailcfg::field::kFilterMimeMismatch] = everyExtension ? 1 : 0;
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, mailcfg::kBlockSize);
        ASSERT_NE(view, nullptr);
        std::memcpy(view, block.bytes, mailcfg::kBlockSize);
        UnmapViewOfFile(view);
    };
    publish(false);
    // The holder starts from the user's copy: the same block.
    ASSERT_TRUE(mailcfg::SaveBlockFile(mailcfg::UserCopyPath(), block));
    Put("C:\\Store\\Inbox\\m1.eml", Message("bill.com", testpatterns::test_file()));
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "MailHostGo");
    ASSERT_NE(go, nullptr);

    // Attachments are not analysed yet: the first read caches the message, the second hits.
    PROCESS_INFORMATION host = Start("12_6212",
                                     "install 2\ninstall 7\nread C:\\Store\\Inbox\n"
                                     "read C:\\Store\\Inbox\npause MailHostGo\n"
                                     "read C:\\Store\\Inbox\nrelease\n",
                                     "config");
    ASSERT_TRUE(WaitForLine("config", "pause MailHostGo"));
    std::string body;
    std::vector<std::string> names;
    ASSERT_TRUE(mailtest::ReadBackMessage(Get("C:\\Store\\Inbox\\m1.eml"), body, names));
    EXPECT_EQ(names, std::vector<std::string>{"bill.com"});

    // Every extension from now on: the holder's thread takes the block and keeps its copy.
    publish(true);
    HANDLE change =
        OpenEventA(EVENT_MODIFY_STATE, FALSE, mailcfg::KernelName("KLTEXCHCFG_EVENT").c_str());
    ASSERT_NE(change, nullptr);
    SetEvent(change);
    CloseHandle(change);
    static mailcfg::MailClientConfig copy;
    bool taken = false;
    for (int i = 0; i < 600 && !taken; ++i) {
        taken =
            mailcfg::LoadBlockFile(mailcfg::UserCopyPath(), copy) == mailcfg::FileRead::Loaded &&
            copy.bytes[42588] == 1;
        if (!taken)
            Sleep(100);
    }
    ASSERT_TRUE(taken) << "the holder took the published block";
    SetEvent(go);
    EXPECT_EQ(Finish(host), 0u);
    CloseHandle(go);
    const std::vector<std::string> expected = {"install 2 0x00000000",
                                               "install 7 0x00000000",
                                               "read 0x00000001",
                                               "read 0x00000001",
                                               "pause MailHostGo",
                                               "go",
                                               "read 0x00000001",
                                               "release 0",
                                               "release 0"};
    EXPECT_EQ(Results("config"), expected);
    names.clear();
    ASSERT_TRUE(mailtest::ReadBackMessage(Get("C:\\Store\\Inbox\\m1.eml"), body, names));
    EXPECT_TRUE(names.empty()) << "the cache emptied with the change: analysed again";
    unsetenv("WINLAYER_MAIL_RETRY_MS");

    // Without the mapping the switches library reads the copy the host's holder kept.
    CloseHandle(mapping);
    HMODULE cfg = LoadLibraryA((install_ + "MailStoreCfg.dll").c_str());
    ASSERT_NE(cfg, nullptr);
    auto filter = reinterpret_cast<int (*)(int, int*)>(
        GetProcAddress(cfg, "MailStoreCfg_GetIsActiveContentFilter"));
    ASSERT_NE(filter, nullptr);
    int active = -1;
    EXPECT_EQ(filter(0, &active), 0);
    EXPECT_EQ(active, 1);
    FreeLibrary(cfg);
}

// A holder's process killed while it holds the configuration mutex blocks no later process.
TEST_F(MailHostProcess, AKilledHolderOfTheConfigurationMutexBlocksNobody) {
    PROCESS_INFORMATION holder =
        Start("12_6212", "lock " + mailcfg::KernelName("config.lck") + "\n", "holder");
    ASSERT_TRUE(WaitForLine("holder", "locked"));
    // This process keeps the mutex in existence, so the next one finds it abandoned.
    HANDLE kept = OpenMutexA(SYNCHRONIZE, FALSE, mailcfg::KernelName("config.lck").c_str());
    ASSERT_NE(kept, nullptr);
    TerminateProcess(holder.hProcess, 9);
    Finish(holder);

    Put("C:\\Store\\Inbox\\m1.eml", Message("bill.com", testpatterns::test_file()));
    auto lines = Host("12_6212", "install 2\ninstall 7\ndeliver C:\\Store\\Inbox\nrelease\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "deliver 0x00000001");
    std::string body;
    std::vector<std::string> names;
    ASSERT_TRUE(mailtest::ReadBackMessage(Get("C:\\Store\\Inbox\\m1.eml"), body, names));
    EXPECT_TRUE(names.empty()) << "the configuration was read under the abandoned mutex";
    CloseHandle(kept);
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
