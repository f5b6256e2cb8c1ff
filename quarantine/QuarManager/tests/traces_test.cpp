// What the manager writes besides its enciphered containers and reports: after a quarantine,
// a listing, a report, a pack and a merge given a private key, no file of the machine root
// (traces, logs, store files, work files) holds the key text or the quarantined content in
// clear.
#include "mgc_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qmtest;
namespace fs = std::filesystem;

// Files under the machine root holding `marker`, the host's own drive mapping left out.
std::vector<std::string> FilesHolding(const std::string& marker) {
    std::vector<std::string> found;
    const char* root = std::getenv("WINLAYER_ROOT");
    if (!root)
        return {"no machine root"};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.find(marker) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class QmTraces : public MgcFixture {};

TEST_F(QmTraces, NoKeyTextOrContentInAnyFile) {
    const std::string content = "MZ content marker 5c1e9d0a77 of the quarantined file";
    const std::string privateKey = DataFile("lab_test_private.txt");
    const std::string publicKey = DataFile("lab_test_public.txt");
    ASSERT_GT(privateKey.size(), 200u);
    // A stretch from the middle of the key body: no header line, no common prefix.
    const std::string keyMarker = privateKey.substr(privateKey.size() / 2, 48);

    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\leak.com", content));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\leak.com", id, 4, nullptr, 6), 0);
    // The owner's public key recorded in reports; they go to the laboratory's built-in key.
    ASSERT_EQ(m.SetConfigString(5, publicKey.c_str()), 0);
    ASSERT_EQ(m.SetConfigInt(6, 2048), 0);

    int count = 0;
    EXPECT_NE(ListAll(m, count).find(IdText(id)), std::string::npos);
    ASSERT_TRUE(CreateDirectoryA("C:\\Out", nullptr));
    void* e = m.Open(&id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m.GenerateQERDump(e, "C:\\Out\\leak.qer", 3), 0);
    m.Close(e);
    void* p = m.PackFirst(3, 10, "C:\\Out\\pack.zip");
    ASSERT_NE(p, nullptr) << GetLastError();
    EXPECT_EQ(m.PackClose(p), 0);
    // The owner's private key opens the report, which is no answer: refused.
    struct {
        const char* key;
        uint32_t bits;
    } keys{privateKey.c_str(), 2048};
    UUID merged{};
    EXPECT_NE(m.MergeQERInfo("C:\\Out\\leak.qer", &keys, &merged), 0);
    m.Finalize();
    --initialised;

    EXPECT_FALSE(ReadBytes("C:\\Out\\leak.qer").empty());
    // The walk reaches the store: the inventory keeps the file's name in clear.
    EXPECT_FALSE(FilesHolding("leak.com").empty());
    EXPECT_EQ(FilesHolding(content), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(keyMarker), std::vector<std::string>{});
}

} // namespace
