// The task program's command line: actions, values and the switch rule.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace scantasks;

struct Case {
    const char* parameters;
    uint32_t action;
    const char* itemsFile;
    const char* path;
    uint32_t imFlags;
    uint32_t imApp;
    const char* scanId;
};

TEST(ScanTasksCommandLine, ActionsAndValues) {
    const Case cases[] = {
        {"", kActionNone, "", "", 0, 0, ""},
        {"/A:C:\\Data", kActionScanPath, "", "C:\\Data", 0, 0, ""},
        {"/A:\"C:\\My Data\\x\"", kActionScanPath, "", "C:\\My Data\\x", 0, 0, ""},
        // Unquoted with a blank: cut at the blank.
        {"/A:C:\\My Data", kActionScanPath, "", "C:\\My", 0, 0, ""},
        {"/F:\"C:\\P\\Temp\\DAT1.tmp\"/CFG:x.cfg /IDScan:CTX9", kActionScanItemsFile,
         "C:\\P\\Temp\\DAT1.tmp", "", 0, 0, "CTX9"},
        // "/F:" and "/IM:" without "/A:": an items-file task.
        {"/F:C:\\a.tmp /IM:3", kActionScanItemsFile, "C:\\a.tmp", "", 3, 0, ""},
        {"/A:C:\\chat.txt /IM:2 /IMApp:47", kActionScanImFile, "", "C:\\chat.txt", 2, 4, ""},
        {"/IM:3 /IMFile:   C:\\f.log /IMApp:0", kActionScanImFile, "", "C:\\f.log", 3, 0, ""},
        {"/IM:x /IMApp:y", kActionScanImFile, "", "", 0, 0, ""},
        {"/Reiniciar", kActionRestart, "", "", 0, 0, ""},
        {"/ShowMsg", kActionShowMessage, "", "", 0, 0, ""},
        // A value that starts with a blank is empty; an unterminated quote runs to the end.
        {"/A: C:\\x", kActionScanPath, "", "", 0, 0, ""},
        {"/A:\"C:\\open end", kActionScanPath, "", "C:\\open end", 0, 0, ""},
        // Switches inside a path are part of the path.
        {"/A:\"C:\\x /Reiniciar\\y\"", kActionScanPath, "", "C:\\x /Reiniciar\\y", 0, 0, ""},
        {"/A:C:\\dir/F:x", kActionScanPath, "", "C:\\dir/F:x", 0, 0, ""},
        {"\"C:\\a /ShowMsg\"", kActionNone, "", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        CommandRecord r = ParseCommandLine(c.parameters);
        EXPECT_EQ(r.action, c.action);
        EXPECT_STREQ(r.itemsFile, c.itemsFile);
        EXPECT_STREQ(r.path, c.path);
        EXPECT_EQ(r.imFlags, c.imFlags);
        EXPECT_EQ(r.imApp, c.imApp);
        EXPECT_STREQ(r.scanId, c.scanId);
    }
}

TEST(ScanTasksCommandLine, LongValuesAreCutToTheField) {
    std::string path(700, 'p');
    CommandRecord r = ParseCommandLine("/A:" + path);
    EXPECT_EQ(std::string(r.path), path.substr(0, kFieldSize - 1));
    char small[4];
    EXPECT_TRUE(SwitchValue("/IDScan:abcdef", "/IDScan:", small, sizeof small, false));
    EXPECT_STREQ(small, "abc");
    EXPECT_FALSE(SwitchValue("/A:x", "/IDScan:", small, sizeof small, false));
    EXPECT_STREQ(small, "");
}

TEST(ScanTasksCommandLine, ParametersFollowTheProgramPath) {
    EXPECT_EQ(ParametersOf("\"C:\\Program Files\\Q\\ScanTasks.exe\" /A:C:\\x"), "/A:C:\\x");
    EXPECT_EQ(ParametersOf("ScanTasks.exe   /ShowMsg"), "/ShowMsg");
    EXPECT_EQ(ParametersOf("ScanTasks.exe"), "");
    EXPECT_EQ(ParametersOf(nullptr), "");
    // A program path holding a switch does not count as one.
    EXPECT_EQ(ParseCommandLine(ParametersOf("\"C:\\x /Reiniciar\\ScanTasks.exe\"")).action,
              kActionNone);
}

TEST(ScanTasksCommandLine, ActionNames) {
    EXPECT_STREQ(ActionName(kActionNone), "  ACCION_NINGUNA");
    EXPECT_STREQ(ActionName(kActionShowMessage), "ACCION_SHOW_MSG");
    EXPECT_STREQ(ActionName(kActionScanItemsFile), "  ACCION_ANALIZAR_FICHERO_ITEMS");
}

} // namespace
