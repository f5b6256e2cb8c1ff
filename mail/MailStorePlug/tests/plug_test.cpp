// MailStorePlug.DLL over the recording scan window: the messages and payload bytes of each
// export (the malware-type, action and counter maps included), the user's actions, the window
// mutex taken again by its owner, the end and close roads, the splash after the trust check,
// and an unload without a close that does not wait.
#include "hex_text.h"
#include "window.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Fn1 = intptr_t (*)(intptr_t);
using Fn2 = intptr_t (*)(intptr_t, intptr_t);

std::string Hex(const void* bytes, size_t size) {
    return standin::hex_text(std::string(static_cast<const char*>(bytes), size));
}

// Malformed hex gives an empty vector, so the size checks in the tests fail instead of comparing
// half-read bytes.
std::vector<uint8_t> Unhex(const std::string& hex) {
    std::string bytes;
    if (!standin::bytes_of_hex(hex, bytes))
        return {};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Reads 0 when the bytes are too short, so a test that expects 0 must check the size first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A progress record of the extension.
struct Record {
    // Zeroed first: the folder is never set and stays empty, and the texts written without
    // terminators still end.
    uint8_t bytes[mailplug::kRecordSize] = {};
    Record(uint32_t percent, bool infected, uint32_t action, uint32_t type) {
        std::memcpy(bytes + mailplug::kPercentAt, &percent, 4);
        bytes[mailplug::kInfectedAt] = infected ? 1 : 0;
        std::memcpy(bytes + mailplug::kActionAt, &action, 4);
        std::memcpy(bytes + mailplug::kMalwareTypeAt, &type, 4);
        Text(mailplug::kStoreAt, "Personal");
        Text(mailplug::kSubjectAt, "Invoice");
        Text(mailplug::kFileAt, "bill.com");
        Text(mailplug::kMalwareNameAt, "EICAR-Test");
        // Each counter holds 100 plus its index, so a value in the window's counters names its
        // source: 106 came from mail counter 6. The twelve end at 1885 + 48 = 1933, the record's
        // size.
        for (uint32_t i = 0; i < 12; ++i) {
            uint32_t v = 100 + i;
            std::memcpy(bytes + mailplug::kCountersAt + 4 * i, &v, 4);
        }
    }
    void Text(size_t at, const char* text) { std::memcpy(bytes + at, text, std::strlen(text)); }
    // The exports take the record as an integer address, so the Record must stay alive during the
    // call.
    intptr_t Address() { return reinterpret_cast<intptr_t>(bytes); }
};

// Each test installs the product in a fresh machine root, swaps in the recording scan window, and
// checks the plug by the lines that window logs. Log consumes what it returns, so tests call it
// after a step they do not check, to start the next one empty.
class MailStorePlug : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Shield Basic", "Dir", install_);
        // Overwrites any installed window library, so the plug binds the recording one from the
        // product folder.
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/mail/window/DemandScanUI.dll",
                      root_.host(install_ + "DemandScanUI.dll"),
                      fs::copy_options::overwrite_existing);
        // The test keeps the window library loaded, so its log outlives the plug's binding.
        window_ = LoadLibraryA((install_ + "DemandScanUI.dll").c_str());
        ASSERT_NE(window_, nullptr);
        plug_ = LoadLibraryA((install_ + "MailStorePlug.DLL").c_str());
        ASSERT_NE(plug_, nullptr) << GetLastError();
        start_ = Bind<Fn1>("KLTEX_IniciarAnalisis");
        progress_ = Bind<Fn2>("KLTEX_MostrarProgresoAnalisis");
        end_ = Bind<Fn2>("KLTEX_FinalizarAnalisis");
        close_ = Bind<Fn1>("KLTEX_CerrarVentanaAnalisis");
        splash_ = Bind<Fn1>("KLTEX_MostrarSplash");
    }
    // The plug goes first, while the window library it is bound to is still loaded through the
    // test's own handle.
    void TearDown() override {
        if (plug_)
            FreeLibrary(plug_);
        if (window_)
            FreeLibrary(window_);
    }
    template <class F> F Bind(const char* name) {
        auto f = reinterpret_cast<F>(GetProcAddress(plug_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // The window's log since the last look: one entry per line.
    std::vector<std::string> Log() {
        // Looked up by name at each call, so a window library that is no longer loaded gives an
        // empty log.
        HMODULE window = GetModuleHandleA("DemandScanUI.dll");
        std::vector<std::string> lines;
        if (!window)
            return lines;
        auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(window, "MailWindow_Log"));
        std::istringstream in(log ? log() : "");
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Has the window library invoke the callback the plug registered, as a click would; -1 means
    // the helper export was not found.
    int UserAction(int action) {
        auto act = reinterpret_cast<int (*)(int)>(
            GetProcAddress(GetModuleHandleA("DemandScanUI.dll"), "MailWindow_UserAction"));
        return act ? act(action) : -1;
    }
    // The payload bytes of a logged message line.
    static std::vector<uint8_t> Payload(const std::string& line) {
        // The search starts past "msg ", so it finds the space after the message code: in "msg 3
        // 01" that is index 5 and the payload is "01". A line such as "msg 1" has no payload.
        size_t space = line.find(' ', 4);
        return space == std::string::npos ? std::vector<uint8_t>() : Unhex(line.substr(space + 1));
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE plug_ = nullptr, window_ = nullptr;
    Fn1 start_ = nullptr, close_ = nullptr, splash_ = nullptr;
    Fn2 progress_ = nullptr, end_ = nullptr;
};

// Walks one scan from start to detections and compares the payload bytes as well as the message
// order.
TEST_F(MailStorePlug, StartProgressAndDetectionMessagesWithTheirBytes) {
    intptr_t id = start_(0);
    ASSERT_EQ(id, intptr_t(GetCurrentProcessId()));
    auto start = Log();
    // Init, callback, items, the start message and the start record, in that order: the window is
    // prepared before any message reaches it.
    ASSERT_EQ(start.size(), 5u);
    EXPECT_EQ(start[0], "init");
    EXPECT_EQ(start[1], "callback set");
    EXPECT_EQ(start[2], "items 3 1 1 4:-:2");
    EXPECT_EQ(start[3], "msg 1");
    auto record = Payload(start[4]);
    ASSERT_EQ(record.size(), 348u) << start[4];
    EXPECT_EQ(U32(record, 0), 1u);
    EXPECT_EQ(U32(record, 4), 0u);
    // Either half of the eight-byte time may be 0 by itself, so the two are combined before the
    // check.
    EXPECT_NE(U32(record, 8) | U32(record, 12), 0u) << "stamped";

    // Clean object: percent, counters and object text only; an empty folder keeps its "\".
    Record clean(40, false, 0, 0);
    EXPECT_EQ(progress_(id, clean.Address()), 0);
    auto lines = Log();
    ASSERT_EQ(lines.size(), 3u);
    // The percentage travels as a four-byte little-endian number: 40 is 28 00 00 00.
    EXPECT_EQ(lines[0], "msg 5 " + Hex("\x28\0\0\0", 4));
    auto counters = Payload(lines[1]);
    ASSERT_EQ(counters.size(), 100u);
    // Indexed by window counter. Entries 16 to 18 run 111, 110, 109 because the order is reversed
    // there, and 103 appears twice because mail counter 3 is shown in two places.
    const uint32_t expected[25] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 0,   0,  0,
                                   106, 107, 108, 111, 110, 109, 101, 103, 103, 0, 105, 104};
    for (size_t i = 0; i < 25; ++i)
        EXPECT_EQ(U32(counters, 4 * i), expected[i]) << "window counter " << i;
    // 26 is 8 + 2 + 7 + 1 + 8 characters; the second backslash in a row is the empty folder. The
    // logged payload does not include the terminator.
    EXPECT_EQ(lines[2], "msg 4 " + Hex("Personal\\\\Invoice\\bill.com", 26));

    // Detections: the malware type and action maps.
    const struct {
        // Types 0, 11 and 99 and actions 0, 4, 7 and 99 lie outside the maps and must come out as
        // 0.
        uint32_t type, action, code, windowAction;
    } rows[] = {{0, 1, 0, 1},  {1, 2, 4, 2},  {2, 3, 1, 4},  {3, 6, 3, 3}, {4, 7, 7, 0},
                {5, 4, 5, 0},  {6, 0, 10, 0}, {7, 2, 12, 2}, {8, 2, 2, 2}, {9, 2, 9, 2},
                {10, 2, 6, 2}, {11, 2, 0, 2}, {99, 99, 0, 0}};
    for (const auto& r : rows) {
        Record hit(50, true, r.action, r.type);
        progress_(id, hit.Address());
        auto l = Log();
        // The infected flag adds one detection record after the three progress messages.
        ASSERT_EQ(l.size(), 4u) << r.type;
        auto d = Payload(l[3]);
        ASSERT_EQ(d.size(), 348u);
        EXPECT_EQ(U32(d, 0), 0u);
        EXPECT_EQ(U32(d, 4), r.code) << "type " << r.type;
        // The action is the last field: four bytes at 340 complete the 348.
        EXPECT_EQ(U32(d, 340), r.windowAction) << "action " << r.action;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 16)), "EICAR-Test");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 80)),
                  "Personal\\\\Invoice\\bill.com");
    }
    // A zero window or a null record is ignored.
    EXPECT_EQ(progress_(0, clean.Address()), 0);
    EXPECT_EQ(progress_(id, 0), 0);
    // Both calls return before taking the mutex or touching the window, so nothing is logged.
    EXPECT_TRUE(Log().empty());
    // A second start reuses the binding.
    EXPECT_EQ(start_(0), id);
}

// Covers the window calling back into the plug, then a thread that already owns the mutex calling
// an export.
TEST_F(MailStorePlug, UserActionsAndTheMutexTakenAgainByItsOwner) {
    intptr_t id = start_(0);
    ASSERT_NE(id, 0);
    Log();
    // Pause and resume share message 3 and differ in the byte; a close by the user sends the end
    // message with 0; the unknown action 7 sends nothing.
    const struct {
        int action;
        std::vector<std::string> lines;
    } rows[] = {{1, {"msg 3 01"}}, {2, {"msg 3 00"}}, {3, {"msg 2 00"}}, {7, {}}};
    for (const auto& r : rows) {
        ASSERT_EQ(UserAction(r.action), 1);
        EXPECT_EQ(Log(), r.lines) << r.action;
    }
    ASSERT_EQ(UserAction(0), 1);
    auto cancel = Log();
    // Cancel sends an end record and then the end message with 1, the same pair a normal end
    // sends.
    ASSERT_EQ(cancel.size(), 2u);
    auto record = Payload(cancel[0]);
    EXPECT_EQ(U32(record, 0), 1u);
    EXPECT_EQ(U32(record, 4), 1u);
    EXPECT_EQ(cancel[1], "msg 2 01");

    // This thread holds the window mutex: the library's own waits on it pass at once.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Exch.QM.GUI.mtx");
    // The name must match the plug's own mutex name, or the test would hold an unrelated mutex and
    // prove nothing.
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    Record clean(10, false, 0, 0);
    progress_(id, clean.Address());
    // Without recursive ownership the progress call would wait out its limit and send nothing;
    // three lines show that every nested wait succeeded.
    EXPECT_EQ(Log().size(), 3u);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// The order of the steps matters: closing before an end sets a flag that is never cleared while
// the library stays loaded, so that case has to come last.
TEST_F(MailStorePlug, EndAndCloseRoads) {
    // The end with window 0 sends the final progress and the end but keeps the window.
    intptr_t id = start_(0);
    ASSERT_NE(id, 0);
    Log();
    Record last(100, false, 0, 0);
    EXPECT_EQ(end_(0, last.Address()), 0);
    auto lines = Log();
    // Three progress messages, the end record and the end message; no "callback cleared" or
    // "finish" follows, because id 0 skips the teardown.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(0, 5), "msg 5");
    auto record = Payload(lines[3]);
    EXPECT_EQ(U32(record, 0), 1u);
    EXPECT_EQ(U32(record, 4), 1u);
    EXPECT_EQ(lines[4], "msg 2 01");

    // With the window's id the end tears it down; a close after the end stops nothing more.
    EXPECT_EQ(end_(id, last.Address()), 0);
    lines = Log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "callback cleared");
    EXPECT_EQ(lines.back(), "finish");
    // The end was already reported, so the close takes the stop road, finds no window and returns
    // 0.
    EXPECT_EQ(close_(id), 0);
    EXPECT_TRUE(Log().empty());

    // A new window closed before any end: torn down (1), and from then on an end does nothing.
    id = start_(0);
    ASSERT_NE(id, 0);
    Log();
    // The new start cleared the reported end, so this close counts as early and tears the window
    // down itself, without an end message.
    EXPECT_EQ(close_(id), 1);
    EXPECT_EQ(Log(), (std::vector<std::string>{"callback cleared", "finish"}));
    // Still the early road, but with the window already gone there is nothing to tear down.
    EXPECT_EQ(close_(id), 0) << "no window left";
    ASSERT_NE(start_(0), 0);
    Log();
    // Even after another successful start the earlier early close makes the end return at once,
    // before it sends anything.
    EXPECT_EQ(end_(id, last.Address()), 0);
    EXPECT_TRUE(Log().empty());
}

// First a window library that is present but refuses, then none at all; a start must answer 0 both
// times.
TEST_F(MailStorePlug, NoWindowWhenTheLibraryIsMissingOrRefuses) {
    SetEnvironmentVariableA("MAIL_WINDOW_REFUSE", "1");
    EXPECT_EQ(start_(0), 0);
    SetEnvironmentVariableA("MAIL_WINDOW_REFUSE", nullptr);
    EXPECT_EQ(start_(0), intptr_t(GetCurrentProcessId())) << "the binding was kept";
    // Both handles are released so that the window library leaves the process before its file is
    // deleted, and nulled so that TearDown does not free them again.
    FreeLibrary(plug_);
    plug_ = nullptr;
    FreeLibrary(window_);
    window_ = nullptr;

    ASSERT_TRUE(DeleteFileA((install_ + "DemandScanUI.dll").c_str()));
    plug_ = LoadLibraryA((install_ + "MailStorePlug.DLL").c_str());
    ASSERT_NE(plug_, nullptr);
    // The pointers bound in SetUp belong to the unloaded library, so the two exports are looked up
    // again.
    auto start = reinterpret_cast<Fn1>(GetProcAddress(plug_, "KLTEX_IniciarAnalisis"));
    auto close = reinterpret_cast<Fn1>(GetProcAddress(plug_, "KLTEX_CerrarVentanaAnalisis"));
    EXPECT_EQ(start(0), 0);
    // Closing without a window tears nothing down and must still return normally.
    EXPECT_EQ(close(0), 0);
    // The empty entry points.
    for (const char* name : {"KLTEX_CargarConfiguracion", "KLTEX_PreguntarUsuario"})
        EXPECT_EQ(reinterpret_cast<Fn1>(GetProcAddress(plug_, name))(0), 0) << name;
    for (const char* name : {"KLTEX_MostrarAlerta", "KLTEX_ActivarResidente", "KLTEX_LaunchIFace",
                             "KLTEX_AddToWhiteList"})
        EXPECT_EQ(reinterpret_cast<Fn1>(GetProcAddress(plug_, name))(0), 1) << name;
    // Only the presence of this name is checked; it is not called.
    EXPECT_NE(GetProcAddress(plug_, "KLTEX_MostrarAcercaDe"), nullptr);
}

TEST_F(MailStorePlug, SplashOnlyWhenTrusted) {
    std::string log = root_.host(install_ + "KLTW.log");
    // A log left from an earlier run would satisfy the wait below before the program had started.
    fs::remove(log);
    EXPECT_EQ(splash_(3), 0) << "not in the trust store";
    // Read in binary mode so that the digest covers the file's exact bytes.
    std::ifstream program(root_.host(install_ + "KLTW.EXE"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), {});
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    // One line of hex digest, a space and the file name makes the program pass the check. The
    // temporary stream closes at the end of the statement, so the file is complete before the next
    // call.
    std::ofstream(root_.host(install_ + "KltVTS.Dat")) << Hex(digest, n) << " KLTW.EXE\n";
    EXPECT_NE(splash_(3), 0);
    // The program records its command line and exits.
    std::string line;
    // The splash runs as its own process and the export does not wait for it, so the log is polled
    // for up to 600 * 100 ms, one minute.
    for (int i = 0; i < 600 && line.empty(); ++i) {
        std::ifstream in(log);
        std::getline(in, line);
        if (line.empty())
            Sleep(100);
    }
    // getline removes only the line feed, so the carriage return written by the program remains.
    // The 3 is the argument passed to the export.
    EXPECT_EQ(line, "\"" + install_ + "KLTW.EXE\" /TIEMPO:3\r");
}

// The window is open but no close is running, so the unload must skip its wait on the event.
TEST_F(MailStorePlug, UnloadWithoutACloseDoesNotWait) {
    ASSERT_NE(start_(0), 0);
    auto before = std::chrono::steady_clock::now();
    FreeLibrary(plug_);
    // Nulled so that TearDown does not free the library a second time.
    plug_ = nullptr;
    auto waited = std::chrono::steady_clock::now() - before;
    // The old library waited 5 s here for a close that never came.
    EXPECT_LT(waited, std::chrono::milliseconds(4500));
}

} // namespace
