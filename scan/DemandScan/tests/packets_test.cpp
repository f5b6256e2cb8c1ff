// The alert request packets of a scan, byte by byte: each builder's fields as a table, every
// other byte zero; the session rule of detections; the window's event record.
#include "packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using namespace demandscan;

namespace {

// Expected content: offset -> bytes.
class Expect {
public:
    // Stores the value lowest byte first. Like the other setters it returns the object for
    // chaining, and a later write to an offset replaces an earlier one.
    Expect& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_[off + i] = uint8_t(v >> (8 * i));
        return *this;
    }
    // Lowest byte first as well: 5452 is 0x154C and becomes 4C 15.
    Expect& u16(size_t off, uint16_t v) {
        bytes_[off] = uint8_t(v);
        bytes_[off + 1] = uint8_t(v >> 8);
        return *this;
    }
    // Writes no terminator. Check wants zero wherever nothing was set, so the byte after the text
    // is still tested.
    Expect& text(size_t off, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i)
            bytes_[off + i] = uint8_t(s[i]);
        return *this;
    }
    Expect& raw(size_t off, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            bytes_[off + i] = p[i];
        return *this;
    }
    // The size at offset 10 is that of the whole packet, header included, so it must equal the
    // size passed to Check.
    Expect& header(uint16_t type, uint16_t subtype, uint16_t size) {
        return u32(0, 0x1ACA64A).u16(4, type).u16(6, subtype).u16(8, 8).u16(10, size);
    }
    // The length is asserted first, which keeps the index within the packet. An offset without an
    // entry must hold 0, so a field written by mistake fails too.
    void Check(const std::vector<uint8_t>& packet, size_t size) const {
        ASSERT_EQ(packet.size(), size);
        for (size_t i = 0; i < size; ++i) {
            auto it = bytes_.find(i);
            uint8_t want = it == bytes_.end() ? 0 : it->second;
            ASSERT_EQ(packet[i], want) << "offset " << i;
        }
    }

private:
    std::map<size_t, uint8_t> bytes_;
};

// The numbers differ from one another so that a swapped field shows up: session 3 against shell
// session 1, for instance.
PacketContext Context() {
    PacketContext c;
    c.session = 3;
    c.shellSession = 1;
    c.taskId = 555;
    c.heuristicLevel = 2;
    c.scanId = "77";
    return c;
}

ObjectView FileObject() {
    ObjectView o;
    o.code = 0x10001;
    o.location = "C:\\data\\evil.exe";
    o.value124 = 9;
    for (int i = 0; i < 16; ++i)
        o.engineData[i] = uint8_t(0xA0 + i);
    return o;
}

MalwareView Malware() {
    MalwareView m;
    m.kind = 2;
    m.name = "Test.Virus";
    m.detectionId = 4242;
    m.shortText = "short";
    m.actionTaken = 3;
    m.result = 256;
    m.restartPending = 1;
    return m;
}

} // namespace

TEST(DsPackets, DetectionFromADetection) {
    auto c = Context();
    auto o = FileObject();
    auto m = Malware();
    Expect e;
    e.header(7819, 1, 5452)
        .u32(20, 3)
        .u32(24, 1)
        .u32(36, 0xE)
        .u32(40, 3)
        .text(116, "Test.Virus")
        .u32(372, 4242)
        .u32(376, 0)
        .u32(380, 20000)
        .u32(384, 2)
        .u32(388, 8)
        .u32(44, 1)
        .u32(396, 1)
        .text(400, "short")
        .u32(436, 555)
        .u32(448, 2)
        .u32(452, 1)
        .text(588, "0")
        .raw(4316, o.engineData, 16)
        .u32(972, 1)
        .text(1232, "C:\\data\\evil.exe")
        .u32(4580, 9);
    // Derived values here: result 256 becomes action code 8 at offset 388, and object code 0x10001
    // becomes category 1 at 972. The scan id text is "0" although the context holds "77".
    e.Check(DetectionPacket(c, o, &m), 5452);

    // A mail object of an agent task, with a second identity; a hidden scan on a workstation
    // with a local alert.
    c.agentTask = true;
    c.hidden = true;
    c.localAlert = true;
    o.code = 0x30002;
    // The second code matters for the category: 0x30002 with 0x80000004 gives 2 at offset 972,
    // while the same code with 0x80000007 gives 0 in the CodeMaps test.
    o.secondCode = 0x80000004u;
    o.name = "Inbox";
    o.altName = "";
    for (int i = 0; i < 16; ++i)
        o.secondIdentity[i] = uint8_t(i + 1);
    m.result = 2;
    Expect mail;
    mail.header(7819, 1, 5452)
        .u32(20, 1)
        .u32(24, 1)
        .u32(36, 0xF)
        .u32(40, 3)
        .text(116, "Test.Virus")
        .u32(372, 4242)
        .u32(376, 0)
        .u32(380, 20000)
        .u32(384, 2)
        .u32(388, 1)
        .u32(396, 1)
        .text(400, "short")
        .u32(436, 555)
        .u32(448, 2)
        .u32(452, 2)
        .text(588, "77")
        .raw(4316, o.engineData, 16)
        .u32(4588, 1)
        .u32(4608, 3)
        .u32(4616, 3)
        .raw(4592, o.secondIdentity, 16)
        .text(4620, "Test.Virus")
        .u32(972, 2)
        .text(1232, "C:\\data\\evil.exe")
        .text(976, "Inbox")
        .u32(4312, 1)
        .u32(4580, 9);
    // The hidden scan on a workstation takes the shell session, 1 instead of 3, and the agent task
    // carries its real scan id "77". Offset 44 must be zero this time, though restartPending is
    // still 1.
    mail.Check(DetectionPacket(c, o, &m), 5452);
}

TEST(DsPackets, SessionRule) {
    // A visible scan reports its own session with use 1, server or not. A hidden one reports shell
    // session 1 on a workstation; on a server it keeps session 3 but with use 0.
    struct Case {
        bool hidden, server;
        uint32_t session, use;
    } cases[] = {
        {false, false, 3, 1}, {false, true, 3, 1}, {true, false, 1, 1}, {true, true, 3, 0}};
    for (const auto& k : cases) {
        auto c = Context();
        c.hidden = k.hidden;
        c.server = k.server;
        // The malware pointer may be null; the packet keeps its full size and its session fields.
        auto p = DetectionPacket(c, FileObject(), nullptr);
        ASSERT_EQ(p.size(), 5452u);
        uint32_t session, use;
        std::memcpy(&session, p.data() + 20, 4);
        std::memcpy(&use, p.data() + 24, 4);
        EXPECT_EQ(session, k.session) << k.hidden << k.server;
        EXPECT_EQ(use, k.use) << k.hidden << k.server;
    }
    EXPECT_FALSE(ReportedKind(11)); // its detector kind would be 8, yet nothing is sent
    EXPECT_EQ(DetectorKind(11), 8);
    for (uint32_t k : {2u, 3u, 6u, 10u, 13u, 15u})
        EXPECT_TRUE(ReportedKind(k)) << k;
    for (uint32_t k : {0u, 1u, 4u, 5u, 12u, 16u})
        EXPECT_FALSE(ReportedKind(k)) << k;
}

TEST(DsPackets, DetectionFromAResult) {
    auto c = Context();
    auto m = Malware();
    m.result = 4;
    ObjectView o;
    o.code = 0x60001;
    o.formerPath = "C:\\old\\dir\\file.doc";
    o.folder = "C:\\new";
    for (int i = 0; i < 16; ++i)
        o.quarantineIdentity[i] = uint8_t(0x10 + i);
    // One row per disinfection state: op is expected at offset 4608, kind at 4616 and result at
    // 388. Only state 2 reports a new path.
    struct Case {
        uint32_t state, op, kind, result;
        bool relocated;
    } cases[] = {
        {2, 3, 3, 3, true}, {4, 4, 3, 3, false}, {8197, 2, 3, 2, false}, {7, 1, 1, 3, false}};
    for (const auto& k : cases) {
        o.disinfectionState = k.state;
        Expect e;
        e.header(7819, 1, 5452)
            .u32(20, 3)
            .u32(24, 1)
            .u32(36, 3)
            .u32(40, 3)
            .text(116, "Test.Virus")
            .u32(372, 4242)
            .u32(380, 20000)
            .u32(436, 555)
            .u32(376, 0)
            .u32(384, 2)
            .u32(388, k.result)
            .u32(396, 1)
            .u32(4588, 1)
            .raw(4592, o.quarantineIdentity, 16)
            .text(976, "file.doc")
            .text(1232, "Cuarentena")
            .u32(4612, 2)
            .u32(4608, k.op)
            .u32(4616, k.kind)
            .u32(972, 11);
        // The new path joins the folder with the last part of the former path: "C:\new" and
        // "file.doc". For the other states the missing entry requires zeros at 4876.
        if (k.relocated)
            e.text(4876, "C:\\new\\file.doc");
        // Names the state in a failure message, which would otherwise give just the offset.
        SCOPED_TRACE(k.state);
        e.Check(ResultPacket(c, o, m), 5452);
    }
    // Not quarantined: name and location of the object.
    ObjectView plain;
    // This object has no former path and no quarantine identity, so the fields from 4588 to 4616
    // must stay zero, and location replaces the text "Cuarentena".
    plain.code = 0x60001;
    plain.name = "file.doc";
    plain.location = "C:\\old";
    Expect e;
    e.header(7819, 1, 5452)
        .u32(20, 3)
        .u32(24, 1)
        .u32(36, 3)
        .u32(40, 3)
        .text(116, "Test.Virus")
        .u32(372, 4242)
        .u32(380, 20000)
        .u32(436, 555)
        .u32(376, 0)
        .u32(384, 2)
        .u32(388, 3)
        .u32(396, 1)
        .text(976, "file.doc")
        .text(1232, "C:\\old")
        .u32(972, 11);
    e.Check(ResultPacket(c, plain, m), 5452);
}

TEST(DsPackets, GoodwareStartEndAndSummary) {
    auto c = Context();
    ObjectView o;
    // The two spellings differ in case on purpose: the expected "c:\a\B.EXE" takes the directory
    // from folder and the file name from formerPath.
    o.formerPath = "C:\\A\\B.EXE";
    o.folder = "c:\\a";
    for (int i = 0; i < 16; ++i)
        o.quarantineIdentity[i] = uint8_t(i * 3);
    Expect g;
    g.header(7841, 0, 980)
        .u32(20, 3)
        .u32(24, 1)
        .u32(36, 3)
        .u32(40, 3)
        .u32(116, 1)
        .raw(120, o.quarantineIdentity, 16)
        .u32(144, 3)
        .u32(136, 3)
        .u32(140, 1)
        .text(404, "c:\\a\\B.EXE")
        .u32(668, 1);
    g.Check(GoodwarePacket(c, o), 980);

    Expect start;
    start.header(7839, 0, 420)
        .u32(20, 3)
        .u32(24, 1)
        .u32(36, 2)
        .u32(120, 20000)
        .text(128, "User scan")
        .u32(388, 555);
    start.Check(ScanEventPacket(c, false), 420);
    // Start and end may differ only in the four bytes from 116, which hold 0 for a start and 1 for
    // an end.
    auto end = ScanEventPacket(c, true), begin = ScanEventPacket(c, false);
    for (size_t i = 0; i < 420; ++i) {
        if (i < 116 || i >= 120) {
            EXPECT_EQ(end[i], begin[i]) << i;
        }
    }
    EXPECT_EQ(end[116], 1);

    DEMANDSCAN_CONTADORES counters{};
    // Every counter gets its own value, so each sum below shows which counters went into it. Group
    // g begins at index 6g + 1: group 2 at 13, with 1300.
    for (uint32_t i = 1; i < 25; ++i)
        counters.value[i] = 100 * i;
    // Group 0 infected 200: disinfected 300, fourth 400, deleted 500, quarantined 600.
    c.hidden = true;
    // The first row adds groups 2 and 0, for example 1300 + 100 at 396 + 8; group 1 is not
    // reported. The fifth counter comes before the fourth, at +24 and +28. The last field uses
    // group 0 alone: 200 - 1800 = -1600, wrapped to 4294965696. Unlike a detection, this hidden
    // workstation scan keeps session 3 with use 0.
    Expect s;
    s.header(7836, 1, 552)
        .u32(20, 3)
        .u32(24, 0)
        .u32(36, 2)
        .u32(40, 3)
        .u32(116, 20000)
        .u32(120, 555)
        .u32(124, 2)
        .text(136, "0")
        // groups 2 (1300..1800) and 0 (100..600)
        .u32(396 + 4, 0)
        .u32(396 + 8, 1300 + 100)
        .u32(396 + 12, 1400 + 200)
        .u32(396 + 16, 1500 + 300)
        .u32(396 + 24, 1700 + 500)
        .u32(396 + 28, 1600 + 400)
        .u32(396 + 32, 1800 + 600)
        .u32(396 + 44, uint32_t(200 - 500 - 400 - 300 - 600))
        // group 3 (1900..2400)
        .u32(476 + 4, 1)
        .u32(476 + 8, 1900)
        .u32(476 + 12, 2000)
        .u32(476 + 16, 2100)
        .u32(476 + 24, 2300)
        .u32(476 + 28, 2200)
        .u32(476 + 32, 2400)
        .u32(476 + 44, uint32_t(2000 - 2300 - 2200 - 2100 - 2400));
    s.Check(SummaryPacket(c, counters), 552);
}

TEST(DsPackets, WindowEventRecord) {
    auto m = Malware();
    m.kind = 13;
    m.result = 3;
    // Both texts are longer than their fields: the name is cut to 63 characters in 64 bytes and
    // the path to 259 in 260, so that a zero byte ends each.
    m.name = std::string(80, 'n');
    ObjectView o;
    o.location = std::string(300, 'p');
    // The time is split into its low half at offset 8 and its high half at 12; all its bytes
    // differ, so a swap would be seen.
    uint64_t when = 0x0123456789ABCDEFull;
    Expect e;
    e.u32(0, 0)
        .u32(4, 2)
        .u32(8, 0x89ABCDEF)
        .u32(12, 0x01234567)
        .text(16, std::string(63, 'n'))
        .text(80, std::string(259, 'p'))
        .u32(340, 4)
        .u32(344, 4242);
    e.Check(WindowEventRecord(m, o, when), 348);
    // Kinds with no counterpart in the window, here 11 and 1, give -1; 0 cannot serve for that
    // because it is the answer for kind 2.
    struct Case {
        uint32_t kind;
        int32_t window;
    } kinds[] = {{2, 0}, {3, 9},  {4, 10}, {5, 11}, {6, 1},  {7, 3},   {8, 4},
                 {9, 5}, {10, 7}, {13, 2}, {14, 8}, {15, 6}, {11, -1}, {1, -1}};
    for (const auto& k : kinds)
        EXPECT_EQ(WindowDetectorKind(k.kind), k.window) << k.kind;
}

TEST(DsPackets, CodeMaps) {
    // For the 0x3000x rows b decides between 2 and 0: the tested values 0x80000003 and 0x80000006
    // give 2, and their outer neighbours 0x80000002 and 0x80000007 give 0.
    struct Category {
        uint32_t a, b, category;
    } categories[] = {{0x10001, 0, 1},
                      {0x20001, 0, 3},
                      {0x20002, 0, 4},
                      {0x20003, 0, 5},
                      {0x30001, 0x80000003u, 2},
                      {0x30004, 0x80000006u, 2},
                      {0x30003, 0x80000002u, 0},
                      {0x30002, 0x80000007u, 0},
                      {1, 0, 0},
                      {0x40004, 0, 0},
                      {0x40002, 0, 6},
                      {0x60001, 0, 11},
                      {0x99999, 0, 7}};
    for (const auto& k : categories)
        EXPECT_EQ(ObjectCategory(k.a, k.b), k.category) << std::hex << k.a << " " << k.b;
    EXPECT_EQ(ActionCode(256), 8u);
    EXPECT_EQ(ActionCode(6), 4u);
    // A result without an action code gives 0, as does an unmatched value in QuarantineOperation
    // below.
    EXPECT_EQ(ActionCode(7), 0u);
    EXPECT_EQ(QuarantineOperation(3), 1u);
    EXPECT_EQ(QuarantineOperation(5), 0u);
}
