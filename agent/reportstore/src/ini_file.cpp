/*
 * Holds an INI file as a list of lines that is searched and edited in memory and written back
 * whole. Open sets the format mode and calls Load, which descrambles the bytes when needed, fills
 * the list and stores the path once all of that has worked; Save relies on that stored path. The
 * key functions build on FindSection and work with line indexes, which are good only until the
 * next insertion. Failures are kept as a code and a class, which Load clears and WriteKey consults
 * before it adds a section.
 */
#include "ini_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The operand is widened to int, so the cast is needed to drop the bits shifted above the byte:
// 0x01 becomes 0x40.
uint8_t RotateRight2(uint8_t b) {
    return uint8_t(b >> 2 | b << 6);
}
// Inverse of RotateRight2: 0x40 becomes 0x01.
uint8_t RotateLeft2(uint8_t b) {
    return uint8_t(b << 2 | b >> 6);
}

// The whole file through CreateFileA, other writers denied; false when it cannot be opened.
bool ReadWhole(const char* path, std::string& out, bool* readError) {
    *readError = false;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // False means the file could not be opened, while a failed read still gives true with
    // *readError set; Load treats the two differently.
    if (f == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char chunk[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f, chunk, sizeof chunk, &got, nullptr)) {
            *readError = true;
            break;
        }
        // A successful read of zero bytes marks the end of the file.
        if (got == 0)
            break;
        out.append(chunk, got);
    }
    CloseHandle(f);
    return true;
}

// Writes the bytes to "<path>.tmp", flushes and renames it over the path.
bool WriteAtomically(const char* path, const std::string& bytes) {
    // The temporary file lies beside the target, so the final step is a rename within one
    // directory.
    const std::string temp = std::string(path) + ".tmp";
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // A short write counts as failure, and the flush comes before the rename so that the new name
    // does not point to data still waiting in the cache.
    bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(f);
    // The handle was opened without delete sharing, so the rename would fail while it is open.
    CloseHandle(f);
    if (ok)
        ok = MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

bool StartsWithKey(const std::string& line, const char* key) {
    const size_t n = std::strlen(key);
    // The "=" must follow the key at once: "ab=1" and "a =1" do not match key "a". The length test
    // comes first and keeps line[n] inside the text.
    return line.size() > n && line.compare(0, n, key) == 0 && line[n] == '=';
}

} // namespace

bool ScrambleBuffer(uint8_t* b, size_t n) {
    if (n == 0 || !b)
        return false;
    if (n == 1) {
        b[0] = RotateRight2(uint8_t(b[0] ^ kIniScrambleKey));
        return true;
    }
    // Runs forward: each step puts the key on the right-hand byte, then mixes that result into the
    // left one. The bytes 5B 00 become 3F A7: 00 ^ A7 = A7, then 5B ^ A7 = FC, rotated right to
    // 3F. The last byte is keyed but not rotated.
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint8_t d = uint8_t(b[i + 1] ^ kIniScrambleKey);
        b[i] = RotateRight2(uint8_t(b[i] ^ d));
        b[i + 1] = d;
    }
    return true;
}

bool DescrambleBuffer(uint8_t* b, size_t n) {
    if (n == 0 || !b)
        return false;
    if (n == 1) {
        b[0] = uint8_t(RotateLeft2(b[0]) ^ kIniScrambleKey);
        return true;
    }
    // Must run backward, because b[i] has to be in its keyed form when b[i - 1] is recovered from
    // it, and loses the key only afterwards. For 3F A7: 3F rotated left is FC, FC ^ A7 = 5B, then
    // A7 ^ A7 = 00. Stopping at 1 keeps the unsigned index from wrapping.
    for (size_t i = n - 1; i >= 1; --i) {
        const uint8_t t = b[i];
        b[i - 1] = uint8_t(t ^ RotateLeft2(b[i - 1]));
        b[i] = uint8_t(t ^ kIniScrambleKey);
    }
    return true;
}

bool ExportText(TStrList& list, char* buffer, DWORD* size, bool crlf) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int count = list.Count();
    std::vector<std::string> lines;
    size_t needed = 0;
    for (int i = 0; i < count; ++i) {
        std::string s;
        if (list.GetString(i, s) < 0)
            return false;
        // In LF mode the extra byte is the separator, or the closing NUL for the last line: "a"
        // and "bc" need 2 + 3 = 5. In CR-LF mode every line has two end bytes and the NUL is added
        // after the loop: 3 + 4 + 1 = 8.
        needed += s.size() + (crlf ? 2 : 1);
        lines.push_back(std::move(s));
    }
    if (crlf)
        needed += 1;
    // The caller's capacity must be taken before *size is overwritten with the size needed.
    const DWORD capacity = *size;
    *size = static_cast<DWORD>(needed);
    if (!buffer || capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    char* p = buffer;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::memcpy(p, lines[i].data(), lines[i].size());
        p += lines[i].size();
        if (crlf) {
            *p++ = '\r';
            *p++ = '\n';
        } else if (i + 1 < lines.size()) {
            *p++ = '\n';
        }
    }
    *p = 0;
    return true;
}

CIniFile::CIniFile() : lines_(std::make_unique<TStrList>()) {}

// Returns false so that a caller can record the error and leave in one statement.
bool CIniFile::Fail(int code, int errorClass) {
    errorCode_ = code;
    errorClass_ = errorClass;
    return false;
}

// Starts with a new list and forgets the former scrambling state; the format mode must be set
// before Load, which decides by it.
void CIniFile::Open(const char* path, int formatMode, int flag) {
    lines_ = std::make_unique<TStrList>();
    formatMode_ = formatMode;
    flag_ = flag;
    scrambled_ = false;
    Load(path);
}

void CIniFile::Load(const char* path) {
    if (!path)
        return;
    errorCode_ = errorClass_ = 0;
    modified_ = false;
    if (!lines_) {
        Fail(1, 3);
        return;
    }
    // Paths that do not fit the path field are refused before anything is touched.
    if (std::strlen(path) >= sizeof(path_)) {
        Fail(4, 2);
        return;
    }
    lines_->Clear();
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        HANDLE f = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // If creation failed but the file exists now, someone else made it in between; that is
        // accepted and the list stays empty.
        if (f == INVALID_HANDLE_VALUE && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
            Fail(4, 2);
            return;
        }
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
        // In mode 0 a file created here counts as plain, whereas an empty file found on disk
        // counts as scrambled.
        scrambled_ = formatMode_ == 2;
    } else {
        std::string bytes;
        bool readError = false;
        // The return comes before path_ is set, so a new object cannot save its empty list over
        // the file being written.
        if (!ReadWhole(path, bytes, &readError))
            return; // someone writes it: an empty list, no error
        if (readError) {
            Fail(5, 2);
            return;
        }
        // The emptiness test stands before bytes[0] so that the first byte is looked at only when
        // there is one.
        scrambled_ = formatMode_ == 2 || (formatMode_ == 0 && (bytes.empty() || bytes[0] != '['));
        if (scrambled_) {
            DescrambleBuffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
            // The closing NUL (and anything a foreign writer left after one) is not text.
            bytes.resize(strnlen(bytes.data(), bytes.size()));
        }
        if (!lines_->LoadFromBuffer(bytes.data(), bytes.size())) {
            // Translates the list's error codes into this class's own pairs of code and class.
            const int code = lines_->ErrorCode();
            if (code == 1 || code == 3)
                Fail(1, 3);
            else if (code == 12)
                Fail(5, 2);
            else
                Fail(3, 2);
            return;
        }
    }
    // Stored last, so path_ names a file that was loaded; the length check above guarantees room
    // for the text and its NUL.
    std::memcpy(path_, path, std::strlen(path) + 1);
}

bool CIniFile::Save() {
    if (!lines_ || !*path_)
        return false;
    DWORD size = 0;
    // Only asks for the size, so the false result is expected and ignored.
    ExportText(*lines_, nullptr, &size, false);
    // An empty list is not written, which leaves the file on disk as it was.
    if (size == 0 || lines_->Count() == 0)
        return false;
    std::string text(size, '\0');
    if (!ExportText(*lines_, text.data(), &size, false))
        return false;
    std::string bytes;
    // The scrambled form keeps LF line ends and the closing NUL, at which Load cuts the text
    // again.
    if (scrambled_) {
        bytes = text; // closing NUL included
        ScrambleBuffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    } else {
        text.resize(size - 1);
        // The plain form gets CR-LF between lines and nothing after the last: "a\nbc" is written
        // as "a\r\nbc".
        for (char c : text) {
            if (c == '\n')
                bytes += "\r\n";
            else
                bytes += c;
        }
    }
    return WriteAtomically(path_, bytes);
}

// Accepts blanks around the brackets and a "#" comment after them: "  [a] # x" gives the name "a".
// "[]", "[a#b]" and "[a] x" are not headers.
bool CIniFile::IsSectionHeader(const std::string& line, std::string* name) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i >= line.size() || line[i] != '[')
        return false;
    ++i;
    if (i >= line.size() || line[i] == '#')
        return false;
    const size_t close = line.find(']', i);
    if (close == std::string::npos || close == i)
        return false;
    const std::string inner = line.substr(i, close - i);
    if (inner.find('#') != std::string::npos)
        return false;
    size_t j = close + 1;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t'))
        ++j;
    if (j < line.size() && line[j] != '#')
        return false;
    if (name)
        *name = inner;
    return true;
}

bool CIniFile::IsBlankOrComment(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t')
            continue;
        return c == '#' || c == ';';
    }
    // Reached when the text is empty or only blanks and tabs, which counts as blank.
    return true;
}

int CIniFile::FindSection(const char* name) {
    if (!lines_ || !name)
        return -1;
    const int count = lines_->Count();
    for (int from = 0; from < count;) {
        // Find only proposes lines containing a candidate; the header parse and the comparison of
        // the whole name decide, and a rejected line resumes the search behind it.
        const int at = lines_->Find(name, from, -1, false);
        if (at < 0)
            return -1;
        std::string line, inner;
        if (lines_->GetString(at, line) >= 0 && IsSectionHeader(line, &inner) &&
            _mbsicmp(reinterpret_cast<const unsigned char*>(inner.c_str()),
                     reinterpret_cast<const unsigned char*>(name)) == 0)
            return at;
        from = at + 1;
    }
    return -1;
}

int CIniFile::FindKey(const char* section, const char* key) {
    const int header = FindSection(section);
    if (header < 0 || !key)
        return -1;
    const int count = lines_->Count();
    for (int i = header + 1; i < count; ++i) {
        std::string line;
        if (lines_->GetString(i, line) < 0) {
            // Both a missing key and a failed read give -1; the recorded error is what tells them
            // apart.
            if (lines_->ErrorCode())
                Fail(7, 2);
            return -1;
        }
        // The next header ends the section, so a key of the same name further down is not
        // returned.
        if (IsSectionHeader(line))
            return -1;
        if (StartsWithKey(line, key))
            return i;
    }
    return -1;
}

// Appends to out without clearing it, comment lines included and empty lines left out. A missing
// section gives 0, as an empty one does; -1 means failure, and lines added before it stay in out.
int CIniFile::ReadSection(const char* section, TStrList& out) {
    const int header = FindSection(section);
    if (header < 0)
        return 0;
    int added = 0;
    const int count = lines_->Count();
    for (int i = header + 1; i < count; ++i) {
        std::string line;
        if (lines_->GetString(i, line) < 0) {
            Fail(8, 2);
            return -1;
        }
        if (IsSectionHeader(line))
            break;
        if (line.empty())
            continue;
        if (!out.Add(line)) {
            Fail(1, 3);
            return -1;
        }
        ++added;
    }
    return added;
}

bool CIniFile::WriteKey(const char* section, const char* key, const char* value) {
    if (!lines_ || !section || !key || !value)
        return Fail(1, 3);
    const std::string line = std::string(key) + "=" + value;
    const int at = FindKey(section, key);
    if (at >= 0) {
        if (!lines_->SetString(at, line))
            return Fail(2, 2);
    } else {
        const int header = FindSection(section);
        if (header >= 0) {
            // A new key goes directly under the header, ahead of the keys already there.
            if (!lines_->Insert(header + 1, line))
                return Fail(1, 3);
        } else if (errorCode_ == 0) {
            if (!lines_->Add(std::string("[") + section + "]") || !lines_->Add(line))
                return Fail(1, 3);
        } else {
            return false;
        }
    }
    // Only the list has changed so far; the file follows when the caller runs Save.
    modified_ = true;
    return true;
}
