// The committed captures of a real smbd/smbclient session (captures/make_captures.sh) replayed
// into the driver as the server side and as the client side of the exchange.
#include "fixture.h"
#include "support/tree_path.h"

using namespace swtest;
using sharewatch::Role;

namespace {

const std::string kCaptures = SHAREWATCH_CAPTURES;

class SwReplay : public DriverTest {
public:
    std::vector<NfiRecord> replay(const std::string& file, Role role) {
        size_t frames = 0;
        EXPECT_TRUE(filter_->replay(kCaptures + "/" + file, role, &frames));
        EXPECT_GT(frames, 50u);
        return take_all();
    }
};

bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

} // namespace

// smbclient opens with sharing read|write (and allinfo without FILE_NON_DIRECTORY_FILE): as
// it was sent, the session qualifies for no record on either side.
TEST_F(SwReplay, TheSessionAsSentYieldsNoRecord) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_TRUE(replay("session.pcap", Role::Server).empty());
    EXPECT_TRUE(replay("session.pcap", Role::Client).empty());
}

// As the server: the put of up.txt (opened for writing with sharing 0) is the one record; the
// get, the open closed at once, the missing file and IPC$ give none.
TEST_F(SwReplay, AsTheServerTheWriteIntoTheShareIsRecorded) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    std::vector<NfiRecord> got = replay("session_qualifying.pcap", Role::Server);
    ASSERT_EQ(got.size(), 1u);
    const NfiRecord& r = got[0];
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.unicode, 1);
    EXPECT_EQ(r.unicode2, 1);
    EXPECT_STREQ(r.remote_ip, "127.0.0.1");
    EXPECT_EQ(narrow(r.path_w), "\\\\127.0.0.1\\FILES\\up.txt");
    EXPECT_TRUE(all_zero(r.server_w, sizeof r.server_w));
    EXPECT_TRUE(all_zero(r.server_a, sizeof r.server_a));
    EXPECT_TRUE(all_zero(r.path_a, sizeof r.path_a));
    EXPECT_EQ(uint64_t(r.digest), 0u);
    EXPECT_EQ(uint64_t(r.size), 0u);
    // Everything followed was closed or disconnected: nothing stays behind but the flows.
    unload();
    EXPECT_EQ(KsPoolBlocks(KsTag("FTPM")), 0);
}

// As the client: the get of long.bin (9000 bytes, read in three replies) is the one record,
// with its size and the digest of its first 2048 bytes ("NFISToDoHash_Bytes").
TEST_F(SwReplay, AsTheClientTheReadOfARemoteFileIsRecordedWithItsDigest) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    std::vector<NfiRecord> got = replay("session_qualifying.pcap", Role::Client);
    ASSERT_EQ(got.size(), 1u);
    const NfiRecord& r = got[0];
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.unicode, 1);
    EXPECT_EQ(r.unicode2, 1);
    EXPECT_STREQ(r.remote_ip, "127.0.0.1");
    EXPECT_EQ(narrow(r.server_w), "127.0.0.1");
    EXPECT_TRUE(all_zero(r.server_a, sizeof r.server_a));
    EXPECT_EQ(narrow(r.path_w), "\\\\127.0.0.1\\FILES\\long.bin");
    EXPECT_TRUE(all_zero(r.path_a, sizeof r.path_a));
    EXPECT_EQ(uint64_t(r.size), 9000u);
    // hash2 over the 256 words of bytes (7 i + 3) mod 251, level 9000.
    EXPECT_EQ(uint64_t(r.digest), 0x96a875b34a4cb068u);
}

// A sample larger than the first reply: smbclient's three reads are sent before their
// replies, so only the first is followed and the sample never completes.
TEST_F(SwReplay, ASampleBeyondTheFirstOfPipelinedReadsDoesNotComplete) {
    auto params = default_parameters();
    params["NFISToDoHash_Bytes"] = 4096;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    EXPECT_TRUE(replay("session_qualifying.pcap", Role::Client).empty());
}

TEST_F(SwReplay, CapturesOfAnotherLinkTypeAreRefused) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // A classic pcap header of link type 113 (Linux cooked) and one 60-byte frame.
    std::string path = root_.path() + "/cooked.pcap";
    std::vector<uint8_t> file = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4, 0, 0,   0, 0, 0,
                                 0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 113, 0, 0, 0};
    std::vector<uint8_t> record(16, 0);
    record[8] = record[12] = 60;
    file.insert(file.end(), record.begin(), record.end());
    file.resize(file.size() + 60, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    size_t frames = 7;
    EXPECT_FALSE(filter_->replay(path, Role::Server, &frames));
    EXPECT_EQ(frames, 0u);
    EXPECT_FALSE(filter_->replay(root_.path() + "/absent.pcap", Role::Server, &frames));
}
