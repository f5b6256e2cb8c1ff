// INI files read and rewritten whole. A rewrite happens in place under an exclusive flock: it
// protects against other writers of this layer, not against a crash in the middle of a write.
#include "core/guard.h"
#include "paths.h"
#include "core/textconv.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winlayer {
namespace {

// Serves the Win32 profile calls by turning a file's text into Line records, searching them by
// section and key without regard to case, and joining the records back into text for a write.
// Readers go through ini_host, read_ini and parse; writers hand modify_ini a callback that edits
// the records and reports whether anything changed. The raw text of a record is what goes back to
// disk, so comments and untouched lines survive a rewrite, though their line ends become CR LF.
// Nothing is cached between calls, so each call sees the file as it stands then.
std::string ini_trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// The plain byte comparison settles the common case cheaply. Names it tells apart get a second
// comparison after conversion from the ANSI code page to UTF-8, so differing sizes or bytes alone
// don't make two names unequal.
bool ini_iequal(const std::string& a, const std::string& b) {
    if (a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0)
        return true;
    return name_iequal(acp_to_utf8(a), acp_to_utf8(b));
}

// join writes raw and nothing else, while searches look at name and value. Code that changes a
// value must therefore set raw too, or the change never reaches the file. Other covers blank
// lines, comments and whatever stands before the first section.
struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    std::string raw, name, value; // name: section or key name; value trimmed
    // Tells "key=" from a bare "key"; both have an empty value.
    bool has_value = false;
};

// Accepts any text and never fails. A final newline adds no empty record: "a\nb\n" gives two
// lines, because pos then equals the text size and the loop ends.
std::vector<Line> parse(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    // Lines ahead of the first header stay Other: a rewrite keeps them, but no key lookup can
    // match them.
    bool in_section = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        Line l;
        l.raw = text.substr(pos, end - pos);
        // The CR is dropped here because join adds CR LF to each line; keeping it would add one
        // more CR at every rewrite.
        if (!l.raw.empty() && l.raw.back() == '\r')
            l.raw.pop_back();
        pos = end + 1;
        std::string t = ini_trim(l.raw);
        if (!t.empty() && t[0] == '[') {
            // Text after the bracket is ignored and a missing bracket takes the rest of the line:
            // "[ a ] x" is named "a" and "[abc" is named "abc".
            size_t close = t.find(']');
            l.kind = Line::Section;
            l.name =
                ini_trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            in_section = true;
        } else if (in_section && !t.empty() && t[0] != ';') {
            l.kind = Line::Key;
            // The first equals sign splits the line, so "a = b = c" has the name "a" and the value
            // "b = c". Without one, eq is npos and the whole line becomes the name.
            size_t eq = t.find('=');
            l.name = ini_trim(t.substr(0, eq));
            if (eq != std::string::npos) {
                l.value = ini_trim(t.substr(eq + 1));
                l.has_value = true;
            }
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

std::string join(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
        out += l.raw;
        out += "\r\n";
    }
    return out;
}

// Host path of an INI file name; a bare name lives in C:\Windows.
bool ini_host(LPCSTR file, std::string& host) {
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A name with a slash, backslash or colon goes to host_path_a unchanged; "win.ini" has none of
    // them and becomes "C:\Windows\win.ini".
    std::string name = file;
    if (name.find_first_of("\\/:") == std::string::npos)
        name = "C:\\Windows\\" + name;
    return host_path_a(name.c_str(), host);
}

// The file's text, or nothing (last error 2 or 3) when it cannot be read.
std::optional<std::string> read_ini(const std::string& host) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The error code depends on whether the parent directory exists: for "/a/b/x.ini", stat
        // looks at "/a/b".
        std::string parent = host.substr(0, host.rfind('/'));
        struct stat st;
        SetLastError(stat(parent.c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // Waits for a writer inside modify_ini, which overwrites the text in place; without the lock a
    // reader could see new text followed by an old tail.
    flock(fd, LOCK_SH);
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Reads, changes and writes back the file under an exclusive lock; creates it when missing.
template <class F> BOOL modify_ini(LPCSTR file, F&& change) {
    // The callback gets the parsed lines and returns whether they changed. On false the file's
    // bytes are left alone and the call still succeeds, so deleting an absent key answers TRUE.
    std::string host;
    if (!ini_host(file, host))
        return FALSE;
    int fd = open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The lock must come before the read. If two writers read first and locked afterwards, the
    // second would write back text lacking the first one's change.
    flock(fd, LOCK_EX);
    std::string text;
    char buf[8192];
    ssize_t n;
    // The bytes gathered so far serve as the next read offset, so the descriptor's own position
    // plays no part in the read or in the write at offset 0.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    std::vector<Line> lines = parse(text);
    BOOL ok = TRUE;
    if (change(lines)) {
        std::string out = join(lines);
        // The write comes first and the cut second: going from 100 to 80 bytes, pwrite covers 0 to
        // 79 and ftruncate drops the old bytes 80 to 99. Empty text needs just the cut. A short
        // write counts as failure.
        ok = (out.empty() ||
              pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size())) &&
             ftruncate(fd, static_cast<off_t>(out.size())) == 0;
        if (!ok)
            SetLastError(ERROR_WRITE_FAULT);
    }
    // Closing the descriptor also drops the lock, so it has to follow the truncation.
    close(fd);
    return ok;
}

// Index range [begin, end) of a section's body lines; begin is the header's index + 1.
bool find_section(const std::vector<Line>& lines, const std::string& section, size_t& header,
                  size_t& end) {
    // The first section of that name wins, and a later one with the same name is not looked at.
    // With headers at 2 and 5, a match on the first gives header 2 and end 5. The outputs are left
    // as they were when nothing matches.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Section && ini_iequal(lines[i].name, section)) {
            header = i;
            end = i + 1;
            while (end < lines.size() && lines[end].kind != Line::Section)
                ++end;
            return true;
        }
    }
    return false;
}

// Removes one outer pair of equal quotes. A lone quote or a mixed pair such as "a' stays as it is.
std::string unquote(const std::string& v) {
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        return v.substr(1, v.size() - 2);
    return v;
}

// Needs a size of at least 1, since size - 1 would wrap at 0; GetPrivateProfileStringA checks this
// beforehand. The result leaves out the closing zero: "hello" into 4 bytes stores "hel" and
// answers 3.
DWORD copy_value(const std::string& v, LPSTR buf, DWORD size) {
    size_t n = v.size();
    if (n >= size) {
        memcpy(buf, v.data(), size - 1);
        buf[size - 1] = 0;
        return size - 1;
    }
    memcpy(buf, v.c_str(), n + 1);
    return static_cast<DWORD>(n);
}

// Zero-separated list with a second zero at the end; truncation answers size - 2.
DWORD copy_list(const std::vector<std::string>& items, LPSTR buf, DWORD size) {
    // Below 2 the size - 2 further down would wrap. One byte must still exist for the zero, which
    // the callers make sure of.
    if (size < 2) {
        buf[0] = 0;
        return 0;
    }
    size_t at = 0;
    for (const std::string& it : items) {
        // One byte stays reserved for the list's closing zero. With size 8 and the items "abc" and
        // "def", the first ends at 4; the second would reach 8, above 7, so its three bytes are
        // copied, the last is overwritten by a zero, and the result is 6. Since at never exceeds
        // size - 1, room can't wrap.
        if (at + it.size() + 1 > size - 1) {
            size_t room = size - 1 - at;
            memcpy(buf + at, it.data(), std::min(room, it.size()));
            buf[size - 2] = 0;
            buf[size - 1] = 0;
            return size - 2;
        }
        memcpy(buf + at, it.c_str(), it.size() + 1);
        at += it.size() + 1;
    }
    // The count takes in each item's own zero but not this one; an empty list answers 0.
    buf[at] = 0;
    return static_cast<DWORD>(at);
}

// The value of a key, when the file and the key exist.
std::optional<std::string> lookup(LPCSTR section, LPCSTR key, LPCSTR file) {
    // Returns the first matching key's value trimmed but with its quotes, which a caller strips if
    // it needs to. A key without an equals sign yields an empty string, not nothing.
    std::string host;
    if (!section || !key || !ini_host(file, host))
        return std::nullopt;
    auto text = read_ini(host);
    if (!text)
        return std::nullopt;
    std::vector<Line> lines = parse(*text);
    size_t header = 0, end = 0;
    if (!find_section(lines, section, header, end))
        return std::nullopt;
    for (size_t i = header + 1; i < end; ++i)
        if (lines[i].kind == Line::Key && ini_iequal(lines[i].name, key))
            return lines[i].value;
    return std::nullopt;
}

// A null key removes the section whatever value holds, a null value removes the key, and otherwise
// the key is set. Deleting something absent reports no change, so modify_ini skips the write.
BOOL write_value(LPCSTR section, LPCSTR key, const std::string* value, LPCSTR file) {
    return modify_ini(file, [&](std::vector<Line>& lines) {
        size_t header = 0, end = 0;
        bool found = find_section(lines, section, header, end);
        if (!key) { // delete the section
            if (!found)
                return false;
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(header),
                        lines.begin() + static_cast<ptrdiff_t>(end));
            return true;
        }
        if (!value) { // delete the key
            if (!found)
                return false;
            bool changed = false;
            // Runs from the end backwards because an erase shifts the lines behind it; the indexes
            // still to visit stay valid. This removes every duplicate of the key in the section,
            // while setting a value changes the first one alone.
            for (size_t i = end; i-- > header + 1;)
                if (lines[i].kind == Line::Key && ini_iequal(lines[i].name, key)) {
                    lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
                    changed = true;
                }
            return changed;
        }
        Line l;
        l.kind = Line::Key;
        l.name = key;
        l.value = *value;
        if (!found) {
            Line s;
            s.kind = Line::Section;
            s.name = section;
            s.raw = "[" + std::string(section) + "]";
            lines.push_back(s);
            l.raw = std::string(key) + "=" + *value;
            lines.push_back(l);
            return true;
        }
        for (size_t i = header + 1; i < end; ++i)
            if (lines[i].kind == Line::Key && ini_iequal(lines[i].name, key)) {
                // Keeps the file's spelling of the key but not its spacing: setting "name" on
                // "Name = old" gives "Name=new".
                lines[i].raw = lines[i].name + "=" + *value;
                lines[i].value = *value;
                return true;
            }
        // A new key goes above the section's trailing blank lines, so the gap before the next
        // header remains. With the header at 0, a key at 1, a blank at 2 and the next header at 3,
        // the key is inserted at 2.
        size_t at = end;
        while (at > header + 1 && ini_trim(lines[at - 1].raw).empty())
            --at;
        l.raw = std::string(key) + "=" + *value;
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), l);
        return true;
    });
}

// A bare name, so ini_host places it in C:\Windows. The callers' temporary string lives until
// their full expression ends, which keeps c_str() valid throughout the forwarded call.
std::string win_ini() {
    return "win.ini";
}

// Takes both letter cases, although WritePrivateProfileStructA writes upper case; -1 marks any
// other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

// Reads the whole file (flock shared) and looks the key up ignoring case.
WL_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf,
                                             DWORD size, LPCSTR file) {
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        if (!buf || size == 0)
            return 0;
        std::string host;
        std::optional<std::string> text;
        if (ini_host(file, host))
            text = read_ini(host);
        // Saved before parsing and copying, which could change the last error. It is put back only
        // when the file gave no text, so the caller learns why it got a default or an empty list.
        DWORD err = GetLastError();
        std::vector<Line> lines = text ? parse(*text) : std::vector<Line>();
        // A null section lists the section names, and a null key lists the key names of one
        // section. The default plays no part here: a missing file or section gives an empty list.
        if (!section || !key) {
            std::vector<std::string> items;
            size_t header = 0, end = lines.size();
            if (!section) {
                for (const Line& l : lines)
                    if (l.kind == Line::Section)
                        items.push_back(l.name);
            } else if (find_section(lines, section, header, end)) {
                for (size_t i = header + 1; i < end; ++i)
                    if (lines[i].kind == Line::Key)
                        items.push_back(lines[i].name);
            }
            DWORD n = copy_list(items, buf, size);
            if (!text)
                SetLastError(err);
            return n;
        }
        std::optional<std::string> value;
        size_t header = 0, end = 0;
        // The search stops at the first match. A key present with an empty value answers an empty
        // string, since value is then set and the default is not used.
        if (find_section(lines, section, header, end))
            for (size_t i = header + 1; i < end && !value; ++i)
                if (lines[i].kind == Line::Key && ini_iequal(lines[i].name, key))
                    value = unquote(lines[i].value);
        if (!value) {
            // Trailing spaces of the default are dropped, but not tabs, and its quotes stay: "abc
            // " becomes "abc". A null default counts as empty.
            std::string d = def ? def : "";
            while (!d.empty() && d.back() == ' ')
                d.pop_back();
            value = d;
            if (!text)
                SetLastError(err);
        }
        return copy_value(*value, buf, size);
    });
}

// Rewrites the file with the key replaced, added, or removed.
WL_API BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value,
                                              LPCSTR file) {
    return guarded(FALSE, [&]() -> BOOL {
        if (!section && !key && !value)
            return TRUE; // flush: every write already went to the file
        if (!section) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string v = value ? value : "";
        // The null pointer carries the difference between deleting the key and storing an empty
        // value, which writes "key=".
        return write_value(section, key, value ? &v : nullptr, file);
    });
}

// Decimal number at the start of the value.
WL_API UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file) {
    return guarded(static_cast<UINT>(def), [&]() -> UINT {
        auto v = lookup(section, key, file);
        // The default answers for a missing key or an empty value. A value that starts with no
        // digit gives 0 instead, and "12abc" gives 12.
        if (!v || v->empty())
            return static_cast<UINT>(def);
        std::string s = unquote(*v);
        const char* p = s.c_str();
        bool neg = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        // The bound stops the loop once n reaches 2^32, so one more digit on a smaller n still
        // fits in 64 bits. The result is the low 32 bits: "-5" gives 4294967291, which reads as -5
        // in an INT.
        uint64_t n = 0;
        while (*p >= '0' && *p <= '9' && n < 0x100000000ULL)
            n = n * 10 + static_cast<uint64_t>(*p++ - '0');
        UINT r = static_cast<UINT>(n);
        return neg ? 0u - r : r;
    });
}

// The section's key lines as "key=value".
WL_API DWORD WINAPI GetPrivateProfileSectionA(LPCSTR section, LPSTR buf, DWORD size, LPCSTR file) {
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        if (!buf || size == 0)
            return 0;
        if (!section) {
            SetLastError(ERROR_INVALID_PARAMETER);
            buf[0] = 0;
            return 0;
        }
        std::string host;
        std::vector<std::string> items;
        if (ini_host(file, host)) {
            if (auto text = read_ini(host)) {
                std::vector<Line> lines = parse(*text);
                size_t header = 0, end = 0;
                // Entries are rebuilt from the trimmed parts: "a = 1" is listed as "a=1", "c="
                // stays "c=" and a bare "b" stays "b". Comments and blank lines are left out, and
                // a missing file or section gives an empty list.
                if (find_section(lines, section, header, end))
                    for (size_t i = header + 1; i < end; ++i)
                        if (lines[i].kind == Line::Key)
                            items.push_back(lines[i].has_value
                                                ? lines[i].name + "=" + lines[i].value
                                                : lines[i].name);
            }
        }
        return copy_list(items, buf, size);
    });
}

// Replaces the section's body with the given lines.
WL_API BOOL WINAPI WritePrivateProfileSectionA(LPCSTR section, LPCSTR data, LPCSTR file) {
    return guarded(FALSE, [&]() -> BOOL {
        if (!section) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<Line> body;
        if (data) {
            std::string all;
            // The input is a run of zero-terminated strings closed by an empty one, so each step
            // skips a string and its zero.
            for (const char* p = data; *p; p += strlen(p) + 1)
                all += std::string(p) + "\n";
            // The made-up header puts parse inside a section; without it the lines would come out
            // as Other instead of Key. It is always the first record and is dropped again.
            body = parse("[x]\n" + all);
            body.erase(body.begin());
        }
        return modify_ini(file, [&](std::vector<Line>& lines) {
            size_t header = 0, end = 0;
            bool found = find_section(lines, section, header, end);
            // Null data removes the section with its header, whereas an empty list keeps the
            // header and empties the body.
            if (!data) {
                if (!found)
                    return false;
                lines.erase(lines.begin() + static_cast<ptrdiff_t>(header),
                            lines.begin() + static_cast<ptrdiff_t>(end));
                return true;
            }
            if (!found) {
                Line s;
                s.kind = Line::Section;
                s.name = section;
                s.raw = "[" + std::string(section) + "]";
                lines.push_back(s);
                lines.insert(lines.end(), body.begin(), body.end());
                return true;
            }
            // The header line stays as the file spells it. The old body goes entirely, comments
            // and blank lines included, before the new one takes its place.
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(header) + 1,
                        lines.begin() + static_cast<ptrdiff_t>(end));
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(header) + 1, body.begin(),
                         body.end());
            return true;
        });
    });
}

// Hex bytes and checksum; a wrong length (24) or checksum (13) fails.
WL_API BOOL WINAPI GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                            LPCSTR file) {
    return guarded(FALSE, [&]() -> BOOL {
        if (!section || !key || (!data && size)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto v = lookup(section, key, file);
        if (!v) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        // Two digits per byte plus two for the checksum: 4 bytes need 10 characters. The value is
        // not unquoted, so quotes would count towards the length. Widening before the addition
        // keeps the largest size from wrapping.
        if (v->size() != (static_cast<size_t>(size) + 1) * 2) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        // Decoding goes to a separate buffer, so the caller's data stays untouched until the
        // checksum has matched.
        std::vector<BYTE> bytes(size + 1);
        for (size_t i = 0; i <= size; ++i) {
            int hi = hex_digit((*v)[2 * i]), lo = hex_digit((*v)[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            bytes[i] = static_cast<BYTE>(hi * 16 + lo);
        }
        BYTE sum = 0;
        for (UINT i = 0; i < size; ++i)
            sum = static_cast<BYTE>(sum + bytes[i]);
        if (sum != bytes[size]) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        if (size)
            memcpy(data, bytes.data(), size);
        return TRUE;
    });
}

// Writes the bytes as upper-case hex and their checksum; null data deletes the key.
WL_API BOOL WINAPI WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                              LPCSTR file) {
    return guarded(FALSE, [&]() -> BOOL {
        if (!section || !key) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!data)
            return write_value(section, key, nullptr, file);
        static const char kHex[] = "0123456789ABCDEF";
        std::string hex;
        BYTE sum = 0;
        const BYTE* p = static_cast<const BYTE*>(data);
        // The loop takes one step past the data to emit the sum modulo 256 as the last byte; p is
        // not read on that step. The bytes 01 FF add up to 0x100 and are stored as "01FF00".
        for (UINT i = 0; i <= size; ++i) {
            BYTE b = i < size ? p[i] : sum;
            if (i < size)
                sum = static_cast<BYTE>(sum + b);
            hex += kHex[b >> 4];
            hex += kHex[b & 15];
        }
        return write_value(section, key, &hex, file);
    });
}

WL_API DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf,
                                      DWORD size) { // win.ini
    return GetPrivateProfileStringA(section, key, def, buf, size, win_ini().c_str());
}

WL_API BOOL WINAPI WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value) { // win.ini
    return WritePrivateProfileStringA(section, key, value, win_ini().c_str());
}

WL_API UINT WINAPI GetProfileIntA(LPCSTR section, LPCSTR key, INT def) { // win.ini
    return GetPrivateProfileIntA(section, key, def, win_ini().c_str());
}
