// The detection packet as the interface manager receives it, field by field, across
// notifications of one analyser; the questions and their answers; the confidential-data packet
// and its cap.
#include "mailstorescan/notification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using mailscan::CNotificacion;
using mailscan::DetectionBlock;
using mailscan::DetectionPacket;
using mailscan::LocationBlock;

// A sink stands in for the interface manager: the analyser's notifier calls Capture with a raw
// packet, which is stored as bytes, and gets the sink's preset answer back. The tests then read
// fields at fixed byte offsets, so the packet layout itself is under test and moving a field
// breaks them. One notifier is used for several notifications in a row, because some fields keep
// earlier values while others are cleared or sent once.
struct Sink {
    std::vector<std::string> packets;
    int answer = 0;
};

// Trusts the 16-bit size stored at offset 10 of the packet and copies that many bytes, since the
// packet is no longer at hand once the call has returned.
int Capture(void* context, const void* packet) {
    auto* sink = static_cast<Sink*>(context);
    uint16_t size = 0;
    std::memcpy(&size, static_cast<const char*>(packet) + 10, 2);
    sink->packets.emplace_back(static_cast<const char*>(packet), size);
    return sink->answer;
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment; the value is
// read in the machine's own byte order.
uint32_t U32(const std::string& p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}
// Reads up to the first zero byte; the string's own terminator bounds it even if the field has
// none.
std::string Text(const std::string& p, size_t at) {
    return std::string(p.c_str() + at);
}
// The range is half open: from is checked and to is not.
bool Zero(const std::string& p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (p[i])
            return false;
    return true;
}

// Starts every test with mode 1, known versions and message data already set, and with no packet
// captured.
class MailNotification : public ::testing::Test {
protected:
    void SetUp() override {
        n.SetDispatcher(&Capture, &sink);
        n.SetVersions("EA-1.2.3", "AV-9.8.7");
        n.ConfigurarNotificaciones(1, 0);
        n.InicializarEstructuraImanager();
        mailscan::MessageInfo info;
        std::strcpy(info.subject, "Invoice");
        std::strcpy(info.sender, "a@example.test");
        std::strcpy(info.recipients, "b@example.test");
        n.EstablecerDatosMensaje(info);
    }
    // The reference points into a vector that grows with each notification, so it must not be used
    // after the next one is sent. Tests that send several packets take a new reference each time.
    const std::string& Last() { return sink.packets.back(); }

    Sink sink;
    CNotificacion n;
    // The object names an archive and, in brackets, the member inside it; tests change it to get
    // an object without a member.
    LocationBlock where{"Store", "Inbox", "Invoice", "bill.zip[dir/a.exe]"};
};

TEST_F(MailNotification, DetectionPacketFieldsForVirusSuspiciousMemberAndFilter) {
    n.SetSizeFile(5000, 1);
    n.EnviarNotificacion(DetectionBlock{77, 0, "Virus.Test.File"}, where, 2, 2, 3, true);
    const std::string& v = Last();
    ASSERT_EQ(v.size(), 7764u);
    EXPECT_EQ(U32(v, 0), 0x1ACA64Au);
    // The four bytes at offset 4 hold two 16-bit values: 7819 in the low half and 2 in the high
    // half.
    EXPECT_EQ(U32(v, 4) & 0xFFFF, 7819u);
    EXPECT_EQ(U32(v, 4) >> 16, 2u);
    EXPECT_EQ(U32(v, 36), 14u); // mode 1
    EXPECT_EQ(U32(v, 40), 3u);
    EXPECT_EQ(Text(v, 116), "Virus.Test.File");
    EXPECT_EQ(U32(v, 372), 77u);
    EXPECT_EQ(U32(v, 376), 0u);
    EXPECT_EQ(U32(v, 380), 2u);
    EXPECT_EQ(U32(v, 384), 3u); // delete
    EXPECT_EQ(U32(v, 388), 3u);
    EXPECT_EQ(Text(v, 400), "EA-1.2.3");
    // The argument 3 after the two actions is written as 2 here; further on, 1 becomes 4 and 5
    // becomes 8.
    EXPECT_EQ(U32(v, 972), 2u);
    EXPECT_EQ(Text(v, 976), "dir/a.exe");
    EXPECT_EQ(Text(v, 1232), "Store\\Inbox\\Invoice\\bill.zip[dir/a.exe]");
    EXPECT_EQ(Text(v, 3280), "Invoice");
    EXPECT_EQ(Text(v, 4312), "a@example.test");
    EXPECT_EQ(Text(v, 4568), "b@example.test");
    EXPECT_EQ(U32(v, 6624), 1u);
    EXPECT_EQ(U32(v, 6712), 5000u);
    EXPECT_EQ(U32(v, 6716), 1u);

    // A suspicious object in the HTML body: the antiviral engine's version, its heuristic
    // level and kind; not a member, so no member name; a report-only action.
    n.SetHeuristicLevel(2);
    // The kind appears at offset 388, where the virus packet above had 3.
    n.SetHeuristicKind(6);
    where.object = "page.html";
    n.EnviarNotificacion(DetectionBlock{5, 9, "Suspicious.Gen"}, where, 4, 4, 1, false);
    const std::string& s = Last();
    EXPECT_EQ(Text(s, 400), "AV-9.8.7");
    EXPECT_EQ(U32(s, 448), 2u);
    EXPECT_EQ(U32(s, 716), 2u);
    // Detection type 9 is translated to category 8, as in the category table at the end of this
    // file.
    EXPECT_EQ(U32(s, 376), 8u);
    EXPECT_EQ(U32(s, 388), 6u);
    EXPECT_EQ(U32(s, 972), 4u);
    EXPECT_EQ(Text(s, 976), "");

    // A content-filter hit: no malware name, category 10, the rule kind, the flag.
    n.EnviarNotificacionFiltro(where, 2, 2, true, 1000);
    const std::string& f = Last();
    EXPECT_EQ(U32(f, 36), 2u);
    EXPECT_EQ(Text(f, 116), "");
    EXPECT_EQ(U32(f, 372), 0u);
    EXPECT_EQ(U32(f, 376), 10u);
    EXPECT_EQ(U32(f, 456), 2u);
    EXPECT_EQ(U32(f, 6620), 1u);
    // A filter packet names the whole object when it has no member, whereas the detection packet
    // before it left this field empty for the same object.
    EXPECT_EQ(Text(f, 976), "page.html");
    // Fields the filter does not write keep the earlier values.
    EXPECT_EQ(U32(f, 448), 2u);
}

TEST_F(MailNotification, ModeTwoMasksAndDeletedPhishing) {
    // In mode 2 the value at offset 36 depends on the notification: 15 for the reported virus and
    // 14 for the phishing message handled with action 2.
    n.ConfigurarNotificaciones(2, 0);
    n.EnviarNotificacion(DetectionBlock{1, 0, "V"}, where, 4, 4, 3, false);
    EXPECT_EQ(U32(Last(), 36), 15u);
    // Type 7 is phishing. It concerns the message as a whole, so the path ends at the subject and
    // leaves out bill.zip.
    n.EnviarNotificacion(DetectionBlock{0, 7, ""}, where, 2, 2, 5, false);
    EXPECT_EQ(U32(Last(), 36), 14u);
    EXPECT_EQ(U32(Last(), 376), 16u);
    EXPECT_EQ(U32(Last(), 972), 8u);
    EXPECT_EQ(Text(Last(), 1232), "Store\\Inbox\\Invoice"); // no object for phishing
}

TEST_F(MailNotification, QuarantineBlockOnceOnKindTwoAndNeverOnKindOne) {
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Kind 2 fills the quarantine block when the action is 3; the same identifier given to kind 1,
    // further down, has no effect.
    n.SetProductKind(2);
    n.SetQuarantineId(id);
    n.EnviarNotificacion(DetectionBlock{7, 0, "Virus.Test.File"}, where, 3, 3, 3, false);
    EXPECT_EQ(U32(Last(), 6900), 1u);
    EXPECT_EQ(std::memcmp(Last().data() + 6904, id, 16), 0);
    EXPECT_EQ(U32(Last(), 6920), 1u);
    EXPECT_EQ(Text(Last(), 6932), "Virus.Test.File");
    // The identifier was consumed by the first packet and has to be set again before each
    // quarantined object.
    n.EnviarNotificacion(DetectionBlock{7, 0, "Virus.Test.File"}, where, 3, 3, 3, false);
    EXPECT_TRUE(Zero(Last(), 6904, 6920)) << "the identifier goes with one notification";
    // With action 2 the entire block from 6900 to the packet's end is zero, so nothing of the
    // previous quarantine remains.
    n.EnviarNotificacion(DetectionBlock{7, 0, "Virus.Test.File"}, where, 2, 2, 3, false);
    EXPECT_TRUE(Zero(Last(), 6900, 7764));

    // A second notifier that writes to the same sink; Last therefore returns its packet and not
    // one of the first notifier's.
    CNotificacion other;
    other.SetDispatcher(&Capture, &sink);
    other.InicializarEstructuraImanager();
    other.SetProductKind(1);
    other.SetQuarantineId(id);
    other.EnviarNotificacion(DetectionBlock{7, 0, "Virus.Test.File"}, where, 3, 3, 3, false);
    EXPECT_TRUE(Zero(Last(), 6900, 7764));
}

TEST_F(MailNotification, NotProcessableIsSuppressedWhenAsked) {
    n.SetSuppressNotProcessable(true);
    // Returns 0 without calling the dispatcher, which the empty packet list proves.
    EXPECT_EQ(n.EnviarNotificacion(DetectionBlock{}, where, 7, 2, 3, true), 0);
    EXPECT_TRUE(sink.packets.empty());
}

TEST_F(MailNotification, QuestionAnswers) {
    struct Case {
        // Only two answers choose an action: 0x10003 gives 3 and 0x10005 gives 2. Anything else,
        // such as 0 or a failed call's -1, falls back to 4.
        int answer, action;
    } cases[] = {{0x10003, 3}, {0x10005, 2}, {0, 4}, {-1, 4}};
    for (const Case& c : cases) {
        sink.answer = c.answer;
        EXPECT_EQ(n.PreguntarAccion(where), c.action) << c.answer;
        const std::string& q = Last();
        EXPECT_EQ(U32(q, 36), 1u);
        EXPECT_EQ(U32(q, 44), 1u);
        EXPECT_EQ(U32(q, 384), 8u);
        EXPECT_EQ(U32(q, 388), 8u);
        EXPECT_EQ(U32(q, 376), 10u);
        EXPECT_EQ(Text(q, 976), "bill.zip[dir/a.exe]");
        // The asking mark must be cleared once the answer is in, or later notifications would go
        // out as questions. The unary plus passes the field's value, so the macro does not bind a
        // reference to it.
        EXPECT_EQ(+n.Packet().asking, 0u);
    }
}

TEST_F(MailNotification, ConfidentialQuestionSizeItemsAndCap) {
    // Each item has an identifier, a second number and a text. Questions name items by identifier,
    // but the packet carries the second number.
    n.SetConfidentialItems({{1, 11, "card number"}, {2, 22, "passport"}, {3, 33, "salary"}});
    mailscan::MessageInfo info;
    std::strcpy(info.subject, "Numbers");
    sink.answer = 0x20003;
    EXPECT_EQ(n.PreguntarDatosConfidenciales({2, 9, 1}, info), 1);
    const std::string& p = Last();
    // The header takes 3724 bytes and each item 260, so three items give 3724 + 780 = 4504.
    ASSERT_EQ(p.size(), 4504u);
    EXPECT_EQ(U32(p, 4) & 0xFFFF, 7840u);
    EXPECT_EQ(U32(p, 36), 15u);
    EXPECT_EQ(U32(p, 40), 4u);
    EXPECT_EQ(U32(p, 116), 2u);
    EXPECT_EQ(U32(p, 120), 8u);
    EXPECT_EQ(Text(p, 384), "Numbers");
    EXPECT_EQ(U32(p, 3720), 3u);
    // Items keep the order of the question: identifier 2 comes first and brings 22, with its text
    // four bytes further on.
    EXPECT_EQ(U32(p, 3724), 22u);
    EXPECT_EQ(Text(p, 3728), "passport");
    EXPECT_TRUE(Zero(p, 3724 + 260, 3724 + 520)) << "an unknown identifier stays zero";
    // Identifier 9 is unknown but still occupies slot 1, so identifier 1 lands in slot 2.
    EXPECT_EQ(U32(p, 3724 + 520), 11u);

    sink.answer = 0;
    EXPECT_EQ(n.PreguntarDatosConfidenciales(std::vector<uint32_t>(300, 1), info), 0);
    // Of 300 items 237 are sent, which makes 65344 bytes. One more would make 65604, too much for
    // the 16-bit size that Capture reads. Repeated identifiers are not merged.
    EXPECT_EQ(Last().size(), 3724u + 237u * 260u);
    EXPECT_EQ(U32(Last(), 3720), 237u);
}

TEST(MailNotificationMaps, CategoriesActionsAndMemberNames) {
    const uint32_t categories[] = {0, 5, 3, 4, 7, 6, 1, 16, 9, 8, 18};
    for (uint32_t t = 0; t < 11; ++t)
        EXPECT_EQ(mailscan::CategoriaDeTipo(t), categories[t]) << t;
    // Action 9 has no code of its own, so the second argument, 42, is returned as the fallback.
    const int actions[][2] = {{1, 1}, {2, 3}, {3, 2}, {4, 6}, {5, 8}, {6, 5}, {9, 42}};
    for (auto& a : actions)
        EXPECT_EQ(mailscan::CodigoAccion(a[0], 42), uint32_t(a[1])) << a[0];
    EXPECT_EQ(mailscan::NombreMiembro("a.zip[dir/a.exe]"), "dir/a.exe");
    EXPECT_EQ(mailscan::NombreMiembro("plain.exe"), "");
}

} // namespace
