// CipherKit.dll stand-in: buffer sizes, the in-place memory cipher and the XML file functions.
#include "CipherKit.h"

#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class CipherKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is made first because copy_file does not create missing parents.
        std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/CipherKit.dll",
                                   root.host("C:\\Program Files\\Test\\CipherKit.dll"));
        // The full Windows path is needed here: with this flag the search for dependent libraries
        // starts in the DLL's own folder.
        lib = LoadLibraryExA("C:\\Program Files\\Test\\CipherKit.dll", nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
        // A fatal failure ends the setup before any lookup on a null module; TearDown still runs
        // then, hence its null check.
        ASSERT_NE(lib, nullptr);
        size = Bind<decltype(TamagnoNecesarioBuffer)>("TamagnoNecesarioBuffer");
        cipher = Bind<decltype(CifrarDescifrarMemoria)>("CifrarDescifrarMemoria");
        random = Bind<decltype(GenerarClaveAleatoria)>("GenerarClaveAleatoria");
        toFile = Bind<decltype(CifrarMemoriaArchivoXML)>("CifrarMemoriaArchivoXML");
        fromFile = Bind<decltype(DescrifrarArchivoXMLMemoria)>("DescrifrarArchivoXMLMemoria");
        release =
            Bind<decltype(LiberarBufferDeArchivoXMLMemoria)>("LiberarBufferDeArchivoXMLMemoria");
        control = Bind<decltype(CipherKit_TestControl)>("CipherKit_TestControl");
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        if (lib)
            FreeLibrary(lib);
    }
    // F is a function type taken from the header by decltype, so a pointer has the declared
    // signature. A missing export is reported by name with EXPECT, since ASSERT cannot be used in
    // a function that returns a value.
    template <class F> F* Bind(const char* name) {
        auto* f = reinterpret_cast<F*>(GetProcAddress(lib, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // TearDown frees the library before this member is destroyed, so the DLL is unloaded before
    // its root goes away.
    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    decltype(TamagnoNecesarioBuffer)* size = nullptr;
    decltype(CifrarDescifrarMemoria)* cipher = nullptr;
    decltype(GenerarClaveAleatoria)* random = nullptr;
    decltype(CifrarMemoriaArchivoXML)* toFile = nullptr;
    decltype(DescrifrarArchivoXMLMemoria)* fromFile = nullptr;
    decltype(LiberarBufferDeArchivoXMLMemoria)* release = nullptr;
    decltype(CipherKit_TestControl)* control = nullptr;
};

// The array has 19 bytes with its closing NUL; the tests pass 18 to leave the NUL out of the key.
const BYTE kKey[] = "eighteen-byte-key!";

TEST_F(CipherKitTest, BufferSizeIsWholeBlocksAndIdempotent) {
    // Sizes round up to 16, and 0 still takes one block. The largest DWORD would round up to 2^32,
    // which does not fit, so the answer is 0.
    struct {
        DWORD in, out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {1000, 1008}, {0xFFFFFFFFu, 0}};
    for (auto c : cases) {
        EXPECT_EQ(size(c.in), c.out) << c.in;
        // A rounded size must stay as it is when rounded again; the overflow answer 0 is left out
        // because size(0) is 16.
        if (c.out) {
            EXPECT_EQ(size(c.out), c.out) << c.in;
        }
    }
}

TEST_F(CipherKitTest, MemoryCipherRoundTripsInPlace) {
    std::string text = "\"C:\\Program Files\\x\\task.exe\" /scan";
    // The text has 35 characters, 36 with its NUL, so n is 48.
    DWORD n = size(static_cast<DWORD>(text.size() + 1));
    std::vector<BYTE> buffer(n + 4, 0xAB); // marker bytes after the buffer
    std::memset(buffer.data(), 0, n);
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    ASSERT_EQ(cipher(buffer.data(), n, kKey, 18, 1), 1);
    EXPECT_EQ(std::memcmp(buffer.data(), text.data(), text.size()) == 0, false);
    std::vector<BYTE> enciphered(buffer.begin(), buffer.begin() + n);
    // Same phrase, same bytes: a second party deciphers with the phrase alone.
    std::vector<BYTE> again(n, 0);
    std::memcpy(again.data(), text.c_str(), text.size() + 1);
    ASSERT_EQ(cipher(again.data(), n, kKey, 18, 1), 1);
    EXPECT_EQ(again, enciphered);
    // The last argument selects the direction: 1 enciphers, 0 deciphers. The NUL was enciphered
    // along with the text, so the string below ends at the right place.
    ASSERT_EQ(cipher(buffer.data(), n, kKey, 18, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), text);
    for (DWORD i = n; i < n + 4; ++i)
        EXPECT_EQ(buffer[i], 0xAB);
    // Another phrase does not give the text back.
    ASSERT_EQ(cipher(enciphered.data(), n, reinterpret_cast<const BYTE*>("other"), 5, 0), 1);
    // The length is given explicitly because wrongly deciphered bytes need not contain a NUL.
    EXPECT_NE(std::string(reinterpret_cast<char*>(enciphered.data()), text.size()), text);
}

TEST_F(CipherKitTest, MemoryCipherRefusesBadArguments) {
    BYTE block[32] = {};
    // Each call spoils one argument: a partial block, no data, a null buffer, a null key, an empty
    // key, an unknown direction.
    EXPECT_EQ(cipher(block, 15, kKey, 18, 1), 0);
    EXPECT_EQ(cipher(block, 0, kKey, 18, 1), 0);
    EXPECT_EQ(cipher(nullptr, 16, kKey, 18, 1), 0);
    EXPECT_EQ(cipher(block, 16, nullptr, 18, 1), 0);
    EXPECT_EQ(cipher(block, 16, kKey, 0, 1), 0);
    EXPECT_EQ(cipher(block, 16, kKey, 18, 2), 0);
    // This check must come before the successful call below, which changes the block.
    for (BYTE b : block)
        EXPECT_EQ(b, 0);
    // The armed failure lasts for one call: the same valid arguments give 0 and then 1.
    control(STANDIN_FAIL_NEXT, "CifrarDescifrarMemoria", 1, nullptr, 0);
    EXPECT_EQ(cipher(block, 16, kKey, 18, 1), 0);
    EXPECT_EQ(cipher(block, 16, kKey, 18, 1), 1);
}

TEST_F(CipherKitTest, RandomKeys) {
    BYTE a[32] = {}, b[32] = {};
    ASSERT_EQ(random(a, 32), 1);
    ASSERT_EQ(random(b, 32), 1);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    EXPECT_EQ(random(nullptr, 32), 0);
    EXPECT_EQ(random(a, 0), 0);
}

TEST_F(CipherKitTest, XmlFileRoundTripAndTamperChecks) {
    const char path[] = "C:\\Program Files\\Test\\policy.xml";
    const std::string xml = "<?xml version=\"1.0\"?><Policy><Scanner/></Policy>";
    std::vector<BYTE> key(378);
    // The cast keeps the low byte, so index 37 gives 259 - 256 = 3.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(toFile(xml.data(), static_cast<DWORD>(xml.size()), path, key.data(), 378), 1);
    std::string stored;
    {
        std::ifstream in(root.host(path), std::ios::binary);
        stored.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(stored.size(), kXmlHeaderSize + xml.size());
    EXPECT_EQ(stored.find("Policy"), std::string::npos);

    char* buffer = nullptr;
    DWORD length = 0;
    ASSERT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 1);
    EXPECT_EQ(std::string(buffer, length), xml);
    // The NUL after the text is not counted in length.
    EXPECT_EQ(buffer[length], '\0');
    release(&buffer);
    EXPECT_EQ(buffer, nullptr);
    release(&buffer); // null: ignored
    release(nullptr);

    // Wrong key, a flipped byte, a truncated file, a plain file, a missing file: 0, no buffer.
    key[5] ^= 1;
    EXPECT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 0);
    // The second XOR restores the key, so the later failures come from the file alone.
    key[5] ^= 1;
    // Length still held the text size from the earlier read, so the 0 shows that a failed call
    // resets it.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    auto write = [&](const std::string& bytes) {
        std::ofstream out(root.host(path), std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    std::string flipped = stored;
    // One bit changes in the fourth byte after the header; the header itself stays intact.
    flipped[kXmlHeaderSize + 3] ^= 0x20;
    write(flipped);
    EXPECT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 0);
    write(stored.substr(0, 20));
    EXPECT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 0);
    write(xml);
    EXPECT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 0);
    EXPECT_EQ(fromFile("C:\\Absent\\policy.xml", &buffer, &length, key.data(), 378), 0);
    EXPECT_EQ(fromFile(path, nullptr, &length, key.data(), 378), 0);
    // With the original bytes back the read succeeds again, so the refusals above came from the
    // altered files.
    write(stored);
    ASSERT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 1);
    release(&buffer);

    // An empty text round-trips too.
    ASSERT_EQ(toFile("", 0, path, key.data(), 378), 1);
    ASSERT_EQ(fromFile(path, &buffer, &length, key.data(), 378), 1);
    EXPECT_EQ(length, 0u);
    // An empty text still yields a buffer, holding just the NUL.
    EXPECT_EQ(buffer[0], '\0');
    release(&buffer);
    EXPECT_EQ(toFile(nullptr, 4, path, key.data(), 378), 0);
    EXPECT_EQ(toFile("x", 1, "C:\\Absent\\dir\\p.xml", key.data(), 378), 0);
}

} // namespace
