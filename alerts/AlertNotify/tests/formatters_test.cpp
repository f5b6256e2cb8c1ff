// ctest-label: process
// Golden texts of the formatters in English, exact to every "\n" and the missing last break,
// as the recording AlertSend receives them: one table of (table, event, context) rows.
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using antest::Context;
using antest::Event;

// The two halves of one FILETIME: 29990240 * 2^32 + 2400808960 = 128807102400000000 units of 100
// ns since 1601. Rows store the low half at +4304 and the high half at +4308, and the texts print
// it unshifted as 03/05/2009 07:04.
constexpr uint32_t kMarch5Low = 2400808960u; // 5 March 2009 07:04:00
constexpr uint32_t kMarch5High = 29990240u;

struct Row {
    const char* name;
    const char* table; // "mail" or "net"
    Event event;
    std::string expected; // "{C}" is this computer's name; "" : nothing sent
    // Called on the row's own context after the shared defaults are filled in, so it can override
    // them. Rows without special settings leave it null.
    std::function<void(Context&)> tweak = nullptr;
};

// The search resumes behind the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, or the loop would match forever.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size())
        s.replace(at, what.size(), with);
    return s;
}

// Fills the fields that the 7819 rows share: name at +116, category at +376, result at +388,
// location at +1232. Rows chain further fields onto the returned event. These offsets hold for
// this event number; others lay out the packet differently.
Event Detection(int subtype, int category, int result, const std::string& location) {
    Event e(7819, subtype);
    e.text(116, "EICAR-Test").i32(376, uint32_t(category)).i32(388, uint32_t(result));
    e.text(1232, location);
    return e;
}

class AlertNotifyFormatters : public antest::HostFixture {};

// All rows go through one host process between a single init and fini, so a row also shows that
// nothing is carried over from the row before it.
TEST_F(AlertNotifyFormatters, GoldenTextsInEnglish) {
    layout("full");
    const std::string head = "Qimra Shield has detected the following threat:\n";
    const std::string tail = "COMPUTER: {C}\n";
    std::vector<Row> rows;
    rows.push_back({"kind 1 file, mail", "mail", Detection(1, 0, 2, "C:\\data\\x.exe"),
                    head + "Type: Virus.\nName: EICAR-Test\n" + tail +
                        "LOCATION: C:\\data\\\nFile: x.exe\nRESULTS: Moved to quarantine"});
    // The same event as the row above. The net text keeps the full path on the LOCATION line and
    // has no File line, where the mail text splits it after the last backslash.
    rows.push_back({"kind 1 file, net", "net", Detection(1, 0, 2, "C:\\data\\x.exe"),
                    head + "Type: Virus.\nName: EICAR-Test\n" + tail +
                        "LOCATION: C:\\data\\x.exe\nRESULTS: Moved to quarantine"});
    // With 1 at +972 the location is taken as a drive: "D:\" becomes "D: drive boot sector", and
    // there is no File line even in the mail.
    rows.push_back({"kind 1 boot sector", "mail", Detection(1, 6, 1, "D:\\").i32(972, 1),
                    head + "Type: Hacking tool\nName: EICAR-Test\n" + tail +
                        "LOCATION: D: drive boot sector\nRESULTS: Disinfected"});
    // 77 stands for a result without a text of its own; it comes out as "Notified", just as 0 does
    // in other rows.
    rows.push_back({"kind 1 boot sector, net", "net", Detection(1, 8, 77, "D:\\").i32(972, 1),
                    head + "Type: Suspicious\nName: EICAR-Test\n" + tail +
                        "LOCATION: D: drive boot sector\nRESULTS: Notified"});
    // The last bracketed part, "[msg 1]", is cut from the location, and the File line comes from
    // +976 instead of the path. The category expression is 0, hence "Virus.".
    rows.push_back({"kind 1 mail store", "mail",
                    Detection(1, 17 - 17, 3, "C:\\mail\\store.pst[Inbox][msg 1]")
                        .text(4312, "from@x.example")
                        .text(976, "att.exe"),
                    head + "Type: Virus.\nName: EICAR-Test\n" + tail +
                        "LOCATION: C:\\mail\\store.pst[Inbox]\nFile: att.exe\nRESULTS: Deleted"});
    rows.push_back({"kind 1 tracking cookie", "mail", Detection(1, 17, 2, "C:\\c.txt"), ""});
    // An unknown category drops only the Type line and the alert is still sent, unlike category 17
    // above, which sends nothing. The empty location drops the LOCATION and File lines too.
    rows.push_back({"kind 1 unknown category", "mail", Detection(1, 2, 2, ""),
                    head + "Name: EICAR-Test\n" + tail + "RESULTS: Moved to quarantine"});
    // The event carries the name EICAR-Test, yet the hoax text has no Name line. Mail and net
    // texts are identical here.
    Event hoax = Detection(2, 1, 0, "").i32(972, 3).text(3280, "Hello");
    hoax.i32(4304, kMarch5Low).i32(4308, kMarch5High);
    const std::string hoaxText = head + "Type: Hoax\n" + tail +
                                 "MESSAGE SUBJECT: Hello\nDATE OF MESSAGE: 03/05/2009 07:04\n"
                                 "RESULTS: Notified";
    rows.push_back({"kind 2 hoax, mail", "mail", hoax, hoaxText});
    rows.push_back({"kind 2 hoax, net", "net", hoax, hoaxText});
    // With 5 at +972 the headline names the message body and the Type line is gone. Only the mail
    // text shows the subject and date; the net text goes straight from the computer to the result.
    Event body = Detection(2, 0, 3, "").i32(972, 5).text(3280, "Hello");
    body.i32(4304, kMarch5Low).i32(4308, kMarch5High);
    const std::string bodyHead = "Qimra Shield has detected the following virus in the message "
                                 "body:\nName: EICAR-Test\n" +
                                 tail;
    rows.push_back({"kind 2 body virus, mail", "mail", body,
                    bodyHead + "MESSAGE SUBJECT: Hello\nDATE OF MESSAGE: 03/05/2009 07:04\n"
                               "RESULTS: Deleted"});
    rows.push_back({"kind 2 body virus, net", "net", body, bodyHead + "RESULTS: Deleted"});
    // For an attachment even the net text shows the bare file name: "C:\tmp\a.zip" becomes
    // "a.zip", with no LOCATION line.
    rows.push_back(
        {"kind 2 attachment, net", "net", Detection(2, 9, 9, "C:\\tmp\\a.zip").i32(972, 2),
         head + "Type: Adware\nName: EICAR-Test\n" + tail + "File: a.zip\nRESULTS: Blocked"});
    // For this kind a category outside the table suppresses the whole alert, where kind 1 with an
    // unknown category only loses its Type line.
    rows.push_back({"kind 2 outside its table", "mail", Detection(2, 16, 0, "").i32(972, 2), ""});
    rows.push_back({"kind 4", "net", Detection(4, 0, 3, ""),
                    "Qimra Shield has detected a network virus:\nName: EICAR-Test\n" + tail +
                        "RESULTS: Deleted"});
    // The number at +120 selects both headline and result: 4 gives "attack" and "Blocked", while 1
    // in the next row gives the plain overflow headline and "Process closed".
    rows.push_back({"kind 7 attack", "mail", Event(7822, 0).i32(120, 4).text(696, "app.exe"),
                    "Qimra Shield has detected a buffer overflow attack:\n" + tail +
                        "PROCESS ATTACKED: app.exe\nRESULTS: Blocked"});
    rows.push_back({"kind 7 closed", "mail", Event(7822, 0).i32(120, 1).text(696, "app.exe"),
                    "Qimra Shield has detected a buffer overflow:\n" + tail +
                        "PROCESS ATTACKED: app.exe\nRESULTS: Process closed"});
    // Ends in a space because the action follows on the same line. That space remains when the
    // action is empty, as in the net row of type 10.
    const std::string intrusion =
        "Qimra Shield has detected an intrusion attempt and has taken the following action: ";
    rows.push_back({"kind 8 type 31", "mail", Event(7823, 0).i32(380, 31),
                    intrusion + "Block all unsolicited ICMP responses\n" + tail +
                        "RESULTS: Aborted intrusion attempt"});
    rows.push_back({"kind 8 type 18", "mail", Event(7823, 0).i32(380, 18), ""});
    // Type 10 takes its action from the packet's text at +580, but only in the mail. The net row
    // below has the same event and expects an empty action.
    rows.push_back({"kind 8 type 10, mail", "mail",
                    Event(7823, 0).i32(380, 10).text(580, "Custom rule"),
                    intrusion + "Custom rule\n" + tail + "RESULTS: Aborted intrusion attempt"});
    rows.push_back({"kind 8 type 10, net", "net",
                    Event(7823, 0).i32(380, 10).text(580, "Custom rule"),
                    intrusion + "\n" + tail + "RESULTS: Aborted intrusion attempt"});
    // In this event +116 holds a number, not the name text it holds in 7819, so Detection() cannot
    // build it.
    rows.push_back({"kind 9 file, net", "net",
                    Event(7824, 0).i32(116, 4).text(708, "evil.exe").text(2516, "C:\\s.doc"),
                    "The application evil.exe has tried to access a protected file.\n"
                    "File: C:\\s.doc\n" +
                        tail + "RESULTS: Access denied"});
    rows.push_back({"kind 9 network, mail", "mail", Event(7824, 0).i32(116, 9),
                    "Qimra Shield has detected an unauthorized communication attempt that "
                    "violates rules for accessing network resources.\nAn unauthorized "
                    "communication attempt has been detected that violates a network resource "
                    "access rule. \n" +
                        tail + "RESULTS: Access denied"});
    // Two problem words are read, at +128 and +132, and their lines go into one list. Unlike most
    // texts here, a text that ends in this list keeps its final break.
    rows.push_back({"kind 12 table order", "mail", Event(7826, 2).i32(128, 0x180).i32(132, 0x2),
                    "Qimra Shield has detected that the following computer does not comply "
                    "with the security policy conditions required to connect to the network.\n" +
                        tail +
                        "SECURITY PROBLEMS: \n   - Hacking tool detected\n   - Security risk "
                        "detected\n"});
    // Reason 6 has no sentence, so the text stops after "REASON: " with the trailing space and no
    // break.
    rows.push_back({"kind 14 reason 6", "mail", Event(7827, 0).i32(268, 6).text(134, "PC-9"),
                    "Qimra Shield has blocked a connection attempt as the target computer does "
                    "not meet the security conditions.\nSOURCE COMPUTER: {C}\nTARGET COMPUTER: "
                    "PC-9\nREASON: "});
    // 0x204 has two bits set, 0x200 and 0x004, and the list has two lines, one of them for the
    // blacklist. The reason sentence comes from the 5 at +268.
    rows.push_back({"kind 14 reason 2 with 0x200", "mail",
                    Event(7827, 0).i32(268, 5).text(134, "PC-9").i32(272, 0x204),
                    "Qimra Shield has blocked a connection attempt as the target computer does "
                    "not meet the security conditions.\nSOURCE COMPUTER: {C}\nTARGET COMPUTER: "
                    "PC-9\nREASON: The remote computer does not comply with the necessary "
                    "security conditions.\nSECURITY PROBLEMS: \n   - Antivirus protection not "
                    "enabled\n   - The remote computer is included in the blacklist.\n"});
    // Here the File line of the net text keeps the whole path, in contrast to the attachment row
    // of kind 2.
    rows.push_back({"kind 26, net", "net", Event(7837, 0).i32(388, 10).text(1232, "C:\\p\\q.exe"),
                    "Qimra Shield has detected a suspicious process:\n" + tail +
                        "File: C:\\p\\q.exe\nRESULTS: Process closed"});
    // A packet whose size ends before a field reads it as empty or 0; a text without its
    // terminator stops at the field's end.
    rows.push_back({"short packet", "mail", Event(7819, 1, 200).text(116, "EICAR-Test"),
                    head + "Type: Virus.\nName: EICAR-Test\n" + tail + "RESULTS: Notified"});
    // 300 characters without a terminator are cut to 259, so the text cannot run on into the next
    // field.
    rows.push_back({"unterminated text", "mail",
                    Event(7822, 0).i32(120, 4).text(696, std::string(300, 'B')),
                    "Qimra Shield has detected a buffer overflow attack:\n" + tail +
                        "PROCESS ATTACKED: " + std::string(259, 'B') + "\nRESULTS: Blocked"});
    // A fixed text replaces the complete message, including the headline and the computer line.
    // The next row checks the same for the net text.
    rows.push_back({"fixed mail text", "mail", Detection(1, 0, 2, "C:\\data\\x.exe"), "FIXED",
                    [](Context& c) { Context::put(c.c.fixedMailText, "FIXED"); }});
    rows.push_back({"fixed net text", "net", Detection(4, 0, 3, ""), "NET FIXED",
                    [](Context& c) { Context::put(c.c.fixedNetText, "NET FIXED"); }});

    std::vector<std::string> steps = {"init"};
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each row gets a fresh context with exactly one mail address and one network recipient.
        // Either call therefore makes at most one send, which the size check of 1 below relies on.
        Context ctx = antest::MailContext(1, "admin@site.example");
        ctx.c.netToList = 1;
        Context::put(ctx.c.netRecipients, "PC1");
        if (rows[i].tweak)
            rows[i].tweak(ctx);
        const std::string n = std::to_string(i);
        // Clears the sender's records, and its "control" output line marks where the row's block
        // starts. The host reads three words after the step, so "-" fills the unused name.
        steps.push_back("control 0 - 0");
        // The files carry the row number because the host starts only after the loop; with shared
        // names every row would read the last row's bytes.
        steps.push_back(std::string(rows[i].table) + " " + file("c" + n, ctx.bytes()) + " " +
                        file("e" + n, rows[i].event.bytes()));
        steps.push_back("records");
    }
    steps.push_back("fini");
    const auto out = run(steps);
    ASSERT_FALSE(out.empty());
    // The host writes "end" after its last step and after unloading the plug-in, so this catches a
    // crash or an early exit in any row.
    ASSERT_EQ(out.back(), "end");
    // Split the output at each row's reset.
    std::vector<std::vector<std::string>> blocks;
    for (const std::string& l : out) {
        // rfind with position 0 tests for a prefix. Lines before the first reset, such as the one
        // for init, are dropped; the last block also receives the lines for fini and end, which do
        // not count as sends.
        if (l.rfind("control ", 0) == 0)
            blocks.emplace_back();
        else if (!blocks.empty())
            blocks.back().push_back(l);
    }
    // Blocks and rows are paired by index below, so the counts have to agree first.
    ASSERT_EQ(blocks.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto sent = sends(blocks[i]);
        // An empty expectation means that the alert was suppressed; a send with an empty text
        // would fail here.
        if (rows[i].expected.empty()) {
            EXPECT_TRUE(sent.empty()) << testing::PrintToString(blocks[i]);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << testing::PrintToString(blocks[i]);
        // The host writes each break as a backslash and an n, so the expected text is converted
        // the same way after the computer name is filled in.
        const std::string expected =
            Replace(Replace(rows[i].expected, "{C}", computer()), "\n", "\\n");
        EXPECT_EQ(sent[0][2], expected);
        EXPECT_EQ(sent[0][1],
                  std::string(rows[i].table) == "mail" ? "Alert subject" : "Qimra Shield warning");
    }
}

// The net alert for event 7827 ignores the configured list and the fixed text: it goes to the
// computer named in the event. PC1 and "NOT THIS" are set only to show that neither is used.
TEST_F(AlertNotifyFormatters, ConnectionMessageGoesToTheRemoteComputer) {
    layout("full");
    Context ctx = antest::MailContext(1, "admin@site.example");
    ctx.c.netToList = 1;
    Context::put(ctx.c.netRecipients, "PC1");
    Context::put(ctx.c.fixedNetText, "NOT THIS");
    const std::string c = file("c", ctx.bytes());
    // +134 empty: the address at +118 names and receives it; without bit 0x20 nothing goes.
    const std::string byAddress =
        file("e1", Event(7827, 0).i32(36, 0x21).text(118, "10.0.0.9").bytes());
    const std::string withoutBit = file("e2", Event(7827, 0).text(118, "10.0.0.9").bytes());
    // The opposite gap to the event above: the bit is set, but neither +134 nor +118 names a
    // computer, so there is no one to send to.
    const std::string noName = file("e3", Event(7827, 0).i32(36, 0x20).bytes());
    // The sleep gives the sending thread time to finish, since the net call returns without
    // waiting for it. Reading the records at once could miss the send.
    const auto out =
        run({"init", "net " + c + " " + byAddress, "sleep 500", "records", "control 0 - 0",
             "net " + c + " " + withoutBit, "net " + c + " " + noName, "records", "fini"});
    ASSERT_GE(out.size(), 10u) << testing::PrintToString(out);
    EXPECT_EQ(out[1], "net 0");
    EXPECT_EQ(out[2], "send 8|Qimra Shield warning|Qimra Shield has blocked a connection attempt "
                      "as the source computer does not meet the security conditions.\\nCOMPUTER: "
                      "10.0.0.9|0|10.0.0.9|<null>|<null>|<null>|3|iso-8859-15||");
    EXPECT_EQ(out[3], "init-calls 0"); // not bracketed: the thread is not waited for
    EXPECT_EQ(out[6], "net 0");
    EXPECT_EQ(out[7], "net 0");
    // The line right after the two net results is already the call count, so neither event
    // produced a "send" line.
    EXPECT_EQ(out[8], "init-calls 0");
}

} // namespace

namespace {

TEST_F(AlertNotifyFormatters, UnreadableComputerNameDropsItsLine) {
    // A name longer than the 127 characters the plug-in reads cannot be had.
    testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                        "ComputerName", std::string(200, 'N'));
    // The registry value has to be in place before the host starts, because the plug-in reads the
    // computer name inside that process.
    layout("full");
    Context ctx = antest::MailContext(1, "admin@site.example");
    const auto out = run(
        {"init", "mail " + file("c", ctx.bytes()) + " " + file("e", Detection(4, 0, 3, "").bytes()),
         "records", "fini"});
    const auto sent = sends(out);
    ASSERT_EQ(sent.size(), 1u) << testing::PrintToString(out);
    // The whole COMPUTER line disappears, rather than staying with an empty value, and the alert
    // is still sent.
    EXPECT_EQ(sent[0][2], "Qimra Shield has detected a network virus:\\nName: EICAR-Test\\n"
                          "RESULTS: Deleted");
}

} // namespace
