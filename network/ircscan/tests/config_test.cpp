// The proxy's configuration file: the plain and chained-scrambled forms, the error codes, the
// bounded wait for the configuration mutex.
#include "config.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ircscan {
namespace {

// Chains each byte to the one before it: going upward in place, plain[n - 1] is already scrambled
// when it is mixed in. The first byte stays clear, and a text of fewer than two bytes comes back
// unchanged. For example "[Pl" (5B 50 6C) becomes 5B 0B 67, since 50 ^ 5B = 0B and 6C ^ 0B = 67.
std::string Scramble(std::string plain) {
    for (size_t n = 1; n < plain.size(); ++n)
        plain[n] = static_cast<char>(plain[n] ^ plain[n - 1]);
    return plain;
}

// Each test gets a temporary root of its own. The file is written through its host path, while
// ConfigFile is given the Windows path kPath, so both must name the same file.
class IrcConfig : public ::testing::Test {
protected:
    static constexpr const char* kPath = "C:\\Proxy\\HttpRelay.ini";
    void SetUp() override { std::filesystem::create_directories(root_.host("C:\\Proxy")); }
    // Binary mode keeps CR LF and NUL bytes as given, and the temporary stream closes the file at
    // the end of the statement, before a ConfigFile can open it.
    void Write(const std::string& bytes) {
        std::ofstream(root_.host(kPath), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Reads one key: the result, the text or number, and the error.
    struct Got {
        int result;
        std::string text;
        int number;
        int error;
    };
    // Opens the file anew for each key. size is the limit handed to ConfigFile::Read and must not
    // exceed the 64 bytes of buffer; as_text = false takes the first four bytes as an int instead.
    Got Read(const char* section, const char* key, size_t size = 21, bool as_text = true) {
        ConfigFile f(kPath);
        Got g{f.Open(), {}, 0, 0};
        if (g.result != 0)
            return Got{-1, {}, 0, f.error()};
        f.SetNames(section, key);
        char buffer[64] = {};
        g.result = f.Read(buffer, size);
        g.error = f.error();
        if (as_text)
            g.text = buffer;
        else
            std::memcpy(&g.number, buffer, sizeof g.number);
        return g;
    }
    testsupport::TempRoot root_;
};

// The INI module's own scrambling of a whole text, with its closing NUL.
std::string ModuleScramble(const std::string& text) {
    std::string bytes = text + '\0';
    ScrambleBuffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

TEST_F(IrcConfig, IniModuleFilePlainOrScrambled) {
    const std::string text =
        "[DateTime]\r\nStamp=1\r\n[plugins aplicacion]\r\nPluginAMW=\"Amw.dll\"\r\n"
        "PluginMorvik=KltSInet.dll\r\nLong=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\r\n"
        "[Proxy Generico]\r\nImpersonarUsuarioActivo=1\r\n";
    std::string lf = text;
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;)
        lf.erase(at, 1);
    for (const auto& [form, bytes] : {std::pair<const char*, std::string>{"plain", text},
                                      {"scrambled by the INI module", ModuleScramble(lf)}}) {
        SCOPED_TRACE(form);
        Write(bytes);
        {
            ConfigFile f(kPath);
            ASSERT_EQ(f.Open(), 0);
            EXPECT_EQ(f.kind(), 3);
        }
        EXPECT_EQ(Read("Plugins Aplicacion", "PluginAMW").text, "Amw.dll"); // section in any case
        const Got unquoted = Read("Plugins Aplicacion", "PluginMorvik", 21, false);
        EXPECT_EQ(unquoted.result, 0);
        EXPECT_EQ(unquoted.number, 0); // a number, not a text
        EXPECT_EQ(Read("Proxy Generico", "ImpersonarUsuarioActivo", 4, false).number, 1);
        EXPECT_EQ(Read("Plugins Aplicacion", "Long").error, 45);
        EXPECT_EQ(Read("Plugins Aplicacion", "PluginX").error, 43);
        EXPECT_EQ(Read("Plugins Aplicacion", "Plugin").error, 43); // the key line is "<key>="
        // Three bytes cannot hold the four-byte number that size 4 returned above.
        EXPECT_EQ(Read("Proxy Generico", "ImpersonarUsuarioActivo", 3, false).error, 45);
    }
}

TEST_F(IrcConfig, ScrambledFile) {
    // The lower-case section comes first, with Wrong.dll as a decoy: this form must pass over it,
    // unlike the INI module's form, where the case of a section does not matter.
    const std::string plain =
        "[Plugins Protocolo]\r\nIRC=1\r\n[plugins aplicacion]\r\nPluginAMW=\"Wrong.dll\"\r\n"
        "[Plugins Aplicacion]\r\nMyPluginAMWKey=\"Amw.dll\"\r\nBlank= 5\r\n"
        "Long=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\r\nNumber=42x\r\n[Other]\r\nLater=1\r\n";
    Write(Scramble(plain));
    {
        ConfigFile f(kPath);
        ASSERT_EQ(f.Open(), 0);
        EXPECT_EQ(f.kind(), 2);
        // Decoded in memory only: no copy of the plain text beside the file.
        EXPECT_FALSE(std::filesystem::exists(root_.host(std::string(kPath) + ".temp")));
    }
    // The key only has to occur in the line, but after a header of exactly that name.
    EXPECT_EQ(Read("Plugins Aplicacion", "PluginAMW").text, "Amw.dll");
    // A blank right after the equals sign is an error of its own, not a 5.
    EXPECT_EQ(Read("Plugins Aplicacion", "Blank").error, 44);
    EXPECT_EQ(Read("Plugins Aplicacion", "Long").error, 45);
    EXPECT_EQ(Read("Plugins Aplicacion", "Number", 21, false).number, 42);
    EXPECT_EQ(Read("Plugins Aplicacion", "Later").error, 43); // stops at the next header
}

TEST_F(IrcConfig, UnreadableFiles) {
    struct Case {
        const char* what;
        // A std::string with an explicit length of 12 keeps the NUL inside the corrupt case, where
        // a C string would end after two bytes.
        std::string bytes;
    } cases[] = {
        {"plain without the marker sections", "[Plugins Aplicacion]\r\nPluginAMW=\"A.dll\"\r\n"},
        {"scrambled by the INI module without the marker sections",
         ModuleScramble("[Plugins Aplicacion]\nPluginAMW=\"A.dll\"")},
        {"corrupt bytes", std::string("\x01\xff\x00\x7f garbage", 12)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        Write(c.bytes);
        ConfigFile f(kPath);
        EXPECT_EQ(f.Open(), 1) << c.what;
    }
    std::filesystem::remove(root_.host(kPath));
    ConfigFile missing(kPath);
    EXPECT_EQ(missing.Open(), 1);
    EXPECT_EQ(missing.error(), 41);
}

TEST_F(IrcConfig, HeldMutexFailsTheOpenAfterTheWait) {
    Write("[DateTime]\r\n[Proxy Generico]\r\nImpersonarUsuarioActivo=1\r\n");
    // The owner below holds the mutex for up to 10 s, far past this 200 ms wait, so the first open
    // runs out of time.
    testsupport::reg_dword("HKLM\\Software\\Qimra Software\\HttpRelay", "ConfigMutexWaitMs", 200);
    HANDLE held = nullptr;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The owner must be another thread: a Win32 mutex can be taken again by the thread that holds
    // it, so a hold by the test thread would not block Open. The same thread also has to release
    // it.
    std::thread owner([&] {
        held = CreateMutexA(nullptr, TRUE, "Global\\kltwp_MUTEX_SINCRONIZACION_FICHERO_INI");
        SetEvent(go);
        WaitForSingleObject(done, 10000);
        ReleaseMutex(held);
        CloseHandle(held);
    });
    WaitForSingleObject(go, 10000);
    {
        ConfigFile f(kPath);
        EXPECT_EQ(f.Open(), 1);
    }
    SetEvent(done);
    // After the join the mutex has been released and its handle closed, so the second open finds
    // it free.
    owner.join();
    ConfigFile f(kPath);
    EXPECT_EQ(f.Open(), 0);
    CloseHandle(go);
    CloseHandle(done);
}

} // namespace
} // namespace ircscan
