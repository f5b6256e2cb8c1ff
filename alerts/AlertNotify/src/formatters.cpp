/*
 * Turns an event record into an alert text, with one function per event kind serving both the
 * network and the mail table. NetFormatter and MailFormatter pick an instance of Run for the kind;
 * it builds a Call around the records and passes it to the kind's function. That function may
 * refuse the event with E_FAIL before anything is sent; otherwise it fills the composer in reading
 * order and delivers. The tables at the top map codes from the event to text numbers, with 0
 * standing for no text.
 */
#include "formatters.h"

#include "compose.h"
#include "delivery.h"
#include "encoding.h"

#include "platform/win32.h"

#include <initializer_list>

namespace alertnotify {
namespace {

enum class Table { Net, Mail };

struct IdByValue {
    int value;
    unsigned id;
};

// The first match wins. Callers that pass no fallback get 0 for an unknown value and have to test
// for it before asking for a text.
unsigned Lookup(std::initializer_list<IdByValue> table, int value, unsigned otherwise = 0) {
    for (const IdByValue& e : table)
        if (e.value == value)
            return e.id;
    return otherwise;
}

// Table A: type text by detection category.
unsigned TypeText(int category, bool withSuspicious) {
    if (category == 8)
        return withSuspicious ? 2010 : 0;
    return Lookup(
        {{0, 2000}, {3, 2001}, {4, 2005}, {5, 2004}, {6, 2002}, {7, 2003}, {9, 2007}, {18, 2009}},
        category);
}

// Table B: result text by result code.
unsigned ResultText(int result) {
    // Codes without an entry, 4 or 6 for example, get text 4005, so a result line is never without
    // a text.
    return Lookup({{1, 4000}, {2, 4004}, {3, 4001}, {5, 4003}, {7, 4008}, {9, 4002}}, result, 4005);
}

// Table C: intrusion text by intrusion type.
unsigned IntrusionText(int type) {
    return Lookup({{11, 5000},
                   {12, 5001},
                   {13, 5002},
                   {14, 5003},
                   {15, 5004},
                   {16, 5005},
                   {17, 5006},
                   {19, 5008},
                   {21, 5010},
                   {22, 5011},
                   {23, 5012},
                   {31, 5007},
                   {37, 5016},
                   {40, 5017}},
                  type);
}

struct BitText {
    uint32_t bit;
    unsigned id;
};
// Table D (kind 12) and table E (kind 14), in the order the bullets are written.
constexpr BitText kThreatBullets[] = {{0x1, 10005},  {0x2, 10006},   {0x4, 10007},
                                      {0x8, 10008},  {0x10, 10009},  {0x20, 10010},
                                      {0x40, 10011}, {0x100, 10012}, {0x80, 10013}};
constexpr BitText kProblemBullets[] = {
    {0x4, 10000}, {0x8, 10001}, {0x10, 10002}, {0x40, 10004}, {0x20, 10003}};
constexpr BitText kRemoteBullets[] = {{0x4, 10000},  {0x8, 10001},  {0x10, 10002},
                                      {0x40, 10004}, {0x20, 10003}, {0x200, 10014}};

// Bits without an entry in the table are passed over silently.
template <size_t N> void Bullets(Composer& c, const BitText (&table)[N], uint32_t bits) {
    for (const BitText& b : table)
        if (bits & b.bit)
            c.bullet(b.id);
}

// What every formatter shares: the records, the texts and the composer.
struct Call {
    Call(const ImAlertContext& context, const uint8_t* event, const AlertTexts& texts, Table tb)
        : ctx(context), ev(EventReader::FromHeader(event)), t(texts), table(tb),
          c(texts, FromAnsi(field_text(context.productName))) {}

    std::u16string text(Field f) const { return FromAnsi(ev.text(f)); }
    bool mail() const { return table == Table::Mail; }
    std::u16string messageDate() const {
        return FormatAlertDate(ev.u32(ev::kMailDate), ev.u32(ev::kMailDate + 4), t.text(9005));
    }
    // The context's fixed text of the table, when not empty, else the composed text.
    std::u16string finalText() const {
        // A fixed text replaces the composed one as a whole. It is looked at only on delivery, so
        // an event that the formatter refuses sends nothing even when a fixed text is set.
        const std::string fixed =
            mail() ? field_text(ctx.fixedMailText) : field_text(ctx.fixedNetText);
        return fixed.empty() ? c.text() : FromAnsi(fixed);
    }
    int deliver() {
        if (mail())
            DeliverMail(ctx, t.charset(), FromAnsi(field_text(ctx.mailSubject)), finalText());
        else
            DeliverNetMessages(ctx, t.charset(), t.format(1001, {c.product()}), finalText());
        return 0;
    }

    const ImAlertContext& ctx;
    EventReader ev;
    const AlertTexts& t;
    Table table;
    Composer c;
};

// Kind 1: threat in a file, a boot sector or a stored message.
int ThreatInFile(Call& k) {
    const int category = k.ev.s32(ev::kCategory);
    if (category == 17)
        return E_FAIL;
    Composer& c = k.c;
    c.headline(1002);
    // A category without a type text, such as 1, simply leaves the line out.
    if (unsigned type = TypeText(category, true))
        c.label(3000, k.t.text(type));
    c.label(3001, k.text(ev::kThreatName));
    c.computer();
    const std::u16string location = k.text(ev::kLocation);
    if (!location.empty()) {
        // For object kind 1 only the drive is named: a location starting with "C:" puts "C:" into
        // text 7000.
        if (k.ev.s32(ev::kObjectKind) == 1) {
            c.label(3003, k.t.format(7000, {PathDrive(location)}), true);
        } else if (!k.mail()) {
            // The network message keeps the whole path on one line, while the mail splits it into
            // folder and file.
            c.label(3003, location, true);
        } else if (k.ev.u32(ev::kMailSender.offset) != 0) {
            // The part from the last "[" on is cut off, so "Inbox[a.zip]" is shown as "Inbox". The
            // file name comes from a field of its own instead.
            const size_t bracket = location.rfind(u'[');
            c.label(3003, bracket == std::u16string::npos ? location : location.substr(0, bracket),
                    true);
            c.label(3008, k.text(ev::kStoredFile), true);
        } else {
            c.label(3003, PathFolder(location), true);
            c.label(3008, PathFile(location), true);
        }
    }
    c.result(ResultText(k.ev.s32(ev::kResult)));
    return k.deliver();
}

// Kind 2: threat in a mail message, by object kind and category.
int ThreatInMessage(Call& k) {
    const int object = k.ev.s32(ev::kObjectKind);
    const int category = k.ev.s32(ev::kCategory);
    const bool body = object == 3 || object == 4 || object == 5 || object == 8;
    // The case depends on object and category together: category 16 is phishing for object 3 but
    // gives None for object 2, because it has no type text. None is refused before anything is
    // composed.
    enum { None, BodyVirus, Hoax, Phishing, Attachment, Suspicious } sub = None;
    if (body)
        sub = category == 0 ? BodyVirus : category == 1 ? Hoax : category == 16 ? Phishing : None;
    else if (object == 2)
        sub = category == 8 ? Suspicious : TypeText(category, false) ? Attachment : None;
    if (sub == None)
        return E_FAIL;
    Composer& c = k.c;
    const std::u16string location = k.text(ev::kLocation);
    auto file = [&] {
        if (!location.empty())
            c.label(3008, PathFile(location), true);
    };
    // Subject and date go into the mail only, except for a hoax, where the network message has
    // them too. An empty subject is left out, but the date line is written regardless.
    auto message = [&](bool bothTables) {
        if (!bothTables && !k.mail())
            return;
        c.label(3005, k.text(ev::kMailSubject));
        c.label(3006, k.messageDate(), true);
    };
    switch (sub) {
    case BodyVirus:
        c.headline(1003);
        c.label(3001, k.text(ev::kThreatName));
        c.computer();
        message(false);
        break;
    case Hoax:
        c.headline(1002);
        c.label(3000, k.t.text(2006), true);
        c.computer();
        message(true);
        break;
    case Phishing:
        c.headline(1018);
        c.computer();
        message(false);
        break;
    case Attachment:
        c.headline(1002);
        c.label(3000, k.t.text(TypeText(category, false)));
        c.label(3001, k.text(ev::kThreatName));
        c.computer();
        file();
        message(false);
        break;
    default:
        c.headline(1004);
        c.computer();
        file();
        message(false);
        break;
    }
    c.result(ResultText(k.ev.s32(ev::kResult)));
    if (!k.mail())
        return k.deliver();
    // Only the mail table gets here. The message's own sender and further addresses go along as
    // raw event text, and the context's settings decide in the delivery whether they are used.
    DeliverMailWithMessageAddresses(k.ctx, k.t.charset(), FromAnsi(field_text(k.ctx.mailSubject)),
                                    k.finalText(), k.ev.text(ev::kMailSender),
                                    k.ev.text(ev::kMailOthers));
    return 0;
}

// Kind 4: network virus.
int NetworkVirus(Call& k) {
    k.c.headline(1008);
    k.c.label(3001, k.text(ev::kThreatName));
    k.c.computer();
    k.c.result(ResultText(k.ev.s32(ev::kResult)));
    return k.deliver();
}

// Kind 7: buffer overflow.
int BufferOverflow(Call& k) {
    // Headline and result both follow from the overflow kind, so they cannot contradict each
    // other: 4 gives 1006 with 4002, anything else 1007 with 4006. The event's result code is not
    // read.
    const bool blocked = k.ev.s32(ev::kOverflowKind) == 4;
    k.c.headline(blocked ? 1006 : 1007);
    k.c.computer();
    k.c.label(3009, k.text(ev::kAttackedProcess));
    k.c.result(blocked ? 4002 : 4006);
    return k.deliver();
}

// Kind 8: intrusion attempt.
int Intrusion(Call& k) {
    const int type = k.ev.s32(ev::kIntrusionType);
    // These types are refused outright. Other types without a text, 24 for example, still produce
    // an alert, with an empty second argument in the headline.
    if (type == 18 || type == 20 || type == 30 || type == 36 || type == 38)
        return E_FAIL;
    std::u16string what;
    if (unsigned id = IntrusionText(type))
        what = k.t.text(id);
    else if (type == 10 && k.mail())
        what = k.text(ev::kIntrusionText);
    k.c.headline(1009, what);
    k.c.computer();
    k.c.result(4007);
    return k.deliver();
}

// Kind 9: violation of a resource access rule.
int AccessRule(Call& k) {
    // One row per resource kind. Kind 4 in a mail gives headline 1010, sentence 6000 with the
    // application's name and the resource under label 3008. A kind without a row leaves only the
    // computer and the result.
    struct Row {
        int resource;
        unsigned headline;
        unsigned sentence; // 0: none
        unsigned label;    // 0: none
    };
    static constexpr Row kRows[] = {{4, 1010, 6000, 3008}, {5, 1015, 0, 3013},
                                    {6, 1011, 6001, 3010}, {7, 1012, 6002, 3011},
                                    {8, 1013, 6003, 3012}, {9, 1014, 6004, 0}};
    const int resource = k.ev.s32(ev::kResourceKind);
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (r.resource == resource)
            row = &r;
    Composer& c = k.c;
    if (row) {
        // The network message has a headline only for a user account.
        if (k.mail() || resource == 5)
            c.headline(row->headline);
        // The sentence for kind 9 takes no argument, so it is written without looking at the
        // application. The other sentences are left out when the application is empty.
        if (resource == 9) {
            c.line(k.t.format(6004, {}));
        } else if (row->sentence) {
            const std::u16string app = k.text(ev::kApplication);
            if (!app.empty())
                c.line(k.t.format(row->sentence, {app}));
        }
        if (row->label)
            c.label(row->label, k.text(ev::kResource));
    }
    c.computer();
    c.result(4008);
    return k.deliver();
}

// Kind 12: a computer that does not meet the network security policy (mail only).
int PolicyBreach(Call& k) {
    k.c.headline(1019);
    k.c.computer();
    k.c.heading();
    // The two masks are read separately because the same bit means different things in them: 0x4
    // is bullet 10007 among the threats and 10000 among the problems.
    Bullets(k.c, kThreatBullets, k.ev.u32(ev::kThreatBits));
    Bullets(k.c, kProblemBullets, k.ev.u32(ev::kProblemBits));
    return k.deliver();
}

// Kind 14: connection blocked by security conditions.
int ConnectionBlocked(Call& k) {
    // The name is preferred and the address stands in for it. The recipient further down is chosen
    // by the same rule.
    std::u16string remote = k.text(ev::kRemoteName);
    if (remote.empty())
        remote = k.text(ev::kRemoteAddress);
    Composer& c = k.c;
    if (!k.mail()) {
        // Without this flag no message is wanted, which counts as success. An empty remote would
        // leave the message without a recipient and is an error.
        if (!(k.ev.u32(ev::kConnFlags) & 0x20))
            return 0;
        if (remote.empty())
            return E_FAIL;
        c.headline(1016);
        c.append(k.t.text(3002) + c.separator() + remote);
        // To the remote computer itself, not waited for; the fixed text plays no part.
        const std::string name = k.ev.text(ev::kRemoteName).empty() ? k.ev.text(ev::kRemoteAddress)
                                                                    : k.ev.text(ev::kRemoteName);
        if (HANDLE h =
                StartNetMessage(k.t.charset(), k.t.format(1001, {c.product()}), c.text(), name))
            CloseHandle(h);
        return 0;
    }
    const int reason = k.ev.s32(ev::kConnReason);
    const uint32_t problems = k.ev.u32(ev::kRemoteProblems);
    c.headline(reason == 1 ? 1016 : 1017);
    c.label(3016, ComputerName());
    c.label(3017, remote, true);
    // Reason 1 lists the problems directly. Reasons 2 to 5 name a cause, numbered upwards from
    // 11001, so reason 3 gives 11002; reason 5 adds the list of problems after it.
    if (reason == 1) {
        c.heading();
        Bullets(c, kRemoteBullets, problems);
    } else {
        c.append(k.t.text(3014) + c.separator());
        if (reason >= 2 && reason <= 5)
            c.line(k.t.text(11001 + unsigned(reason - 2)));
        if (reason == 5) {
            c.heading();
            Bullets(c, kRemoteBullets, problems);
        }
    }
    return k.deliver();
}

// Kind 26: suspicious process.
int SuspiciousProcess(Call& k) {
    Composer& c = k.c;
    c.headline(1005);
    c.computer();
    const std::u16string location = k.text(ev::kLocation);
    if (!location.empty()) {
        if (k.mail()) {
            c.label(3003, PathFolder(location), true);
            c.label(3008, PathFile(location), true);
        } else {
            c.label(3008, location, true);
        }
    }
    const int result = k.ev.s32(ev::kResult);
    // Does not use ResultText, which has no entry for 10 and would give 4005 where 4006 is needed
    // here.
    c.result(result == 9 ? 4002 : result == 10 ? 4006 : 4005);
    return k.deliver();
}

using Body = int (*)(Call&);

// Table and function are template arguments, so each pair becomes a plain function with the
// signature of Formatter and needs no stored state.
template <Table table, Body body>
int Run(const ImAlertContext* ctx, const uint8_t* event, const AlertTexts& t) {
    if (!ctx || !event)
        return E_FAIL;
    Call call(*ctx, event, t, table);
    return body(call);
}

// The case numbers are the kinds that ClassifyEvent returns and must stay in step with them. A
// null result means the table has no formatter for the kind, as with 12 in the network table.
template <Table table> Formatter For(int kind) {
    switch (kind) {
    case 1:
        return Run<table, ThreatInFile>;
    case 2:
        return Run<table, ThreatInMessage>;
    case 4:
        return Run<table, NetworkVirus>;
    case 7:
        return Run<table, BufferOverflow>;
    case 8:
        return Run<table, Intrusion>;
    case 9:
        return Run<table, AccessRule>;
    case 12:
        return table == Table::Mail ? Run<table, PolicyBreach> : nullptr;
    case 14:
        return Run<table, ConnectionBlocked>;
    case 26:
        return Run<table, SuspiciousProcess>;
    default:
        return nullptr;
    }
}

} // namespace

Formatter NetFormatter(int kind) {
    return For<Table::Net>(kind);
}

Formatter MailFormatter(int kind) {
    return For<Table::Mail>(kind);
}

} // namespace alertnotify
