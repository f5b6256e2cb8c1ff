/*
 * Turns scan findings into the fixed-size binary packets for detections, restored files, scan
 * start and end, and the summary, plus a record for the window. The code tables first translate
 * internal kinds, actions and object codes into the numbers a packet carries; the builders then
 * write them at fixed byte offsets through a RequestPacketWriter. The window record is the
 * exception, being filled directly in a zeroed buffer with tables of its own. Offsets and widths
 * are the format itself, so changing one changes what the receiver reads.
 */
#include "packets.h"

#include "common/request_packet.h"
#include "platform/win32.h"

#include <cstring>

namespace demandscan {
namespace {

namespace rp = common::request_packet;

constexpr uint32_t kObjectMailLongText = 0x50001;
constexpr uint32_t kObjectResult = 0x60001;

// The alert session rule: the task's session, used; a hidden scan on a server does not use it,
// on a workstation it goes to the interactive user's session.
void SessionRule(rp::RequestPacketWriter& w, const PacketContext& c) {
    uint32_t session = c.session, use = 1;
    // With task session 2 and shell session 1, a hidden scan writes 1 and 1 on a workstation, but
    // 2 and 0 on a server.
    if (c.hidden) {
        if (c.server)
            use = 0;
        else
            session = c.shellSession;
    }
    w.put32(20, session);
    w.put32(24, use);
}

bool AllZero(const uint8_t (&b)[16]) {
    for (uint8_t v : b)
        if (v)
            return false;
    return true;
}

// Folder text (backslash appended) + file name and extension of the path.
std::string Relocated(const std::string& folder, const std::string& path) {
    // Folder D:\Old and path C:\x\a.doc give D:\Old\a.doc. A path without a backslash is taken as
    // a bare file name.
    size_t slash = path.find_last_of('\\');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string out = folder;
    if (out.empty() || out.back() != '\\')
        out += '\\';
    return out + file;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    // Comparing the sizes first keeps a text from matching a longer one that merely begins with
    // it.
    return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

const char* AgentOr(const PacketContext& c, const char* other) {
    return c.agentTask ? c.scanId.c_str() : other;
}

std::vector<uint8_t> Done(rp::RequestPacketWriter& w) {
    // An empty vector means that the packet could not be written, so callers must check for it
    // before sending.
    return w.ok() ? w.take() : std::vector<uint8_t>{};
}

} // namespace

// Kinds 3 and 11 share one code. Kinds not listed, such as 12, give -1, which the packets carry as
// 0xFFFFFFFF.
int32_t DetectorKind(uint32_t k) {
    switch (k) {
    case 2:
        return 0;
    case 3:
    case 11:
        return 8;
    case 4:
        return 1;
    case 5:
        return 2;
    case 6:
        return 3;
    case 7:
        return 4;
    case 8:
        return 5;
    case 9:
        return 6;
    case 10:
        return 7;
    case 13:
        return 9;
    case 14:
        return 17;
    case 15:
        return 18;
    default:
        return -1;
    }
}

// This is not a plain shift by one: 5 stays 5 and 6 becomes 4. Code 8 comes only from 256, and the
// packet builders test for it to set the word at 44.
uint32_t ActionCode(uint32_t a) {
    switch (a) {
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 5;
    case 6:
        return 4;
    case 256:
        return 8;
    default:
        return 0;
    }
}

uint32_t QuarantineOperation(uint32_t r) {
    switch (r) {
    case 2:
        return 3;
    case 3:
        return 1;
    case 4:
        return 4;
    default:
        return 0;
    }
}

uint32_t ObjectCategory(uint32_t a, uint32_t b) {
    switch (a) {
    case 0x10001:
        return 1;
    case 0x20001:
        return 3;
    case 0x20002:
        return 4;
    case 0x20003:
        return 5;
    case 0x30001:
    case 0x30002:
    case 0x30003:
    case 0x30004:
        // The second code matters only for these four objects: 0x80000003 to 0x80000006 give 2,
        // while 0x80000002 gives 0.
        return b > 0x80000002u && b <= 0x80000006u ? 2 : 0;
    case 1:
    case 0x40004:
        return 0;
    case 0x40002:
        return 6;
    case 0x60001:
        return 11;
    default:
        return 7;
    }
}

// The window has its own numbering, not to be mixed with DetectorKind: kind 4 is 10 here and 1
// there, and kind 11 has no code here.
int32_t WindowDetectorKind(uint32_t k) {
    switch (k) {
    case 2:
        return 0;
    case 3:
        return 9;
    case 4:
        return 10;
    case 5:
        return 11;
    case 6:
        return 1;
    case 7:
        return 3;
    case 8:
        return 4;
    case 9:
        return 5;
    case 10:
        return 7;
    case 13:
        return 2;
    case 14:
        return 8;
    case 15:
        return 6;
    default:
        return -1;
    }
}

// These numbers differ from ActionCode as well: result 3 is 4 here and 2 there.
uint32_t WindowResult(uint32_t r) {
    switch (r) {
    case 2:
        return 1;
    case 3:
        return 4;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        return 0;
    }
}

bool ReportedKind(uint32_t k) {
    // Kinds 4, 5 and 11 are left out although DetectorKind has codes for them.
    return k == 2 || k == 3 || (k >= 6 && k <= 10) || (k >= 13 && k <= 15);
}

std::vector<uint8_t> DetectionPacket(const PacketContext& c, const ObjectView& o,
                                     const MalwareView* m) {
    rp::RequestPacketWriter w(rp::kDetection, 1, kDetectionPacketSize);
    SessionRule(w, c);
    w.put32(36, 0xE + (c.localAlert && c.hidden ? 1 : 0));
    w.put32(40, 3);
    // Without malware data the packet still carries the session, the object and its location; the
    // malware and quarantine fields are not written.
    if (m) {
        w.putText(116, 256, m->name.c_str());
        w.put32(372, m->detectionId);
        w.put32(376, uint32_t(DetectorKind(m->kind)));
        w.put32(380, 20000);
        w.put32(384, ActionCode(m->actionTaken));
        uint32_t result = ActionCode(m->result);
        w.put32(388, result);
        w.put32(392, 0);
        w.put32(44, result == 8 ? 1 : 0);
        w.put32(396, m->restartPending);
        w.putText(400, 16, m->shortText.c_str());
        w.put32(436, c.taskId);
        w.put32(448, c.heuristicLevel);
        w.put32(452, c.hidden ? 2 : 1);
        w.putText(588, 128, AgentOr(c, "0"));
        w.putBytes(4316, o.engineData, 16);
        // A second identity of zeros means there is none. Otherwise the quarantine part is added:
        // result 3 gives operation 1 with 1 at offset 4616, while result 2 gives operation 3 with
        // 3 there.
        if (!AllZero(o.secondIdentity)) {
            uint32_t operation = QuarantineOperation(m->result);
            w.put32(4588, 1);
            w.put32(4608, operation);
            w.put32(4616, operation == 1 ? 1 : 3);
            w.putBytes(4592, o.secondIdentity, 16);
            w.putText(4620, 256, (o.altName.empty() ? m->name : o.altName).c_str());
        }
    }
    // The long-text object gets category 10 here because ObjectCategory does not know its code and
    // would return 7.
    if (o.code == kObjectMailLongText) {
        w.put32(972, 10);
        w.putText(3280, 1024, o.longText.c_str());
    } else {
        w.put32(972, ObjectCategory(o.code, o.secondCode));
    }
    w.putText(1232, 2048, o.location.c_str());
    // The name is written for 0x30002 to 0x30004 only; 0x30001 shares their category rule but not
    // this block.
    if (o.code >= 0x30002 && o.code <= 0x30004) {
        w.putText(976, 256, o.name.c_str());
        w.put32(4312, 1);
    }
    w.put32(4580, o.value124);
    w.put32(4584, 0);
    return Done(w);
}

std::vector<uint8_t> ResultPacket(const PacketContext& c, const ObjectView& o,
                                  const MalwareView& m) {
    rp::RequestPacketWriter w(rp::kDetection, 1, kDetectionPacketSize);
    SessionRule(w, c);
    w.put32(36, 3);
    w.put32(40, 3);
    w.putText(116, 256, m.name.c_str());
    w.put32(372, m.detectionId);
    w.put32(380, 20000);
    w.put32(452, 0);
    w.put32(436, c.taskId);
    w.put32(376, uint32_t(DetectorKind(m.kind)));
    w.put32(384, ActionCode(m.actionTaken));
    // The value is kept back until after the switch, because state 8197 replaces it with 2. A
    // result of 256 in that state therefore ends as 2 at offset 388 and 0 at 44, not as 8 and 1.
    uint32_t result = ActionCode(m.result);
    w.put32(392, 0);
    w.put32(396, m.restartPending);
    if (AllZero(o.quarantineIdentity)) {
        w.putText(976, 256, o.name.c_str());
        w.putText(1232, 2048, o.location.c_str());
    } else {
        w.put32(4588, 1);
        w.putBytes(4592, o.quarantineIdentity, 16);
        // For a quarantined object the shown name comes from its former path, and the location
        // becomes a fixed word instead of a folder.
        size_t slash = o.formerPath.find_last_of('\\');
        std::string file =
            slash == std::string::npos ? o.formerPath : o.formerPath.substr(slash + 1);
        w.putText(976, 256, file.c_str());
        w.putText(1232, 2048, "Cuarentena");
        w.put32(4612, 2);
        switch (o.disinfectionState) {
        case 2: {
            w.put32(4608, 3);
            w.put32(4616, 3);
            std::string target = Relocated(o.folder, o.formerPath);
            w.putText(4876, 260, target.c_str());
            // This tells whether the file goes back where it was: former path C:\x\a.doc with
            // folder c:\X gives 1, since case is ignored, and folder D:\Old gives 0.
            w.put32(5140, SameIgnoringCase(target, o.formerPath) ? 1 : 0);
            break;
        }
        case 4:
            w.put32(4608, 4);
            w.put32(4616, 3);
            break;
        case 8197:
            result = 2;
            w.put32(4608, 2);
            w.put32(4616, 3);
            break;
        default:
            w.put32(4608, 1);
            w.put32(4616, 1);
            break;
        }
    }
    w.put32(388, result);
    w.put32(44, result == 8 ? 1 : 0);
    w.put32(972, ObjectCategory(o.code, o.secondCode));
    return Done(w);
}

std::vector<uint8_t> GoodwarePacket(const PacketContext& c, const ObjectView& o) {
    rp::RequestPacketWriter w(rp::kQuarantineRestore, 0, kGoodwarePacketSize);
    w.put32(20, c.session);
    // Unlike SessionRule, a hidden scan turns the session off here on workstations too, and the
    // shell's session is not used.
    w.put32(24, c.hidden ? 0 : 1);
    w.put32(36, 3 | 1);
    w.put32(40, 3);
    w.put32(116, 1);
    w.putBytes(120, o.quarantineIdentity, 16);
    w.put32(144, 3);
    w.put32(136, 3);
    w.put32(140, 1);
    std::string target = Relocated(o.folder, o.formerPath);
    w.putText(404, 260, target.c_str());
    w.put32(668, SameIgnoringCase(target, o.formerPath) ? 1 : 0);
    return Done(w);
}

std::vector<uint8_t> ScanEventPacket(const PacketContext& c, bool end) {
    rp::RequestPacketWriter w(rp::kGeneric, 0, kScanEventPacketSize);
    w.put32(20, c.session);
    w.put32(24, 1);
    w.put32(36, 2);
    w.put32(40, 0);
    // Start and end share one packet format, and this word alone tells them apart.
    w.put32(116, end ? 1 : 0);
    w.put32(120, 20000);
    w.put32(124, 0);
    w.putText(128, 256, AgentOr(c, "User scan"));
    w.put32(388, c.taskId);
    return Done(w);
}

std::vector<uint8_t> SummaryPacket(const PacketContext& c, const DEMANDSCAN_CONTADORES& counters) {
    rp::RequestPacketWriter w(rp::kScanSummary, 1, kSummaryPacketSize);
    w.put32(20, c.session);
    w.put32(24, c.hidden ? 0 : 1);
    w.put32(36, 2);
    w.put32(40, 3);
    w.put32(116, 20000);
    w.put32(120, c.taskId);
    w.put32(124, 2);
    w.putText(136, 128, AgentOr(c, "0"));
    w.put32(392, 0);
    w.put32(472, 0);
    const uint32_t* v = counters.value;
    auto fill = [&](size_t block, uint32_t index, std::initializer_list<int> groups) {
        uint32_t b[12] = {};
        b[1] = index;
        for (int g : groups) {
            // A group is six counters beginning at value[6 * g + 1]: group 0 is 1 to 6, group 2 is
            // 13 to 18, group 3 is 19 to 24.
            const uint32_t* s = v + 6 * g + 1;
            b[2] += s[0];
            b[3] += s[1];
            b[4] += s[2];
            b[5] = 0;
            // The fourth and fifth counters change places: s[4] goes to word 6 and s[3] to word 7.
            b[6] += s[4];
            b[7] += s[3];
            b[8] += s[5];
            b[11] = s[1] - s[4] - s[3] - s[2] - s[5];
        }
        for (int i = 0; i < 12; ++i)
            w.put32(block + 4 * i, b[i]);
    };
    // The first block adds groups 2 and 0 together and the second holds group 3. Twelve words from
    // 396 end at byte 443, clear of the block at 476.
    fill(396, 0, {2, 0});
    fill(476, 1, {3});
    return Done(w);
}

std::vector<uint8_t> WindowEventRecord(const MalwareView& m, const ObjectView& o,
                                       uint64_t localTime) {
    std::vector<uint8_t> r(kWindowEventSize, 0);
    auto put = [&](size_t off, uint32_t x) { common::store_u32le(r.data() + off, x); };
    auto text = [&](size_t off, size_t width, const std::string& s) {
        // At most width - 1 bytes are copied, and the zeroed buffer supplies the terminator: a
        // name of 70 bytes in the 64-byte field keeps 63.
        std::memcpy(r.data() + off, s.data(), s.size() < width ? s.size() : width - 1);
    };
    put(0, 0);
    put(4, uint32_t(WindowDetectorKind(m.kind)));
    // The 64-bit time is stored as two words, the low half first.
    put(8, uint32_t(localTime));
    put(12, uint32_t(localTime >> 32));
    text(16, 64, m.name);
    text(80, 260, o.location);
    put(340, WindowResult(m.result));
    put(344, m.detectionId);
    return r;
}

} // namespace demandscan
