// Test agent host: loads one agent plug-in as the management agent does and runs the call
// script of its command line, printing one line "<call> -> <result>[ <output>]" per call.
//
//   AgentHost.exe (--path <plug-in path> | --plugin <registered name>)
//                 [--control <library path>|<export>|<command>|<value>]... <call>...
//
// --plugin looks the plug-in up in the agent's AgentLocalUtils.dll registrations (protection
// "VQC"). --control loads a stand-in into this process and sets an answer through its
// <Name>_TestControl before the plug-in runs; --records <library path>|<export> prints, after
// the script, one line "record <export> <hex bytes>" per record the stand-in kept. Calls are one
// argument each, fields split by '|':
//   rev | init|<revision> | fini | sleep|<ms>
//   conf.getid|<type> | conf.change|<type>|<id>|<policy file> | conf.default|<type>|<file>
//   upd.types | upd.info|<type>|<subtype> | upd.infopath|<type>|<subtype>|<file>
//   upd.path|<type>|<subtype> | upd.update|<type>|<subtype>|<file>|<patch>
//   setup.action|<units> | setup.path | setup.reboot | setup.rebootex|<upgrade>
//   setup.inet|<host>|<port>|<auth>|<user>|<password>
//   rpt.get|<type> (prints "rpt.get -> <result> <guid> <count>", then one line
//                   "report <hex bytes>" per record of the collection, which it frees)
//   rpt.confirm|<guid text>
//   diag.status (prints "diag.status -> <result> <newest signature date>", then one line
//                "sig <type> <subtype> <date>" per signature-date entry)
// Exit code: 0 when the script ran (whatever the results), 2 for a bad command line or a
// plug-in that does not load.
#include "diagplugin/protection_status.h"
#include "platform/win32.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits at each '|' and keeps empty fields: "a||b" gives "a", "" and "b". The result has at least
// one element, even for empty text, which lets Run read f[0] unchecked. At the last field bar is
// npos, and substr cuts the oversized length down to the rest of the text.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        out.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

std::string AgentFolder() {
    HKEY key = nullptr;
    // One byte more than the size passed to the query, and zeroed, so the text stays terminated
    // even when the registry data has no terminator of its own.
    char value[MAX_PATH + 1] = "";
    DWORD size = MAX_PATH, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Security\\Corvane\\ClientSystem", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    RegQueryValueExA(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    std::string f = value;
    // Callers append a relative path directly, so a missing final backslash is added; an empty
    // value stays empty and means that no folder is known.
    if (!f.empty() && f.back() != '\\')
        f += '\\';
    return f;
}

// Asks the agent's own library for the path. An unknown folder, a library that does not load, a
// missing export or a nonzero lookup result all give an empty string, which main reports as not
// registered.
std::string RegisteredPath(const std::string& name) {
    std::string folder = AgentFolder();
    if (folder.empty())
        return {};
    HMODULE utils = LoadLibraryA((folder + "Common\\AgentLocalUtils.dll").c_str());
    if (!utils)
        return {};
    using Lookup = int (*)(const char*, const char*, char*, unsigned);
    auto lookup = reinterpret_cast<Lookup>(GetProcAddress(utils, "VQ_GetPluginPath"));
    char path[MAX_PATH + 1] = "";
    std::string result;
    if (lookup && lookup("VQC", name.c_str(), path, sizeof path) == 0)
        result = path;
    FreeLibrary(utils);
    return result;
}

using TestControlFn = int (*)(int, const char*, long long, char*, unsigned);

// Derives the export name from the file name up to its first dot: "C:\\t\\Foo.dll" gives
// "Foo_TestControl". Without a folder part, find_last_of returns npos and npos + 1 wraps to 0, so
// the whole text is used. Null when the export is missing.
TestControlFn ControlOf(HMODULE m, const std::string& path) {
    std::string base = path.substr(path.find_last_of("\\/") + 1);
    base = base.substr(0, base.find('.'));
    return reinterpret_cast<TestControlFn>(GetProcAddress(m, (base + "_TestControl").c_str()));
}

void PrintRecords(const std::string& spec) {
    auto f = Split(spec);
    if (f.size() != 2)
        return;
    // For a library already loaded by --control this adds a reference to the same module, so the
    // records it kept in memory are still there. It depends on main calling this before it frees
    // the held modules.
    HMODULE m = LoadLibraryExA(f[0].c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return;
    if (TestControlFn control = ControlOf(m, f[0])) {
        int count = control(6 /* STANDIN_RECORD_COUNT */, f[1].c_str(), 0, nullptr, 0);
        for (int i = 0; i < count; ++i) {
            std::vector<char> buffer(65536);
            int n = control(7 /* STANDIN_RECORD */, f[1].c_str(), i, buffer.data(),
                            unsigned(buffer.size()));
            std::string hex;
            static const char digits[] = "0123456789abcdef";
            for (int k = 0; k < n && k < int(buffer.size()) - 1; ++k) {
                unsigned char c = static_cast<unsigned char>(buffer[size_t(k)]);
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            std::printf("record %s %s\n", f[1].c_str(), hex.c_str());
        }
    }
    FreeLibrary(m);
}

bool Control(const std::string& spec, std::vector<HMODULE>& held) {
    auto f = Split(spec);
    if (f.size() != 4)
        return false;
    HMODULE m = LoadLibraryExA(f[0].c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return false;
    held.push_back(m); // stays loaded, so the plug-in's own load finds the same module
    TestControlFn control = ControlOf(m, f[0]);
    if (!control)
        return false;
    return control(std::atoi(f[2].c_str()), f[1].c_str(), std::atoll(f[3].c_str()), nullptr, 0) >=
           0;
}

// The collection handed out by VQREPORT_GetLastReports.
struct ReportCollection {
    // Read directly from memory the plug-in hands out, so the field order and sizes must match its
    // own. It stays the plug-in's until VQREPORT_FreeReports.
    uint32_t count;
    void* records;
    // Selects the record size in rpt.get: 304 bytes for type 1, otherwise 4848.
    uint32_t report_type;
};

// Writes the high half of a byte first, so 0x3a becomes "3a" and the text is twice the length of
// the data.
std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string hex;
    hex.reserve(size * 2);
    for (size_t k = 0; k < size; ++k) {
        hex += digits[p[k] >> 4];
        hex += digits[p[k] & 15];
    }
    return hex;
}

// Zero-pads the fields to a fixed width, as in "2024-03-05 07:08:09"; a zeroed date prints as
// "0000-00-00 00:00:00".
std::string DateText(const SYSTEMTIME& d) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.wYear, d.wMonth, d.wDay,
                  d.wHour, d.wMinute, d.wSecond);
    return text;
}

std::string Describe(const SignatureFileInfo& info) {
    return DateText(info.date) + " v" + std::to_string(info.version) + " " + info.path;
}

// Turns the text of one script call into a call of the matching plug-in export and prints the
// outcome. It borrows the module handle: main loads the plug-in before making a Host and frees it
// after the last Run.
class Host {
public:
    explicit Host(HMODULE m) : m_(m) {}

    // Null when the export is missing, so callers test it before use. Nothing checks F against the
    // real export; the signature written at the call site must match the plug-in's.
    template <class F> F Get(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(m_, name));
    }

    // Runs one call; false when the call is unknown or its export is missing.
    bool Run(const std::string& spec) {
        auto f = Split(spec);
        const std::string& c = f[0];
        // A field left out reads as empty text, and so as 0 through num, which makes trailing
        // arguments optional.
        auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        auto num = [&](size_t i) {
            // Base 0 accepts "0x10" as 16, but also reads "010" as octal 8. A Windows long has 32
            // bits, so larger input is capped at 0x7fffffff.
            return static_cast<int>(std::strtol(arg(i).c_str(), nullptr, 0));
        };
        std::string extra;
        int r = 0;
        if (c == "rev") {
            auto fn = Get<int (*)(int*, int*)>("VQ_GetPluginRevisions");
            if (!fn)
                return false;
            int a = 0, b = 0;
            r = fn(&a, &b);
            extra = std::to_string(a) + " " + std::to_string(b);
        } else if (c == "init") {
            auto fn = Get<int (*)(int)>("VQ_Initialize");
            if (!fn)
                return false;
            r = fn(num(1));
        } else if (c == "fini") {
            auto fn = Get<int (*)()>("VQ_Finalize");
            if (!fn)
                return false;
            r = fn();
        } else if (c == "sleep") {
            // Calls no export; r stays 0, so the line reads "sleep -> 0".
            Sleep(num(1));
        } else if (c == "conf.getid") {
            auto fn = Get<int (*)(uint32_t, char*)>("VQCONF_GetPolicyId");
            if (!fn)
                return false;
            // The export is given no length, so its text and terminator must fit these 64 bytes.
            // The path buffers of upd.path and setup.path follow the same rule with 1040 and 260.
            char id[64] = "";
            r = fn(num(1), id);
            extra = id;
        } else if (c == "conf.change") {
            auto fn = Get<int (*)(uint32_t, const char*, const char*)>("VQCONF_ChangePolicy");
            if (!fn)
                return false;
            r = fn(num(1), arg(2).c_str(), arg(3).c_str());
        } else if (c == "conf.default") {
            auto fn = Get<int (*)(uint32_t, const char*)>("VQCONF_SetDefaultPolicy");
            if (!fn)
                return false;
            r = fn(num(1), arg(2).c_str());
        } else if (c == "upd.types") {
            auto count = Get<int (*)(int*)>("VQSFUPD_GetSFTypesCount");
            auto byIndex = Get<int (*)(int, int*)>("VQSFUPD_GetSFTypeByIndex");
            auto subCount = Get<int (*)(int, int*)>("VQSFUPD_GetSFSubTypesCount");
            auto subByIndex = Get<int (*)(int, int, int*)>("VQSFUPD_GetSFSubTypeByIndex");
            // All four exports are needed before any is called, as the listing combines them.
            if (!count || !byIndex || !subCount || !subByIndex)
                return false;
            int n = 0;
            r = count(&n);
            for (int t = 0; r == 0 && t < n; ++t) {
                int type = 0, subs = 0;
                // Types are found by index, but their subtypes are asked for by type value, so the
                // two numbers must not be mixed up.
                byIndex(t, &type);
                subCount(type, &subs);
                // Builds text such as "1:0,2 3:1": type 1 with subtypes 0 and 2, then type 3 with
                // subtype 1.
                extra += (extra.empty() ? "" : " ") + std::to_string(type) + ":";
                for (int k = 0; k < subs; ++k) {
                    int sub = 0;
                    subByIndex(type, k, &sub);
                    extra += (k ? "," : "") + std::to_string(sub);
                }
            }
        } else if (c == "upd.info" || c == "upd.infopath" || c == "upd.update") {
            SignatureFileInfo info{};
            // The size is set before the call, and the rest starts as zero, so a field the plug-in
            // leaves alone does not print stack garbage.
            info.cbSize = sizeof info;
            if (c == "upd.info") {
                auto fn = Get<int (*)(int, int, SignatureFileInfo*)>("VQSFUPD_GetSFInfo");
                if (!fn)
                    return false;
                r = fn(num(1), num(2), &info);
            } else if (c == "upd.infopath") {
                auto fn = Get<int (*)(int, int, const char*, SignatureFileInfo*)>(
                    "VQSFUPD_GetSFInfoByPath");
                if (!fn)
                    return false;
                r = fn(num(1), num(2), arg(3).c_str(), &info);
            } else {
                auto fn = Get<int (*)(int, int, const char*, int, SignatureFileInfo*)>(
                    "VQSFUPD_UpdateSFByPath");
                if (!fn)
                    return false;
                ULONGLONG start = GetTickCount64();
                r = fn(num(1), num(2), arg(3).c_str(), num(4), &info);
                // Goes to stderr because the time varies between runs, while stdout keeps to the
                // script's result lines.
                std::fprintf(stderr, "install took %llu ms\n",
                             static_cast<unsigned long long>(GetTickCount64() - start));
            }
            // Runs whatever r is, so a failed call prints the record as the plug-in left it.
            extra = Describe(info);
        } else if (c == "upd.path") {
            auto fn = Get<int (*)(int, int, char*)>("VQSFUPD_GetSFPath");
            if (!fn)
                return false;
            char path[1040] = "";
            r = fn(num(1), num(2), path);
            extra = path;
        } else if (c == "setup.action") {
            auto fn = Get<int (*)(uint32_t)>("VQINSTALL_ExecuteInstallAction");
            if (!fn)
                return false;
            r = fn(num(1));
        } else if (c == "setup.inet") {
            // The 776-byte proxy record; the password is shown only as "set" or "empty".
#pragma pack(push, 1)
            struct Packed {
                // The fields sit at offsets 0, 256 (port), 260 (auth), 261 (user) and 517
                // (password), and end at 773; three bytes of padding complete the 776 that the
                // assertion checks.
                char host[256];
                uint32_t port;
                uint8_t auth;
                char user[256];
                char password[256];
                uint8_t pad[3];
            } p{};
#pragma pack(pop)
            static_assert(sizeof(Packed) == 776);
            auto fn = Get<int (*)(Packed*, int)>("VQINSTALL_GetInetConfig");
            if (!fn)
                return false;
            // Longer text is cut to 255 characters and stays terminated. As '|' separates fields,
            // none of these values can contain one.
            std::snprintf(p.host, sizeof p.host, "%s", arg(1).c_str());
            p.port = uint32_t(num(2));
            p.auth = uint8_t(num(3));
            std::snprintf(p.user, sizeof p.user, "%s", arg(4).c_str());
            std::snprintf(p.password, sizeof p.password, "%s", arg(5).c_str());
            // The record goes in filled from the script and is printed after the call, so the
            // output shows what the plug-in changed and what it left.
            r = fn(&p, 0);
            extra = std::string(p.host) + ":" + std::to_string(p.port) + " " +
                    std::to_string(p.auth) + " " + p.user + " " + (p.password[0] ? "set" : "empty");
        } else if (c == "setup.path") {
            auto fn = Get<int (*)(char*)>("VQINSTALL_GetInstallerPath");
            if (!fn)
                return false;
            char path[260] = "";
            r = fn(path);
            extra = path;
        } else if (c == "setup.reboot" || c == "setup.rebootex") {
            // Starts at -1 so that a call that writes no answer can be told from one that answers
            // 0.
            int reboot = -1;
            if (c == "setup.reboot") {
                auto fn = Get<int (*)(int*)>("VQINSTALL_GetCanReboot");
                if (!fn)
                    return false;
                r = fn(&reboot);
            } else {
                auto fn = Get<int (*)(int*, int)>("VQINSTALL_GetCanRebootEx");
                if (!fn)
                    return false;
                r = fn(&reboot, num(1));
            }
            extra = std::to_string(reboot);
        } else if (c == "rpt.get") {
            auto fn = Get<int (*)(uint32_t, char*, ReportCollection**)>("VQREPORT_GetLastReports");
            auto release = Get<int (*)(ReportCollection*)>("VQREPORT_FreeReports");
            // The release export is required up front, since a collection fetched without it could
            // not be given back.
            if (!fn || !release)
                return false;
            // A GUID in text form without braces takes 36 characters, plus the terminator.
            char guid[37] = "";
            ReportCollection* collection = nullptr;
            r = fn(uint32_t(num(1)), guid, &collection);
            std::vector<std::string> lines;
            if (r == 0 && collection) {
                // Records lie back to back, so the size is also the step: with type 1, the record
                // at index 2 starts at byte 608. They are turned into text before release() gives
                // the memory back.
                const size_t size = collection->report_type == 1 ? 304 : 4848;
                for (uint32_t k = 0; k < collection->count; ++k)
                    lines.push_back(
                        Hex(static_cast<const char*>(collection->records) + k * size, size));
                release(collection);
            }
            extra = std::string(guid) + " " + std::to_string(lines.size());
            // Printed here rather than at the end of Run, because the result line has to come
            // before the report lines. The count is that of the lines collected, 0 when the call
            // failed.
            std::printf("%s -> %d %s\n", c.c_str(), r, extra.c_str());
            for (const std::string& line : lines)
                std::printf("report %s\n", line.c_str());
            std::fflush(stdout);
            return true;
        } else if (c == "diag.status") {
            auto fn = Get<int (*)(VQ_PROTECTION_STATUS**)>("VQDIAG_GetProtectionStatus");
            auto release = Get<int (*)(VQ_PROTECTION_STATUS*)>("VQDIAG_FreeProtectionStatus");
            if (!fn || !release)
                return false;
            VQ_PROTECTION_STATUS* status = nullptr;
            r = fn(&status);
            std::vector<std::string> lines;
            if (r == 0 && status) {
                extra = DateText(status->signatureDate);
                // A null signatures pointer ends the loop at once, whatever the count says.
                for (uint32_t k = 0; k < status->signatureCount && status->signatures; ++k) {
                    const VQ_SIGNATURE_DATE& e = status->signatures[k];
                    lines.push_back("sig " + std::to_string(e.type) + " " +
                                    std::to_string(e.subtype) + " " + DateText(e.date));
                }
                // The status and its entries are the plug-in's memory; the lines already hold
                // copies of what is printed below.
                release(status);
            }
            std::printf("%s -> %d %s\n", c.c_str(), r, extra.c_str());
            for (const std::string& line : lines)
                std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            return true;
        } else if (c == "rpt.confirm") {
            auto fn = Get<int (*)(const char*)>("VQREPORT_ConfirmReportsDelivery");
            if (!fn)
                return false;
            r = fn(arg(1).c_str());
        } else {
            // An unknown name and a missing export both return false, and main prints "-> unknown"
            // for either.
            return false;
        }
        std::printf("%s -> %d%s%s\n", c.c_str(), r, extra.empty() ? "" : " ", extra.c_str());
        // Flushed after each call, so the lines so far are not lost in the buffer if a later call
        // brings the process down.
        std::fflush(stdout);
        return true;
    }

private:
    HMODULE m_;
};

} // namespace

// Options are read up to the first argument that is not one; i then stays there and the rest is
// the script, so an option placed after a call is run as a call. An option that is the last
// argument, with no value behind it, also ends the options.
int main(int argc, char** argv) {
    std::string path;
    std::vector<HMODULE> held;
    std::vector<std::string> records;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--path" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--plugin" && i + 1 < argc) {
            // Resolved at once; i has moved on to the name, which is what the message below
            // prints.
            path = RegisteredPath(argv[++i]);
            if (path.empty()) {
                std::fprintf(stderr, "plug-in %s is not registered\n", argv[i]);
                return 2;
            }
        } else if (a == "--records" && i + 1 < argc) {
            records.push_back(argv[++i]);
        } else if (a == "--control" && i + 1 < argc) {
            // Takes effect while the options are read, so the answers are set before the plug-in
            // loads, wherever --path stands among them.
            if (!Control(argv[++i], held)) {
                std::fprintf(stderr, "control %s refused\n", argv[i]);
                return 2;
            }
        } else {
            break;
        }
    }
    if (path.empty())
        return 2;
    // The altered search path makes Windows look for the plug-in's dependent libraries in the
    // plug-in's own folder first instead of the folder of this program.
    HMODULE plugin = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s (%u)\n", path.c_str(), unsigned(GetLastError()));
        return 2;
    }
    std::printf("loaded %s\n", path.c_str());
    std::fflush(stdout);
    Host host(plugin);
    // A call that cannot be run is reported and the script goes on; the exit code stays 0.
    for (; i < argc; ++i)
        if (!host.Run(argv[i]))
            std::printf("%s -> unknown\n", argv[i]);
    FreeLibrary(plugin);
    for (const std::string& r : records)
        PrintRecords(r);
    std::fflush(stdout);
    for (HMODULE m : held)
        FreeLibrary(m);
    return 0;
}
