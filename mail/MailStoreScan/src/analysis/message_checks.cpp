// Message-level checks that need no engine: the sender lists, the spam thresholds, the subject
// marks and the charset table.
#include "mailstorescan/analyzer.h"

#include "mailconfig/block_file.h"

#include <cstdio>
#include <iterator>
#include <fstream>
#include <strings.h>

namespace mailscan {

namespace {

std::string StripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

struct Charset {
    uint32_t codePage;
    const char* name;
};

// Sorted by code page; the first row of equal code pages wins.
constexpr Charset kCharsets[] = {{37, "cp037"},
                                 {437, "cp437"},
                                 {500, "cp500"},
                                 {708, "asmo-708"},
                                 {720, "dos-720"},
                                 {737, "ibm737"},
                                 {775, "ibm775"},
                                 {850, "cp850"},
                                 {852, "cp852"},
                                 {855, "cp855"},
                                 {857, "cp857"},
                                 {858, "ccsid00858"},
                                 {860, "cp860"},
                                 {861, "cp861"},
                                 {862, "cp862"},
                                 {863, "cp863"},
                                 {864, "cp864"},
                                 {865, "ibm865"},
                                 {866, "ibm866"},
                                 {869, "ibm869"},
                                 {870, "cp870"},
                                 {874, "dos-874"},
                                 {875, "cp875"},
                                 {932, "csshiftjis"},
                                 {936, "chinese"},
                                 {949, "csksc56011987"},
                                 {950, "big5"},
                                 {1026, "cp1026"},
                                 {1047, "ibm01047"},
                                 {1140, "ccsid01140"},
                                 {1141, "ccsid01141"},
                                 {1142, "ccsid01142"},
                                 {1142, "ibm01142"},
                                 {1143, "ccsid01143"},
                                 {1144, "ccsid01144"},
                                 {1145, "ccsid01145"},
                                 {1146, "ccsid01146"},
                                 {1147, "ccsid01147"},
                                 {1148, "ccsid01148"},
                                 {1149, "ccsid01149"},
                                 {1200, "iso-10646-ucs-2"},
                                 {1201, "unicodefffe"},
                                 {1250, "windows-1250"},
                                 {1251, "windows-1251"},
                                 {1252, "windows-1252"},
                                 {1253, "windows-1253"},
                                 {1254, "windows-1254"},
                                 {1255, "windows-1255"},
                                 {1256, "cp1256"},
                                 {1257, "windows-1257"},
                                 {1258, "windows-1258"},
                                 {1361, "johab"},
                                 {10000, "macintosh"},
                                 {10001, "x-mac-japanese"},
                                 {10002, "x-mac-chinesetrad"},
                                 {10003, "x-mac-korean"},
                                 {10004, "x-mac-arabic"},
                                 {10005, "x-mac-hebrew"},
                                 {10006, "x-mac-greek"},
                                 {10007, "x-mac-cyrillic"},
                                 {10008, "x-mac-chinesesimp"},
                                 {10010, "x-mac-romanian"},
                                 {10017, "x-mac-ukrainian"},
                                 {10021, "x-mac-thai"},
                                 {10029, "x-mac-ce"},
                                 {10079, "x-mac-icelandic"},
                                 {10081, "x-mac-turkish"},
                                 {10082, "x-mac-croatian"},
                                 {20000, "x-chinese-cns"},
                                 {20001, "x-cp20001"},
                                 {20002, "x-chinese-eten"},
                                 {20003, "x-cp20003"},
                                 {20004, "x-cp20004"},
                                 {20005, "x-cp20005"},
                                 {20105, "irv"},
                                 {20106, "din_66003"},
                                 {20107, "sen_850200_b"},
                                 {20108, "norwegian"},
                                 {20127, "ansi_x3.4-1968"},
                                 {20261, "x-cp20261"},
                                 {20269, "x-cp20269"},
                                 {20273, "cp273"},
                                 {20277, "csibm277"},
                                 {20278, "cp278"},
                                 {20280, "cp280"},
                                 {20284, "cp284"},
                                 {20285, "cp285"},
                                 {20290, "cp290"},
                                 {20297, "cp297"},
                                 {20420, "cp420"},
                                 {20423, "cp423"},
                                 {20424, "cp424"},
                                 {20833, "x-ebcdic-koreanextended"},
                                 {20838, "csibmthai"},
                                 {20866, "cskoi8r"},
                                 {20871, "cp871"},
                                 {20880, "cp880"},
                                 {20905, "cp905"},
                                 {20924, "ccsid00924"},
                                 {20936, "x-cp20936"},
                                 {20949, "x-cp20949"},
                                 {21025, "cp1025"},
                                 {21027, "x-cp21027"},
                                 {21866, "koi8-ru"},
                                 {28591, "cp819"},
                                 {28592, "csisolatin2"},
                                 {28592, "iso-8859-2"},
                                 {28593, "csisolatin3"},
                                 {28594, "csisolatin4"},
                                 {28595, "csisolatincyrillic"},
                                 {28596, "arabic"},
                                 {28597, "csisolatingreek"},
                                 {28598, "csisolatinhebrew"},
                                 {28599, "csisolatin5"},
                                 {28603, "iso-8859-13"},
                                 {28605, "csisolatin9"},
                                 {29001, "x-europa"},
                                 {38598, "iso-8859-8-i"},
                                 {50220, "iso-2022-jp"},
                                 {50221, "csiso2022jp"},
                                 {50225, "csiso2022kr"},
                                 {50227, "cp50227"},
                                 {50930, "cp930"},
                                 {50931, "x-ebcdic-japaneseanduscanada"},
                                 {50933, "cp933"},
                                 {50935, "cp935"},
                                 {50937, "cp937"},
                                 {50939, "cp939"},
                                 {51932, "cseucpkdfmtjapanese"},
                                 {51936, "euc-cn"},
                                 {51949, "cseuckr"},
                                 {52936, "hz-gb-2312"},
                                 {54936, "gb18030"},
                                 {57002, "x-iscii-de"},
                                 {57003, "x-iscii-be"},
                                 {57004, "x-iscii-ta"},
                                 {57005, "x-iscii-te"},
                                 {57006, "x-iscii-as"},
                                 {57007, "x-iscii-or"},
                                 {57008, "x-iscii-ka"},
                                 {57009, "x-iscii-ma"},
                                 {57010, "x-iscii-gu"},
                                 {57011, "x-iscii-pa"},
                                 {65000, "csunicode11utf7"},
                                 {65001, "utf-8"},
                                 {4294967295u, "LAST"}};
static_assert(std::size(kCharsets) == 146);

} // namespace

int CAnalizador::ComprobarListaAntiSpam(const char* address, int list) const {
    if (!address || !address[0] || (list != 1 && list != 2))
        return 0;
    // Lines are compared without their line break, so that a last line without one matches too.
    std::string key = std::string(address).substr(0, 510);
    size_t at = key.find('@');
    std::string domain = at == std::string::npos ? key : key.substr(at + 1);
    HANDLE mutex = CreateMutexA(
        nullptr, FALSE, list == 1 ? "Qimra.Config.AntiSpam" : "Qimra.Config.AntiSpam_black");
    if (!mutex)
        return 0;
    DWORD waited = WaitForSingleObject(mutex, mailcfg::LockWaitMs());
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        // Not obtained in time: the sender counts as not listed.
        CloseHandle(mutex);
        return 0;
    }
    int found = 0;
    const std::string& path = list == 1 ? whiteList_ : blackList_;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        std::string content, chunk(4096, '\0');
        DWORD got = 0;
        while (content.size() < (16u << 20) &&
               ReadFile(file, chunk.data(), DWORD(chunk.size()), &got, nullptr) && got)
            content.append(chunk.data(), got);
        CloseHandle(file);
        size_t pos = 0;
        while (!found && pos < content.size()) {
            size_t end = content.find('\n', pos);
            std::string line =
                content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? content.size() : end + 1;
            line = StripLineEnd(line.substr(0, 511));
            if (line.empty())
                continue;
            const std::string& against = line.find('@') != std::string::npos ? key : domain;
            if (strcasecmp(line.c_str(), against.c_str()) == 0)
                found = 1;
        }
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return found;
}

bool CAnalizador::EsSpamPorRatio(uint32_t ratio, int sensitivity) {
    uint32_t threshold = sensitivity == 0 ? 94 : sensitivity == 1 ? 90 : 88;
    return ratio >= threshold;
}

std::string CAnalizador::AsuntoMarcado(const std::string& subject, int kind) {
    const char* prefix = kind == 1 ? "[HOAX]: " : kind == 2 ? "[PHISHING]: " : nullptr;
    if (!prefix)
        return subject;
    std::string p = prefix;
    if (subject.compare(0, p.size(), p) == 0)
        return subject;
    char out[512];
    std::snprintf(out, sizeof out, "%s %s", prefix, subject.c_str());
    return out;
}

bool CAnalizador::JuegoCaracteres(uint32_t codePage, std::string& name) {
    for (const Charset& row : kCharsets) {
        if (row.codePage < codePage)
            continue;
        if (row.codePage == codePage) {
            name = row.name;
            return true;
        }
        return false;
    }
    return false;
}

} // namespace mailscan
