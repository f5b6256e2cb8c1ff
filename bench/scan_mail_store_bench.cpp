// The MAPI mail-store walk against a folder scan of the same attachments: a profile's store of
// messages (every fifth with one base64 attachment, a few of them carrying a test pattern),
// scanned as item 3 through the mail helper and messaging stand-ins, and the attachments
// themselves as the files of one folder, scanned as a folder item. Both run in this process,
// side by side in each round, report only; the medians and the ratio are printed.
//   scan_mail_store_bench [messages, default 10000] [attachments, default 2000] [rounds, 3]
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"
#include "test_patterns.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Running totals that Callback adds to and main zeroes before each scan. They are atomic, so the
// counts hold even if results are reported from more than one thread.
std::atomic<int> g_found{0};
std::atomic<int> g_objects{0};

// Counts results while a scan runs. The record is cast only for kObjectResult, because its type
// depends on the message. Each such result adds to g_objects, and one whose state equals kInfected
// also adds to g_found. It returns 0 for every message.
int WINAPI Callback(int message, void* record, void*) {
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        ++g_objects;
        if (r->object->result == uint32_t(scancore::state::kInfected))
            ++g_found;
    }
    return 0;
}

// Encodes three bytes at a time as four characters, then pads the rest. "Man" is 0x4D616E, which
// splits into 19, 22, 5 and 46 and gives "TWFu". Empty input gives an empty string.
std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0, column = 0;
    // Every character goes through here, padding included, so that lines break after 76
    // characters, which is 57 input bytes.
    auto put = [&](char c) {
        out += c;
        if (++column == 76) {
            out += "\r\n";
            column = 0;
        }
    };
    // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two
    // bytes. The uint8_t casts keep a negative char from spilling sign bits into the other two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v =
            uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            put(t[(v >> k) & 63]);
    }
    // One or two bytes are left over. "M" alone becomes "TQ==", and "Ma" becomes "TWE=".
    if (i < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            v |= uint32_t(uint8_t(in[i + 1])) << 8;
        put(t[(v >> 18) & 63]);
        put(t[(v >> 12) & 63]);
        put(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
        put('=');
    }
    return out;
}

// Pseudo-random text of about 1-3 KiB, a pattern in every 500th.
std::string Content(int n) {
    std::string s;
    // The seed depends only on n, so each run builds the same data. For n = 0, x is 1 and the size
    // is 1025. The unsigned arithmetic wraps by design.
    uint32_t x = uint32_t(n) * 2654435761u + 1;
    size_t size = 1024 + (x % 2048);
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // Letters come from the upper bits, since the low bits of a generator that wraps at a
        // power of two repeat after short periods.
        s += char('a' + (x >> 16) % 26);
        if ((x >> 8) % 11 == 0)
            s += ' ';
    }
    // Matches 7, 507, 1007 and so on, so 2000 attachments hold four patterns. The pattern goes at
    // the end, after at least 1024 characters of text.
    if (n % 500 == 7)
        s += testpatterns::kHarmlessOne;
    return s;
}

struct Library {
    HMODULE module = nullptr;
    // The cast is unchecked: F must match the export's signature and calling convention.
    template <class F> F Api(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
    // One run of one item; the wall time in seconds.
    double Scan(const std::string& install, unsigned type, const char* path) {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof init;
        std::snprintf(init.libraryFolder, sizeof init.libraryFolder, "%s", install.c_str());
        std::snprintf(init.signatureFolder, sizeof init.signatureFolder, "%s", install.c_str());
        void* session =
            Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        if (!session)
            return -1;
        auto set = [&](unsigned id, uintptr_t value) {
            Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(session, id,
                                                                                        value);
        };
        set(8193, reinterpret_cast<uintptr_t>(&Callback));
        set(8194, 199);
        set(1032, 1);
        set(2, 0);
        set(1, 1); // report only
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof item;
        item.szPath = path;
        item.flags = type == 3 ? 0 : 1;
        Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(list, type,
                                                                                      &item);
        // The clock starts once the session is configured and the list filled, and is read before
        // either is freed, so setup and teardown stay out of the result.
        auto start = std::chrono::steady_clock::now();
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session, list);
        // A nonzero answer is only reported; the time of that run is still returned and counts
        // towards the median.
        if (rc != 0)
            std::fprintf(stderr, "item %#x: run answered %d\n", type, rc);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list);
        Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session);
        return seconds;
    }
};

// Takes a copy to sort, so the caller can still print the rounds in the order they ran. An even
// count gives the upper middle value: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void RegSz(HKEY root, const std::string& key, const char* name, const std::string& value) {
    HKEY h;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return;
    // The size includes the terminating null, as REG_SZ data requires.
    RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD(value.size() + 1));
    RegCloseKey(h);
}

} // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
    // Each message carries at most one attachment, so there can't be more attachments than
    // messages.
    int attachments = std::min(messages, argc > 2 ? std::atoi(argv[2]) : 2000);
    // At least one round, so neither median is taken over an empty list.
    int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    testsupport::TempRoot root;
    std::string install = testsupport::install_build();
    std::ofstream(root.host(install + "klt.sig"), std::ios::binary) << testpatterns::test_sigfile();
    fs::create_directories(root.host("C:\\Windows\\System32"));
    fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                  root.host("C:\\Windows\\System32\\MAPI32.dll"),
                  fs::copy_options::overwrite_existing);
    RegSz(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Exchange\\Client\\Extensions", "Ext", "x");
    RegSz(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\InstallRoot", "Path",
          "C:\\Office");
    {
        HKEY h;
        DWORD one = 1;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\setup",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(h, "First-Run", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
            RegCloseKey(h);
        }
    }
    const std::string profiles = "Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                 "Windows Messaging Subsystem\\Profiles";
    // The subkey name "Main" must agree with DefaultProfile below and with the item path passed to
    // the store scan.
    RegSz(HKEY_CURRENT_USER, profiles + "\\Main", "StoreFolder", "C:\\Mail\\Main");
    RegSz(HKEY_CURRENT_USER, profiles, "DefaultProfile", "Main");

    // The store (ten folders) and the folder of the same attachments.
    int every = attachments ? std::max(1, messages / attachments) : messages + 1;
    int attached = 0;
    for (int m = 0; m < messages; ++m) {
        std::string folder = "C:\\Mail\\Main\\Folder" + std::to_string(m % 10);
        std::string subject = "Message " + std::to_string(m);
        std::string eml = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject +
                          "\r\nMIME-Version: 1.0\r\n";
        // With the defaults every is 5, so messages 0, 5, 10 and so on carry an attachment, all
        // landing in Folder0 and Folder5. The second test caps the total where the division rounds
        // down: 10 messages and 3 attachments give a step of 3, and message 9 would otherwise be a
        // fourth.
        if (m % every == 0 && attached < attachments) {
            std::string name = "part" + std::to_string(attached) + ".bin";
            // The name above uses the index before this increment, so part7.bin is the first file
            // with a pattern. The same content goes into the message and the file, which keeps the
            // two scans comparable.
            std::string content = Content(attached++);
            eml += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                   "text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Disposition: attachment; filename=\"" +
                   name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(content) +
                   "\r\n--b--\r\n";
            fs::path file = root.host("C:\\Files\\" + name);
            fs::create_directories(file.parent_path());
            // The temporary stream closes at the end of the statement, so the file is complete
            // before any scan.
            std::ofstream(file, std::ios::binary) << content;
        } else {
            // Cutting to 200 characters also drops a pattern: message 7 asks for Content(100007),
            // which ends in one, but plain messages must stay clear of it.
            eml += "Content-Type: text/plain\r\n\r\n" + Content(100000 + m).substr(0, 200) + "\r\n";
        }
        fs::path file = root.host(folder + "\\m" + std::to_string(m) + ".eml");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << eml;
    }

    Library lib;
    lib.module =
        LoadLibraryExA((install + "ScanCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The module test comes first, so nothing is looked up in a library that failed to load.
    // Initialization must answer 0 before the first Scan.
    if (!lib.module || lib.Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733) != 0) {
        std::fprintf(stderr, "ScanCore.dll did not load: %lu\n", GetLastError());
        return 1;
    }
    std::vector<double> store, folder;
    int storeFound = 0, folderFound = 0, storeObjects = 0, folderObjects = 0;
    for (int round = 0; round < rounds; ++round) {
        // Callback only adds, so without this reset the folder's counts would include the store's.
        // The saved counts are overwritten each round, and those printed are from the last one.
        g_found = g_objects = 0;
        store.push_back(lib.Scan(install, 3, "Main"));
        storeFound = g_found;
        storeObjects = g_objects;
        g_found = g_objects = 0;
        folder.push_back(lib.Scan(install, 0x11002, "C:\\Files"));
        folderFound = g_found;
        folderObjects = g_objects;
    }
    FreeLibrary(lib.module);
    double s = Median(store), f = Median(folder);
    std::printf("store: %d messages, %d attachments; %d rounds\n", messages, attached, rounds);
    std::printf("store walk (item 3)  median %.2f s, %d results, %d infected; rounds:", s,
                storeObjects, storeFound);
    for (double x : store)
        std::printf(" %.2f", x);
    std::printf("\nfolder scan          median %.2f s, %d results, %d infected; rounds:", f,
                folderObjects, folderFound);
    for (double x : folder)
        std::printf(" %.2f", x);
    // The ratio divides the two medians, not the times of one round: 3.0 s against 2.0 s prints
    // 1.50. A folder median of zero or less prints 0.00 instead of dividing.
    std::printf("\nratio store walk / folder scan: %.2f (goal at most 1.5)\n", f > 0 ? s / f : 0.0);
    return 0;
}
