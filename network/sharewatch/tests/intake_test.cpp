// Frames and SMB conversations built field by field: malformed input, sequence numbers, the
// table bounds, path lengths, the sample and digest of files read, the state machines.
#include "fixture.h"

using namespace swtest;
using sharewatch::Role;

namespace {

// File bytes the read tests send: byte i is (7 i + 3) mod 251.
std::vector<uint8_t> file_bytes(size_t from, size_t count) {
    // The values depend on the file offset, not on the call. Pieces sent by separate reads
    // therefore join into the same file: the byte at offset 40 is 283 mod 251 = 32 whether a read
    // starts there or at 0.
    std::vector<uint8_t> b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = uint8_t((7 * (from + i) + 3) % 251);
    return b;
}

// Drives the driver with frames alone and judges it by the records that come out. Writes are seen
// from the server's side and reads from the client's, because the two kinds of record arise on
// opposite ends.
class SwIntake : public DriverTest {
public:
    // A write into a share here: open, write, close; the close reply goes through `mutate`
    // first (delivered instead of the reply when `mutate` is set) and then as it is.
    void write_file(Conversation& c, const std::string& name, uint16_t fid,
                    void (*mutate)(Frame&) = nullptr) {
        exchange(c, c.create(name, 0x2, 0), Conversation::create_reply(fid, 0));
        exchange(c, Conversation::write(fid, {1, 2, 3}), Conversation::write_reply());
        send(c, Conversation::close(fid), true);
        // Built once, so the changed copy and the intact reply carry the same sequence number. If
        // the changed frame moved the flow forward, the intact one would count as old and the
        // record would be lost.
        Frame reply = c.frame(Conversation::close_reply(), false);
        if (mutate) {
            Frame bad = reply;
            mutate(bad);
            filter_->deliver(bad.data(), bad.size(), false);
            // The record appears only with the close reply, so an empty queue here means the
            // changed frame was not accepted as one.
            EXPECT_TRUE(take_all().empty()) << "the changed frame was taken";
        }
        filter_->deliver(reply.data(), reply.size(), false);
        ++c.mid;
    }
    // As the client: opens `name` of `size` bytes for reading (on a connected share).
    void open_for_read(Conversation& c, const std::string& name, uint16_t fid, uint64_t size) {
        // Access 0x1 with sharing 1 marks an open for reading. The size travels in the create
        // reply, where the driver learns it.
        exchange(c, c.create(name, 0x1, 1), Conversation::create_reply(fid, size), Role::Client);
    }
    void read(Conversation& c, uint16_t fid, uint64_t offset, size_t count) {
        // The count is cut to 16 bits for the request, so it must stay below 65536.
        exchange(c, Conversation::read(fid, offset, uint16_t(count)),
                 Conversation::read_reply(file_bytes(offset, count)), Role::Client);
    }
};

// Network byte order, high byte first, as the IP and TCP fields need it.
void set_be16(Frame& f, size_t at, uint16_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

} // namespace

TEST_F(SwIntake, MalformedFramesAreDroppedAndTheConversationGoesOn) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    Conversation c;
    connect(c, "\\\\srv\\share");
    // Offsets: 14 bytes of Ethernet header and 20 of IP put the TCP header at 34 and its data at
    // 54, where 4 bytes of session header precede the SMB signature. The IP total length is at 16
    // and the ports are at 34 and 36. In byte 14, 0x4F means version 4 with 15 words, 60 bytes,
    // and 0x44 only 16 bytes. Taking 0x40 from the top sequence byte moves the number back by
    // 2^30, under half the number space, so it reads as old.
    struct Case {
        const char* what;
        void (*mutate)(Frame&);
    } cases[] = {
        {"truncated inside the message", [](Frame& f) { f.resize(f.size() - 3); }},
        {"cut inside the TCP header", [](Frame& f) { f.resize(14 + 20 + 10); }},
        {"cut to the Ethernet header", [](Frame& f) { f.resize(14); }},
        {"IP total length beyond the frame", [](Frame& f) { set_be16(f, 16, uint16_t(f.size())); }},
        {"IP total length short of the message",
         [](Frame& f) { set_be16(f, 16, uint16_t(f.size() - 14 - 1)); }},
        {"IP header length of 60 bytes", [](Frame& f) { f[14] = 0x4F; }},
        {"IP header length below 20", [](Frame& f) { f[14] = 0x44; }},
        {"TCP data offset of 60 bytes", [](Frame& f) { f[14 + 20 + 12] = 0xF0; }},
        {"IPv6", [](Frame& f) { f[12] = 0x86, f[13] = 0xDD, f[14] = 0x60; }},
        {"IP version 6 in an IPv4 frame", [](Frame& f) { f[14] = 0x65; }},
        {"UDP", [](Frame& f) { f[14 + 9] = 17; }},
        {"SMB2 signature", [](Frame& f) { f[14 + 40 + 4] = 0xFE; }},
        {"another port", [](Frame& f) { set_be16(f, 34, 8445), set_be16(f, 36, 50000); }},
        {"a byte count beyond the segment", [](Frame& f) { f[f.size() - 2] = 9; }},
        {"an old sequence number",
         [](Frame& f) { f[14 + 20 + 4] = uint8_t(f[14 + 20 + 4] - 0x40); }},
    };
    // One conversation runs through all the cases, so damage done by one dropped frame would show
    // in the next. Each case has its own FID and path, which ties the record to it.
    int fid = 0x100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(c, std::string("\\") + k.what, uint16_t(++fid), k.mutate);
        std::vector<NfiRecord> got = take_all();
        // The intact reply that follows the changed one still closes the file, and does so exactly
        // once.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(narrow(got[0].path_w), std::string("\\\\srv\\share\\") + k.what);
    }
    // No link header, a null frame: ignored.
    uint8_t byte = 0;
    // A length of 0 with a valid pointer and a null pointer with a length of 100 are tried
    // separately, so each check has to hold without the other.
    EXPECT_EQ(filter_->deliver(&byte, 0, true), 16);
    EXPECT_EQ(filter_->deliver(nullptr, 100, true), 16);
}

TEST_F(SwIntake, SequenceNumbersWrapAndNewFlowsSkipTheirFirstSegment) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    Conversation c;
    // The tree connect is parsed just below 2^32; the numbers wrap inside it, so every later
    // segment's number is below the flow's next one when compared without the wrap.
    c.client_seq = 0xFFFFFFA0u;
    c.server_seq = 0xFFFFFFA0u;
    connect(c, "\\\\srv\\share");
    // Proves that the client's numbers really went past 2^32. If message sizes changed and the
    // wrap no longer fell here, the test would otherwise pass without testing it.
    ASSERT_LT(c.client_seq, 0x1000u);
    exchange(c, c.create("\\wrapped", 0x2, 0), Conversation::create_reply(9, 0));
    exchange(c, Conversation::write(9, {1}), Conversation::write_reply());
    exchange(c, Conversation::close(9), Conversation::close_reply());
    EXPECT_EQ(take_all().size(), 1u);

    // The tree connect is the first segment of its flow: not parsed, so nothing follows it.
    Conversation d;
    // A new port makes a new flow. No negotiation is sent, so the tree connect takes the place of
    // the segment that is skipped.
    d.client_port = 50100;
    d.tid = 0xFFFF;
    send(d, d.tree_connect("\\\\srv\\late"), true);
    d.tid = 7;
    send(d, d.tree_connect_reply("A:"), false);
    ++d.mid;
    // Open, write and close would qualify for a record on a known share. Nothing comes out because
    // the driver never learned this TID.
    exchange(d, d.create("\\x", 0x2, 0), Conversation::create_reply(3, 0));
    exchange(d, Conversation::write(3, {1}), Conversation::write_reply());
    exchange(d, Conversation::close(3), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
}

TEST_F(SwIntake, FullTablesDropTheirOldestFlowAndConnection) {
    auto params = default_parameters();
    // The limit is set below the three conversations that follow, so the third has to displace the
    // first.
    params["MFTPCEntries_Num"] = 2;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    Conversation c[3];
    for (int i = 0; i < 3; ++i) {
        // The port is what separates the conversations, as each has the same TID and uses the same
        // FID.
        c[i].client_port = uint16_t(50010 + i);
        connect(c[i], "\\\\srv\\s" + std::to_string(i));
    }
    // The displaced conversation goes last. Its segments need a flow again, and in a full table
    // that could push out one of the two still being checked.
    for (int i : {1, 2, 0}) {
        exchange(c[i], c[i].create("\\f", 0x2, 0), Conversation::create_reply(5, 0));
        exchange(c[i], Conversation::write(5, {1}), Conversation::write_reply());
        exchange(c[i], Conversation::close(5), Conversation::close_reply());
    }
    // The first conversation's flows and share connection gave way to the third's.
    std::vector<NfiRecord> got = take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(narrow(got[0].path_w), "\\\\srv\\s1\\f");
    EXPECT_EQ(narrow(got[1].path_w), "\\\\srv\\s2\\f");
}

TEST_F(SwIntake, OpensInOneConnectionAreBoundedLikeTheFlows) {
    auto params = default_parameters();
    // The same parameter that bounds the flows also bounds the open files kept for one share
    // connection.
    params["MFTPCEntries_Num"] = 2;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    Conversation c;
    connect(c, "\\\\srv\\share");
    // All three files are opened before the first write, so they compete for two places at the
    // same time.
    for (uint16_t fid : {1, 2, 3})
        exchange(c, c.create("\\f" + std::to_string(fid), 0x2, 0),
                 Conversation::create_reply(fid, 0));
    // The write and close of FID 1 are sent as well and must be ignored, since its open is no
    // longer kept.
    for (uint16_t fid : {1, 2, 3}) {
        exchange(c, Conversation::write(fid, {1}), Conversation::write_reply());
        exchange(c, Conversation::close(fid), Conversation::close_reply());
    }
    // The third open made the first give way.
    std::vector<NfiRecord> got = take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(narrow(got[0].path_w), "\\\\srv\\share\\f2");
    EXPECT_EQ(narrow(got[1].path_w), "\\\\srv\\share\\f3");
}

TEST_F(SwIntake, PathsOf1024CharactersAreFollowedAndLongerOnesAreNot) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    for (bool unicode : {true, false}) {
        SCOPED_TRACE(unicode ? "UTF-16" : "8-bit");
        Conversation c;
        c.unicode = unicode;
        // Each pass uses its own ports, so neither a flow nor a share connection of the first pass
        // is reused in the second.
        c.client_port = unicode ? 50200 : 50201;
        const std::string share = "\\\\srv\\share"; // 12 characters
        connect(c, share);
        // Added to the share, the backslash and the run of letters come to exactly 1024
        // characters. The next name has one letter more and makes 1025.
        std::string exact = "\\" + std::string(1024 - share.size() - 1, 'a');
        std::string longer = "\\" + std::string(1024 - share.size(), 'b');
        // The longer path goes first, under the same FID. It must give no record and must not get
        // in the way of the path that fits.
        for (const std::string& name : {longer, exact}) {
            exchange(c, c.create(name, 0x2, 0), Conversation::create_reply(7, 0));
            exchange(c, Conversation::write(7, {1}), Conversation::write_reply());
            exchange(c, Conversation::close(7), Conversation::close_reply());
        }
        std::vector<NfiRecord> got = take_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].unicode, unicode ? 1 : 0);
        std::string path = unicode ? narrow(got[0].path_w) : std::string(got[0].path_a);
        EXPECT_EQ(path.size(), 1024u);
        EXPECT_EQ(path, share + exact);
        // An 8-bit path leaves the wide field empty, so a reader has to go by the unicode flag to
        // pick the field.
        EXPECT_EQ(got[0].path_w[0] == 0, !unicode);
        // A tree connect path of 1025 characters is not followed at all.
        Conversation t;
        t.unicode = unicode;
        t.client_port = unicode ? 50202 : 50203;
        // Two backslashes and 1023 letters make 1025. The share itself is too long, so even the
        // short name opened on it gives nothing.
        connect(t, "\\\\" + std::string(1023, 's'));
        exchange(t, t.create("\\f", 0x2, 0), Conversation::create_reply(8, 0));
        exchange(t, Conversation::write(8, {1}), Conversation::write_reply());
        exchange(t, Conversation::close(8), Conversation::close_reply());
        EXPECT_TRUE(take_all().empty());
    }
}

TEST_F(SwIntake, FilesReadGiveTheirSizeAndTheDigestOfTheirFirstBytes) {
    auto params = default_parameters();
    params["NFISToDoHash_Bytes"] = 68; // the digest covers 64 bytes
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    // The file starts 03 0a 11 18 1f, which read as a little-endian number is the first digest,
    // 0x1f18110a03. In the second case the next bytes 26 2d 34 fill the top of the 8. The reads
    // {0,40} and {40,60} join without a gap and must give the digest of the single read, while
    // {48,52} leaves out 40 to 47 and spoils the sample.
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<std::pair<uint64_t, size_t>> reads; // offset, count
        bool recorded;
        uint64_t digest;
    } cases[] = {
        {"five bytes, kept as they are", 5, {{0, 5}}, true, 0x1f18110a03u},
        {"twelve bytes, the first eight", 12, {{0, 12}}, true, 0x342d261f18110a03u},
        {"twenty bytes: hash of sixteen", 20, {{0, 20}}, true, 0x644f241c76ac2eedu},
        {"one read beyond the sample", 100, {{0, 100}}, true, 0x3fa10f458c2afc1au},
        {"two reads that continue the sample", 100, {{0, 40}, {40, 60}}, true, 0x3fa10f458c2afc1au},
        {"a second read that skips ahead", 100, {{0, 40}, {48, 52}}, false, 0},
        {"a read that does not start at 0", 100, {{8, 92}}, false, 0},
        {"an empty file", 0, {{0, 0}}, false, 0},
    };
    uint16_t fid = 0x40;
    Conversation c;
    // Connected as the client: the files lie on a remote server and this computer reads them.
    connect(c, "\\\\files.example\\pub", Role::Client);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ++fid;
        open_for_read(c, "\\data.bin", fid, k.size);
        for (auto [offset, count] : k.reads)
            read(c, fid, offset, count);
        // The record is made at the close, so the queue is looked at only after it.
        exchange(c, Conversation::close(fid), Conversation::close_reply(), Role::Client);
        std::vector<NfiRecord> got = take_all();
        // Has to stop the test on a mismatch, because got[0] is used below.
        ASSERT_EQ(got.size(), k.recorded ? 1u : 0u);
        if (!k.recorded)
            continue;
        EXPECT_EQ(got[0].kind, 0);
        // The record is packed. The cast makes an aligned copy before EXPECT_EQ binds a reference
        // to the value.
        EXPECT_EQ(uint64_t(got[0].size), k.size);
        EXPECT_EQ(uint64_t(got[0].digest), k.digest);
        // The remote end is the server here. For writes into a local share it is the client.
        EXPECT_STREQ(got[0].remote_ip, "10.0.0.1");
        EXPECT_EQ(narrow(got[0].server_w), "files.example");
        EXPECT_EQ(narrow(got[0].path_w), "\\\\files.example\\pub\\data.bin");
    }
}

TEST_F(SwIntake, OpensThatDoNotQualifyOrEndEarlyGiveNoRecord) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    Conversation c;
    connect(c, "\\\\srv\\share");
    // For conversation c only; the pipe conversation further down sends its own closes.
    auto close = [&](uint16_t fid) {
        exchange(c, Conversation::close(fid), Conversation::close_reply());
    };
    // Closed at once; random access; sharing not 0; no write access; a directory; an error.
    exchange(c, c.create("\\at-once", 0x2, 0), Conversation::create_reply(1, 0));
    // No write came before, so the open ends without a record although its access and sharing
    // qualify.
    close(1);
    exchange(c, c.create("\\random", 0x2, 0, 0x840), Conversation::create_reply(2, 0));
    exchange(c, c.create("\\shared", 0x2, 1), Conversation::create_reply(3, 0));
    exchange(c, c.create("\\readonly", 0x1, 0), Conversation::create_reply(4, 0));
    exchange(c, c.create("\\dir", 0x2, 0), Conversation::create_reply(5, 0, 1));
    exchange(c, c.create("\\failed", 0x2, 0),
             Conversation::error_reply(0xA2, 0xC0000034u /* name not found */));
    // Each of these is written and closed like a qualifying file, so the reason for no record lies
    // in the open itself. The failed open got no FID and has nothing to close.
    for (uint16_t fid : {2, 3, 4, 5}) {
        exchange(c, Conversation::write(fid, {1}), Conversation::write_reply());
        close(fid);
    }
    EXPECT_TRUE(take_all().empty());

    // A second open of the same path with the same MID while the first waits is ignored.
    send(c, c.create("\\twice", 0x2, 0), true);
    send(c, c.create("\\twice", 0x2, 0), true);
    send(c, Conversation::create_reply(6, 0), false);
    ++c.mid;
    exchange(c, Conversation::write(6, {1}), Conversation::write_reply());
    close(6);
    // One record, not two, and not none: the repeat neither added an open nor disturbed the
    // waiting one.
    EXPECT_EQ(take_all().size(), 1u);

    // A pipe share: dropped at its reply, its opens ignored.
    Conversation p;
    p.client_port = 50300;
    // connect() would answer as a disk, so the steps are written out here to reply with the IPC
    // service.
    start(p);
    p.tid = 0xFFFF;
    send(p, p.tree_connect("\\\\srv\\IPC$"), true);
    p.tid = 9;
    send(p, p.tree_connect_reply("IPC"), false);
    ++p.mid;
    // The open has write access and sharing 0 and a write follows, so on a disk share it would be
    // recorded. Only the kind of share stops it.
    exchange(p, p.create("\\pipe", 0x2, 0), Conversation::create_reply(1, 0));
    exchange(p, Conversation::write(1, {1}), Conversation::write_reply());
    exchange(p, Conversation::close(1), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
}

TEST_F(SwIntake, CloseAndTreeDisconnectClosesTheFileAndEndsTheConnection) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    Conversation c;
    c.unicode = false;
    connect(c, "\\\\srv\\share");
    // 0x40000000 is the generic write right, which has to qualify just as the specific write bit
    // 0x2 does.
    exchange(c, c.create("\\last", 0x40000000, 0), Conversation::create_reply(4, 0));
    exchange(c, Conversation::write(4, {1}), Conversation::write_reply());
    // The second argument replaces the plain close command in both request and reply. The one
    // message must first finish the file, giving its record, and then drop the share connection.
    exchange(c, Conversation::close(4, 0x31), Conversation::close_reply(0x31));
    std::vector<NfiRecord> got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].path_a, "\\\\srv\\share\\last");
    EXPECT_EQ(got[0].unicode, 0);
    EXPECT_STREQ(got[0].remote_ip, "10.0.0.2");
    // The connection is gone: an open on its TID is not followed.
    exchange(c, c.create("\\after", 0x2, 0), Conversation::create_reply(5, 0));
    exchange(c, Conversation::write(5, {1}), Conversation::write_reply());
    exchange(c, Conversation::close(5), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
}

TEST_F(SwIntake, IdleConnectionsAgeOutAndMessagesRenewThem) {
    auto params = default_parameters();
    // Three ticks without a message end a share connection under this setting.
    params["SFCLCAge_Sec"] = 3;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    Conversation c;
    connect(c, "\\\\srv\\share");
    // Four ticks pass before the close of the kept file, two on each side of its open. That is
    // more than the limit of 3, so the record exists only if the messages in between restart the
    // count.
    filter_->tick();
    filter_->tick();
    // A message renews the connection's age; three idle ticks then remove it.
    exchange(c, c.create("\\kept", 0x2, 0), Conversation::create_reply(1, 0));
    filter_->tick();
    filter_->tick();
    exchange(c, Conversation::write(1, {1}), Conversation::write_reply());
    exchange(c, Conversation::close(1), Conversation::close_reply());
    EXPECT_EQ(take_all().size(), 1u);
    // No message falls between these ticks, so the limit is reached and the open that follows
    // finds no connection.
    for (int i = 0; i < 3; ++i)
        filter_->tick();
    exchange(c, c.create("\\gone", 0x2, 0), Conversation::create_reply(2, 0));
    exchange(c, Conversation::write(2, {1}), Conversation::write_reply());
    exchange(c, Conversation::close(2), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
    unload();
    // A connection removed by age must have its memory released as well as one that lives until
    // the unload.
    EXPECT_EQ(KsPoolBlocks(KsTag("FTPM")), 0);
}

TEST_F(SwIntake, AFailedAllocationDropsTheWorkAtHand) {
    auto params = default_parameters();
    // With these pools empty, the objects have to be allocated while the frames are handled, where
    // the failures set below can hit them.
    params["FTPSFCPoolNum"] = 0;
    params["FTPFIPoolNum"] = 0;
    params["FTPNFIPoolNum"] = 0;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    Conversation c;
    KsFailAllocations(KsTag("FTPM"), 0, 1); // the share connection
    // The share connection cannot be stored, so its TID stays unknown and the file opened on it is
    // ignored.
    connect(c, "\\\\srv\\share");
    exchange(c, c.create("\\f", 0x2, 0), Conversation::create_reply(1, 0));
    exchange(c, Conversation::write(1, {1}), Conversation::write_reply());
    exchange(c, Conversation::close(1), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
    Conversation d;
    d.client_port = 50400;
    // The failure was good for one allocation, so the same share can be connected by a new
    // conversation.
    connect(d, "\\\\srv\\share");
    // Set only after the connect, so that it strikes when the finished file is to be queued.
    KsFailAllocations(KsTag("NFIW"), 0, 1); // the queue record
    exchange(d, d.create("\\lost", 0x2, 0), Conversation::create_reply(1, 0));
    exchange(d, Conversation::write(1, {1}), Conversation::write_reply());
    exchange(d, Conversation::close(1), Conversation::close_reply());
    EXPECT_TRUE(take_all().empty());
    // The same conversation goes on after losing a record, so one failed allocation costs that
    // record and not the connection.
    exchange(d, d.create("\\kept", 0x2, 0), Conversation::create_reply(2, 0));
    exchange(d, Conversation::write(2, {1}), Conversation::write_reply());
    exchange(d, Conversation::close(2), Conversation::close_reply());
    EXPECT_EQ(take_all().size(), 1u);
    // The failure setting is global to the kernel shim, so it is cleared to keep it out of the
    // tests that follow.
    KsFailAllocations(0, 0, 0);
}
