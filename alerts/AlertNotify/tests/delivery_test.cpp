// ctest-label: process
// Delivery through the recording AlertSend: the parameters of each address form, the sender
// identity of a scanned message's own addresses, the caps on addresses and threads, and a
// stalled network message released after the (shortened) wait.
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using antest::Context;
using antest::Event;
using Fields = std::vector<std::string>;

class AlertNotifyDelivery : public antest::HostFixture {
protected:
    std::vector<Fields> mail(const Context& ctx, const Event& ev) {
        const auto out =
            run({"init", "mail " + file("c", ctx.bytes()) + " " + file("e", ev.bytes()), "records",
                 "fini"});
        EXPECT_EQ(out.size() > 1 ? out[1] : "", "mail 0");
        return sends(out);
    }
    static Event Threat() { return Event(7819, 1).text(116, "EICAR").i32(388, 2); }
};

TEST_F(AlertNotifyDelivery, ParameterRowsByAddressForm) {
    layout("full");
    Context ctx = antest::MailContext(1, " a@x.example;;Mapi User; ;b@y.example;", "smtp.local");
    Context::put(ctx.c.smtpUser, "alert");
    Context::put(ctx.c.smtpPassword, "s3cret");
    const auto sent = mail(ctx, Threat());
    ASSERT_EQ(sent.size(), 3u);
    auto row = [](Fields f) {
        f.erase(f.begin() + 2); // the text
        return f;
    };
    EXPECT_EQ(row(sent[0]), (Fields{"4", "Alert subject", "0", "a@x.example", "smtp.local",
                                    "<null>", "<null>", "3", "iso-8859-15", "alert", "s3cret"}));
    EXPECT_EQ(row(sent[1]), (Fields{"2", "Alert subject", "0", "AURUMMAPI", "DisplayName",
                                    "Mapi User", "<null>", "3", "iso-8859-15", "alert", "s3cret"}));
    EXPECT_EQ(sent[2][4], "b@y.example");

    // Without an SMTP server the "@" addresses are skipped and the others still served.
    Context::put(ctx.c.smtpServer, "");
    const auto noServer = mail(ctx, Threat());
    ASSERT_EQ(noServer.size(), 1u);
    EXPECT_EQ(noServer[0][0], "2");
    EXPECT_EQ(noServer[0][6], "Mapi User");
}

TEST_F(AlertNotifyDelivery, MessageAddressesCarryTheSenderIdentity) {
    layout("full");
    // A name without "@" from the message is never resolved through MAPI.
    std::string others = "Display Name;";
    for (int i = 0; i < 20; ++i)
        others += "o" + std::to_string(i) + "@x.example;";
    const Event message = Event(7819, 2)
                              .i32(972, 3)
                              .text(116, "EICAR")
                              .text(4312, "from@x.example")
                              .text(4568, others);
    struct Row {
        int valid, kind, flags;
    };
    for (const Row r : {Row{1, 5, 288}, Row{1, 3, 288}, Row{1, 1, 256}, Row{0, 5, 2}}) {
        SCOPED_TRACE(std::to_string(r.valid) + "/" + std::to_string(r.kind));
        Context ctx = antest::MailContext(1, "admin@site.example");
        ctx.c.mailToMessageSender = 1;
        ctx.c.mailToMessageOthers = 1;
        ctx.c.productKindValid = r.valid;
        ctx.c.productKind = r.kind;
        const auto sent = mail(ctx, message);
        // The configured recipient, the sender, and 16 of the 20 further addresses.
        ASSERT_EQ(sent.size(), 18u);
        EXPECT_EQ(sent[0][4], "admin@site.example");
        EXPECT_EQ(sent[0][3], "0");
        EXPECT_EQ(sent[1][4], "from@x.example");
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_EQ(sent[i][3], std::to_string(r.flags)) << sent[i][4];
        EXPECT_EQ(sent.back()[4], "o15@x.example");
    }
    // Switches off: only the configured recipient.
    Context quiet = antest::MailContext(1, "admin@site.example");
    EXPECT_EQ(mail(quiet, message).size(), 1u);
}

TEST_F(AlertNotifyDelivery, SeventyNamesGiveSixtyFourMessages) {
    layout("full");
    Context ctx = antest::MailContext(1, "");
    ctx.c.netToList = 1;
    // 70 names of two characters fit the 260-byte list: "a0" ... "g9".
    std::string names;
    for (int i = 0; i < 70; ++i)
        names += std::string(1, char('a' + i / 10)) + char('0' + i % 10) + ";";
    Context::put(ctx.c.netRecipients, names);
    ctx.c.netToSingle = 1;
    Context::put(ctx.c.netSingleName, "BOSS");
    const auto out =
        run({"init", "net " + file("c", ctx.bytes()) + " " + file("e", Threat().bytes()), "fini",
             "records"});
    const auto sent = sends(out);
    ASSERT_EQ(sent.size(), 65u) << testing::PrintToString(out);
    std::set<std::string> to;
    for (const Fields& f : sent) {
        EXPECT_EQ(f[0], "8");
        EXPECT_EQ(f[1], "Qimra Shield warning");
        EXPECT_EQ(f[3], "0");
        EXPECT_EQ(f[5], "<null>");
        EXPECT_EQ(f[10], "");
        EXPECT_EQ(f[11], "");
        to.insert(f[4]);
    }
    EXPECT_EQ(to.count("g3"), 1u); // the 64th
    EXPECT_EQ(to.count("g4"), 0u);
    EXPECT_EQ(to.count("BOSS"), 1u);
}

TEST_F(AlertNotifyDelivery, StalledMessageIsLeftAfterTheWait) {
    // A shortened wait for the list's threads; Finalize keeps its standard wait.
    setenv("ALERTNOTIFY_TEST_TIMES", "net=300", 1);
    layout("full");
    Context ctx = antest::MailContext(1, "");
    ctx.c.netToList = 1;
    Context::put(ctx.c.netRecipients, "PC1");
    // The send is held until the records were read: the call comes back after the wait without
    // it, and Finalize waits for the thread.
    const auto out = run({"init", "control 8 hold_sends 1",
                          "net " + file("c", ctx.bytes()) + " " + file("e", Threat().bytes()),
                          "records", "control 9 hold_sends 0", "fini", "records"});
    ASSERT_EQ(out.size(), 11u) << testing::PrintToString(out);
    EXPECT_EQ(out[2], "net 0");
    EXPECT_EQ(out[3], "init-calls 1"); // no send recorded yet
    EXPECT_EQ(out[6], "fini 0");
    EXPECT_EQ(out[7].rfind("send 8|", 0), 0u);
}

} // namespace
