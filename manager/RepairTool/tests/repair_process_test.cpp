// ctest-label: process
// RepairTool over two loaded profiles: the extension leaves the disabled add-ins of every
// mail-client version, other add-ins stay; each profile's cache files go while its user is
// impersonated (its shell runs); a profile reached through a link is refused.
#include "guard_fixture.h"
#include "repair.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using namespace guardtest;

// Widens one char to one UTF-16 unit, which is correct only for ASCII text.
std::u16string U(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

TEST(GsRepairValues, MatchTable) {
    // This path has 40 characters, so 39 are compared. The value ending in "dlX" differs only in
    // the 40th and matches, while the one ending in ".d" has 38 and is too short.
    const std::string ext = "C:\\Program Files\\Qimra\\MailStoreScan.dll";
    struct Case {
        std::string value;
        bool match;
    } cases[] = {
        {"c:\\program files\\qimra\\mailstorescan.dll", true},
        {"mailstorescan.dll|C:\\PROGRAM FILES\\QIMRA\\MAILSTORESCAN.DLL", true},
        {"C:\\Program Files\\Qimra\\MailStoreScan.dlX", true}, // the last character is not compared
        {"C:\\Program Files\\Qimra\\MailStoreScan.d", false},
        {"C:\\Program Files\\Other\\Addin.dll", false},
        {"no drive at all", false},
        {":", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(repairtool::NamesExtension(U(c.value), ext), c.match) << c.value;
}

// Runs a program as a given user for the lifetime of the object, so it must stay in scope for as
// long as the tool needs to find that user's shell.
class ShellOf {
public:
    ShellOf(const std::string& sid, DWORD session, const std::string& program) {
        // The child takes its user from the token of the process that creates it, so the test
        // process wears the user's token just for the CreateProcessA call. It is reset whether or
        // not the call succeeds, or the rest of the test would run as that user.
        winlayer::set_process_token(winlayer::make_logon_token(sid, session));
        std::string line = "\"" + program + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        ok_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi_) != FALSE;
        winlayer::reset_process_token();
    }
    ~ShellOf() {
        // The handles in pi_ are valid only if the process was created.
        if (ok_) {
            TerminateProcess(pi_.hProcess, 9);
            WaitForSingleObject(pi_.hProcess, 5000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    bool ok_ = false;
    PROCESS_INFORMATION pi_{};
};

void SetBinary(const std::string& key, const char* name, const std::string& text) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // The terminator is stored as part of the data and the size is given in bytes: a 40-character
    // path takes (40 + 1) * 2 = 82.
    std::u16string w = U(text);
    w.push_back(0);
    RegSetValueExA(k, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(w.data()),
                   static_cast<DWORD>(w.size() * 2));
    RegCloseKey(k);
}

void SetString(const std::string& key, const char* name, const std::string& text) {
    HKEY k;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(k);
}

bool HasValue(const std::string& key, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_USERS, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return false;
    // With no buffers the query only tells whether the value exists. A missing key also gives
    // false, so a false result alone does not show that the key is still there.
    bool has = RegQueryValueExA(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return has;
}

TEST(GsRepairTool, TwoProfiles) {
    GuardRoot env;
    const std::string ext = env.folder + "MailStoreScan.dll";
    // The account's SID string is returned; it serves both for the logon token and as the name of
    // the user's hive under HKEY_USERS.
    const std::string bob = winlayer::add_account("bob", false);
    const std::string carol = winlayer::add_account("carol", false);
    // Their shells run: the tool works in their folders as them.
    env.Copy(testsupport::tests_bin_dir() + "/../tools/wltray", "C:\\Windows\\Explorer.exe");
    ShellOf bobShell(bob, 1, "C:\\Windows\\Explorer.exe");
    ShellOf carolShell(carol, 2, "C:\\Windows\\Explorer.exe");
    ASSERT_TRUE(bobShell.ok_ && carolShell.ok_);
    Sleep(300);

    // The percent sign is a placeholder that itemsKey replaces with the version, so 11 gives
    // "Office\11.0".
    const std::string items =
        "\\Software\\Microsoft\\Office\\%.0\\Outlook\\Resiliency\\DisabledItems";
    auto itemsKey = [&](const std::string& sid, int v) {
        std::string k = sid + items;
        return k.replace(k.find('%'), 1, std::to_string(v));
    };
    // One matching and one foreign value share a key, so the checks below show that values are
    // removed one by one and not with the whole key.
    SetBinary(itemsKey(bob, 11), "a1", ext);
    SetBinary(itemsKey(bob, 11), "other", "C:\\Program Files\\Other\\Addin.dll");
    // The text before the drive letter makes this value match only if the comparison starts at the
    // character before the colon.
    SetBinary(itemsKey(carol, 12), "b1", "mailstorescan|" + ext);
    SetBinary(itemsKey(carol, 8), "old", ext); // version 8 is not looked at

    std::vector<std::string> caches;
    for (const auto& [sid, name] :
         {std::pair{bob, std::string("bob")}, std::pair{carol, std::string("carol")}}) {
        const std::string appData = "C:\\Users\\" + name + "\\AppData\\Roaming";
        const std::string shell =
            sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
        // Bob gets no "Local AppData" value, so the tool has just one folder to visit for him.
        SetString(shell, "AppData", appData);
        std::string file = appData + "\\Microsoft\\Outlook\\Extend.dat";
        // The tool uses Windows paths, while the standard library needs the matching host path,
        // which root.host supplies.
        std::filesystem::create_directories(
            std::filesystem::path(env.root.host(file)).parent_path());
        std::ofstream(env.root.host(file)) << "cache";
        caches.push_back(file);
    }
    // Carol's local folder is a link elsewhere: refused.
    const std::string elsewhere = env.root.host("C:\\Elsewhere\\Microsoft\\Outlook\\Extend.dat");
    std::filesystem::create_directories(std::filesystem::path(elsewhere).parent_path());
    std::ofstream(elsewhere) << "not the user's";
    // The target holds the same Microsoft\Outlook\Extend.dat layout, so following the link would
    // reach and delete that file. The link is the base folder itself, the first component
    // PlainPath checks.
    std::filesystem::create_directory_symlink(env.root.host("C:\\Elsewhere"),
                                              env.root.host("C:\\Users\\carol\\Linked"));
    SetString(carol + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
              "Local AppData", "C:\\Users\\carol\\Linked");
    std::ofstream(env.root.host("C:\\Windows\\Extend.dat")) << "cache";

    // Without the word: nothing.
    auto run = [&](const std::string& args) {
        std::string line = "\"" + env.folder + "RepairTool.exe\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        // Starts at a value other than the expected 0, so a failed exit code query cannot look
        // like success.
        DWORD code = 9;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    };
    // The service's recorder stands in the install folder under this name: the real one here.
    env.Copy(testsupport::build_bin_dir() + "/RepairTool.exe", env.folder + "RepairTool.exe");
    // This run has to come first: once the repair has run, the values it must leave alone are
    // gone.
    EXPECT_EQ(run("Other words"), 0u);
    EXPECT_TRUE(HasValue(itemsKey(bob, 11), "a1"));
    // The word is in lower case and second on the line, which covers both the comparison without
    // case and the scan over all arguments.
    EXPECT_EQ(run("x rprotlkcmp"), 0u);
    EXPECT_FALSE(HasValue(itemsKey(bob, 11), "a1"));
    EXPECT_TRUE(HasValue(itemsKey(bob, 11), "other"));
    EXPECT_FALSE(HasValue(itemsKey(carol, 12), "b1"));
    EXPECT_TRUE(HasValue(itemsKey(carol, 8), "old"));
    // Carol's file under AppData must go too: the refusal of her linked folder does not stop the
    // work in her other one.
    for (const std::string& f : caches)
        EXPECT_FALSE(std::filesystem::exists(env.root.host(f))) << f;
    // The file behind the link is the proof that the refusal held.
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(env.root.host("C:\\Windows\\Extend.dat")));
}

} // namespace
