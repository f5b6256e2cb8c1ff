// Built-in tables, defaults copies, the built-in configuration and the load fix-ups.
#include "defaults.h"

#include "file_format.h"
#include "paths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cfgstore {
namespace {

// Builds whole configurations from compiled-in item tables and lays machine-dependent values over
// them. BuiltInImage renders the tables into bytes once, and other configurations start as copies
// of it. LoadDefaultsCopies fills the store's default lists and module copies from the defaults
// file or, failing that, from the built-in tables. UseBuiltInConfiguration takes its lists from
// there, so it must run afterwards. Both read the store's paths, which therefore have to be set
// first. Numbers are written low byte first at table offsets, so a block must have its size before
// it is filled.
void Put16(std::vector<uint8_t>& b, size_t offset, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        b[offset + i] = uint8_t(value >> (8 * i));
}

// Zero means the item is not stored as a number; the fill functions use that to leave such items
// to other handling.
size_t Width(Kind k) {
    return k == Kind::Byte ? 1 : k == Kind::U16 ? 2 : k == Kind::U32 ? 4 : 0;
}

// Each table row carries one default per owner, and column picks the owner: 0 is the shared job
// section, and modules count from 1. Items that are not numbers are skipped and stay zero.
void FillShared(Block& block, std::span<const SharedItemDef> table, size_t column) {
    for (const auto& d : table)
        if (size_t w = Width(d.kind))
            Put16(block.bytes, d.offset, d.def[column], w);
}

// Text is cut to one byte less than its field, and since the block was zeroed before, the last
// byte stays as terminator. An item with neither a numeric kind nor a text keeps its zeros.
void FillOwn(Block& block, std::span<const ItemDef> table) {
    for (const auto& d : table) {
        if (size_t w = Width(d.kind))
            Put16(block.bytes, d.offset, d.def, w);
        else if (d.text)
            std::memcpy(block.bytes.data() + d.offset, d.text,
                        std::min<size_t>(std::strlen(d.text), d.bytes - 1));
    }
}

// Writes text into a string field, cut to maxChars and to the field.
void PutText(Block& block, uint16_t offset, uint16_t bytes, const std::string& text,
             size_t maxChars) {
    // The smallest of three limits wins, and bytes - 1 keeps room for the terminator: a 10-byte
    // field takes at most 9 characters. The whole field is cleared first, or the tail of a longer
    // earlier text would remain behind the new one.
    size_t n = std::min(std::min(text.size(), maxChars), size_t(bytes - 1));
    std::memset(block.bytes.data() + offset, 0, bytes);
    std::memcpy(block.bytes.data() + offset, text.data(), n);
}

// The item must exist in JobItems(), because the lookup result is used directly, and the job block
// must already have its size.
void PutJobText(Block& job, uint32_t item, const std::string& text) {
    const SharedItemDef* d = FindShared(JobItems(), item);
    PutText(job, d->offset, d->bytes, text, kMaxFixUpPath);
}

void PutOwnText(SectionData& s, uint32_t section, uint32_t item, const std::string& text) {
    const ItemDef* d = FindItem(ModuleLayout(section)->own, item);
    PutText(s.own, d->offset, d->bytes, text, kMaxFixUpPath);
}

// The width comes from the item table, so a caller cannot overwrite a neighbouring item by passing
// a large value; the high bytes are dropped instead.
void PutGeneral(Config& c, uint32_t item, uint32_t value) {
    const ItemDef* d = FindItem(GeneralItems(), item);
    Put16(c.general.own.bytes, d->offset, value, Width(d->kind));
}

void PutGeneralText(Config& c, uint32_t item, const std::string& text, size_t maxChars) {
    const ItemDef* d = FindItem(GeneralItems(), item);
    PutText(c.general.own, d->offset, d->bytes, text, maxChars);
}

// Cuts at spaces, and a run of spaces counts as one separator, so "BAT  CHM" gives BAT and CHM. An
// empty text gives an empty list.
StringArray Split(const char* texts) {
    StringArray out;
    for (const char* p = texts; *p;) {
        const char* end = std::strchr(p, ' ');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        out.emplace_back(p, n);
        p += n;
        while (*p == ' ')
            ++p;
    }
    return out;
}

// An empty list removes the entry instead of storing an empty one; ListOf reads a missing entry as
// empty, so the two agree.
void SetList(SectionData& s, uint32_t item, StringArray list) {
    if (list.empty())
        s.arrays.erase(item);
    else
        s.arrays[item] = std::move(list);
}

StringArray ListOf(const SectionData& s, uint32_t item) {
    auto it = s.arrays.find(item);
    return it == s.arrays.end() ? StringArray{} : it->second;
}

// The size test makes a section without a job block answer false, since its byte vector is empty.
bool JobItem2(const SectionData& s) {
    return s.job.bytes.size() > 1 && s.job.bytes[1] != 0;
}

} // namespace

// Discards whatever the blocks held. The job and item blocks are given a size only for modules
// whose layout embeds them; for the others they are left alone.
void SizeModule(SectionData& s, uint32_t section) {
    const SectionLayout* layout = ModuleLayout(section);
    s.own.size = layout->ownBytes;
    s.own.bytes.assign(layout->ownBytes, 0);
    if (layout->embedsJob) {
        s.job.size = kJobBlockBytes;
        s.job.bytes.assign(kJobBlockBytes, 0);
        s.items.size = kItemArrayBytes;
        s.items.bytes.assign(kItemArrayBytes, 0);
    }
}

void SizeBlocks(Config& c) {
    c.header.fill(0);
    c.job.job.size = kJobBlockBytes;
    c.job.job.bytes.assign(kJobBlockBytes, 0);
    c.job.items.size = kItemArrayBytes;
    c.job.items.bytes.assign(kItemArrayBytes, 0);
    c.general.own.size = kGeneralBytes;
    c.general.own.bytes.assign(kGeneralBytes, 0);
    for (uint32_t s = kFirstModule; s <= kLastModule; ++s)
        SizeModule(*c.Module(s), s);
}

// Built on the first call and shared from then on as a const object, so a caller that wants to
// change something must copy it.
const Config& BuiltInImage() {
    static const Config image = [] {
        Config c;
        SizeBlocks(c);
        FillShared(c.job.job, JobItems(), 0);
        FillShared(c.job.items, ItemArrayItems(), 0);
        FillOwn(c.general.own, GeneralItems());
        for (uint32_t s = kFirstModule; s <= kLastModule; ++s) {
            SectionData& m = *c.Module(s);
            const SectionLayout* layout = ModuleLayout(s);
            FillOwn(m.own, layout->own);
            if (layout->embedsJob) {
                // The first module uses column 1, the next one column 2 and so on, because column
                // 0 belongs to the shared job section filled above.
                FillShared(m.job, JobItems(), s - kFirstModule + 1);
                FillShared(m.items, ItemArrayItems(), s - kFirstModule + 1);
            }
        }
        // The mark and version must follow SizeBlocks, which fills the header with zeros.
        SetHeaderField16(c.header, kHeaderMark, kFormatMark);
        SetHeaderField16(c.header, kHeaderVersion, kFormatVersion);
        return c;
    }();
    return image;
}

const StringArray& BuiltInScanList() {
    // The pieces are joined into one literal, so each piece before the last must end in a space;
    // without it LNK and MHT would become the single entry LNKMHT.
    static const StringArray list =
        Split("BAT CHM CLASS CMD COM CPL DLL DOC DOT EML EXE HLP HTA HTM HTML HTT JPEG JPG JS LNK "
              "MHT MSG MTX NWS OCX OVL PIF POT PPA PPS PPT REG RTF SCR SHB SHS SYS VBE VBS VSD "
              "VSS VST VXD WMF WSH XLS");
    return list;
}

const StringArray& BuiltInMailList() {
    static const StringArray list =
        Split("ADE ADP BAS BAT CHM CMD COM CPL CRT EXE HLP HTA INF INS ISP JS JSE LNK MDB MDE MSC "
              "MSI MSP MST PCD PIF REG SCR SCT SHB SHS URL VB VBE VBS WSC WSF WSH");
    return list;
}

const StringArray& BuiltInCompressedList() {
    static const StringArray list = Split("??_ ACE ARC ARJ BZ2 CAB F GZ HQX LHA LZH LZO MME NTS "
                                          "PAK RAR TAR TGZ UU UUE XX XXE Z ZIP ZOO");
    return list;
}

const StringArray& BuiltInWebList() {
    static const StringArray list = Split("BAT CLASS CMD COM CPL DLL EXE LNK MSG MTX PIF REG SCR "
                                          "SHB SHS SYS VBE VBS VSD VSS VST VXD WSH");
    return list;
}

LoadPaths ComputeLoadPaths() {
    LoadPaths p;
    char module[MAX_PATH] = {};
    // The handle is null when no module of that name is loaded, and GetModuleFileNameA then gives
    // the path of the running program.
    HMODULE self = GetModuleHandleA("CfgStore.dll");
    DWORD n = GetModuleFileNameA(self, module, sizeof module);
    std::string folder;
    // A length equal to the buffer size means the path was cut, and 0 means failure; in both cases
    // the folder stays empty rather than wrong.
    if (n > 0 && n < sizeof module) {
        folder.assign(module, n);
        // Keeps everything up to and including the last backslash: C:\App\CfgStore.dll gives
        // C:\App\.
        size_t slash = folder.find_last_of('\\');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    }
    folder = WithBackslash(folder);
    p.virusFolder = (folder + "Virus").substr(0, kMaxVirusFolder);
    p.reportFile = folder + "RsReport.rpt";
    // Without a known install folder the field keeps its initial value, and LoadDefaultsCopies
    // tries no file when that is empty and it was given no folder.
    if (auto dir = InstallDir())
        p.installDir = *dir;
    p.proxy = ReadProxyFromInternetSettings();
    return p;
}

void ApplyProxy(Config& c, const ProxySettings& proxy) {
    // All five texts are cleared first, so nothing from an earlier proxy setup survives when the
    // proxy is off or only the server is filled in below.
    for (uint32_t item : {0x48001u, 0x48002u, 0x48003u, 0x48004u, 0x48005u})
        PutGeneralText(c, item, "", 0);
    PutGeneral(c, 0x40001, proxy.inUse ? 1 : 0);
    PutGeneral(c, 0x40002, proxy.port & 0xFFFF);
    PutGeneral(c, 0x40003, 0);
    if (proxy.inUse)
        PutGeneralText(c, 0x48003, proxy.server, kMaxProxyServer);
}

ProxySettings ReadProxyFromInternetSettings() {
    ProxySettings proxy;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return proxy;
    DWORD enable = 0, type = 0, size = sizeof enable;
    bool haveEnable = RegQueryValueExA(key, "ProxyEnable", nullptr, &type,
                                       reinterpret_cast<BYTE*>(&enable), &size) == ERROR_SUCCESS &&
                      type == REG_DWORD;
    // One byte more than the size offered to the registry, because a registry string need not be
    // stored with a terminator; the zeroed last byte then ends it.
    char server[kMaxProxyValue + 1] = {};
    // The size has to be set again, as the previous query overwrote it. A value longer than this
    // makes the query fail and counts as no proxy.
    size = kMaxProxyValue;
    bool haveServer = RegQueryValueExA(key, "ProxyServer", nullptr, &type,
                                       reinterpret_cast<BYTE*>(server), &size) == ERROR_SUCCESS &&
                      (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(key);
    if (!haveEnable || !haveServer || enable != 1)
        return proxy;
    // The reported size may include the terminator, and strnlen stops at it, so the text holds
    // only the characters before it.
    std::string text(server, strnlen(server, size));
    uint32_t port = 80;
    // Searching from the end makes the last entry of a per-protocol list win:
    // "http=a:80;https=b:443" gives port 443 here, and the cut at the last equals sign below
    // leaves server b. Without a colon the port stays 80.
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1, 63);
        port = 0;
        // Reading stops at the first character that is not a digit, so "8080/" gives 8080, while a
        // colon with no digit after it gives 0.
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                break;
            port = port * 10 + uint32_t(ch - '0');
        }
        text.resize(colon);
    }
    size_t equals = text.rfind('=');
    if (equals != std::string::npos)
        text = text.substr(equals + 1);
    proxy.inUse = true;
    // Keeps 16 bits, so an oversized number wraps: 65616 becomes 80.
    proxy.port = port & 0xFFFF;
    proxy.server = text;
    return proxy;
}

// Overwrites the path and proxy items of a configuration whose blocks already have their size. The
// paths depend on the machine, so values from a table or file would not fit here.
void StoreLoadFixUps(Config& c, const LoadPaths& paths) {
    PutJobText(c.job.job, 0x8001, paths.virusFolder);
    PutJobText(c.job.job, 0x8002, paths.reportFile);
    // The bound is exclusive, unlike the other module loops: the last module gets no job paths.
    for (uint32_t s = kFirstModule; s < kLastModule; ++s) {
        PutJobText(c.Module(s)->job, 0x8001, paths.virusFolder);
        if (s != 0x2001)
            PutJobText(c.Module(s)->job, 0x8002, paths.reportFile);
    }
    // The parts are joined without a separator, so installDir has to end in a backslash already.
    const std::string works = paths.installDir + "Works\\";
    PutOwnText(*c.Module(0x2005), 0x2005, 0x98002, works + "BOProt.XML");
    PutOwnText(*c.Module(0x2006), 0x2006, 0xA8003, works + "Firewall.XML");
    PutOwnText(*c.Module(0x2007), 0x2007, 0xB8002, works + "CRL.XML");
    PutOwnText(*c.Module(0x2007), 0x2007, 0xB8003, works + "Groups.XML");
    ApplyProxy(c, paths.proxy);
}

Config ResetToBuiltInTables(const LoadPaths& paths) {
    Config c = BuiltInImage();
    StoreLoadFixUps(c, paths);
    return c;
}

// Starts by clearing the old lists, so a failed load never leaves lists of an earlier one in
// place. The result tells only whether all default lists are filled, not whether the file was
// read.
bool LoadDefaultsCopies(SettingsStore& store, const std::string& folder) {
    auto& lists = store.default_lists();
    for (auto& l : lists)
        l.clear();
    store.kept69003().clear();

    // An empty folder selects the install folder; if that is unknown too, no file is tried and the
    // built-in tables are used.
    std::string dir = folder.empty() ? store.paths().installDir : WithBackslash(folder);
    Config cfg;
    bool read = false;
    if (!dir.empty()) {
        cfg = ResetToBuiltInTables(store.paths());
        uint16_t version = 0;
        read = ReadStoreFile(dir + kDefaultsFileName, cfg, version) == FileRead::Ok;
    }
    const StringArray& c = BuiltInCompressedList();
    if (read) {
        // The compressed list is the built-in one even when a file was read; the same list is
        // passed to each merge below.
        lists[3] = c;
        lists[0] = MergeCompressed(ListOf(cfg.job, 0x10001), c, false);
        lists[1] = MergeCompressed(ListOf(*cfg.Module(0x2001), 0x10001), c, false);
        lists[2] = MergeCompressed(ListOf(*cfg.Module(0x2002), 0x69001), c, false);
        lists[5] = MergeCompressed(ListOf(*cfg.Module(0x2003), 0x79001), c, false);
        lists[4] = ListOf(*cfg.Module(0x2002), 0x69002);
        lists[6] = ListOf(*cfg.Module(0x200C), 0x109003);
        store.kept69003() = ListOf(*cfg.Module(0x2002), 0x69003);
        for (uint32_t s = kFirstModule; s <= kLastModule; ++s) {
            // Moving empties the module in cfg, so this loop must come after the ListOf calls
            // above. The copies keep only the blocks, since the lists now live in the default
            // lists.
            SectionData copy = std::move(*cfg.Module(s));
            copy.ClearLists();
            store.copies()[s - kFirstModule] = std::move(copy);
        }
    } else {
        lists[0] = lists[1] = lists[2] = lists[5] = BuiltInScanList();
        lists[4] = BuiltInMailList();
        lists[3] = c;
        lists[6] = BuiltInWebList();
        for (uint32_t s = kFirstModule; s <= kLastModule; ++s)
            store.copies()[s - kFirstModule] = *BuiltInImage().Module(s);
    }
    // One empty list fails the whole load and clears the rest, so callers see either a full set or
    // none. The list in kept69003 is not tested and may be empty.
    for (const auto& l : lists)
        if (l.empty()) {
            for (auto& x : lists)
                x.clear();
            return false;
        }
    return true;
}

// Merges the default lists with the compressed list under the flag of each section's own job
// block. It assembles everything in a local object and moves it into the store last, so an
// exception on the way leaves the current configuration untouched.
void UseBuiltInConfiguration(SettingsStore& store) {
    Config c = BuiltInImage();
    ApplyProxy(c, store.paths().proxy);
    auto& lists = store.default_lists();
    const StringArray& compressed = lists[3];
    SetList(c.job, 0x10001, MergeCompressed(lists[0], compressed, JobItem2(c.job)));
    SectionData& s1 = *c.Module(0x2001);
    SetList(s1, 0x10001, MergeCompressed(lists[1], compressed, JobItem2(s1)));
    SectionData& s2 = *c.Module(0x2002);
    SetList(s2, 0x69001, MergeCompressed(lists[2], compressed, JobItem2(s2)));
    SetList(s2, 0x69002, lists[4]);
    SetList(s2, 0x69003, store.kept69003());
    SectionData& s3 = *c.Module(0x2003);
    SetList(s3, 0x79001, MergeCompressed(lists[5], compressed, JobItem2(s3)));
    SetList(*c.Module(0x200C), 0x109003, lists[6]);
    StoreLoadFixUps(c, store.paths());
    c.header = BuiltInImage().header;
    store.config() = std::move(c);
}

} // namespace cfgstore
