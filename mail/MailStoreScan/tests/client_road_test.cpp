// A message of the folder-backed store, written by the test as internet text, delivered to the
// analysis client over the installed engine, mail API stand-in, interface manager, counters and
// quarantine manager: the infected attachment is acted on as configured, the notice is in the
// body, the view mark is set, the statistics and usage counters move and one detection is
// notified; read again, the cache answers and nothing is sent twice.
#include "mailstorescan/client.h"

#include "KLTEXCOM.h"
#include "entry/process_state.h"
#include "mailstorescan/exchext.h"
#include "common/imbridge_mod.h"
#include "mailconfig/config_block.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/file_cache.h"
#include "mailstorescan/message_notice.h"
#include "mailstorescan/statistics.h"
#include "gmime_reader.h"
#include "store_entry_ids.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using mailscan::CCliente;

// The forwarders take machine words, so pointers are passed as integers. Nothing is kept alive by
// this: the object must last as long as the callee uses it.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}
using Control = int (*)(int, const char*, long long, char*, unsigned);
struct EngineInit {
    uint32_t size;
    const char* identity1;
    const char* identity2;
};

// Three bytes become four characters, and EVP_EncodeBlock also writes a terminator, which the
// extra byte holds. For the 14 bytes of "soup and bread" that is 4 * 5 + 1 = 21, cut back to 20 at
// the end.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// A message with a body of `bodyType` and one attachment.
std::string Message(const std::string& subject, const std::string& bodyType,
                    const std::string& body, const std::string& name, const std::string& content) {
    // The boundary is fixed, so the body must not contain a line starting with "--XX"; the
    // attachment cannot, because base64 has no hyphen. The name goes between quotes as it stands
    // and so must not contain a quote itself.
    return "From: Sender <sender@example.test>\r\nTo: reader@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
           "--XX\r\nContent-Type: " +
           bodyType + "; charset=us-ascii\r\n\r\n" + body +
           "\r\n--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
           "attachment; filename=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(content) +
           "\r\n--XX--\r\n";
}

// Builds a working installation in a temporary root and starts the parts the client needs, so a
// test writes a message file, lets a client analyse it and then looks at the file, the packets
// sent and the counters. Much of that state belongs to the process, hence the resets in SetUp and
// the unloads in TearDown.
class MailClientRoad : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // The signature file has to be in place before the analysis system starts below, so that
        // the engine can recognise the test pattern. install_ ends with a backslash, so names are
        // simply appended.
        Put(install_ + "klt.sig", testpatterns::test_sigfile());
        fs::create_directories(root_.host("C:\\Store\\Inbox"));
        fs::create_directories(root_.host("C:\\Shield"));
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Mail Shield", "PATH",
                            "C:\\Shield");
        // The engine library must be bound first: the initialisation calls that follow are
        // forwarders, which give fixed values and reach nothing while it is unbound.
        ASSERT_EQ(CargarEngineAccess(nullptr, install_.c_str(), 0, nullptr), 0);
        std::string folder = install_.substr(0, install_.size() - 1);
        // Static, so the structure stays valid after SetUp returns, while the system started from
        // it is still in use.
        static EngineInit init{12, "mail", "client"};
        context_ =
            reinterpret_cast<void*>(AS_InitializeAnalysisSystem(W(&init), W(folder.c_str()), 0));
        ASSERT_NE(context_, nullptr);
        // The four subsystems are started on the context just made, and TearDown frees them before
        // the context itself.
        ASSERT_EQ(AVS_InitializeAntiviralSubsystem(W(context_), 0, 0), 0);
        ASSERT_EQ(FSS_InitializeFileScanningSubsystem(W(context_), 0, 0), 0);
        ASSERT_EQ(MFS_InitializeMsgFilteringSubsystem(W(context_), 0), 0);
        ASSERT_EQ(ADS_InitializeAnomalyDetectionSubsystem(W(context_), 0, 0), 0);
        ASSERT_EQ(CargarKltCntrs(0, install_.c_str()), 0);
        KLTCOUNT_Initialize();
        ASSERT_EQ(CargarKltExCom(0, install_.c_str(), 0), 0);
        ASSERT_EQ(CargarVrxMbldr(0, install_.c_str()), 0);
        ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, install_.c_str(), 0, nullptr), 0);
        manager_ = IMBRIDGE_MOD_ImInitializeInterfaceManager();
        // The client code sends its notifications through this handle, so TearDown clears it there
        // before ending the manager.
        mailscan::EstablecerManejadorImanager(manager_);
        // GetModuleHandleA requires that the library is already loaded, so this has to follow the
        // initialisation of the bridge above.
        im_ = reinterpret_cast<Control>(
            GetProcAddress(GetModuleHandleA("IMBRIDGE.DLL"), "IMBRIDGE_TestControl"));
        ASSERT_NE(im_, nullptr);
        // Clears what earlier tests in the same process recorded, so that packet counts start at
        // zero.
        im_(0, nullptr, 0, nullptr, 0);
        // Cache, statistics and the remembered configuration are shared by the clients of the
        // process. Left over from another test, they could turn an analysis into a cache hit or
        // keep the settings below from reaching the engine.
        Cache().ResetearCache();
        CEstadisticas().Resetear();
        CCliente::OlvidarConfiguracion();

        // The defaults are written first, since they would otherwise overwrite the switches set
        // after them.
        mailcfg::FillDefaults(block_, install_, 2);
        block_.bytes[mailcfg::field::kNotices] = 1;
        block_.bytes[mailcfg::field::kRealTimeOn] = 1;
        block_.bytes[mailcfg::field::kRealTimeVirus] = 1;
        block_.bytes[42588] = 1; // every extension
        // Action 2 deletes the infected attachment; tests that want quarantine change it to 3.
        mailcfg::WriteU32(block_, mailcfg::field::kRealTimeAction, 2);
        mailcfg::WriteU32(block_, mailcfg::field::kRealTimeSecondAction, 2);
    }
    // The framework runs this even when an ASSERT stopped SetUp halfway, which is why the manager
    // and the context are checked before they are freed.
    void TearDown() override {
        // The flag is set after the quarantine manager was initialised, so it is finalised just in
        // that case, and while its library is still bound.
        if (quarantine_)
            mailbind::MGC_Finalize();
        DescargarQuarManager();
        DescargarPlgClin();
        mailscan::EstablecerPluginCuarentena(false);
        mailscan::EstablecerManejadorImanager(nullptr);
        if (manager_)
            IMBRIDGE_MOD_ImTerminateInterfaceManager(manager_);
        IMBRIDGE_MOD_Finalizar();
        DescargarKltExCom();
        DescargarVrxMbldr();
        KLTCOUNT_Finalize();
        DescargarKltCntrs();
        // The subsystems go before the analysis system they were started on, and the engine
        // library is unloaded last because these calls pass through it.
        if (context_) {
            AVS_FreeAntiviralSubsystem(W(context_));
            FSS_FreeFileScanningSubsystem(W(context_));
            MFS_FreeMsgFilteringSubsystem(W(context_));
            ADS_FreeAnomalyDetectionSubsystem(W(context_));
            AS_FreeAnalysisSystem(W(context_));
        }
        DescargarEngineAccess();
    }
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // when the next line runs. The folder must already exist.
    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(root_.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    // A file that does not exist reads as an empty text, so a check that something is found also
    // fails when the file is missing.
    std::string Get(const std::string& windows) {
        std::ifstream in(root_.host(windows), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Delivers or opens the one message of the inbox.
    // A setting of an analysis stand-in ("vrxmfs.dll", "vrxads.dll").
    void Setting(const char* library, const char* name, long long value) {
        std::string control =
            std::string(library).substr(0, std::string(library).find('.')) + "_TestControl";
        auto c =
            reinterpret_cast<Control>(GetProcAddress(GetModuleHandleA(library), control.c_str()));
        ASSERT_NE(c, nullptr) << library;
        c(8, name, value, nullptr, 0);
    }
    // The recording progress window: the answers it gives and the number of calls it took.
    struct RecordingWindow {
        void (*answers)(const char*) = nullptr;
        int (*count)() = nullptr;
    };
    // It uses ASSERT, which leaves just this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. They must also call DescargarKltEx themselves, because the
    // fixture's TearDown does not release this binding.
    void BindRecordingWindow(RecordingWindow& w) {
        ASSERT_EQ(
            CargarKltEx(0, (testsupport::tests_bin_dir() + "/testlibs/mail/plug/").c_str(), true),
            0);
        HMODULE plug = GetModuleHandleA("MailStorePlug.DLL");
        w.answers =
            reinterpret_cast<void (*)(const char*)>(GetProcAddress(plug, "Recording_Answers"));
        w.count = reinterpret_cast<int (*)()>(GetProcAddress(plug, "Recording_Count"));
        ASSERT_TRUE(w.answers && w.count);
    }
    // Copies out the packet with index n, counted from 0, and cuts the text to the length
    // reported. A result of zero or less gives an empty text.
    std::string Packet(int n) {
        std::string p(8192, '\0');
        int length = im_(7, "ImDispatchRequest", n, p.data(), unsigned(p.size()));
        p.resize(size_t(length > 0 ? length : 0));
        return p;
    }
    // Reads four bytes of a packet at a byte offset. Copying avoids any alignment demand, and an
    // offset too near the end gives 0, so a short packet fails an expectation of another value.
    static uint32_t At(const std::string& p, size_t at) {
        uint32_t v = 0;
        if (p.size() >= at + 4)
            std::memcpy(&v, p.data() + at, 4);
        return v;
    }
    // Runs a new client over the message that the folder walk returns first, so tests using this
    // keep a single message in the inbox. Because the client is new each time, what carries over
    // between events is the cache, the statistics and the marks on the message.
    void Event(int mode, int kind = 2, const std::vector<std::string>& confidential = {}) {
        KltexWalk walk;
        KltexMessageRef* ref = nullptr;
        ASSERT_EQ(_Ex_ObtenerMensajesEnCarpeta(W("C:\\Store\\Inbox"), 1, W(&walk), W(&ref)), 0);
        // An on-access client; `mode` names the event, and `kind` is the product kind that some
        // rules depend on.
        CCliente client(context_, mailscan::kRealTime, mode, block_.bytes, kind);
        ASSERT_TRUE(client.MustAnalyse());
        if (!confidential.empty())
            client.SetConfidentialData(confidential);
        client.AnalizarIncomingDoc(ref, "Personal", "Inbox");
        // Copied into the fixture because the client ends with this function.
        hit_ = client.CacheHit();
        deleted_ = client.Deleted();
        // Code 1 opened the walk and code 3 ends it. The client is done with the message by then,
        // since `ref` came from the walk.
        _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    }
    int Packets() { return im_(6, "ImDispatchRequest", 0, nullptr, 0); }
    // Asks the counters library directly, by its export, and so reads what the client really
    // stored there. The daily value is requested for index 0.
    uint32_t Counter(uint32_t group, uint32_t item) {
        using Get = int (*)(uint32_t, uint32_t, uint32_t, uint32_t*);
        auto get = reinterpret_cast<Get>(
            GetProcAddress(GetModuleHandleA("KltCntrs.dll"), "KLTCOUNT_GetDailyCounterValue"));
        uint32_t value = 0;
        EXPECT_NE(get, nullptr);
        if (get)
            get(group, item, 0, &value); // today
        return value;
    }
    // The message as GMime reads it back: body text and attachment names.
    void ReadBack(const std::string& windows, std::string& body, std::vector<std::string>& names) {
        ASSERT_TRUE(mailtest::ReadBackMessage(Get(windows), body, names)) << windows;
    }

    testsupport::TempRoot root_;
    std::string install_;
    void* context_ = nullptr;
    HANDLE manager_ = nullptr;
    Control im_ = nullptr;
    bool quarantine_ = false, hit_ = false, deleted_ = false;
    mailcfg::MailClientConfig block_{};
};

// Follows one infected message through all its effects, then opens it twice. The delivery itself
// does not leave it in the cache: the first opening is still a miss.
TEST_F(MailClientRoad, DeliveredInfectedAttachmentIsDeletedNoticedMarkedCountedAndNotified) {
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Invoice", "text/plain", "Please pay.", "bill.com", testpatterns::test_file()));
    Event(mailscan::kDelivered);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_TRUE(names.empty()) << "the infected attachment is gone";
    EXPECT_NE(body.find("El archivo bill.com estaba infectado por el virus Virus.Test.File y ha "
                        "sido borrado"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("Please pay."), std::string::npos);
    // The mark is kept in a ".props" file beside the message, not in the message text.
    EXPECT_NE(Get("C:\\Store\\Inbox\\m1.eml.props").find(mailscan::kMarkView), std::string::npos);
    ASSERT_EQ(Packets(), 1);
    uint32_t stats[12] = {};
    // Leer copies the statistics into the array, so it has to be called again after each event to
    // see new values.
    CEstadisticas().Leer(stats);
    EXPECT_EQ(stats[1], 1u); // messages analysed
    EXPECT_EQ(stats[2], 1u); // messages changed
    EXPECT_EQ(stats[6], 2u); // the body and the attachment
    // The three counters are added because the test accepts the detection in any one of them, but
    // exactly once.
    EXPECT_EQ(Counter(2, 3) + Counter(2, 4) + Counter(2, 5), 1u) << "the virus usage counter";
    EXPECT_EQ(Counter(2, 0), 1u) << "one message under virus protection";

    // Opened twice: the first reading analyses the clean message and keeps it in the cache,
    // the second finds it there; no further packet either time.
    Event(mailscan::kOpened);
    EXPECT_FALSE(hit_);
    Event(mailscan::kOpened);
    EXPECT_TRUE(hit_);
    EXPECT_EQ(Packets(), 1);
    CEstadisticas().Leer(stats);
    EXPECT_EQ(stats[1], 2u) << "a cache hit counts no analysed message";
}

// With action 3 the attachment leaves the message as it does for deletion, but the notice speaks
// of quarantine and the packet carries a 1 at offset 6900.
TEST_F(MailClientRoad, QuarantinedToTheQuarantineManager) {
    ASSERT_EQ(CargarQuarManager(0, install_.c_str()), 0);
    ASSERT_EQ(mailbind::MGC_Initialize(3, W("C:\\Quarantine")), 0);
    // Set as soon as the initialisation succeeded, so that TearDown finalises the manager even if
    // a later check ends the test.
    quarantine_ = true;
    mailcfg::WriteU32(block_, mailcfg::field::kRealTimeAction, 3);
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Invoice", "text/plain", "Please pay.", "bill.com", testpatterns::test_file()));
    Event(mailscan::kDelivered, 2);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_TRUE(names.empty());
    EXPECT_NE(body.find("movido al área de cuarentena"), std::string::npos) << body;
    ASSERT_EQ(Packets(), 1);
    std::string p(8192, '\0');
    p.resize(size_t(im_(7, "ImDispatchRequest", 0, p.data(), unsigned(p.size()))));
    uint32_t quarantined = 0;
    std::memcpy(&quarantined, p.data() + 6900, 4);
    EXPECT_EQ(quarantined, 1u);
}

// An attachment name comes from the sender, so it must not become markup in the notice:
// "<b>x</b>.com" has to appear with its angle brackets written as entities.
TEST_F(MailClientRoad, HtmlOnlyBodyTakesTheNoticeWithNamesEscaped) {
    Put("C:\\Store\\Inbox\\m1.eml", Message("Hi", "text/html", "<html><body>Hello</body></html>",
                                            "<b>x</b>.com", testpatterns::test_file()));
    Event(mailscan::kDelivered);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_TRUE(names.empty());
    EXPECT_NE(body.find("El archivo &lt;b&gt;x&lt;/b&gt;.com estaba infectado"), std::string::npos)
        << body;
    EXPECT_EQ(body.find("<b>x</b>"), std::string::npos) << body;
    EXPECT_NE(body.find("<BR>"), std::string::npos);
}

// A clean message must be left byte for byte as it was, with no ".props" file beside it and
// nothing sent. The second opening is then answered from the cache.
TEST_F(MailClientRoad, CleanMessageIsLeftAloneAndCached) {
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Lunch", "text/plain", "See you.", "menu.txt", "soup and bread"));
    std::string before = Get("C:\\Store\\Inbox\\m1.eml");
    Event(mailscan::kOpened);
    EXPECT_EQ(Get("C:\\Store\\Inbox\\m1.eml"), before);
    EXPECT_FALSE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml.props")));
    EXPECT_EQ(Packets(), 0);
    Event(mailscan::kOpened);
    EXPECT_TRUE(hit_);
}

// A failed judgement must not be remembered as clean. The failure is set for one call: the first
// opening loses the body's result, the second analyses everything and stores it, and the third is
// a hit.
TEST_F(MailClientRoad, MessageTheEngineCouldNotJudgeStaysOutOfTheCache) {
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Lunch", "text/plain", "See you.", "menu.txt", "soup and bread"));
    auto avs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxavs.dll"), "vrxavs_TestControl"));
    ASSERT_NE(avs, nullptr);
    avs(1, "AVSDetectVirus", 1, nullptr, 0); // the body's judgement fails
    Event(mailscan::kOpened);
    EXPECT_FALSE(hit_);
    uint32_t stats[12] = {};
    CEstadisticas().Leer(stats);
    // Normally the body and the attachment count, which makes 2; the failed body leaves 1.
    EXPECT_EQ(stats[6], 1u) << "only the attachment counts as analysed";
    Event(mailscan::kOpened);
    EXPECT_FALSE(hit_) << "not cached: analysed again";
    Event(mailscan::kOpened);
    EXPECT_TRUE(hit_);
}

TEST_F(MailClientRoad, DoubleExtensionCaughtByTheContentFilter) {
    block_.bytes[42588] = 0; // only the listed extensions are scanned: none
    block_.bytes[mailcfg::field::kFilterDoubleExtension] = 1;
    mailcfg::WriteU32(block_, 42568, 2); // delete
    Setting("vrxads.dll", "anomaly_code", 24);
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Photos", "text/plain", "Look.", "x.txt.exe", "harmless bytes"));
    Event(mailscan::kDelivered);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_TRUE(names.empty()) << "the attachment caught by the filter is deleted";
    EXPECT_NE(body.find("El archivo x.txt.exe era potencialmente peligroso y ha sido borrado"),
              std::string::npos)
        << body;
    ASSERT_EQ(Packets(), 1);
    std::string p = Packet(0);
    // The packet is checked by byte offset, so a field added or moved ahead of these would fail
    // here even if the values were right.
    EXPECT_EQ(At(p, 36), 2u) << "content-filter mask";
    EXPECT_EQ(At(p, 456), 2u) << "reason 1000";
    EXPECT_EQ(At(p, 388), 3u) << "deleted";
    EXPECT_EQ(At(p, 376), 10u);
    uint32_t stats[12] = {};
    CEstadisticas().Leer(stats);
    EXPECT_EQ(stats[7], 1u);

    // The same name signed (".asc" last) is not a double extension.
    im_(0, nullptr, 0, nullptr, 0);
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Signed", "text/plain", "Look.", "x.txt.asc", "signature"));
    Event(mailscan::kDelivered);
    names.clear();
    body.clear();
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_EQ(names, std::vector<std::string>{"x.txt.asc"});
    EXPECT_EQ(Packets(), 0);
}

// One run per kind of fraud, with the matching switch on and the other off. The subject gets its
// tag, the message a mark, and the packet the category, at delivery but not again at opening.
TEST_F(MailClientRoad, PhishingAndHoaxMarksOncePerMessage) {
    struct Case {
        const char* label;
        long long kind;
        size_t switchAt;
        const char* subject;
        uint32_t category;
    } cases[] = {{"phishing", 7, 33688, "[PHISHING]:  Your bank", 16},
                 {"hoax", 4, 33682, "[HOAX]:  Your bank", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both switches are cleared first, so the one from the previous case cannot cause the
        // detection.
        block_.bytes[33688] = block_.bytes[33682] = 0;
        block_.bytes[c.switchAt] = 1;
        mailcfg::WriteU32(block_, 1708, 4); // phishing: report and mark
        Setting("vrxmfs.dll", "malicious_kind", c.kind);
        im_(0, nullptr, 0, nullptr, 0);
        Put("C:\\Store\\Inbox\\m1.eml",
            Message("Your bank", "text/plain", "Click here.", "note.txt", "plain words"));
        // The mark of the previous case would tell the client that notice was already given, so it
        // is removed along with rewriting the message.
        fs::remove(root_.host("C:\\Store\\Inbox\\m1.eml.props"));
        Event(mailscan::kDelivered);
        std::string eml = Get("C:\\Store\\Inbox\\m1.eml");
        EXPECT_NE(eml.find(std::string("Subject: ") + c.subject), std::string::npos) << eml;
        EXPECT_NE(Get("C:\\Store\\Inbox\\m1.eml.props").find(mailscan::kMarkFraud),
                  std::string::npos);
        ASSERT_EQ(Packets(), 1);
        EXPECT_EQ(At(Packet(0), 376), c.category);
        EXPECT_EQ(At(Packet(0), 972), 8u);
        // Opened later: the mark says the notice was given; nothing is sent again.
        Event(mailscan::kOpened);
        EXPECT_EQ(Packets(), 1);
        // A second tag in front of the first would show that the message was treated as new when
        // opened.
        EXPECT_EQ(Get("C:\\Store\\Inbox\\m1.eml").find("[PHISHING]:  [PHISHING]"),
                  std::string::npos);
    }
}

// The recorded calls of an analysis stand-in ("vrxmfs", "vrxvfs") under one name.
std::vector<std::string> Recorded(const char* library, const char* name) {
    std::string dll = std::string(library) + ".dll",
                control = std::string(library) + "_TestControl";
    auto c =
        reinterpret_cast<Control>(GetProcAddress(GetModuleHandleA(dll.c_str()), control.c_str()));
    std::vector<std::string> out;
    for (int i = 0, n = c ? c(6, name, 0, nullptr, 0) : 0; i < n; ++i) {
        char text[512] = {};
        c(7, name, i, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

// Clears the records before an event, so that the lists read afterwards belong to that event
// alone.
void ResetRecords(const char* library) {
    std::string dll = std::string(library) + ".dll",
                control = std::string(library) + "_TestControl";
    auto c =
        reinterpret_cast<Control>(GetProcAddress(GetModuleHandleA(dll.c_str()), control.c_str()));
    ASSERT_NE(c, nullptr) << library;
    c(0, nullptr, 0, nullptr, 0);
}

// Ends every record with a newline, so a search for "8 Quarterly\n" matches a record that ends
// there and not one with a longer text.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// Any one of three switches is enough to send the parts to the filtering family, and with none of
// them it must not be called. The records then show that the calls of one analysis share a single
// filtering message.
TEST_F(MailClientRoad, EachPartReachesTheFilteringMessageWithTheHeaders) {
    struct Case {
        const char* label;
        // Offset 0 doubles as "no switch", so the code below does not write to the block in that
        // case.
        size_t switchAt; // 0: hoax, phishing and message filtering all off
        bool filtered;
    } cases[] = {{"hoax", 33682, true},
                 {"phishing", 33688, true},
                 {"message filtering", 42585, true},
                 {"all off", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        block_.bytes[33682] = block_.bytes[33688] = block_.bytes[42585] = 0;
        if (c.switchAt)
            block_.bytes[c.switchAt] = 1;
        std::string eml = Message("Quarterly", "text/plain", "See the note.", "note.txt", "words");
        // The helper writes no Cc header, so one is inserted before the subject to see its name
        // passed on as well.
        eml.insert(eml.find("Subject:"), "Cc: Boss <boss@example.test>\r\n");
        Put("C:\\Store\\Inbox\\m1.eml", eml);
        fs::remove(root_.host("C:\\Store\\Inbox\\m1.eml.props"));
        ResetRecords("vrxmfs");
        ResetRecords("vrxvfs");
        Event(mailscan::kDelivered);
        auto first = Recorded("vrxmfs", "MFSFilterMsgContentFirst");
        auto next = Recorded("vrxmfs", "MFSFilterMsgContentNext");
        auto close = Recorded("vrxmfs", "MFSFilterMsgContentClose");
        if (!c.filtered) {
            EXPECT_TRUE(first.empty() && next.empty() && close.empty());
            continue;
        }
        // The body opens the filtering message, the attachment adds to it, and the message's
        // verdict and the close name the same filtering message.
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(next.size(), 1u);
        ASSERT_EQ(close.size(), 1u);
        // The close call is recorded with the filtering message as its sole argument, which makes
        // it the reference for the other records.
        const std::string message = close[0];
        EXPECT_NE(message, "0");
        // In this record the message is what follows the first space; in the verdict's record it
        // is what stands before it.
        EXPECT_EQ(next[0].substr(next[0].find(' ') + 1), message);
        // The malicious-message verdict is asked for hoax and phishing, so it is not expected when
        // message filtering alone is on.
        if (c.switchAt != 42585) {
            auto verdict = Recorded("vrxmfs", "MFSDetectMaliciousMsg");
            ASSERT_EQ(verdict.size(), 1u);
            EXPECT_EQ(verdict[0].substr(0, verdict[0].find(' ')), message);
        }
        std::string set = Joined(Recorded("vrxvfs", "VFSSetInfoString"));
        // A record is the item's number and its text. The last one is the charset: ansi_x3.4-1968
        // is the formal name of us-ascii, the charset the test message declares for its body.
        for (const char* item :
             {"6 sender@example.test\n", "7 reader@example.test\n", "9 Boss\n", "8 Quarterly\n",
              "5 text/plain\n", "12 text/plain\n", "10 attachment\n", "11 note.txt\n",
              "5 application/octet-stream\n", "19 ansi_x3.4-1968\n"})
            EXPECT_NE(set.find(item), std::string::npos) << item << " in\n" << set;
    }
}

TEST_F(MailClientRoad, ConfidentialCheckOpensAnEmptyFilteringMessage) {
    // Only the confidential-data check is on: no part reaches the filtering family, so the
    // check opens an empty part with the headers and asks about that filtering message.
    block_.bytes[mailcfg::field::kConfidentialData] = 1;
    block_.bytes[33682] = block_.bytes[33688] = block_.bytes[42585] = 0;
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Figures", "text/plain", "Nothing secret", "note.txt", "words"));
    ResetRecords("vrxmfs");
    ResetRecords("vrxvfs");
    Event(mailscan::kSending, 2, {"card number"});
    auto first = Recorded("vrxmfs", "MFSFilterMsgContentFirst");
    auto suspicious = Recorded("vrxmfs", "MFSDetectSuspiciousMsg");
    auto close = Recorded("vrxmfs", "MFSFilterMsgContentClose");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(suspicious.size(), 1u);
    ASSERT_EQ(close.size(), 1u);
    // The question about the message and the close must name the same filtering message, or the
    // one opened for the check would be left open.
    EXPECT_EQ(suspicious[0].substr(0, suspicious[0].find(' ')), close[0]);
    EXPECT_TRUE(Recorded("vrxmfs", "MFSFilterMsgContentNext").empty());
    std::string set = Joined(Recorded("vrxvfs", "VFSSetInfoString"));
    EXPECT_NE(set.find("8 Figures\n"), std::string::npos) << set;
}

// The machine's registered extensions, read when the process's analysis system starts its
// anomaly detection, reach the engine as the first-extension black list of the double-extension
// check.
TEST_F(MailClientRoad, RegisteredExtensionsOfTheMachineReachTheEngine) {
    // One name without a leading dot, which must be left out, and two with it, whose order is
    // checked below.
    for (const char* key : {"-mailtest", ".mailtest", ".zzmailtest"}) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Filled by the start and handed back at the release.
    mailentry::SubsystemFlags flags;
    // This second system is started beside the fixture's own, because the list is read while a
    // system of the process variant starts.
    void* system =
        mailentry::InicializarSistemaAnalisis(install_, flags, mailentry::Variant::kProcess);
    ASSERT_NE(system, nullptr);
    const std::string& list = ExtensionesRegistradas();
    // The list holds names each ended by a NUL, with one more NUL after the last, so even its
    // shortest valid form has two characters to look at.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.back(), '\0');
    EXPECT_EQ(list[list.size() - 2], '\0') << "a final NUL after the last name's";
    // The length 10 takes in the terminator, so the whole name has to match and not just the
    // beginning of a longer one.
    EXPECT_NE(list.find(std::string(".mailtest\0", 10)), std::string::npos);
    EXPECT_LT(list.find(".mailtest"), list.find(".zzmailtest")) << "in enumeration order";
    EXPECT_EQ(list.find("-mailtest"), std::string::npos) << "only names beginning with a dot";

    block_.bytes[41532] = 1; // double-extension white list on
    ResetRecords("vrxads");
    { CCliente client(system, mailscan::kRealTime, mailscan::kDelivered, block_.bytes, 2); }
    // Built from the C text, which stops at the first NUL, so this is the first name alone. The
    // recorded setting is compared with that, since the records are C texts too.
    const std::string first(list.c_str());
    std::string set = Joined(Recorded("vrxads", "ADSSetConfigString"));
    EXPECT_NE(set.find("11 " + first + "\n"), std::string::npos) << set;

    // Off: the list is taken back.
    block_.bytes[41532] = 0;
    // The configuration already given to the engine is remembered, so without this the next client
    // might not send the changed switch.
    CCliente::OlvidarConfiguracion();
    ResetRecords("vrxads");
    { CCliente client(system, mailscan::kRealTime, mailscan::kDelivered, block_.bytes, 2); }
    set = Joined(Recorded("vrxads", "ADSSetConfigString"));
    EXPECT_EQ(set.find("11 " + first), std::string::npos) << set;
    mailentry::LiberarSistema(system, flags);
    // What is remembered now refers to a system that no longer exists, so the next client must
    // configure the engine from the start.
    CCliente::OlvidarConfiguracion();
}

// The same message is sent twice: once with the user's answer to delete it, once without. The
// client's Deleted result is what tells the caller to cancel the send.
TEST_F(MailClientRoad, OutgoingConfidentialDataDeletedOnTheUsersAnswer) {
    block_.bytes[mailcfg::field::kConfidentialData] = 1;
    block_.bytes[mailcfg::field::kRealTimeOn] = 1;
    Setting("vrxmfs.dll", "confidential_id", 1);
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Figures", "text/plain", "Card 4111 1111 1111 1111", "note.txt", "words"));
    // The answer is prepared before the event, because the client asks during the analysis.
    im_(2, "ImDispatchRequest", 0x20003, nullptr, 0); // the user chooses to delete it
    Event(mailscan::kSending, 2, {"card number"});
    EXPECT_TRUE(deleted_) << "the send is cancelled";
    EXPECT_FALSE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")));
    ASSERT_EQ(Packets(), 1);
    std::string q = Packet(0);
    // Only the low 16 bits are compared; the upper half of this word is not part of the check.
    EXPECT_EQ(At(q, 4) & 0xFFFF, 7840u);
    // A fixed part of 3724 bytes is followed by one entry of 260, and the matched text begins four
    // bytes into that entry, at 3728.
    EXPECT_EQ(q.size(), 3724u + 260u);
    EXPECT_EQ(std::string(q.c_str() + 3728), "card number");

    // Kept when the user answers otherwise.
    im_(0, nullptr, 0, nullptr, 0);
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Figures", "text/plain", "Card 4111 1111 1111 1111", "note.txt", "words"));
    Event(mailscan::kSending, 2, {"card number"});
    EXPECT_FALSE(deleted_);
    EXPECT_TRUE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")));
}

// A message that came over the internet (it has a Received header).
std::string Internet(const std::string& subject) {
    return "Received: from relay.example.test\r\n" +
           Message(subject, "text/plain", "Cheap offer.", "note.txt", "words");
}

TEST_F(MailClientRoad, SpamRatiosAgainstSensitivitiesAndTheSpamFolder) {
    block_.bytes[33681] = 1; // spam switch
    mailcfg::SetText(block_, 527, 260, "C:\\Rules");
    mailcfg::WriteU32(block_, 1712, 3); // move to the SPAM folder
    // The ratio stays at 91 for the whole test, so the sensitivity decides: at 0 that is not
    // enough to be spam, at 1 and 2 it is.
    Setting("vrxmfs.dll", "spam_ratio", 91);
    struct Case {
        uint32_t sensitivity;
        bool spam;
    } cases[] = {{0, false}, {1, true}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensitivity);
        // Without this a file moved by the previous case would satisfy the check for the next one.
        fs::remove_all(root_.host("C:\\Store\\SPAM"));
        Put("C:\\Store\\Inbox\\m1.eml", Internet("Offer"));
        mailcfg::WriteU32(block_, 1716, c.sensitivity);
        Event(mailscan::kDelivered);
        // The message must be in exactly one of the two folders: moved when spam, untouched when
        // not.
        EXPECT_EQ(fs::exists(root_.host("C:\\Store\\SPAM\\m1.eml")), c.spam);
        EXPECT_EQ(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")), !c.spam);
        if (c.spam) {
            EXPECT_NE(Get("C:\\Store\\SPAM\\m1.eml").find("Subject: [SPAM]: Offer"),
                      std::string::npos);
        }
    }
    // Internal mail (no transport headers) is never spam.
    fs::remove_all(root_.host("C:\\Store\\SPAM"));
    // The sensitivity is still 2, at which the same ratio made the previous message spam, so the
    // missing Received header alone keeps this one in the inbox.
    Put("C:\\Store\\Inbox\\m1.eml", Message("Offer", "text/plain", "x", "n.txt", "w"));
    Event(mailscan::kDelivered);
    EXPECT_TRUE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")));

    // Classified as valid: untagged, back in the inbox, the sender offered to the white list.
    ASSERT_EQ(CargarKltEx(0, (testsupport::tests_bin_dir() + "/testlibs/mail/plug/").c_str(), true),
              0);
    Put("C:\\Store\\Inbox\\m1.eml", Internet("Offer"));
    Event(mailscan::kDelivered);
    ASSERT_TRUE(fs::exists(root_.host("C:\\Store\\SPAM\\m1.eml")));
    {
        KltexWalk walk;
        KltexMessageRef* ref = nullptr;
        // This walk is over the SPAM folder, where the delivery just moved the message.
        ASSERT_EQ(_Ex_ObtenerMensajesEnCarpeta(W("C:\\Store\\SPAM"), 1, W(&walk), W(&ref)), 0);
        CCliente client(context_, mailscan::kRealTime, mailscan::kNoEvent, block_.bytes, 2);
        client.ClassifyAsValid(ref);
        _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    }
    ASSERT_TRUE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")));
    // The search text has no tag between the header name and the subject, so a "[SPAM]: " left in
    // place would not match.
    EXPECT_NE(Get("C:\\Store\\Inbox\\m1.eml").find("Subject: Offer"), std::string::npos);
    // Read from the recording library bound above: the last call it saw must be the offer to the
    // white list.
    auto last = reinterpret_cast<int (*)(char*, unsigned)>(
        GetProcAddress(GetModuleHandleA("MailStorePlug.DLL"), "Recording_Last"));
    ASSERT_NE(last, nullptr);
    char record[256] = "";
    last(record, sizeof record);
    EXPECT_EQ(std::string(record).rfind("KLTEX_AddToWhiteList", 0), 0u) << record;
    // Checks just the last argument of the recorded call, which must be 1.
    EXPECT_EQ(std::string(record).substr(std::string(record).size() - 2), " 1") << record;
    // The fixture does not release this binding, so the test does.
    DescargarKltEx();
}

TEST_F(MailClientRoad, BlackListedSenderIsDeletedWhateverTheAction) {
    block_.bytes[33681] = 1;
    mailcfg::SetText(block_, 527, 260, "C:\\Rules");
    mailcfg::SetText(block_, 1049, 260, "C:\\black.txt");
    mailcfg::WriteU32(block_, 1712, 3);
    Put("C:\\black.txt", "example.test");
    Put("C:\\Store\\Inbox\\m1.eml", Internet("Offer"));
    Event(mailscan::kDelivered);
    EXPECT_TRUE(deleted_);
    EXPECT_FALSE(fs::exists(root_.host("C:\\Store\\Inbox\\m1.eml")));
    EXPECT_FALSE(fs::exists(root_.host("C:\\Store\\SPAM\\m1.eml")));
}

// The pass handles messages newer than the stored stamp and then moves the stamp on. Three passes
// are made: one with no stamp, one with nothing new, and one with the switch off.
TEST_F(MailClientRoad, StartupPassHonoursTheLastScanStamp) {
    block_.bytes[33656] = 1; // start-up pass
    block_.bytes[33681] = 1;
    mailcfg::SetText(block_, 527, 260, "C:\\Rules");
    mailcfg::WriteU32(block_, 1712, 4); // keep and tag
    // Turns on the tag text set next, which then appears in the subject instead of the usual
    // "[SPAM]: ".
    block_.bytes[1720] = 1;
    mailcfg::SetText(block_, 1721, 100, "[CHECK] ");
    Setting("vrxmfs.dll", "spam_ratio", 99);
    HKEY key = nullptr;
    // Deletes the key of the product, so no stamp from an earlier run can hide the two messages.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Qimra Software", 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
        RegDeleteKeyA(key, "Qimra Mail Shield");
        RegCloseKey(key);
    }
    Put("C:\\Store\\Inbox\\m1.eml", Internet("One"));
    Put("C:\\Store\\Inbox\\m2.eml", Internet("Two"));
    CCliente::AnalizarSpamEnInicio(context_, block_.bytes, 2, "C:\\Store\\Inbox");
    EXPECT_NE(Get("C:\\Store\\Inbox\\m1.eml").find("Subject: [CHECK] One"), std::string::npos);
    EXPECT_NE(Get("C:\\Store\\Inbox\\m2.eml").find("Subject: [CHECK] Two"), std::string::npos);
    uint32_t stamp = CCliente::LoadTimestamp("MSLastScan");
    EXPECT_NE(stamp, 0u);
    // Nothing newer than the stamp: the next pass leaves both alone.
    std::string before = Get("C:\\Store\\Inbox\\m1.eml");
    CCliente::AnalizarSpamEnInicio(context_, block_.bytes, 2, "C:\\Store\\Inbox");
    EXPECT_EQ(Get("C:\\Store\\Inbox\\m1.eml"), before);
    // A pass that finds nothing newer must leave the stamp alone.
    EXPECT_EQ(CCliente::LoadTimestamp("MSLastScan"), stamp);
    // With the pass's switch off nothing runs.
    CCliente::SaveTimestamp(0, "MSLastScan");
    block_.bytes[33656] = 0;
    CCliente::AnalizarSpamEnInicio(context_, block_.bytes, 2, "C:\\Store\\Inbox");
    EXPECT_EQ(Get("C:\\Store\\Inbox\\m1.eml"), before);
}

// The block's heuristic exceptions (a count at 3772 and 41-byte texts) reach the engine when an
// on-demand client of product kind 2 configures it; an empty text is passed over, a full one is
// cut, and a count beyond the room stops at the room.
TEST_F(MailClientRoad, HeuristicExceptionsOfTheBlockReachTheEngine) {
    auto avs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxavs.dll"), "vrxavs_TestControl"));
    ASSERT_NE(avs, nullptr);
    mailcfg::WriteU32(block_, 54020, 1); // on-demand heuristics on
    // The largest possible count, far more than the block has room for, to see that the reader
    // stops at the end of the table.
    mailcfg::WriteU32(block_, 3772, 0xFFFFFFFFu);
    std::memcpy(block_.bytes + 3776, "Heur.One", 8);
    // Entries are 41 bytes apart, so the third begins at 3776 + 82 = 3858. All 41 bytes are
    // filled, leaving no terminator, and the text must arrive cut to 40 characters.
    std::memset(block_.bytes + 3776 + 2 * 41, 'x', 41); // third: no terminator
    // Clears the records, so those read below come from the client created next; its construction
    // is what sends the settings.
    avs(0, nullptr, 0, nullptr, 0);
    { CCliente scan(context_, mailscan::kOnDemand, mailscan::kNoEvent, block_.bytes, 2); }
    std::vector<std::string> texts;
    // Of the recorded settings, those numbered 5 are the exceptions; the text starts after the
    // digit and the space.
    for (int i = 0, n = avs(6, "AVSSetConfigString", 0, nullptr, 0); i < n; ++i) {
        char text[256] = {};
        avs(7, "AVSSetConfigString", i, text, sizeof text);
        if (text[0] == '5' && text[1] == ' ')
            texts.push_back(text + 2);
    }
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Heur.One");
    // The third entry arrives as the second text, because the empty one between them is passed
    // over.
    EXPECT_EQ(texts[1], std::string(40, 'x'));
    // The room in the block is 500 entries, whatever the count says.
    EXPECT_LE(texts.size(), 500u);
}

// The progress window's answers steer the scan: 2 pauses, 0 goes on and 1 cancels. Since a cancel
// is looked at between messages, the second message is finished and the third is not begun.
TEST_F(MailClientRoad, OnDemandFolderScanReportsPausesAndCancels) {
    RecordingWindow window;
    ASSERT_NO_FATAL_FAILURE(BindRecordingWindow(window));
    auto answers = window.answers;
    auto count = window.count;
    mailcfg::WriteU32(block_, mailcfg::field::kOnDemandAction, 2);
    block_.bytes[44656] = 1; // every extension
    block_.bytes[54009] = 1; // viruses
    for (const char* n : {"a", "b", "c"})
        Put(std::string("C:\\Store\\Inbox\\") + n + ".eml",
            Message(n, "text/plain", "Body.", "bill.com", testpatterns::test_file()));

    // Paused twice after the first message, then on; cancelled after the second.
    answers("2,2,0,1");
    // The count is compared before and after, so calls made while setting up do not matter.
    int before = count();
    {
        CCliente scan(context_, mailscan::kOnDemand, mailscan::kNoEvent, block_.bytes, 2);
        scan.AnalizarCarpeta("C:\\Store\\Inbox", "Personal");
        // The request to cancel has to be visible to whoever started the scan.
        EXPECT_TRUE(scan.Cancelled());
    }
    // Start, four progress answers, the end.
    EXPECT_EQ(count() - before, 6);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\a.eml", body, names);
    EXPECT_TRUE(names.empty()) << "first message scanned";
    names.clear();
    ReadBack("C:\\Store\\Inbox\\b.eml", body, names);
    EXPECT_TRUE(names.empty()) << "second message scanned";
    names.clear();
    ReadBack("C:\\Store\\Inbox\\c.eml", body, names);
    EXPECT_EQ(names.size(), 1u) << "the scan stopped before the third";
    // One packet for each infected message that was scanned, and none for the third.
    EXPECT_EQ(Packets(), 2);
    uint32_t stats[12] = {};
    CEstadisticas().Leer(stats);
    EXPECT_EQ(stats[1], 2u);
    DescargarKltEx();
}

// Scans a selection given by entry identifiers rather than a whole folder. A selected folder
// brings its subfolders with it; messages beside a selected one stay untouched.
TEST_F(MailClientRoad, OnDemandScanOfTheSelectedMessagesAndFolders) {
    RecordingWindow window;
    ASSERT_NO_FATAL_FAILURE(BindRecordingWindow(window));
    auto answers = window.answers;
    auto count = window.count;
    // The store of the default profile: its root folder is the session's.
    const std::string profiles = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                 "Windows Messaging Subsystem\\Profiles";
    // The scan opens the default profile's store, so the registry has to name a profile and the
    // folder behind it.
    testsupport::reg_sz(profiles + "\\Main", "StoreFolder", "C:\\Store");
    testsupport::reg_sz(profiles, "DefaultProfile", "Main");
    mailcfg::WriteU32(block_, mailcfg::field::kOnDemandAction, 2);
    block_.bytes[44656] = 1; // every extension
    block_.bytes[54009] = 1; // viruses
    fs::create_directories(root_.host("C:\\Store\\Archive\\Old"));
    const char* files[] = {"C:\\Store\\Inbox\\a.eml", "C:\\Store\\Inbox\\b.eml",
                           "C:\\Store\\Archive\\c.eml", "C:\\Store\\Archive\\Old\\d.eml"};
    // Writes all four messages anew, because a case that cleaned them would otherwise leave
    // nothing for the next one to find.
    auto infectAll = [&] {
        for (const char* f : files)
            Put(f, Message("m", "text/plain", "Body.", "bill.com", testpatterns::test_file()));
    };
    // A message counts as cleaned when no attachment name is read back from it.
    auto cleaned = [&](const char* f) {
        std::string body;
        std::vector<std::string> names;
        mailtest::ReadBackMessage(Get(f), body, names);
        return names.empty();
    };
    // Uses the MAPI32.dll that is already loaded, so the identifiers come from the same store code
    // that the scan will ask.
    mailscan::MapiCalls bound = mailscan::BindMapiCalls(GetModuleHandleA("MAPI32.dll"));
    ASSERT_TRUE(bound.bound() && bound.openFolderByPath);
    const mailtest::StoreCalls mapi{bound.openFolderByPath, bound.getOneProp, bound.queryAllRows,
                                    bound.freeRows, bound.freeBuffer};
    infectAll();
    const std::string a = mailtest::EntryIdOf(mapi, "C:\\Store\\Inbox", "a.eml");
    const std::string archive = mailtest::EntryIdOf(mapi, "C:\\Store\\Archive");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(archive.empty());

    // In a selected item, 5 is the MAPI type of a message and 3 that of a folder, followed by the
    // entry identifier.
    struct Case {
        const char* label;
        std::vector<CCliente::SelectedItem> items;
        bool a, b, c, d; // cleaned
        uint32_t analysed;
    } cases[] = {
        {"a message and a folder with its subfolder",
         {{5, a}, {3, archive}},
         true,
         false,
         true,
         true,
         3},
        // A selected message that cannot be opened ends the whole scan.
        {"an unknown message first",
         {{5, a.substr(0, a.size() - 5) + "x.eml"}, {3, archive}},
         false,
         false,
         false,
         false,
         0},
    };
    // In the second case the identifier's last five characters, "a.eml", are replaced by "x.eml",
    // a message that does not exist. The scan ends there, and the valid folder after it is not
    // visited.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        infectAll();
        CEstadisticas().Resetear();
        // Lets the window answer 0, to go on, so a short result cannot come from a cancel.
        answers("0");
        int before = count();
        {
            CCliente scan(context_, mailscan::kOnDemand, mailscan::kNoEvent, block_.bytes, 2);
            scan.AnalizarDocsExchange("C:\\Store", "Inbox", "Personal", c.items);
            // Ending on an item that cannot be opened is not reported as a cancel by the user.
            EXPECT_FALSE(scan.Cancelled());
        }
        EXPECT_EQ(cleaned(files[0]), c.a);
        EXPECT_EQ(cleaned(files[1]), c.b);
        EXPECT_EQ(cleaned(files[2]), c.c);
        EXPECT_EQ(cleaned(files[3]), c.d);
        uint32_t stats[12] = {};
        CEstadisticas().Leer(stats);
        EXPECT_EQ(stats[1], c.analysed);
        // Start and end; a progress report after the message, on entering each of the two
        // folders and after each of their messages.
        EXPECT_EQ(count() - before, c.analysed ? 2 + 1 + 2 + 2 : 2);
    }
    DescargarKltEx();
}

// Writes the digest in lower-case hex, the high half of a byte first, so 0xA7 becomes "a7" and the
// result has 64 characters.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The same message is delivered twice, before and after the plug-in is listed. The first delivery
// must leave the attachment in place, which is also what gives the second one something to
// quarantine.
TEST_F(MailClientRoad, QuarantinePluginOnlyFromTheInstallFolderWhenTrusted) {
    block_.bytes[1444] = 1;
    mailcfg::SetText(block_, 1445, 260, "C:\\Elsewhere\\"); // never followed
    mailcfg::WriteU32(block_, mailcfg::field::kRealTimeAction, 3);
    // Not vouched for: the plug-in stays unbound and, without a local quarantine folder, the
    // attachment stays where it is.
    Put("C:\\Store\\Inbox\\m1.eml",
        Message("Invoice", "text/plain", "Please pay.", "bill.com", testpatterns::test_file()));
    // Product kind 3 is used here; the test of the quarantine manager runs with kind 2.
    Event(mailscan::kDelivered, 3);
    std::string body;
    std::vector<std::string> names;
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_EQ(names, std::vector<std::string>{"bill.com"});
    EXPECT_FALSE(fs::exists(root_.host(install_ + "PlgQuarantine")));

    // Listed in the trust store beside the install: bound, and the part goes to the plug-in.
    Put(install_ + "KltVTS.Dat", Sha256Hex(Get(install_ + "PLGCLIN.DLL")) + " PLGCLIN.DLL\n");
    Event(mailscan::kDelivered, 3);
    names.clear();
    body.clear();
    ReadBack("C:\\Store\\Inbox\\m1.eml", body, names);
    EXPECT_TRUE(names.empty());
    int kept = 0;
    // Counts the stored files and compares their bytes with the attachment, so the plug-in must
    // have received the decoded content and not the base64 text.
    for (const auto& e : fs::directory_iterator(root_.host(install_ + "PlgQuarantine")))
        if (e.path().extension() == ".bin") {
            ++kept;
            std::ifstream in(e.path(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                      testpatterns::test_file());
        }
    EXPECT_EQ(kept, 1);
}

// These rules need neither engine nor store, so the test works on a zeroed block without the
// fixture and turns on one switch at a time.
TEST(MailClientRules, WhichMessagesAndAttachmentsAreAnalysed) {
    // The block is more than 54000 bytes long; static storage keeps it off the stack, and clearing
    // it makes a repeated run start from the same state.
    static mailcfg::MailClientConfig block{};
    std::memset(block.bytes, 0, sizeof block.bytes);
    EXPECT_FALSE(CCliente::HayQueAnalizarMensaje(block.bytes, 2, 2, 1));
    // The third argument tells the kind of scan: 1 is on demand and needs no switch, 2 depends on
    // the block.
    EXPECT_TRUE(CCliente::HayQueAnalizarMensaje(block.bytes, 2, 1, 1)) << "on demand always";
    block.bytes[33681] = 1;
    EXPECT_TRUE(CCliente::HayQueAnalizarMensaje(block.bytes, 2, 2, 1));
    // The switch that was enough for product kind 2 is not enough for kind 3.
    EXPECT_FALSE(CCliente::HayQueAnalizarMensaje(block.bytes, 3, 2, 1));
    block.bytes[33676] = 1;
    // Kind 1 needs both switches, 33676 and 33679; with the first alone the message is skipped.
    EXPECT_FALSE(CCliente::HayQueAnalizarMensaje(block.bytes, 1, 2, 1)) << "33679 off";
    block.bytes[33679] = 1;
    EXPECT_TRUE(CCliente::HayQueAnalizarMensaje(block.bytes, 1, 2, 1));
    EXPECT_TRUE(CCliente::HayQueAnalizarMensaje(block.bytes, 9, 2, 0));

    // Extension list "exe", "*"; OLE documents by their signature.
    const char list[] = "exe\0*\0";
    std::memcpy(block.bytes + 42590, list, sizeof list);
    block.bytes[42589] = 1;
    testsupport::TempRoot root;
    // The 13 bytes are the 8-byte signature of an OLE compound file and " rest". The explicit
    // length keeps the count exact for bytes that are not text.
    std::ofstream(root.host("C:\\doc.bin"), std::ios::binary)
        << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest", 13);
    std::ofstream(root.host("C:\\plain.bin"), std::ios::binary) << "plain";
    // The null context is enough here, since the calls below judge names and file signatures and
    // analyse nothing.
    CCliente c(nullptr, mailscan::kRealTime, 1, block.bytes, 2);
    // The comparison ignores case, so "EXE" matches "exe".
    EXPECT_TRUE(c.HayQueAnalizarAdjunto("a.EXE", "C:\\plain.bin"));
    // The "*" entry stands for names without an extension. It is not a wildcard, as "a.txt" being
    // refused on the next line shows.
    EXPECT_TRUE(c.HayQueAnalizarAdjunto("README", "C:\\plain.bin"));
    EXPECT_FALSE(c.HayQueAnalizarAdjunto("a.txt", "C:\\plain.bin"));
    // The name is the same as in the refused case; the file's content decides, so a document
    // cannot avoid analysis by its extension.
    EXPECT_TRUE(c.HayQueAnalizarAdjunto("a.txt", "C:\\doc.bin"));

    FILETIME ft{};
    SYSTEMTIME st{2026, 12, 0, 17, 10, 41, 7, 0};
    SystemTimeToFileTime(&st, &ft);
    // The stamp is the decimal digits of month, day, hour, minute and second in that order: 12,
    // 17, 10, 41, 07 give 1217104107. The year is not part of it. The largest such value,
    // 1231235959, still fits in 32 bits.
    EXPECT_EQ(CCliente::Sello(ft), 1217104107u);
}

} // namespace
