// winroot: lays out machine roots, installs the build into them and reads or writes the
// registry of the root named by $WINLAYER_ROOT.
#include "rootcore.h"
#include "syscommands.h"

#include "core/root.h"
#include "kernel/paths.h"
#include "shell/shell_internal.h"
#include "net/wsock_internal.h"
#include "advapi/svcdb.h"
#include "display/display.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Runs one winroot command per call and turns the outcome into an exit code: 0 for success, 1 for
// an operation that went wrong, 2 for a command line that matches nothing. main takes --64 out of
// the arguments first, then tries the commands by name and argument count, and hands what is left
// to rootcore::machine_command. Registry data is encoded by value_bytes on the way in and turned
// back into text by rootcore on the way out. The helpers share no state beyond the machine root
// itself.
int usage() {
    std::fprintf(
        stderr,
        "usage: winroot create\n"
        "       winroot install <host bin folder> [<Windows install folder>]\n"
        "       winroot reg set <key> <name> sz|expand|multi|dword|qword|binary <data> [--64]\n"
        "       winroot reg get <key> <name> [--64]\n"
        "       winroot reg list <key> [--64]\n"
        "       winroot report\n"
        "       winroot catalog [--64]   the Winsock provider catalog\n"
        "       winroot screenshot <session> <file.png>   the session's screen\n"
        "%s"
        "The machine root is $WINLAYER_ROOT (now %s).\n",
        rootcore::machine_usage(), winlayer::machine_root().c_str());
    return 2;
}

// Returns 1 so that a caller can report and leave in one statement. The cast makes the argument
// match %ld whatever width LONG has on the platform.
int fail(const std::string& what, LONG code) {
    std::fprintf(stderr, "winroot: %s: error %ld\n", what.c_str(), static_cast<long>(code));
    return 1;
}

// Sets reg_type on every path, so a caller may pass it uninitialised. A type word other than
// dword, qword, binary, expand or multi is stored as REG_SZ.
std::vector<BYTE> value_bytes(const std::string& type, const std::string& data, DWORD& reg_type) {
    std::vector<BYTE> bytes;
    if (type == "dword" || type == "qword") {
        // Base 0 reads the number by its prefix: "16", "0x10" and "020" all give 16.
        unsigned long long v = std::strtoull(data.c_str(), nullptr, 0);
        reg_type = type == "dword" ? REG_DWORD : REG_QWORD;
        // Lays the number out low byte first, as REG_DWORD and REG_QWORD are stored: 0x12345678
        // becomes 78 56 34 12.
        for (int i = 0; i < (type == "dword" ? 4 : 8); ++i)
            bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (type == "binary") {
        reg_type = REG_BINARY;
        // Two hex digits make one byte, so "0aff" gives 0A FF. Testing i + 1 < size keeps empty
        // data from wrapping around, as size - 1 would.
        for (size_t i = 0; i + 1 < data.size(); i += 2)
            bytes.push_back(
                static_cast<BYTE>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16)));
    } else {
        reg_type = type == "expand" ? REG_EXPAND_SZ : type == "multi" ? REG_MULTI_SZ : REG_SZ;
        // A bar separates the strings of a multi value, since a command argument cannot carry a
        // zero byte: "a|b" becomes a 0 b 0 0, where the last zero ends the list.
        for (char c : data)
            bytes.push_back(type == "multi" && c == '|' ? 0 : static_cast<BYTE>(c));
        bytes.push_back(0);
        if (type == "multi")
            bytes.push_back(0);
    }
    return bytes;
}

// Prints a key's values before it descends into the subkeys, one recursion per level. The key
// passed in stays the caller's to close; path is used for the headings, while subkeys are opened
// from the handle.
void list_key(HKEY key, const std::string& path, int depth) {
    char name[16384];
    std::vector<BYTE> data(1 << 16);
    std::printf("%*s[%s]\n", depth * 2, "", path.c_str());
    for (DWORD i = 0;; ++i) {
        // The sizes are in-out: the call replaces them with the lengths of the entry it found, so
        // they go back to full capacity on every round.
        DWORD name_size = sizeof name, type = 0, size = static_cast<DWORD>(data.size());
        if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS)
            break;
        std::printf("%*s%s = %s\n", depth * 2 + 2, "", name_size ? name : "(default)",
                    rootcore::render_value(type, data.data(), size).c_str());
    }
    for (DWORD i = 0;; ++i) {
        DWORD name_size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY sub;
        // A subkey that cannot be opened is passed over and the listing goes on with the next.
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            list_key(sub, path + "\\" + name, depth + 1);
            RegCloseKey(sub);
        }
    }
}

// Works from registry to disk: the product key's Dir value decides which folder is listed. Without
// it the report ends with 1 after the values are printed. A library that does not load is marked
// in its row and leaves the exit code at 0.
int report() {
    const std::string product = std::string("HKLM\\") + rootcore::kProductKey;
    std::printf("machine root: %s\n", winlayer::machine_root().c_str());
    OSVERSIONINFOEXA os{};
    // The size tells GetVersionExA that the longer EX structure was passed, which is what gets
    // wProductType filled in.
    os.dwOSVersionInfoSize = sizeof os;
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&os)))
        std::printf("windows: %lu.%lu build %lu %s, product type %u\n",
                    static_cast<unsigned long>(os.dwMajorVersion),
                    static_cast<unsigned long>(os.dwMinorVersion),
                    static_cast<unsigned long>(os.dwBuildNumber), os.szCSDVersion,
                    static_cast<unsigned>(os.wProductType));
    std::printf("product key: HKLM\\%s\n", rootcore::kProductKey);
    std::string dir;
    for (const char* v : {"Dir", "Product", "Version", "Language", "PRODUCT_ID"}) {
        std::string text;
        // Reads the 32-bit view whether or not --64 was given.
        LONG rc = rootcore::reg_get_text(product, v, text, KEY_WOW64_32KEY);
        std::printf("  %s = %s\n", v, rc == ERROR_SUCCESS ? text.c_str() : "(absent)");
        if (std::strcmp(v, "Dir") == 0 && rc == ERROR_SUCCESS)
            dir = text;
    }
    if (dir.empty())
        return fail("the product is not installed in this root", ERROR_FILE_NOT_FOUND);
    std::printf("installed in %s:\n", dir.c_str());
    WIN32_FIND_DATAA fd;
    // Dir is joined directly to "*" here and to file names below, so the stored value has to end
    // with a separator.
    HANDLE find = FindFirstFileA((dir + "*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE)
        return fail("cannot list " + dir, GetLastError());
    int count = 0;
    do {
        // In a do-while loop, continue goes to the FindNextFileA test, so a skipped folder still
        // moves the search on.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        std::string name = fd.cFileName;
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string kind = "file";
        // Tested ahead of the .so suffix, so the layer gets its own label and no trial load.
        if (lower == "libwinlayer.so") {
            kind = "Windows layer";
        } else if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
            kind = "program";
        } else if ((lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) ||
                   (lower.size() > 3 && lower.compare(lower.size() - 3, 3, ".so") == 0)) {
            // A trial load runs the library's own start-up code in this process. The flag makes
            // the search for its dependencies begin in the library's folder instead of winroot's.
            HMODULE m =
                LoadLibraryExA((dir + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            kind = m ? "library, loads"
                     : "library, does not load (error " + std::to_string(GetLastError()) + ")";
            if (m)
                FreeLibrary(m);
        }
        std::printf("  %-28s %10llu  %s\n", name.c_str(),
                    (static_cast<unsigned long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                    kind.c_str());
        ++count;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    std::printf("%d files installed\n", count);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    REGSAM view = 0;
    // --64 may stand anywhere, and it goes before the argument counts are checked. erase returns
    // the element after the removed one, so only the other branch advances the iterator.
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--64") {
            view = KEY_WOW64_64KEY;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (args.empty())
        return usage();
    const std::string& cmd = args[0];
    if (cmd == "create") {
        if (!winlayer::create_machine_root(winlayer::machine_root()))
            return fail("cannot lay out " + winlayer::machine_root(), ERROR_PATH_NOT_FOUND);
        HKEY key;
        // Opening SOFTWARE shows that the new root's registry answers before the steps below run.
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS)
            return fail("cannot open the registry of the root", rc);
        RegCloseKey(key);
        winlayer::describe_provider_catalog(false); // seeds the Winsock catalog
        // wlopen.exe lies beside winroot; the root reaches it through Z:.
        char self[4096] = {};
        // readlink writes no terminator, so the length n bounds the string. If it fails, the
        // associations are skipped and create still goes on.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string folder(self, static_cast<size_t>(n));
            folder = folder.substr(0, folder.rfind('/'));
            winlayer::register_default_associations(winlayer::windows_path(folder + "/wlopen.exe"));
        }
        winlayer::install_builtin_services();
        std::printf("machine root ready: %s\n", winlayer::machine_root().c_str());
        return 0;
    }
    if (cmd == "install" && (args.size() == 2 || args.size() == 3)) {
        std::vector<std::string> files;
        std::string error;
        std::string folder = args.size() == 3 ? args[2] : rootcore::default_install_folder();
        // The trust store is written only after install_build has succeeded; either failure leaves
        // its message in error.
        if (!rootcore::install_build(args[1], folder, files, error) ||
            !rootcore::write_trust_store(folder, files, error)) {
            std::fprintf(stderr, "winroot: %s\n", error.c_str());
            return 1;
        }
        std::printf("installed %zu files into %s (trust store KltVTS.Dat written)\n", files.size(),
                    folder.c_str());
        return 0;
    }
    // An unknown operation or a wrong argument count is not refused here: it falls through the
    // later tests and ends at usage.
    if (cmd == "reg" && args.size() >= 3) {
        const std::string& op = args[1];
        if (op == "set" && args.size() == 6) {
            DWORD type;
            std::vector<BYTE> bytes = value_bytes(args[4], args[5], type);
            LONG rc = rootcore::reg_set(args[2], args[3], type, bytes, view);
            return rc == ERROR_SUCCESS ? 0 : fail("reg set", rc);
        }
        if (op == "get" && args.size() == 4) {
            std::string text;
            LONG rc = rootcore::reg_get_text(args[2], args[3], text, view);
            if (rc != ERROR_SUCCESS)
                return fail("reg get", rc);
            std::printf("%s\n", text.c_str());
            return 0;
        }
        if (op == "list" && args.size() == 3) {
            HKEY hive, key;
            std::string sub;
            if (!rootcore::parse_key_path(args[2], hive, sub))
                return usage();
            // view is 0 without --64, which leaves the choice of registry view to the default.
            LONG rc = RegOpenKeyExA(hive, sub.c_str(), 0, KEY_READ | view, &key);
            if (rc != ERROR_SUCCESS)
                return fail("reg list", rc);
            list_key(key, args[2], 0);
            RegCloseKey(key);
            return 0;
        }
    }
    if (cmd == "report")
        return report();
    if (cmd == "screenshot" && args.size() == 3) {
        // The session's screen as PNG: the X root window in X mode, else the composite.
        const DWORD rc = winlayer::take_screenshot(
            static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10)), args[2]);
        return rc ? fail("screenshot " + args[2], static_cast<LONG>(rc)) : 0;
    }
    if (cmd == "catalog") {
        for (const std::string& line : winlayer::describe_provider_catalog(view == KEY_WOW64_64KEY))
            std::printf("%s\n", line.c_str());
        return 0;
    }
    int rc = 0;
    // An rc of 2 from a machine command means bad use, so the usage text is printed for it; other
    // codes pass through unchanged.
    if (rootcore::machine_command(args, rc))
        return rc == 2 ? usage() : rc;
    return usage();
}
