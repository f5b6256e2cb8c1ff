// Checks of the analyser that need no engine: the detection classes and their counters, the
// spam thresholds, the subject marks, the charset table and the sender lists.
#include "mailstorescan/analyzer.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace {

using mailscan::CAnalizador;
using mailscan::DetectionEntry;

// The checks of detection classes, spam ratios, subject marks and charsets call helpers of
// CAnalizador without an object and compare the results with fixed expectations. The sender list
// check instead builds an analyser over two list files written under a temporary root, then
// contends for a named mutex from a second thread. Out-parameters are seeded with -1 or a marker
// text, so a value the call did not write can be told from a real answer.
TEST(MailChecks, DetectionClassesAndCounters) {
    struct Case {
        uint32_t category, flags;
        const char* name;
        uint32_t type;
        int group, counter;
    } cases[] = {
        {1, 4, "W32/A", 0, 2, 4},
        {1, 8, "W32/A", 0, 2, 5},
        {1, 1, "W32/A", 0, 2, 3},
        {3, 0, "Heur", 9, 8, 19},
        {4, 0, "Joke/A", 3, 2, 12},
        {5, 0, "Dialer/A", 1, 2, 11},
        {6, 0, "Application/Track", 10, 2, 14},
        {6, 0, "HackTool/A", 5, 2, 13},
        {7, 0, "ADWARE/Pop", 8, 2, 10},
        {7, 0, "Spy/A", 2, 2, 9},
        {8, 0, "Risk/A", 4, 2, 15},
    };
    for (const Case& c : cases) {
        DetectionEntry e{};
        // Value-initialising clears the whole entry, so fields a row does not set are zero rather
        // than left over from the row before.
        e.category = c.category;
        e.flags = c.flags;
        std::strcpy(e.name, c.name);
        int group = -1, counter = -1;
        EXPECT_EQ(CAnalizador::ClasificarDeteccion(e, &group, &counter), c.type) << c.name;
        EXPECT_EQ(group, c.group) << c.name;
        EXPECT_EQ(counter, c.counter) << c.name;
    }
    // Category 42 has no class: the type comes back as UINT32_MAX and the group is written as 0,
    // not left at its seed of -1.
    DetectionEntry other{};
    other.category = 42;
    int group = -1, counter = -1;
    EXPECT_EQ(CAnalizador::ClasificarDeteccion(other, &group, &counter), UINT32_MAX);
    EXPECT_EQ(group, 0) << "an unknown category counts nothing";
}

TEST(MailChecks, SpamRatioAgainstSensitivity) {
    // Each pair of rows sits on both sides of a limit: 94 for sensitivity 0, 90 for 1 and 88 for
    // 2. The limit itself counts as spam. Sensitivity 7 accepts 88 just as 2 does.
    struct Case {
        uint32_t ratio;
        int sensitivity;
        bool spam;
    } cases[] = {{94, 0, true}, {93, 0, false}, {90, 1, true}, {89, 1, false},
                 {88, 2, true}, {87, 2, false}, {88, 7, true}, {87, -1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(CAnalizador::EsSpamPorRatio(c.ratio, c.sensitivity), c.spam)
            << c.ratio << " at " << c.sensitivity;
}

TEST(MailChecks, SubjectMarksTakeTwoSpacesAndAreNotRepeated) {
    EXPECT_EQ(CAnalizador::AsuntoMarcado("Win", 2), "[PHISHING]:  Win");
    EXPECT_EQ(CAnalizador::AsuntoMarcado("Chain", 1), "[HOAX]:  Chain");
    // The mark is recognised even with one space after the colon, so an already marked subject is
    // returned unchanged.
    EXPECT_EQ(CAnalizador::AsuntoMarcado("[PHISHING]: Win", 2), "[PHISHING]: Win");
    // Kind 3 has no mark, so the subject passes through.
    EXPECT_EQ(CAnalizador::AsuntoMarcado("Win", 3), "Win");
    // Mark and subject together are cut to 511 characters, however long the subject is.
    EXPECT_EQ(CAnalizador::AsuntoMarcado(std::string(600, 'x'), 1).size(), 511u);
    // A subject with format directives stays text.
    EXPECT_EQ(CAnalizador::AsuntoMarcado("%s%n%x", 1), "[HOAX]:  %s%n%x");
}

TEST(MailChecks, CharsetTable) {
    // The last row looks up the largest 32-bit value, which is answered like an ordinary code page
    // with the name LAST.
    struct Case {
        uint32_t cp;
        const char* name;
    } cases[] = {{37, "cp037"},          {1252, "windows-1252"}, {1142, "ccsid01142"},
                 {28592, "csisolatin2"}, {65001, "utf-8"},       {4294967295u, "LAST"}};
    for (const Case& c : cases) {
        std::string name = "before";
        EXPECT_TRUE(CAnalizador::JuegoCaracteres(c.cp, name)) << c.cp;
        EXPECT_EQ(name, c.name);
    }
    std::string name = "before";
    // 2253 and 1 are not in the table; the call returns false and must leave the caller's name as
    // it was.
    EXPECT_FALSE(CAnalizador::JuegoCaracteres(1253 + 1000, name));
    EXPECT_FALSE(CAnalizador::JuegoCaracteres(1, name));
    EXPECT_EQ(name, "before");
}

TEST(MailChecks, SenderListsMatchAddressesDomainsAndTheLastLine) {
    testsupport::TempRoot root;
    // Binary mode keeps the line breaks exactly as written, so this list has CRLF endings and the
    // other one bare LF.
    std::ofstream(root.host("C:\\white.txt"), std::ios::binary)
        << "boss@corp.test\r\nFRIENDS.test\r\nlast@end.test"; // no break after the last line
    std::ofstream(root.host("C:\\black.txt"), std::ios::binary) << "spammer\nbad.test\n";
    CAnalizador a(nullptr, "Product", "C:\\white.txt", "C:\\black.txt");
    struct Case {
        const char* address;
        int list, listed;
    } cases[] = {
        {"boss@corp.test", 1, 1},      {"other@corp.test", 1, 0},
        {"anyone@friends.test", 1, 1}, {"LAST@END.TEST", 1, 1},
        {"x@bad.test", 2, 1},          {"spammer", 2, 1},
        {"spammer@else.test", 2, 0},   {"boss@corp.test", 2, 0},
        {"boss@corp.test", 3, 0},      {"", 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.ComprobarListaAntiSpam(c.address, c.list), c.listed)
            << c.address << " in " << c.list;

    // A list whose mutex another thread holds beyond the wait counts as not listed.
    testsupport::reg_dword("HKLM\\Software\\Qimra Software\\Qimra Shield Basic", "MailLockWaitMs",
                           100);
    // Both events are manual-reset, so a signal set before the other side starts waiting is not
    // lost.
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A Windows mutex can be taken again by the thread that owns it, so only a different thread
    // can make the lookup wait.
    std::thread holder([&] {
        HANDLE m = CreateMutexA(nullptr, TRUE, "Qimra.Config.AntiSpam");
        SetEvent(taken);
        WaitForSingleObject(done, 10000);
        ReleaseMutex(m);
        CloseHandle(m);
    });
    // The lookup must not start before the holder owns the mutex, or it could succeed at once.
    WaitForSingleObject(taken, 10000);
    EXPECT_EQ(a.ComprobarListaAntiSpam("boss@corp.test", 1), 0);
    SetEvent(done);
    holder.join();
    // Joining first guarantees the mutex has been released, so the same address is found again.
    EXPECT_EQ(a.ComprobarListaAntiSpam("boss@corp.test", 1), 1);
    CloseHandle(taken);
    CloseHandle(done);
}

} // namespace
