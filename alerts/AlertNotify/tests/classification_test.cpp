// ctest-label: process
// Entry and classification: one table of packet type and subtype against both exports'
// answers, the calls before Initialize and after Finalize, a second Initialize, and a sender
// library that lacks a name.
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kFail = int(0x80004005);

class AlertNotifyEntry : public antest::HostFixture {};

TEST_F(AlertNotifyEntry, TypeAndSubtypeTable) {
    layout("full");
    struct Row {
        int type, subtype, net, mail;
    };
    const std::vector<Row> rows = {
        {7819, 1, 0, 0},         {7819, 2, 0, 0},         {7819, 3, kFail, kFail},
        {7819, 4, 0, 0},         {7819, 5, kFail, kFail}, {7819, 6, kFail, kFail},
        {7819, 7, kFail, kFail}, {7819, 0, kFail, kFail}, {7822, 0, 0, 0},
        {7823, 9, 0, 0},         {7824, 3, 0, 0},         {7820, 0, kFail, kFail},
        {7826, 2, kFail, 0},     {7826, 1, kFail, kFail}, {7826, 5, kFail, kFail},
        {7827, 0, 0, 0},         {7835, 0, kFail, kFail}, {7840, 0, kFail, kFail},
        {7836, 0, kFail, kFail}, {7836, 2, kFail, kFail}, {7837, 0, 0, 0},
        {7842, 0, kFail, kFail}, {7842, 1, kFail, kFail}, {7818, 1, kFail, kFail},
    };
    antest::Context ctx = antest::MailContext(1, "admin@site.example");
    const std::string c = file("ctx.bin", ctx.bytes());
    std::vector<std::string> steps = {"init"};
    for (size_t i = 0; i < rows.size(); ++i) {
        // Category 0, intrusion type 11, resource kind 4, bit 0x20 of a connection's flags.
        antest::Event e(rows[i].type, rows[i].subtype);
        e.i32(380, 11).i32(36, 0x20).text(134, "REMOTE");
        if (rows[i].type == 7824)
            e.i32(116, 4);
        const std::string ev = file("ev" + std::to_string(i) + ".bin", e.bytes());
        steps.push_back("net " + c + " " + ev);
        steps.push_back("mail " + c + " " + ev);
    }
    steps.push_back("fini");
    const auto out = run(steps);
    ASSERT_EQ(out.size(), 2 * rows.size() + 3) << testing::PrintToString(out);
    EXPECT_EQ(out[0], "init 0");
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::to_string(rows[i].type) + "/" + std::to_string(rows[i].subtype));
        EXPECT_EQ(out[1 + 2 * i], "net " + std::to_string(rows[i].net));
        EXPECT_EQ(out[2 + 2 * i], "mail " + std::to_string(rows[i].mail));
    }
    EXPECT_EQ(out[out.size() - 2], "fini 0");
}

TEST_F(AlertNotifyEntry, LifecycleAndRefusals) {
    layout("full");
    antest::Context ctx = antest::MailContext(1, "admin@site.example");
    const std::string c = file("ctx.bin", ctx.bytes());
    const std::string ev = file("ev.bin", antest::Event(7819, 1).text(116, "EICAR").bytes());
    // Category 17 declines to send, yet the formatter ran.
    const std::string cookie = file("cookie.bin", antest::Event(7819, 1).i32(376, 17).bytes());
    const auto out = run({"mail " + c + " " + ev, "init", "init", "mail " + c + " " + ev,
                          "mail " + c + " " + cookie, "null-mail " + c, "null-net " + c, "fini",
                          "mail " + c + " " + ev, "net " + c + " " + ev, "init",
                          "mail " + c + " " + ev, "fini", "records"});
    const std::vector<std::string> head(out.begin(), out.begin() + 13);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "mail " + std::to_string(kFail), "init 0", "init 0", "mail 0", "mail 0",
                        "null-mail " + std::to_string(kFail) + " " + std::to_string(kFail),
                        "null-net " + std::to_string(kFail) + " " + std::to_string(kFail), "fini 0",
                        "mail " + std::to_string(kFail), "net " + std::to_string(kFail), "init 0",
                        "mail 0", "fini 0"}));
    // One mail per sent alert: the second Initialize changed nothing, the cookie sent none.
    EXPECT_EQ(sends(out).size(), 2u);
}

TEST_F(AlertNotifyEntry, LocksNotObtainedChangeNothing) {
    layout("full");
    antest::Context ctx = antest::MailContext(1, "admin@site.example");
    const std::string c = file("ctx.bin", ctx.bytes());
    const std::string ev = file("ev.bin", antest::Event(7819, 1).bytes());
    const std::string fail = std::to_string(kFail);
    // Held past the 2 s wait: Initialize fails and binds nothing. Abandoned: a failure too,
    // and the next Initialize finds it free. Finalize without its lock leaves the binding.
    const auto out = run({"hold IM.AlertsInit.AccessMutex 3500", "init", "mail " + c + " " + ev,
                          "sleep 2000", "abandon IM.AlertsInit.AccessMutex", "init", "init",
                          "mail " + c + " " + ev, "hold IM.AlertsInit.AccessMutex 5000", "fini",
                          "mail " + c + " " + ev, "sleep 1500", "fini", "mail " + c + " " + ev});
    const std::vector<std::string> answers = {"init " + fail, "mail " + fail, "init " + fail,
                                              "init 0",       "mail 0",       "fini 0",
                                              "mail 0",       "fini 0",       "mail " + fail};
    std::vector<std::string> got;
    for (const std::string& l : out)
        if (l.rfind("hold", 0) != 0 && l.rfind("abandon", 0) != 0 && l != "end")
            got.push_back(l);
    // The second "mail 0": still bound and filled after the Finalize that lacked its lock.
    EXPECT_EQ(got, answers);
}

TEST_F(AlertNotifyEntry, SenderLackingANameOrMissing) {
    for (const std::string sender : {"lacking", ""}) {
        SCOPED_TRACE("sender '" + sender + "'");
        layout(sender);
        if (sender.empty())
            std::filesystem::remove(host_ + "/AlertSend.dll");
        antest::Context ctx = antest::MailContext(1, "admin@site.example");
        const std::string c = file("ctx.bin", ctx.bytes());
        const std::string ev = file("ev.bin", antest::Event(7819, 1).bytes());
        const auto out = run({"init", "mail " + c + " " + ev, "net " + c + " " + ev, "fini"});
        EXPECT_EQ(out, (std::vector<std::string>{"init 0", "mail " + std::to_string(kFail),
                                                 "net " + std::to_string(kFail), "fini 0", "end"}));
    }
}

} // namespace
