// The string list of the common library.
#include "common/str_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The _mbs functions take unsigned char pointers, so texts pass through this cast before they are
// compared.
const unsigned char* U(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// Both texts are compared up to their first NUL under the multibyte code page, so a double-byte
// character counts as one character and case is ignored.
bool EqualNoCase(const std::string& a, const char* b) {
    return _mbsicmp(U(a.c_str()), U(b)) == 0;
}

// Folding happens in place on a copy, so the caller's entry keeps its case.
std::string Upper(const std::string& s) {
    std::string copy = s;
    _mbsupr(reinterpret_cast<unsigned char*>(copy.data()));
    return copy;
}

bool IsBlank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// One line of a line file: cut at its first NUL (entries are C texts), blanks trimmed.
std::string TrimmedLine(const char* begin, const char* end) {
    // With no NUL in the range, find returns end and nothing is cut. The bytes " a b \0x" come out
    // as "a b".
    end = std::find(begin, end, '\0');
    while (begin < end && IsBlank(*begin))
        ++begin;
    // The order of the test matters: end[-1] may be read only once end is known to lie after
    // begin. A line of blanks alone ends as an empty string.
    while (end > begin && IsBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

// Writes the bytes to a file beside the path and moves it over the path.
bool WriteReplacing(const char* path, const std::string& bytes, bool& opened) {
    // The temporary file lies in the same directory, so the move stays on one volume. MoveFileExA
    // is not given the flag that would let it copy across volumes.
    std::string temp = std::string(path) + ".tmp~";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // The caller uses opened to tell a file that could not be created from one that failed later.
    opened = file != INVALID_HANDLE_VALUE;
    if (!opened)
        return false;
    size_t done = 0;
    bool ok = true;
    // WriteFile may take fewer bytes than asked, so the loop goes on from done. A write that
    // succeeds with 0 bytes counts as a failure, otherwise the loop would never end. Empty bytes
    // skip the loop and give an empty file.
    while (ok && done < bytes.size()) {
        DWORD put = 0;
        ok = WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                       nullptr) &&
             put > 0;
        done += put;
    }
    // The flush stands before "&& ok" so that it runs after a failed write too. The new bytes
    // should reach the disk before the move replaces the old file.
    ok = FlushFileBuffers(file) && ok;
    // The handle was opened without sharing, so it has to be closed before the file can be moved
    // or deleted.
    CloseHandle(file);
    if (ok)
        ok = MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING);
    // On failure only the temporary file goes; the file at path still has its former content.
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

} // namespace

// The constructor does not throw when memory for the list runs out. It leaves list_ null and
// records the error, which is why the other methods test list_ or go through Valid before they
// touch entries.
TStrList::TStrList() {
    list_.reset(new (std::nothrow) List);
    if (!list_)
        Record(kStrListErrNoList, 3);
}

TStrList::~TStrList() = default;

// Returns false so that a bool method can record and fail in one statement. The stored pair also
// feeds the exceptions thrown by the methods that return strings.
bool TStrList::Record(int code, int errorClass) {
    code_ = code;
    class_ = errorClass;
    return false;
}

// False for a null list as well, so a caller that has passed this check may dereference both list_
// and Node(index).
bool TStrList::Valid(int index) const {
    return list_ && index >= 0 && index < static_cast<int>(list_->size());
}

int TStrList::Count() const {
    return list_ ? static_cast<int>(list_->size()) : 0;
}

// A bad index records an error and gives an iterator that must not be dereferenced, so callers
// check the index first.
TStrList::List::iterator TStrList::Node(int index) {
    if (!Valid(index)) {
        Record(kStrListErrIndex, 2);
        return list_ ? list_->end() : List::iterator();
    }
    int count = Count();
    // Walks from the nearer end. With 10 entries and index 8, 10 - 8 = 2 is less than 8, so two
    // steps back from end() replace eight steps forward.
    if (count - index < index) {
        auto it = list_->end();
        for (int i = count; i > index; --i)
            --it;
        return it;
    }
    auto it = list_->begin();
    std::advance(it, index);
    return it;
}

// A null text is stored as an empty entry, not refused.
bool TStrList::Add(const char* text) {
    return Add(std::string(text ? text : ""));
}

// Exceptions from the allocation stop here and become an error code, so callers need only test the
// result.
bool TStrList::Add(const std::string& text) {
    try {
        if (!list_)
            return Record(kStrListErrMemory, 3);
        list_->push_back(text);
        modified_ = true;
        return true;
    } catch (...) {
        return Record(kStrListErrMemory, 3);
    }
}

bool TStrList::Insert(int index, const char* text) {
    return Insert(index, std::string(text ? text : ""));
}

// An index at or past the end appends: index 7 in a list of 3 puts the text at position 3. Only a
// negative index or a missing list is refused.
bool TStrList::Insert(int index, const std::string& text) {
    if (index < 0 || !list_)
        return Record(kStrListErrIndex, 1);
    try {
        if (index >= Count())
            list_->push_back(text);
        else
            list_->insert(Node(index), text);
        return true;
    } catch (...) {
        return Record(kStrListErrMemory, 3);
    }
}

bool TStrList::Delete(int index) {
    if (!Valid(index))
        return Record(kStrListErrIndex, 1);
    list_->erase(Node(index));
    return true;
}

bool TStrList::Clear() {
    if (list_)
        list_->clear();
    modified_ = true;
    return true;
}

// Returns the length without the NUL, so the buffer needs one byte more. A null buffer just asks
// for the length, which lets a caller size the buffer first.
int TStrList::GetString(int index, char* buffer) {
    if (!Valid(index)) {
        Record(kStrListErrIndex, 2);
        return -1;
    }
    const std::string& entry = *Node(index);
    if (buffer)
        std::memcpy(buffer, entry.c_str(), entry.size() + 1);
    return static_cast<int>(entry.size());
}

// An empty entry gives 0 and a failure gives -1, so test for a negative result and not for zero.
int TStrList::GetString(int index, std::string& out) {
    if (!Valid(index)) {
        Record(kStrListErrIndex, 2);
        return -1;
    }
    try {
        out = *Node(index);
        return static_cast<int>(out.size());
    } catch (...) {
        Record(kStrListErrMemory, 3);
        return -1;
    }
}

// The inner call has just recorded the reason for its failure, and the exception carries that code
// and class.
std::string TStrList::GetString(int index) {
    std::string out;
    if (GetString(index, out) < 0)
        throw TStrListException(code_, class_);
    return out;
}

bool TStrList::SetString(int index, const char* text) {
    return SetString(index, std::string(text ? text : ""));
}

bool TStrList::SetString(int index, const std::string& text) {
    if (!Valid(index))
        return Record(kStrListErrIndex, 1);
    try {
        *Node(index) = text;
        return true;
    } catch (...) {
        return Record(kStrListErrReplace, 3);
    }
}

// The key is the text before the first equals sign, and its length is returned: "a=b=c" gives "a"
// and 1. An entry "=x" has an empty key and gives 0, while one without an equals sign fails with
// its own code.
int TStrList::GetKey(int index, std::string& out) {
    if (!Valid(index)) {
        Record(kStrListErrIndex, 1);
        return -1;
    }
    const std::string& entry = *Node(index);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
        Record(kStrListErrNoEquals, 2);
        return -1;
    }
    try {
        out.assign(entry, 0, eq);
    } catch (...) {
        Record(kStrListErrMemory, 3);
        return -1;
    }
    return static_cast<int>(eq);
}

// The buffer is written only on success and needs room for the key and its NUL; after -1 it holds
// what it held before.
int TStrList::GetKey(int index, char* buffer) {
    std::string key;
    int length = GetKey(index, key);
    if (length >= 0 && buffer)
        std::memcpy(buffer, key.c_str(), key.size() + 1);
    return length;
}

std::string TStrList::GetKey(int index) {
    std::string out;
    if (GetKey(index, out) < 0)
        throw TStrListException(code_, class_);
    return out;
}

// The value is everything after the first equals sign, later ones included: "a=b=c" gives "b=c"
// and 3. For "a=" the start position equals the entry's size, which assign accepts, and the value
// is empty.
int TStrList::GetValue(int index, std::string& out) {
    if (!Valid(index)) {
        Record(kStrListErrIndex, 2);
        return -1;
    }
    const std::string& entry = *Node(index);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
        Record(kStrListErrNoEquals, 2);
        return -1;
    }
    try {
        out.assign(entry, eq + 1);
    } catch (...) {
        Record(kStrListErrMemory, 3);
        return -1;
    }
    return static_cast<int>(out.size());
}

int TStrList::GetValue(int index, char* buffer) {
    std::string value;
    int length = GetValue(index, value);
    if (length >= 0 && buffer)
        std::memcpy(buffer, value.c_str(), value.size() + 1);
    return length;
}

// Case-sensitive search that returns the first match. It records no error when the key is absent.
int TStrList::FindKey(const char* key) {
    if (!key || !list_)
        return -1;
    size_t length = std::strlen(key);
    int index = 0;
    for (const std::string& entry : *list_) {
        // The size test comes first so that entry[length] exists. The last test requires the first
        // equals sign to stand right after the key: "a=b" does not match the entry "a=b=c", whose
        // key is "a".
        if (entry.size() > length && entry[length] == '=' && entry.compare(0, length, key) == 0 &&
            entry.find('=') == length)
            return index;
        ++index;
    }
    return -1;
}

// Despite its name this search ignores case. An entry without an equals sign is compared whole,
// since substr then takes the entire text.
int TStrList::FindKeyExact(const char* key) {
    if (!key || !list_)
        return -1;
    try {
        int index = 0;
        for (const std::string& entry : *list_) {
            std::string cut = entry.substr(0, entry.find('='));
            if (EqualNoCase(cut, key))
                return index;
            ++index;
        }
    } catch (...) {
        Record(kStrListErrMemory, 3);
    }
    return -1;
}

// Test the result, not the text: after a missing key, out is emptied only while code_ is 0 and
// otherwise keeps its content.
int TStrList::GetValueByKey(const std::string& key, std::string& out) {
    int index = FindKey(key);
    if (index < 0) {
        if (code_ == 0)
            out.clear();
        return -1;
    }
    return GetValue(index, out);
}

std::string TStrList::GetValueByKey(const std::string& key) {
    std::string out;
    if (GetValueByKey(key, out) < 0)
        throw TStrListException(code_, class_);
    return out;
}

// This overload looks the key up through FindKeyExact and so ignores case, unlike the overloads
// that take a std::string. The buffer must hold the value and its NUL.
int TStrList::GetValueByKey(const char* key, char* buffer) {
    int index = FindKeyExact(key);
    if (index < 0) {
        if (buffer && code_ == 0)
            *buffer = '\0';
        return -1;
    }
    return GetValue(index, buffer);
}

bool TStrList::SetValue(const char* key, const char* value) {
    return SetValue(std::string(key ? key : ""), std::string(value ? value : ""));
}

// Replaces the first entry with this key, whole, or appends a new one when there is none. The key
// is matched case-sensitively, so "A" and "a" can stand side by side.
bool TStrList::SetValue(const std::string& key, const std::string& value) {
    try {
        std::string entry = key + "=" + value;
        int index = FindKey(key);
        bool ok = index >= 0 ? SetString(index, entry) : Add(entry);
        if (ok)
            modified_ = true;
        return ok;
    } catch (...) {
        return Record(kStrListErrMemory, 3);
    }
}

bool TStrList::DeleteByKey(const char* key) {
    int index = FindKey(key);
    if (index < 0)
        return Record(kStrListErrIndex, 1);
    return Delete(index);
}

// A text that is not in the list gives false without recording an error, whereas DeleteByKey
// records one.
bool TStrList::DeleteText(const char* text) {
    int index = IndexOf(text);
    return index >= 0 && Delete(index);
}

int TStrList::IndexOf(const char* text) {
    if (!text || !list_)
        return -1;
    int index = 0;
    for (const std::string& entry : *list_) {
        if (EqualNoCase(entry, text))
            return index;
        ++index;
    }
    return -1;
}

// Searches for a substring in the entries from..to, both included. A to of -1 stands for the last
// entry, and bounds in reverse order are swapped. An empty list fails the index check.
int TStrList::Find(const char* text, int from, int to, bool caseSensitive) {
    if (to == -1)
        to = Count() - 1;
    if (!Valid(from) || !Valid(to)) {
        Record(kStrListErrIndex, 1);
        return -1;
    }
    // Cleared after the index check, so that -1 with code_ 0 means a valid search without a hit.
    code_ = 0;
    if (from > to)
        std::swap(from, to);
    if (!text)
        return -1;
    try {
        std::string wanted = caseSensitive ? std::string(text) : Upper(text);
        // One iterator moves along with the index; calling Node for each entry would walk the list
        // anew every time.
        auto it = Node(from);
        for (int index = from; index <= to; ++index, ++it) {
            const std::string& entry = *it;
            bool hit = caseSensitive ? entry.find(wanted) != std::string::npos
                                     : Upper(entry).find(wanted) != std::string::npos;
            if (hit)
                return index;
        }
    } catch (...) {
        Record(kStrListErrMemory, 3);
    }
    return -1;
}

// Binary search over low..high, both included. The entries must be in ascending _mbsicmp order,
// and among equal entries any one may be returned.
int TStrList::SortedIndexOf(const char* text, int low, int high) {
    if (!text)
        return -1;
    while (high >= 0 && low <= high) {
        if (!Valid(low) || !Valid(high))
            return -1;
        // For low 0 and high 4 this is 2; a text that sorts before that entry leaves 0..1. When
        // high drops to -1 the loop ends before Valid is asked.
        int middle = low + (high - low) / 2;
        int order = _mbsicmp(U(text), U(Node(middle)->c_str()));
        if (order == 0)
            return middle;
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return -1;
}

int TStrList::MaxLength() {
    size_t longest = 0;
    if (list_)
        for (const std::string& entry : *list_)
            longest = std::max(longest, entry.size());
    return static_cast<int>(longest);
}

// The old entries survive a file that cannot be opened or read, because the list is cleared only
// in LoadFromBuffer, after all bytes have arrived.
bool TStrList::LoadFromFile(const char* path) {
    if (!path)
        return Record(kStrListErrOpen, 2);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Record(kStrListErrOpen, 2);
    bool ok = false;
    try {
        LARGE_INTEGER size{};
        // The upper limit keeps the size within the DWORD that ReadFile takes.
        if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || size.QuadPart > 0x7FFFFFFF) {
            Record(kStrListErrRead, 2);
        } else {
            std::vector<char> bytes(static_cast<size_t>(size.QuadPart));
            size_t done = 0;
            bool read = true;
            // A read of 0 bytes before the expected size means the file ended early, and the load
            // fails instead of looping. An empty file skips the loop and loads as an empty list.
            while (read && done < bytes.size()) {
                DWORD got = 0;
                read = ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                                &got, nullptr) &&
                       got > 0;
                done += got;
            }
            if (!read)
                Record(kStrListErrRead, 2);
            else
                ok = LoadFromBuffer(bytes.data(), bytes.size());
        }
    } catch (...) {
        Record(kStrListErrMemory, 3);
    }
    // Placed after the try block so that the handle is closed on every path, exceptions included.
    CloseHandle(file);
    return ok;
}

// Replaces the current entries. If an Add fails midway, the lines added so far stay. A null
// pointer is accepted only with length 0.
bool TStrList::LoadFromBuffer(const char* bytes, size_t length) {
    Clear();
    if (!bytes)
        return length == 0;
    const char* p = bytes;
    const char* end = bytes + length;
    while (p < end) {
        const char* start = p;
        while (p < end && *p != '\n' && *p != '\r')
            ++p;
        const char* lineEnd = p;
        // CR, LF, CR LF and CR CR LF (an older writer's line end) each end one line.
        if (p < end && *p == '\n') {
            ++p;
        } else if (p < end && *p == '\r') {
            ++p;
            // "a\r\r\nb" gives "a" and "b", while "a\r\rb" gives "a", an empty entry and "b". A
            // line end at the very end of the buffer adds no empty entry.
            if (p < end && *p == '\n')
                ++p;
            else if (p + 1 < end && p[0] == '\r' && p[1] == '\n')
                p += 2;
        }
        if (!Add(TrimmedLine(start, lineEnd)))
            return false;
    }
    return true;
}

// Each entry gets a line end, the last one too. The whole text is built in memory first, so
// running out of memory leaves the disk untouched.
bool TStrList::SaveToFile(const char* path, bool crlf) {
    if (!path)
        return Record(kStrListErrOpen, 2);
    std::string bytes;
    try {
        if (list_)
            for (const std::string& entry : *list_) {
                bytes += entry;
                bytes += crlf ? "\r\n" : "\n";
            }
    } catch (...) {
        return Record(kStrListErrMemory, 3);
    }
    bool opened = false;
    if (!WriteReplacing(path, bytes, opened))
        return Record(opened ? kStrListErrWrite : kStrListErrOpen, 2);
    // Reached only when the new file is in place, so a failed save keeps the list marked as
    // modified.
    modified_ = false;
    return true;
}

// On entry *size is the buffer's capacity, and on return the bytes needed with the NUL. A null
// buffer therefore asks for the size. Failures go to SetLastError, not to Record.
bool TStrList::ToMultiString(char* buffer, DWORD* size, bool crlf) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Starts at 1 for the NUL. For "ab" and "c" with line feeds, 1 + 3 + 2 - 1 = 5; with CR LF
    // after each entry, 1 + 4 + 3 = 8.
    size_t needed = 1;
    if (list_) {
        for (const std::string& entry : *list_)
            needed += entry.size() + (crlf ? 2 : 1);
        if (!crlf && !list_->empty())
            --needed; // no line feed after the last entry
    }
    DWORD capacity = *size;
    *size = static_cast<DWORD>(needed);
    if (!buffer || capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    char* out = buffer;
    bool first = true;
    if (list_)
        for (const std::string& entry : *list_) {
            // Line feeds go between entries, matching the one subtracted above; the two must
            // change together or the buffer size no longer fits.
            if (!crlf && !first)
                *out++ = '\n';
            first = false;
            std::memcpy(out, entry.data(), entry.size());
            out += entry.size();
            if (crlf) {
                *out++ = '\r';
                *out++ = '\n';
            }
        }
    *out = '\0';
    return true;
}
