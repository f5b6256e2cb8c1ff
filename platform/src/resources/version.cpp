// Version information: the VERSIONINFO resource of a file, and the block the layer's own
// system libraries answer.
#include "core/byteview.h"
#include "kernel/module_table.h"
#include "resource_tree.h"
#include "core/textconv.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace winlayer {
namespace {

// Builds, copies and searches version blocks, which are trees of nodes with a length, a key, a
// value and children. GetFileVersionInfoSizeA and GetFileVersionInfoA both take the block from
// version_resource, which either generates one with system_block and write_node or copies it out
// of the file's resources. The caller's copy is followed by padding, a marker, a size and an area
// as large as the block. VerQueryValueA later walks that copy, returns binary values in place and
// puts converted texts into the trailing area, so text queries need a buffer filled by
// GetFileVersionInfoA.
constexpr uint32_t kAnsiMarker = 0x41564C57; // "WLVA": an ANSI area follows the block

// Rounds up to a multiple of 4: 30 gives 32, and 32 stays 32.
size_t align4(size_t v) {
    return (v + 3) & ~size_t(3);
}

// ---- writing a block (the system libraries' own) ----

struct VerNode {
    std::u16string key;
    bool text = false;
    // Holds the value when text is set; otherwise bytes does. An empty text is written with value
    // length 0 and no NUL.
    std::u16string text_value;
    std::vector<uint8_t> bytes;
    std::vector<VerNode> children;
};

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void pad(std::vector<uint8_t>& out) {
    while (out.size() % 4)
        out.push_back(0);
}

// Writes the header with length 0, then the key, value and children, and fills in the length last,
// once the subtree's size is known. The key "Translation" with a 4-byte value takes 6 + 22 + 2 =
// 30 bytes, is padded to 32, and gives length 36.
void write_node(std::vector<uint8_t>& out, const VerNode& n) {
    // Padding goes in before start is taken, so it counts toward the parent's length and not
    // toward this node's.
    pad(out);
    const size_t start = out.size();
    put16(out, 0);
    // Texts are counted in UTF-16 units including the NUL, binary values in bytes. The reading
    // side doubles the count for type 1 to match.
    put16(out, static_cast<uint16_t>(n.text ? (n.text_value.empty() ? 0 : n.text_value.size() + 1)
                                            : n.bytes.size()));
    put16(out, n.text ? 1 : 0);
    for (char16_t c : n.key)
        put16(out, c);
    put16(out, 0);
    pad(out);
    if (n.text) {
        for (char16_t c : n.text_value)
            put16(out, c);
        if (!n.text_value.empty())
            put16(out, 0);
    } else {
        out.insert(out.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const VerNode& c : n.children)
        write_node(out, c);
    const size_t length = out.size() - start;
    // The length field has 16 bits, low byte first, so a node with all its children has to stay
    // below 65536 bytes.
    out[start] = static_cast<uint8_t>(length);
    out[start + 1] = static_cast<uint8_t>(length >> 8);
}

VerNode text_node(const char* key, const std::string& value) {
    VerNode n;
    n.key = utf8_to_utf16(key);
    n.text = true;
    n.text_value = utf8_to_utf16(value);
    return n;
}

std::vector<uint8_t> system_block(const std::string& name) {
    OSVERSIONINFOA os{};
    os.dwOSVersionInfoSize = sizeof os;
    GetVersionExA(&os);
    const LANGID lang = GetSystemDefaultUILanguage();
    // Each half of the version takes 16 bits: version 10.0 build 19041 gives ms 0x000A0000 and ls
    // 0x4A610000.
    const DWORD ms = (os.dwMajorVersion << 16) | (os.dwMinorVersion & 0xFFFF);
    const DWORD ls = (os.dwBuildNumber & 0xFFFF) << 16;
    VS_FIXEDFILEINFO fixed{VS_FFI_SIGNATURE, 0x10000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 2, 0, 0, 0};
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u.0", os.dwMajorVersion, os.dwMinorVersion,
                  os.dwBuildNumber & 0xFFFF);
    char table[16];
    // The table key and the Translation value below must name the same pair: language 0x0409 gives
    // the key "040904B0" and the bytes 09 04 B0 04.
    std::snprintf(table, sizeof table, "%04X04B0", lang);
    VerNode root;
    root.key = u"VS_VERSION_INFO";
    root.bytes.resize(sizeof fixed);
    std::memcpy(root.bytes.data(), &fixed, sizeof fixed);
    VerNode strings;
    strings.key = u"StringFileInfo";
    // A node that only groups children is marked as text with an empty value, so its value length
    // is 0 and the children follow the key.
    strings.text = true;
    VerNode t;
    t.key = utf8_to_utf16(table);
    t.text = true;
    t.children = {text_node("FileDescription", "Windows system library"),
                  text_node("FileVersion", version), text_node("InternalName", name),
                  text_node("OriginalFilename", name), text_node("ProductVersion", version)};
    strings.children.push_back(std::move(t));
    VerNode vars;
    vars.key = u"VarFileInfo";
    vars.text = true;
    VerNode translation;
    translation.key = u"Translation";
    translation.bytes = {static_cast<uint8_t>(lang), static_cast<uint8_t>(lang >> 8), 0xB0, 0x04};
    vars.children.push_back(std::move(translation));
    root.children = {std::move(strings), std::move(vars)};
    std::vector<uint8_t> out;
    write_node(out, root);
    return out;
}

// ---- reading a block ----

struct NodeView {
    size_t start = 0, end = 0; // the node's bytes
    std::u16string key;
    uint16_t value_length = 0, type = 0;
    size_t value = 0;    // offset of the value
    size_t children = 0; // offset of the first child
};

// Reads the node at offset `at`, which must end by limit. Offsets count from the start of the
// block. Key characters are appended, so n has to be a fresh NodeView; on failure it may be partly
// filled.
bool read_node(const ByteView& v, size_t at, size_t limit, NodeView& n) {
    uint16_t length;
    // A length below 6 could not cover the three header words, and a length of 0 would leave
    // walk's child loop on the same offset forever.
    if (!v.u16(at, length) || !v.u16(at + 2, n.value_length) || !v.u16(at + 4, n.type) ||
        length < 6 || at + length > limit)
        return false;
    n.start = at;
    n.end = at + length;
    size_t off = at + 6;
    for (;;) {
        uint16_t c;
        if (off + 2 > n.end || !v.u16(off, c))
            return false;
        off += 2;
        if (!c)
            break;
        n.key.push_back(static_cast<char16_t>(c));
    }
    // Both offsets are clamped to the node's end, so a value length that claims too much gives a
    // shorter value and no children, not offsets beyond the node.
    n.value = std::min(align4(off), n.end);
    const size_t value_bytes = n.type == 1 ? size_t(n.value_length) * 2 : n.value_length;
    n.children = std::min(align4(n.value + std::min(value_bytes, n.end - n.value)), n.end);
    return true;
}

bool key_equal(const std::u16string& a, const std::string& b_utf8) {
    return res_fold(a) == res_fold(utf8_to_utf16(b_utf8));
}

struct Hit {
    NodeView node;
    size_t bytes; // value bytes within the node
};

// Walks "\A\B\C" from the root node; false when a component is missing.
bool walk(const ByteView& v, size_t block_size, const std::string& path, Hit& hit) {
    NodeView node;
    // A path that is empty or only backslashes names no component and yields the root itself.
    if (!read_node(v, 0, block_size, node))
        return false;
    size_t pos = 0;
    int depth = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == '\\')
            ++pos;
        if (pos >= path.size())
            break;
        size_t end = path.find('\\', pos);
        const std::string part = path.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? path.size() : end;
        // Paths of up to eight components are followed; a ninth fails.
        if (++depth > 8)
            return false;
        bool found = false;
        // The first child with a matching key wins. A malformed child ends the whole search, even
        // if a later sibling would match.
        for (size_t at = node.children; at < node.end;) {
            NodeView child;
            if (!read_node(v, at, node.end, child))
                return false;
            if (key_equal(child.key, part)) {
                node = std::move(child);
                found = true;
                break;
            }
            at = align4(child.end);
        }
        if (!found)
            return false;
    }
    hit.node = node;
    const size_t declared = node.type == 1 ? size_t(node.value_length) * 2 : node.value_length;
    // The declared size is cut to what the node really holds after its value offset.
    hit.bytes = std::min(declared, node.end - node.value);
    return true;
}

// The version resource of a file by Windows name: a system library's own block, else the
// VERSIONINFO resource of the file loaded as data.
std::vector<uint8_t> version_resource(LPCSTR file_name) {
    if (!file_name || !*file_name)
        throw ResFailure{ERROR_INVALID_PARAMETER};
    HMODULE m = LoadLibraryExA(file_name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!m) {
        const DWORD e = GetLastError();
        throw ResFailure{e == ERROR_MOD_NOT_FOUND ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : e};
    }
    // Unloads the module on every way out, throws included. The returned vectors own their bytes,
    // so nothing points into the module afterwards.
    struct Release {
        HMODULE m;
        ~Release() { FreeLibrary(m); }
    } release{m};
    const std::string system = module_system_name(m);
    if (!system.empty())
        return system_block(system);
    // Every lookup failure becomes one code, whether the file has no resources at all or just
    // lacks this entry.
    try {
        auto tree = module_resources(m);
        const ResEntry& e = res_find(*tree, res_id_number(16), res_id_number(1));
        return std::vector<uint8_t>(e.data, e.data + e.size);
    } catch (const ResFailure&) {
        throw ResFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
    }
}

// Size of the caller's buffer: padded block, 8 bytes of marker and size, then the ANSI area. A
// block of 90 bytes needs 92 + 8 + 90 = 190.
size_t total_size(size_t block) {
    return align4(block) + 8 + block;
}

// Turns exceptions into the last error and the given fail value, so none leaves an exported
// function.
template <class T, class F> T run(T fail, F&& body) noexcept {
    try {
        return body();
    } catch (const ResFailure& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
    if (handle)
        *handle = 0;
    // The whole block is built just to measure it, by the same route as GetFileVersionInfoA, so
    // the two agree on the size.
    return run<DWORD>(
        0, [&] { return static_cast<DWORD>(total_size(version_resource(fileName).size())); });
}

WL_API BOOL WINAPI GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD size, LPVOID data) {
    return run<BOOL>(FALSE, [&] {
        if (!data)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        const std::vector<uint8_t> block = version_resource(fileName);
        auto* out = static_cast<uint8_t*>(data);
        // Checked before the first write, so a buffer that is too small stays untouched.
        if (size < total_size(block.size()))
            throw ResFailure{ERROR_INSUFFICIENT_BUFFER};
        std::memcpy(out, block.data(), block.size());
        const size_t marker = align4(block.size());
        std::memset(out + block.size(), 0, marker - block.size());
        // Stores the ANSI area's size, which VerQueryValueA uses as its bound when placing texts.
        const uint32_t room = static_cast<uint32_t>(block.size());
        std::memcpy(out + marker, &kAnsiMarker, 4);
        std::memcpy(out + marker + 4, &room, 4);
        return TRUE;
    });
}

WL_API BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length) {
    return run<BOOL>(FALSE, [&] {
        if (!block || !subBlock || !buffer)
            throw ResFailure{ERROR_INVALID_PARAMETER};
        *buffer = nullptr;
        if (length)
            *length = 0;
        auto* base = static_cast<uint8_t*>(const_cast<void*>(block));
        // The caller passes no size, so it is taken from the root node's length field, low byte
        // first.
        const size_t block_size = static_cast<size_t>(base[0] | base[1] << 8);
        const ByteView v(base, block_size);
        Hit hit;
        if (!walk(v, block_size, acp_to_utf8(subBlock), hit))
            throw ResFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
        // Binary values are returned as pointers into the caller's block and live as long as it
        // does. An empty one counts as not found.
        if (hit.node.type != 1) {
            if (hit.bytes == 0)
                throw ResFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
            *buffer = base + hit.node.value;
            if (length)
                *length = static_cast<UINT>(hit.bytes);
            return TRUE;
        }
        // A text: converted into the ANSI area at the same offset as its wide form.
        std::u16string text;
        // Stops at the first NUL or at the end of the value, so a text without a terminator is
        // read too.
        for (size_t i = 0; i + 2 <= hit.bytes; i += 2) {
            uint16_t c = 0;
            v.u16(hit.node.value + i, c);
            if (!c)
                break;
            text.push_back(static_cast<char16_t>(c));
        }
        const size_t marker = align4(block_size);
        uint32_t magic = 0, room = 0;
        std::memcpy(&magic, base + marker, 4);
        std::memcpy(&room, base + marker + 4, 4);
        if (magic != kAnsiMarker)
            throw ResFailure{ERROR_INVALID_DATA};
        const size_t at = hit.node.value;
        // The text may use its wide form's bytes plus 2, but not go past the area. With room 90
        // and a value of 20 bytes at offset 76, space is min(14, 22) = 14.
        const size_t space = at < room ? std::min<size_t>(room - at, hit.bytes + 2) : 0;
        if (space == 0)
            throw ResFailure{ERROR_INSUFFICIENT_BUFFER};
        std::string ansi =
            utf8_to_acp(utf16_to_utf8(text.data(), static_cast<ptrdiff_t>(text.size())));
        // A conversion that does not fit is cut to leave one byte for the NUL.
        if (ansi.size() + 1 > space)
            ansi.resize(space - 1);
        char* out = reinterpret_cast<char*>(base + marker + 8 + at);
        std::memcpy(out, ansi.data(), ansi.size());
        out[ansi.size()] = 0;
        *buffer = out;
        // For texts the reported length counts ANSI bytes including the NUL.
        if (length)
            *length = static_cast<UINT>(ansi.size() + 1);
        return TRUE;
    });
}
