// Dispatch from type, subtype and detector kind to the alert family, and the quarantine
// location rewrite the catalogue makes in the caller's packet before dispatching.
#include "catalogue_fixture.h"
#include "dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

using alertdesc::Family;
using alertdesc::SelectFamily;
using namespace alertdesc_test;

// Calls SelectFamily directly without loading the library. For type 7819 the subtype and kind both
// matter: kind 10 is an attachment under subtype 2 but nothing under subtype 1, while subtype 4 is
// a network virus even with kind 123. Type 7822 is matched with subtype 9 as well.
TEST(AlertDescDispatch, TypeSubtypeAndKindSelectOneFamily) {
    struct Row {
        int16_t type, subtype;
        uint32_t kind;
        Family family;
    } rows[] = {
        {7819, 1, 0, Family::VirusFile},
        {7819, 2, 8, Family::VirusFile},
        {7819, 1, 3, Family::Spyware},
        {7819, 2, 17, Family::Spyware},
        {7819, 1, 4, Family::Joke},
        {7819, 1, 5, Family::Dialer},
        {7819, 1, 6, Family::HackTool},
        {7819, 2, 7, Family::SecurityRisk},
        {7819, 1, 9, Family::Adware},
        {7819, 2, 18, Family::TrackingProgram},
        {7819, 1, 10, Family::None},
        {7819, 2, 10, Family::Attachment},
        {7819, 1, 1, Family::None},
        {7819, 2, 2, Family::None},
        {7819, 1, 11, Family::None},
        {7819, 2, 16, Family::None},
        {7819, 3, 0, Family::None},
        {7819, 4, 123, Family::NetworkVirus},
        {7819, 0, 0, Family::None},
        {7822, 9, 0, Family::BufferOverflow},
        {7823, 0, 0, Family::Firewall},
        {7824, 0, 0, Family::BrowserRule},
        {7825, 0, 0, Family::ScriptBlocked},
        {7826, 0, 0, Family::InsecureAccess},
        {7829, 0, 0, Family::DialerConnection},
        {7830, 0, 0, Family::SelfDiagnosis},
        {7832, 0, 0, Family::Vulnerability},
        {7833, 0, 0, Family::Update},
        {7837, 0, 0, Family::UnknownThreat},
        {7839, 0, 0, Family::Generic},
        {7840, 0, 0, Family::ConfidentialData},
        {7841, 0, 0, Family::QuarantineRestore},
        {7820, 0, 0, Family::None},
        {7821, 0, 0, Family::None},
        {7827, 0, 0, Family::None},
        {7828, 0, 0, Family::None},
        {7831, 0, 0, Family::None},
        {7835, 0, 0, Family::None},
        {7836, 0, 0, Family::None},
        {7838, 0, 0, Family::None},
        {7842, 0, 0, Family::None},
        {0, 0, 0, Family::None},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SelectFamily(r.type, r.subtype, r.kind), r.family)
            << r.type << "/" << r.subtype << "/" << r.kind;
}

TEST(AlertDescDispatch, NullsAndTypesWithoutBuilderAnswerZero) {
    Catalogue cat;
    for (int16_t type : {7836, 7842, 7820}) {
        Packet p(type, 0);
        // Zero means that no family was selected, unlike 0x65103, which a selected family returns
        // when it shows nothing.
        EXPECT_EQ(cat.Launch(p), 0) << type;
    }
    Packet kind10(7819, 1);
    // Kind 10 selects a family under subtype 2 only, so with subtype 1 this launch also answers 0.
    kind10.u32(376, 10);
    EXPECT_EQ(cat.Launch(kind10), 0);
    // Covers all four launches above, as nothing clears the recording between them.
    EXPECT_EQ(cat.Count(), 0);
}

// The whole field has to match, ignoring case: CUARENTENA is replaced, but a path that merely ends
// in the word is kept.
TEST(AlertDescDispatch, QuarantineLocationIsRewrittenForSubtypeOneOnly) {
    CatalogueOptions english;
    english.language = 1;
    Catalogue cat(english);
    struct Case {
        int16_t subtype;
        const char* location;
        const char* after;
    } cases[] = {{1, "Cuarentena", "Quarantine"},
                 {1, "CUARENTENA", "Quarantine"},
                 {1, "C:\\Cuarentena", "C:\\Cuarentena"},
                 {2, "CUARENTENA", "CUARENTENA"}};
    for (const Case& c : cases) {
        // The launch may change the packet's bytes, so each case builds its own.
        Packet p(7819, c.subtype);
        p.u32(376, 0).u32(384, 2).u32(388, 2).text(116, "EICAR").text(1232, c.location);
        cat.Launch(p);
        // Reads the field back from the caller's buffer, not from the presentation, because the
        // rewrite happens in place.
        EXPECT_STREQ(reinterpret_cast<const char*>(&p.data[1232]), c.after) << c.location;
    }
}

TEST(AlertDescDispatch, RewriteStaysInsideAShortPacket) {
    // The location field starts inside the packet but the packet ends 4 bytes later.
    CatalogueOptions o;
    // The replacement has twenty letters, twice the length of the word it replaces, so it cannot
    // fit in the packet built below.
    o.catalogueMldText = "[0]\nCuarentena\tXXXXXXXXXXXXXXXXXXXX\n";
    Catalogue cat(o);
    // Leaves 11 bytes for the field, exactly the ten letters of the word and its terminator.
    Packet p(7819, 1, 1232 + 11);
    p.u32(376, 0).u32(384, 2).u32(388, 2).text(1232, "cuarentena");
    cat.Launch(p);
    ASSERT_EQ(p.data.size(), 1243u);
    // Ten letters remain of the twenty, and the last byte must be the terminator, since this
    // string is read up to the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.data[1232])), "XXXXXXXXXX");
}
