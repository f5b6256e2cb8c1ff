// Readers of resource blocks: compiled resource records and PE resource directories.
#include "resparse.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Turns a module file into a ResTree. load_resource_file looks at the first bytes: a PE file is
// read whole, parse_pe finds its resource directory and PeWalk descends it, while from an ELF file
// read_elf_section takes one section and parse_res reads its records. Both paths add entries whose
// data points into tree.bytes, so those bytes must be in place before parsing and must not be
// resized afterwards. Damage ends the parsing, and the entries found up to then stay in the tree.
constexpr size_t kMaxPeFile = 64u << 20; // PE files past this are not read for resources
// In a directory entry this top bit marks a text name in the first field and a deeper directory in
// the second; the bits below it are then an offset from the directory root.
constexpr uint32_t kSubdirectory = 0x80000000u;

size_t align4(size_t v) {
    return (v + 3) & ~size_t(3);
}

// A type or name field of a resource header at `off`; `end` bounds it. Advances `off`.
bool read_res_id(const ByteView& v, size_t& off, size_t end, ResId& id) {
    uint16_t first;
    // Checked against end as well as the view, so a bad field cannot run on from the header into
    // the data.
    if (off + 2 > end || !v.u16(off, first))
        return false;
    // 0xFFFF announces an ordinal in the next two bytes. Anything else is already the first unit
    // of the text, so off stays put and the loop reads it again.
    if (first == 0xFFFF) {
        if (off + 4 > end || !v.u16(off + 2, id.number))
            return false;
        id.numeric = true;
        off += 4;
        return true;
    }
    id.numeric = false;
    std::u16string text;
    for (;;) {
        uint16_t c;
        if (off + 2 > end || !v.u16(off, c))
            return false;
        off += 2;
        if (c == 0)
            break;
        text.push_back(static_cast<char16_t>(c));
    }
    id.text = res_fold(std::move(text));
    return true;
}

// A file offset for an RVA of the image, through its section table.
struct Sections {
    struct S {
        uint32_t va, vsize, raw, rawsize;
    };
    std::vector<S> list;
    bool to_file(uint32_t rva, uint32_t length, const ByteView& file, size_t& out) const {
        for (const S& s : list) {
            // The larger size decides which section an address belongs to, but the bytes must lie
            // in the stored part. With va 0x1000, raw 0x400 and rawsize 0x600, address 0x1500 and
            // length 0x100 end exactly at 0x600 and give offset 0x900; one byte more fails.
            const uint32_t span = std::max(s.vsize, s.rawsize);
            if (rva >= s.va && rva - s.va < span) {
                const uint64_t within = rva - s.va;
                if (within + length > s.rawsize) // the bytes must be in the file part
                    return false;
                out = static_cast<size_t>(s.raw + within);
                return file.has(out, length);
            }
        }
        return false;
    }
};

struct PeWalk {
    const ByteView& file;
    const Sections& sections;
    size_t root;      // file offset of the resource directory
    size_t root_size; // bytes the directory may span from there
    ResTree& tree;
    std::set<size_t> open; // directories on the current path: a loop ends the walk there
    bool ok = true;

    bool read_name(uint32_t field, ResId& id) {
        // A field of 0x80000120 means a counted text at root + 0x120; without the top bit the
        // field is the ordinal itself.
        if (!(field & kSubdirectory)) {
            id.numeric = true;
            id.number = static_cast<uint16_t>(field);
            return true;
        }
        const size_t at = root + (field & ~kSubdirectory);
        uint16_t length;
        if ((field & ~kSubdirectory) >= root_size || !file.u16(at, length) ||
            !file.has(at + 2, size_t(length) * 2))
            return false;
        std::u16string text;
        for (size_t i = 0; i < length; ++i) {
            uint16_t c = 0;
            file.u16(at + 2 + i * 2, c);
            text.push_back(static_cast<char16_t>(c));
        }
        id.numeric = false;
        id.text = res_fold(std::move(text));
        return true;
    }

    // Level 0 types, 1 names, 2 languages (leaves).
    void walk(size_t dir_rel, int level, ResEntry& partial) {
        // Inserting and testing in one step catches a directory that leads back to itself, which
        // would otherwise recurse without end. Once ok is false, the levels above stop too.
        if (!ok || dir_rel >= root_size || !open.insert(dir_rel).second) {
            ok = false;
            return;
        }
        const size_t dir = root + dir_rel;
        uint16_t named, ids;
        // The two counts sit at bytes 12 and 14, and the 8-byte entries start at byte 16, named
        // and numbered ones in one run.
        if (!file.u16(dir + 12, named) || !file.u16(dir + 14, ids)) {
            ok = false;
            return;
        }
        const size_t count = size_t(named) + ids;
        for (size_t i = 0; i < count && ok; ++i) {
            uint32_t name, target;
            const size_t e = dir + 16 + i * 8;
            if (!file.u32(e, name) || !file.u32(e + 4, target)) {
                ok = false;
                break;
            }
            ResId id;
            if (!read_name(name, id)) {
                ok = false;
                break;
            }
            const bool sub = target & kSubdirectory;
            const size_t rel = target & ~kSubdirectory;
            // One partial entry is shared down the recursion. Each level overwrites its own field,
            // so the type set at level 0 holds for the names and languages below it.
            if (level == 0)
                partial.type = id;
            else if (level == 1)
                partial.name = id;
            else
                partial.language = id.numeric ? id.number : 0;
            if (level < 2) {
                if (!sub) { // a leaf above the language level: not a resource
                    ok = false;
                    break;
                }
                walk(rel, level + 1, partial);
                continue;
            }
            if (sub || rel >= root_size) {
                ok = false;
                break;
            }
            uint32_t rva, size;
            // The data's address is relative to the image, not to the directory root as the other
            // offsets are, so it goes through the section table.
            if (!file.u32(root + rel, rva) || !file.u32(root + rel + 4, size) ||
                size > kMaxResourceBytes) {
                ok = false;
                break;
            }
            size_t at;
            if (!sections.to_file(rva, size, file, at)) {
                ok = false;
                break;
            }
            if (tree.entries.size() >= kMaxResourceEntries) {
                ok = false;
                break;
            }
            // Copied, not moved: the next language of this name still needs the type and name in
            // partial.
            ResEntry entry = partial;
            entry.data = file.data() + at;
            entry.size = size;
            tree.entries.push_back(std::move(entry));
        }
        // Taken off the path again, so two branches may share one directory and a loop alone is
        // refused.
        open.erase(dir_rel);
    }
};

bool read_at(int fd, uint64_t off, void* out, size_t len, uint64_t file_size) {
    // The first test keeps file_size - off from wrapping. In a 100-byte file, offset 90 with
    // length 20 fails because 20 is more than the 10 bytes left.
    if (off > file_size || len > file_size - off)
        return false;
    return pread(fd, out, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
}

// The .wlrsrc section of an ELF64 file, read into `out`. False when there is none.
bool read_elf_section(int fd, uint64_t file_size, std::vector<uint8_t>& out) {
    Elf64_Ehdr eh;
    if (!read_at(fd, 0, &eh, sizeof eh, file_size) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!read_at(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr), file_size))
        return false;
    const Elf64_Shdr& names = sh[eh.e_shstrndx];
    if (names.sh_size > (1u << 20))
        return false;
    std::vector<char> strings(names.sh_size);
    if (!read_at(fd, names.sh_offset, strings.data(), strings.size(), file_size))
        return false;
    static constexpr char kName[] = ".wlrsrc";
    for (const auto& s : sh) {
        if (s.sh_name >= strings.size() || s.sh_type == SHT_NOBITS)
            continue;
        // Bounds the comparison to the name table even when a name lacks its terminator. The
        // length must match as well, so a longer name with the same start is passed over.
        const size_t room = strings.size() - s.sh_name;
        if (strnlen(strings.data() + s.sh_name, room) == sizeof kName - 1 &&
            std::memcmp(strings.data() + s.sh_name, kName, sizeof kName - 1) == 0) {
            if (s.sh_size > kMaxResourceBytes)
                return false;
            out.resize(s.sh_size);
            return read_at(fd, s.sh_offset, out.data(), out.size(), file_size);
        }
    }
    return false;
}

} // namespace

// Upper-cases ASCII and the Latin-1 letters from 0xE0 to 0xFE by subtracting 0x20, so 0xE9 becomes
// 0xC9. 0xF7 is the division sign and would turn into the multiplication sign. Other units stay as
// they are.
std::u16string res_fold(std::u16string s) {
    for (char16_t& c : s)
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            c = static_cast<char16_t>(c - 0x20);
    return s;
}

bool parse_res(ResTree& tree) {
    const ByteView v(tree.bytes.data(), tree.bytes.size());
    size_t pos = 0;
    while (pos < v.size()) {
        uint32_t data_size, header_size;
        if (!v.u32(pos, data_size) || !v.u32(pos + 4, header_size))
            return false;
        // The smallest header has 8 bytes of sizes, two 4-byte ordinals and 16 fixed bytes, 32 in
        // all. The limit also keeps header_end - 10 inside the header and makes each record move
        // pos forward.
        if (header_size < 32 || !v.has(pos, header_size) || !v.has(pos + header_size, data_size) ||
            data_size > kMaxResourceBytes)
            return false;
        const size_t header_end = pos + header_size;
        size_t off = pos + 8;
        ResEntry e;
        if (!read_res_id(v, off, header_end, e.type) || !read_res_id(v, off, header_end, e.name))
            return false;
        off = align4(off);
        // The language is found from the header's end, as the last 16 bytes have a fixed layout
        // whatever the length of the names.
        if (off + 16 > header_end || !v.u16(header_end - 10, e.language))
            return false;
        e.data = v.data() + header_end;
        e.size = data_size;
        if (!(e.type.numeric && e.type.number == 0)) { // the empty leading record
            if (tree.entries.size() >= kMaxResourceEntries)
                return false;
            tree.entries.push_back(std::move(e));
        }
        // A 32-byte header and 10 bytes of data end at 42, so the next record starts at 44. The
        // last record may lack its padding; pos then passes the size and the loop ends.
        pos = align4(header_end + data_size);
    }
    return true;
}

bool parse_pe(ByteView file, ResTree& tree) {
    uint32_t pe_off, signature;
    uint16_t mz, section_count, optional_size, magic;
    if (!file.u16(0, mz) || mz != 0x5A4D || !file.u32(0x3C, pe_off) ||
        !file.u32(pe_off, signature) || signature != 0x00004550 ||
        !file.u16(size_t(pe_off) + 6, section_count) ||
        !file.u16(size_t(pe_off) + 20, optional_size))
        return false;
    const size_t opt = size_t(pe_off) + 24;
    if (!file.u16(opt, magic) || (magic != 0x10b && magic != 0x20b))
        return false;
    // The directory table starts at byte 96 of the optional header in 32-bit images and at 112 in
    // 64-bit ones. Resources are the third 8-byte entry, at dirs + 16, hence the demand for three
    // entries and 24 bytes.
    const size_t dirs = opt + (magic == 0x10b ? 96 : 112);
    uint32_t dir_count, res_rva, res_size;
    if (!file.u32(dirs - 4, dir_count) || dir_count < 3 || dirs + 24 > opt + optional_size ||
        !file.u32(dirs + 16, res_rva) || !file.u32(dirs + 20, res_size))
        return false;
    Sections sections;
    const size_t table = opt + optional_size;
    for (size_t i = 0; i < section_count && i < 96; ++i) {
        Sections::S s;
        const size_t at = table + i * 40;
        if (!file.u32(at + 8, s.vsize) || !file.u32(at + 12, s.va) ||
            !file.u32(at + 16, s.rawsize) || !file.u32(at + 20, s.raw))
            return false;
        sections.list.push_back(s);
    }
    if (res_rva == 0 || res_size == 0)
        return true; // an image without resources
    size_t root;
    if (!sections.to_file(res_rva, 16, file, root))
        return false;
    // Cuts the directory to what the file holds; to_file has shown root to lie inside it, so the
    // subtraction cannot wrap.
    const size_t room = std::min<size_t>(res_size, file.size() - root);
    PeWalk walk{file, sections, root, room, tree, {}};
    ResEntry partial;
    walk.walk(0, 0, partial);
    return walk.ok;
}

bool is_pe_file(const std::string& host_path) {
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char magic[2] = {};
    const bool pe = pread(fd, magic, 2, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    close(fd);
    return pe;
}

// Null means the file could not be opened. A file that is too short, of another kind or without
// resources gives an empty tree, which module_resources caches like any other.
std::shared_ptr<const ResTree> load_resource_file(const std::string& host_path) {
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto tree = std::make_shared<ResTree>();
    struct stat st;
    uint8_t magic[4] = {};
    if (fstat(fd, &st) != 0 || pread(fd, magic, 4, 0) != 4) {
        close(fd);
        return tree;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (magic[0] == 'M' && magic[1] == 'Z') {
        if (size <= kMaxPeFile) {
            tree->bytes.resize(size);
            if (read_at(fd, 0, tree->bytes.data(), size, size))
                parse_pe(ByteView(tree->bytes.data(), tree->bytes.size()), *tree);
        }
    } else if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
        if (read_elf_section(fd, size, tree->bytes))
            parse_res(*tree);
    }
    close(fd);
    return tree;
}

} // namespace winlayer
