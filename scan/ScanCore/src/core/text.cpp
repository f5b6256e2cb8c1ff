/*
 * Converts text between UTF-8 and the Windows code pages, and answers questions about the machine,
 * its temporary files and its mail client. Conversions run through ConvertList, which gives each
 * NUL-separated piece to Convert. System facts sit in one locked record that Kept fills on demand
 * and ForgetSystemFacts empties. The mail check picks its registry branch with Is64BitSystem,
 * wants Exchange client values there, and then judges the newest Outlook found under the Office
 * key.
 */
#include "core/text.h"

#include "common/dll_loaders.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace scancore {
namespace {

// Code pages whose first 128 characters are those of ASCII, byte for byte.
bool AsciiBased(UINT page) {
    // Symbolic pages are replaced by real numbers before the list is consulted. A page missing
    // from the list only loses the shortcut in Convert and takes the full route through UTF-16.
    if (page == CP_ACP || page == CP_THREAD_ACP)
        page = GetACP();
    else if (page == CP_OEMCP)
        page = GetOEMCP();
    return page == CP_UTF8 || page == 437 || page == 850 || page == 852 || page == 866 ||
           page == 932 || page == 936 || page == 949 || page == 950 ||
           (page >= 1250 && page <= 1258) || (page >= 28591 && page <= 28605);
}

bool IsAscii(const Text& text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// One string (no NULs inside) through UTF-16; nullopt when either step fails. ASCII text
// between two code pages built on ASCII is the same bytes and is kept as it is.
std::optional<Text> Convert(const Text& text, UINT from, UINT to) {
    // Empty text must return here: MultiByteToWideChar treats a length of zero as an error, which
    // would turn an empty string into a failed conversion.
    if (text.empty() || (IsAscii(text) && AsciiBased(from) && AsciiBased(to)))
        return text;
    const int length = static_cast<int>(text.size());
    // The call without a buffer only measures. The flag makes invalid bytes fail instead of being
    // replaced, and the explicit length means no terminator is counted or written.
    const int wide =
        MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide <= 0)
        return std::nullopt;
    std::vector<WCHAR> buffer(static_cast<size_t>(wide));
    if (MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), length, buffer.data(), wide) !=
        wide)
        return std::nullopt;
    // No such strictness on the way out: a character the target page lacks is replaced by the
    // system, so it does not make the conversion fail.
    const int narrow =
        WideCharToMultiByte(to, 0, buffer.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0)
        return std::nullopt;
    Text out(static_cast<size_t>(narrow), '\0');
    if (WideCharToMultiByte(to, 0, buffer.data(), wide, out.data(), narrow, nullptr, nullptr) !=
        narrow)
        return std::nullopt;
    return out;
}

// Converts each NUL-separated string on its own, keeping the separators (and so the empty
// string that ends a double-NUL list); a string that fails is kept as it was.
Text ConvertList(const Text& text, UINT from, UINT to) {
    Text out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        // For "a", NUL, "b", NUL, NUL the pieces are "a", "b", "" and a last "" after the final
        // NUL. Three separators are written back, so the list keeps its five bytes.
        const size_t end = text.find('\0', start);
        const Text piece = text.substr(start, end == Text::npos ? Text::npos : end - start);
        out += Convert(piece, from, to).value_or(piece);
        if (end == Text::npos)
            return out;
        out += '\0';
        start = end + 1;
    }
}

bool EndsWithBackslash(const Text& text) {
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    // In a double-byte code page the second byte of a character can equal a backslash. CharPrevA
    // steps back to the start of the last character, so such a byte is not mistaken for a
    // separator.
    const char* last = CharPrevA(begin, begin + text.size());
    return last == begin + text.size() - 1 && *last == '\\';
}

// Process-wide facts, each read on first use.
struct SystemFacts {
    // Guards every slot below; an empty optional means the fact has not been read yet.
    std::mutex lock;
    std::optional<Text> computer;
    std::optional<Text> user;
    std::optional<DWORD> processId;
    std::optional<DWORD> platform;
    std::optional<bool> wide64;
};

SystemFacts& Facts() {
    static SystemFacts facts;
    return facts;
}

template <class T, class Read> T Kept(std::optional<T> SystemFacts::*member, Read read) {
    SystemFacts& facts = Facts();
    // The lock stays held while read runs, so two threads cannot both fetch a fact. The mutex is
    // not recursive: a reader that called Kept again would deadlock.
    std::lock_guard<std::mutex> hold(facts.lock);
    auto& slot = facts.*member;
    if (!slot)
        slot = read();
    return *slot;
}

constexpr char kUnknownName[] = "<UNKNOWN>";

// Subkeys and values the mail-client check reads (under HKLM).
constexpr char kExchangeExtensions[] = "Microsoft\\Exchange\\Client\\Extensions";
constexpr char kExchangeOptions[] = "Microsoft\\Exchange\\Client\\Options";
constexpr char kOffice[] = "Microsoft\\Office";

// Version codes of an installed Outlook.
enum OutlookCode : uint32_t {
    kOutlookOther = 1,
    kOutlook9 = 2,
    kOutlook10 = 3,
    kOutlook11 = 4,
    kOutlook12 = 5,
    kOutlookNewer = 6,
    kOutlookNoVersion = 7,
};

// The newest installed Outlook (size-first record of the check).
struct OutlookVersion {
    uint32_t size = sizeof(OutlookVersion);
    uint32_t code = 0;
    char name[MAX_PATH] = {};
};

// Zero covers a missing key, one that cannot be opened and one without values; callers treat them
// alike.
DWORD ValueCount(const Text& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return 0;
    DWORD values = 0;
    if (RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        values = 0;
    RegCloseKey(h);
    return values;
}

// Whether the value exists; when text is given, its string data too.
bool ReadValue(const Text& key, const char* name, Text* text = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    char data[1024] = {};
    // One byte is held back so that the zeroed buffer always ends in a NUL, as registry strings
    // may be stored without one. Data over 1023 bytes makes the query fail and counts as not
    // found.
    DWORD size = sizeof(data) - 1;
    const bool found = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                                        &size) == ERROR_SUCCESS;
    RegCloseKey(h);
    if (found && text)
        *text = Text(data, strnlen(data, sizeof(data)));
    return found;
}

// Leading decimal number of a version name ("12.0" -> 12); -1 when it has none.
int VersionNumber(const Text& name) {
    int number = -1;
    for (char c : name) {
        if (c < '0' || c > '9')
            break;
        // The first digit replaces the -1, later ones shift: "12.0" gives 1, then 1 * 10 + 2 = 12,
        // and the dot ends the loop.
        number = (number < 0 ? 0 : number * 10) + (c - '0');
        // Stops long digit runs before int can overflow; the largest result possible is 1000009.
        if (number > 100000)
            break;
    }
    return number;
}

// A name with no leading number gives -1 and, like versions below 9, falls to kOutlookOther;
// "14.0" gives kOutlookNewer.
uint32_t OutlookCodeOf(const Text& name) {
    if (name.empty())
        return kOutlookNoVersion;
    const int number = VersionNumber(name);
    if (number > 12)
        return kOutlookNewer;
    switch (number) {
    case 12:
        return kOutlook12;
    case 11:
        return kOutlook11;
    case 10:
        return kOutlook10;
    case 9:
        return kOutlook9;
    default:
        return kOutlookOther;
    }
}

bool OutlookInstalled(const Text& office, const Text& version) {
    const Text base = office + "\\" + version + "\\Outlook\\";
    Text path;
    // The main sign of an installation is a First-Run value together with a non-empty install
    // path.
    if (ReadValue(base + "setup", "First-Run") && ReadValue(base + "InstallRoot", "Path", &path) &&
        !path.empty())
        return true;
    // Versions 0 to 8 may instead qualify by having at least one value under Namespaces. A name
    // without a number gives -1 and is shut out by the lower bound.
    const int number = VersionNumber(version);
    return number >= 0 && number < 9 && ValueCount(base + "Namespaces") > 0;
}

bool NewestOutlook(const Text& office, OutlookVersion& newest) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, office.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    // Starts below the -1 that VersionNumber gives for a name without a number, so such an
    // installation can still be chosen when no numbered one exists.
    int best = -2;
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH] = {};
        // Must be set again on each round, because RegEnumKeyExA overwrites it with the length of
        // the name it returned.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const Text version(name, length);
        if (!OutlookInstalled(office, version))
            continue;
        const uint32_t code = OutlookCodeOf(version);
        const int number = VersionNumber(version);
        // Numbers are compared, not strings, so "10.0" beats "9.0". On a tie the subkey listed
        // first stays.
        if (code < kOutlookNoVersion && number > best) {
            best = number;
            newest.code = code;
            lstrcpynA(newest.name, version.c_str(), sizeof(newest.name));
        }
    }
    RegCloseKey(h);
    return best > -2;
}

} // namespace

Text ToUtf8(const Text& text, UINT codePage) {
    return ConvertList(text, codePage, CP_UTF8);
}

Text FromUtf8(const Text& text, UINT codePage) {
    return ConvertList(text, CP_UTF8, codePage);
}

bool ModuleFolder(HMODULE module, Text& out) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so it is refused.
    if (length == 0 || length >= MAX_PATH)
        return false;
    const Text full(path, length);
    const size_t slash = full.rfind('\\');
    if (slash == Text::npos)
        return false;
    out = full.substr(0, slash + 1);
    return true;
}

Text AppendBackslash(const Text& text) {
    return EndsWithBackslash(text) ? text : text + "\\";
}

Text JoinPath(const Text& a, const Text& b) {
    // An empty a yields an empty result even when b has text, so b never becomes a path on its
    // own.
    if (a.empty() || b.empty())
        return a;
    return AppendBackslash(a) + b;
}

bool IsTextValid(const char* text, size_t n) {
    if (!text)
        return false;
    // Probe page by page so that a short text at the end of a readable region is accepted.
    constexpr uintptr_t kPage = 4096;
    size_t checked = 0;
    while (checked < n) {
        const uintptr_t here = reinterpret_cast<uintptr_t>(text + checked);
        // The chunk ends at the page boundary: at page offset 4080 it is 4096 - 4080 = 16 bytes,
        // and the following chunks start on a page. The next page is probed only if this one held
        // no NUL.
        const size_t chunk = std::min<size_t>(n - checked, kPage - (here & (kPage - 1)));
        if (IsBadReadPtr(text + checked, chunk))
            return false;
        for (size_t i = 0; i < chunk; ++i)
            if (text[checked + i] == '\0')
                return true;
        checked += chunk;
    }
    return false;
}

Text ComputerName() {
    return Kept(&SystemFacts::computer, [] {
        char name[kComputerNameLimit] = {};
        DWORD size = kComputerNameLimit;
        return GetComputerNameA(name, &size) ? Text(name) : Text(kUnknownName);
    });
}

Text UserName() {
    return Kept(&SystemFacts::user, [] {
        char name[kUserNameLimit] = {};
        DWORD size = kUserNameLimit;
        return GetUserNameA(name, &size) ? Text(name) : Text(kUnknownName);
    });
}

DWORD CurrentProcessId() {
    return Kept(&SystemFacts::processId, [] { return GetCurrentProcessId(); });
}

bool IsNtPlatform() {
    return Kept(&SystemFacts::platform, [] {
               OSVERSIONINFOA info{};
               info.dwOSVersionInfoSize = sizeof(info);
               // When the version query fails, the platform is taken to be NT.
               return GetVersionExA(&info) ? info.dwPlatformId : DWORD(VER_PLATFORM_WIN32_NT);
           }) == VER_PLATFORM_WIN32_NT;
}

bool Is64BitSystem() {
    return Kept(&SystemFacts::wide64, [] {
        HMODULE kernel = LoadLibraryA("Kernel32.dll");
        if (!kernel)
            return false;
        typedef void(WINAPI * NativeInfo)(LPSYSTEM_INFO);
        // Looked up at run time so that a system without the export gives false. The native call
        // matters because GetSystemInfo would describe the emulated processor to a 32-bit process.
        auto native = reinterpret_cast<NativeInfo>(GetProcAddress(kernel, "GetNativeSystemInfo"));
        bool wide = false;
        if (native) {
            SYSTEM_INFO info{};
            native(&info);
            wide = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
                   info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
        }
        FreeLibrary(kernel);
        return wide;
    });
}

void ForgetSystemFacts() {
    SystemFacts& facts = Facts();
    // Takes the same lock as Kept, so no read is under way during the reset. Callers hold copies,
    // which stay valid.
    std::lock_guard<std::mutex> hold(facts.lock);
    facts.computer.reset();
    facts.user.reset();
    facts.processId.reset();
    facts.platform.reset();
    facts.wide64.reset();
}

Text Win32ErrorText(DWORD code) {
    return GetWin32ErrorText(code);
}

bool TempFileIn(const Text& folder, Text& out) {
    const Text ansi = FromUtf8(folder);
    char shortPath[MAX_PATH] = {};
    const DWORD length = GetShortPathNameA(ansi.c_str(), shortPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    char name[MAX_PATH] = {};
    // With 0 as the unique number the system picks the name and also creates the empty file on
    // disk.
    if (GetTempFileNameA(shortPath, kTempPrefix, 0, name) == 0)
        return false;
    // The name is in the code page of the narrow file functions, the ANSI page.
    auto utf8 = Convert(name, CP_ACP, CP_UTF8);
    if (!utf8) {
        // The file already exists by now and the caller will never learn its name, so it has to be
        // removed here.
        DeleteFileA(name);
        return false;
    }
    out = *utf8;
    return true;
}

bool TempFile(Text& outUtf8, Text& outAnsi) {
    char folder[kTempFolderLimit + 1] = {};
    const DWORD length = GetTempPathA(sizeof(folder), folder);
    if (length == 0 || length > kTempFolderLimit)
        return false;
    // A local result keeps both outputs untouched when no file could be made.
    Text utf8;
    if (!TempFileIn(ToUtf8(folder), utf8))
        return false;
    outUtf8 = utf8;
    outAnsi = FromUtf8(utf8);
    return true;
}

bool MailClientReady() {
    // On 64-bit Windows the keys of 32-bit programs live under Wow6432Node, so only 32-bit mail
    // clients are looked for there.
    const Text software = Is64BitSystem() ? "SOFTWARE\\Wow6432Node\\" : "SOFTWARE\\";
    if (ValueCount(software + kExchangeExtensions) == 0 &&
        ValueCount(software + kExchangeOptions) == 0)
        return false;
    OutlookVersion newest;
    if (!NewestOutlook(software + kOffice, newest))
        return false;
    switch (newest.code) {
    case kOutlook9:
        // Version 9 alone needs a further sign, the MailSupport value; its existence is enough,
        // its content is not read.
        return ReadValue(software + kOffice + "\\9.0\\Outlook\\Setup", "MailSupport");
    case kOutlookNoVersion:
        return false;
    default:
        return true;
    }
}

bool MapiPresent() {
    HMODULE mapi = LoadLibraryA("MAPI32.dll");
    if (!mapi)
        return false;
    // The load was only a test, so its reference is given back at once.
    FreeLibrary(mapi);
    return true;
}

} // namespace scancore
