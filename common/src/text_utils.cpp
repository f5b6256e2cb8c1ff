// Text utilities: editing, searches, wildcard matches, splitting and counted strings.
#include "common/text_utils.h"

#include "common/str_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Fold { None, Upper, Lower };

// A text as its characters: one code per character (a double-byte character keeps both bytes,
// a single byte is folded as asked) and the byte offset of each, plus the end.
struct Units {
    // Comparisons run on code, while edits of the original text use at. Split gives at one element
    // more than code, so at[size()] is the text's byte length and a match that ends at the last
    // character still has a valid end offset.
    std::vector<uint16_t> code;
    std::vector<size_t> at;
    size_t size() const { return code.size(); }
};

// Folds by the system's ANSI rules, in a buffer of its own. Control characters are returned
// unchanged.
uint16_t FoldByte(unsigned char c, Fold fold) {
    if (fold == Fold::None || c < 0x20)
        return c;
    char b[2] = {static_cast<char>(c), 0};
    if (fold == Fold::Upper)
        CharUpperBuffA(b, 1);
    else
        CharLowerBuffA(b, 1);
    return static_cast<unsigned char>(b[0]);
}

// Reads up to the NUL or length, whichever comes first. Folding changes codes but never offsets,
// so positions found in a folded text are valid in the original.
Units Split(const char* s, Fold fold, size_t length = SIZE_MAX) {
    Units u;
    size_t i = 0;
    while (i < length && s[i]) {
        u.at.push_back(i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A lead byte with nothing after it becomes a unit of its own, so the scan never steps
        // over the terminating NUL.
        if (IsDBCSLeadByte(c) && i + 1 < length && s[i + 1]) {
            // lead bytes are 0x81 and above: a double-byte code never equals a single byte's
            u.code.push_back(
                static_cast<uint16_t>((c << 8) | static_cast<unsigned char>(s[i + 1])));
            i += 2;
        } else {
            u.code.push_back(FoldByte(c, fold));
            ++i;
        }
    }
    u.at.push_back(i);
    return u;
}

constexpr uint16_t kQuestion = '?';
constexpr uint16_t kStar = '*';

// A question mark stands for exactly one unit, so it covers a double-byte character whole.
bool UnitMatches(uint16_t t, uint16_t p, bool wildQ) {
    return t == p || (wildQ && p == kQuestion);
}

// Whether find matches the text at unit i; *end gets the unit after the match. With wildStar an
// asterisk skips ahead to the next occurrence of the unit after it.
bool MatchAt(const Units& t, size_t i, const Units& f, bool wildQ, bool wildStar, size_t* end) {
    size_t ti = i;
    for (size_t j = 0; j < f.size(); ++j) {
        // An asterisk at the end of find takes nothing: "ab*" on "abcd" ends after "ab".
        // Elsewhere, "a*c" on "abbc" skips both b's and ends at unit 4. The skip is not retried
        // further on if a later unit fails to match.
        if (wildStar && f.code[j] == kStar) {
            if (j + 1 == f.size())
                break;
            uint16_t next = f.code[j + 1];
            while (ti < t.size() && t.code[ti] != next)
                ++ti;
            if (ti == t.size())
                return false;
            continue;
        }
        if (ti >= t.size() || !UnitMatches(t.code[ti], f.code[j], wildQ))
            return false;
        ++ti;
    }
    *end = ti;
    return true;
}

// First unit i >= from where find matches; SIZE_MAX when none. Empty find: none.
size_t Search(const Units& t, size_t from, const Units& f, bool wildQ, bool wildStar, size_t* end) {
    if (f.size() == 0)
        return SIZE_MAX;
    // A start at or past the end finds nothing, so callers can pass the end of the previous match
    // without checking it.
    for (size_t i = from; i < t.size(); ++i)
        if (MatchAt(t, i, f, wildQ, wildStar, end))
            return i;
    return SIZE_MAX;
}

// Removes the bytes [from, to) of a terminated text.
void Cut(char* text, size_t from, size_t to) {
    // The ranges overlap, hence memmove, and the extra byte carries the NUL along.
    std::memmove(text + from, text + to, std::strlen(text + to) + 1);
}

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The sign is the reverse of strcmp: 1 when text sorts before pattern, -1 when after. A null text
// counts as the smaller one. The count is in characters, not bytes.
int CompareN(const char* text, const char* pattern, int count, Fold fold) {
    if (!text || !pattern)
        return text == pattern ? 0 : (text ? -1 : 1);
    Units t = Split(text, fold), p = Split(pattern, fold);
    for (int k = 0; k < count; ++k) {
        size_t i = static_cast<size_t>(k);
        // Past its end a text reads as 0, so a shorter text sorts before a longer one and two
        // texts that end together are equal whatever count remains.
        uint16_t tc = i < t.size() ? t.code[i] : 0;
        uint16_t pc = i < p.size() ? p.code[i] : 0;
        if (tc == 0 && pc == 0)
            return 0;
        // A question mark needs a character to stand for. "abc" against "a?d" is equal for count
        // 2, and gives 1 for count 3 because c is below d.
        if (pc == kQuestion && tc != 0)
            continue;
        if (tc != pc)
            return tc < pc ? 1 : -1;
    }
    return 0;
}

// Measures by seeking to the end and back, so the file must be seekable. At position 4 of a
// 20-byte file the result is 16.
long FileBytesLeft(FILE* file) {
    long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    long end = std::ftell(file);
    // here is not negative, so end < here also catches an ftell that failed with -1.
    if (std::fseek(file, here, SEEK_SET) != 0 || end < here)
        return -1;
    return end - here;
}

} // namespace

char* TrimLeft(char* text) {
    if (!text)
        return nullptr;
    size_t n = 0;
    while (IsBlankOrTab(text[n]))
        ++n;
    if (n)
        Cut(text, 0, n);
    return text;
}

char* TrimRight(char* text) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    while (n > 0 && IsBlankOrTab(text[n - 1]))
        text[--n] = '\0';
    return text;
}

// Takes at most one quote from each side, and each side on its own: a text with only an opening
// quote loses it. A lone quote is gone after the first step, which is why the length is measured
// afterwards.
char* StripQuotes(char* text) {
    if (!text)
        return nullptr;
    if (text[0] == '"')
        Cut(text, 0, 1);
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '"')
        text[n - 1] = '\0';
    return text;
}

// The buffer must have room for the length plus 3 bytes. The text moves up before the first
// character is written, or that character would be lost.
char* QuoteWith(char* text, char c) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    std::memmove(text + 1, text, n);
    text[0] = c;
    text[n + 1] = c;
    text[n + 2] = '\0';
    return text;
}

char* CutAtLineEnd(char* text) {
    // strcspn gives the full length when there is no line end, so the write then just repeats the
    // NUL.
    if (text)
        text[std::strcspn(text, "\r\n")] = '\0';
    return text;
}

// Checks whole characters because the second byte of a double-byte character can have the value of
// a backslash.
bool EndsWithBackslash(const char* path) {
    if (!path)
        return false;
    Units u = Split(path, Fold::None);
    return u.size() > 0 && u.code.back() == '\\';
}

// The buffer needs one spare byte when the backslash is missing. An empty path gives nullptr, not
// a lone backslash.
char* AppendBackslashPlain(char* path) {
    if (!path || !*path)
        return nullptr;
    size_t n = std::strlen(path);
    if (path[n - 1] != '\\') {
        path[n] = '\\';
        path[n + 1] = '\0';
    }
    return path;
}

// Matches do not overlap, since each search starts at the end of the previous match: "aa" occurs
// twice in "aaaa". An empty find gives 0.
int CountOccurrences(const char* text, const char* find) {
    if (!text || !find)
        return 0;
    Units t = Split(text, Fold::None), f = Split(find, Fold::None);
    int count = 0;
    size_t end = 0;
    for (size_t i = Search(t, 0, f, false, false, &end); i != SIZE_MAX;
         i = Search(t, end, f, false, false, &end))
        ++count;
    return count;
}

// Returns nullptr when nothing was removed, so do not assign the result back to the only pointer
// to the text.
char* RemoveFirstOccurrence(char* text, const char* find) {
    if (!text || !find)
        return nullptr;
    Units t = Split(text, Fold::None), f = Split(find, Fold::None);
    size_t end = 0;
    size_t i = Search(t, 0, f, false, false, &end);
    if (i == SIZE_MAX)
        return nullptr;
    Cut(text, t.at[i], t.at[end]);
    return text;
}

// Texts longer than MAX_PATH bytes are refused and left unchanged, as is the text when find does
// not occur.
bool RemoveSubstringOnce(char* text, const char* find, bool ignoreCase) {
    if (!text || !find || std::strlen(text) > MAX_PATH || std::strlen(find) > MAX_PATH)
        return false;
    Fold fold = ignoreCase ? Fold::Upper : Fold::None;
    Units t = Split(text, fold), f = Split(find, fold);
    size_t end = 0;
    size_t i = Search(t, 0, f, false, false, &end);
    if (i == SIZE_MAX)
        return false;
    Cut(text, t.at[i], t.at[end]);
    return true;
}

// Returns 0 whether or not something was removed; -1 is only for a null text.
int RemoveAllNoCase(char* text, const char* find) {
    if (!text)
        return -1;
    if (!find || !*find)
        return 0;
    // Each pass starts again from the beginning, so matches formed by a removal go too: with "ab",
    // the text "aabb" becomes "ab" and then empty. Every pass shortens the text, so the loop ends.
    while (true) {
        Units t = Split(text, Fold::Upper), f = Split(find, Fold::Upper);
        size_t end = 0;
        size_t i = Search(t, 0, f, false, false, &end);
        if (i == SIZE_MAX)
            return 0;
        Cut(text, t.at[i], t.at[end]);
    }
}

// Compacts in place: out never gets ahead of p. Works on bytes, not on characters.
int RemoveChar(char* text, char c) {
    if (!text)
        return 0;
    int removed = 0;
    char* out = text;
    for (char* p = text; *p; ++p) {
        if (*p == c)
            ++removed;
        else
            *out++ = *p;
    }
    *out = '\0';
    return removed;
}

// Three outcomes besides bad arguments: without a match *size becomes 0 and the result is false;
// with a buffer that is null or too small *size becomes the bytes needed and the result is false;
// otherwise the text is written and *size is its length with the NUL.
bool ReplaceAllInto(const char* text, const char* find, const char* replacement, char* output,
                    DWORD* size) {
    if (!text || !find || !replacement || !size)
        return false;
    Units t = Split(text, Fold::None), f = Split(find, Fold::None);
    std::vector<std::pair<size_t, size_t>> spans; // byte ranges
    size_t end = 0;
    // All spans come from the original text, so a replacement that itself contains find is not
    // replaced again.
    for (size_t i = Search(t, 0, f, false, false, &end); i != SIZE_MAX;
         i = Search(t, end, f, false, false, &end))
        spans.emplace_back(t.at[i], t.at[end]);
    if (spans.empty()) {
        *size = 0;
        return false;
    }
    size_t replacementLength = std::strlen(replacement);
    // Replacing "-" with "::" in "a-b-c" starts at 6 and adds 1 for each span, giving 8.
    size_t needed = std::strlen(text) + 1;
    for (const auto& s : spans)
        needed = needed - (s.second - s.first) + replacementLength;
    if (!output || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return false;
    }
    // The result is assembled apart from output, so output may be the same buffer as text.
    std::string out;
    size_t from = 0;
    for (const auto& s : spans) {
        out.append(text + from, s.first - from);
        out.append(replacement);
        from = s.second;
    }
    out.append(text + from);
    std::memcpy(output, out.c_str(), out.size() + 1);
    *size = static_cast<DWORD>(needed);
    return true;
}

// Question marks act as wildcards in both modes, asterisks only when case is ignored. Returns the
// number of replacements, and 0 still copies the text to output. A buffer that is too small is
// left unwritten.
int ReplaceAllEx(const char* text, char* output, DWORD outputSize, const char* find,
                 const char* replacement, bool caseSensitive) {
    if (!text || !output || !outputSize || !find || !*find || !replacement) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // One search both counts and replaces, so the size computed is the size written.
    Fold fold = caseSensitive ? Fold::None : Fold::Upper;
    Units t = Split(text, fold), f = Split(find, fold);
    std::vector<std::pair<size_t, size_t>> spans;
    size_t end = 0;
    // A find of "*" alone matches zero characters, so end equals i there. The step to i + 1 keeps
    // the search moving; without it the loop would never end.
    for (size_t i = Search(t, 0, f, true, !caseSensitive, &end); i != SIZE_MAX;
         i = Search(t, end > i ? end : i + 1, f, true, !caseSensitive, &end))
        spans.emplace_back(t.at[i], t.at[end]);
    size_t replacementLength = std::strlen(replacement);
    size_t needed = std::strlen(text) + 1;
    for (const auto& s : spans)
        needed = needed - (s.second - s.first) + replacementLength;
    if (outputSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    std::string out;
    size_t from = 0;
    for (const auto& s : spans) {
        out.append(text + from, s.first - from);
        out.append(replacement);
        from = s.second;
    }
    out.append(text + from);
    std::memcpy(output, out.c_str(), out.size() + 1);
    SetLastError(0);
    return static_cast<int>(spans.size());
}

// Overwrites the text from offset on with tail. The buffer must hold the kept part, the tail and
// its NUL. Offsets of 0 or less, or at or past the end, change nothing.
void ReplaceTailAt(char* text, const char* tail, int offset) {
    if (!text || !tail || offset <= 0)
        return;
    size_t length = std::strlen(text);
    if (static_cast<size_t>(offset) >= length)
        return;
    Units t = Split(text, Fold::None);
    size_t at = 0;
    // Backs up to the start of the character that covers offset, so none is cut in half: with a
    // double-byte character at bytes 2 and 3, offset 3 becomes 2.
    for (size_t i = 0; i < t.size() && t.at[i] <= static_cast<size_t>(offset); ++i)
        at = t.at[i];
    std::memmove(text + at, tail, std::strlen(tail) + 1);
}

// The dot is among the refused characters, so a name with an extension fails at its dot.
bool IsValidFileNameChar(char c) {
    return c != '\0' && !std::strchr("\\/:.*?\"<>|", c);
}

bool IsExecutableExtension(const char* path) {
    if (!path)
        return false;
    size_t n = std::strlen(path);
    if (n < 4)
        return false;
    // Compares just the last four bytes, which the length check above makes available; case is
    // ignored.
    const char* ext = path + n - 4;
    for (const char* e : {".exe", ".com", ".vxd", ".scr"})
        if (_stricmp(ext, e) == 0)
            return true;
    return false;
}

const char* FindNoCase(const char* text, const char* find) {
    if (!text || !find)
        return nullptr;
    Units t = Split(text, Fold::Upper), f = Split(find, Fold::Upper);
    size_t end = 0;
    size_t i = Search(t, 0, f, false, false, &end);
    // The offset was found in the folded copy but points into the caller's text, so the returned
    // pointer lives as long as that text.
    return i == SIZE_MAX ? nullptr : text + t.at[i];
}

const char* FindWithWildcardQ(const char* text, const char* find) {
    if (!text || !find)
        return nullptr;
    Units t = Split(text, Fold::None), f = Split(find, Fold::None);
    size_t end = 0;
    size_t i = Search(t, 0, f, true, false, &end);
    return i == SIZE_MAX ? nullptr : text + t.at[i];
}

// Question marks and asterisks both act as wildcards here, with the forward-only asterisk of
// MatchAt. The result points to where the match begins.
const char* FindWildcardNoCase(const char* text, const char* find) {
    if (!text || !find)
        return nullptr;
    Units t = Split(text, Fold::Upper), f = Split(find, Fold::Upper);
    size_t end = 0;
    size_t i = Search(t, 0, f, true, true, &end);
    return i == SIZE_MAX ? nullptr : text + t.at[i];
}

int CompareWildcardN(const char* text, const char* pattern, int count) {
    return CompareN(text, pattern, count, Fold::None);
}

int CompareWildcardNoCaseN(const char* text, const char* pattern, int count) {
    return CompareN(text, pattern, count, Fold::Upper);
}

// The whole text must match, not just a part. An empty pattern or text never matches, not even
// with "*".
bool MatchPattern(const char* pattern, const char* text, bool caseSensitive) {
    if (!pattern || !*pattern || !text || !*text)
        return false;
    Fold fold = caseSensitive ? Fold::None : Fold::Upper;
    Units p = Split(pattern, fold), t = Split(text, fold);
    // Pieces between asterisks; question marks right after asterisks are skipped with them.
    std::vector<Units> pieces(1);
    // "a*?b*c" becomes the pieces "a", "b" and "c". An asterisk at either end leaves an empty
    // piece there, which matches anywhere.
    for (size_t j = 0; j < p.size(); ++j) {
        if (p.code[j] == kStar) {
            while (j + 1 < p.size() && (p.code[j + 1] == kStar || p.code[j + 1] == kQuestion))
                ++j;
            pieces.emplace_back();
            continue;
        }
        pieces.back().code.push_back(p.code[j]);
    }
    auto matchesAt = [&](const Units& piece, size_t at) {
        if (at + piece.size() > t.size())
            return false;
        for (size_t k = 0; k < piece.size(); ++k)
            if (!UnitMatches(t.code[at + k], piece.code[k], true))
                return false;
        return true;
    };
    // A single piece means there was no asterisk, so the lengths have to agree as well.
    if (pieces.size() == 1)
        return pieces[0].size() == t.size() && matchesAt(pieces[0], 0);
    // The first piece at the start, the last at the end, the others each at their leftmost
    // place after the one before: a glob match without backtracking.
    if (!matchesAt(pieces[0], 0))
        return false;
    size_t pos = pieces[0].size();
    for (size_t k = 1; k + 1 < pieces.size(); ++k) {
        const Units& piece = pieces[k];
        size_t at = pos;
        while (at + piece.size() <= t.size() && !matchesAt(piece, at))
            ++at;
        if (at + piece.size() > t.size())
            return false;
        pos = at + piece.size();
    }
    const Units& last = pieces.back();
    // The length test keeps the last piece from overlapping those before it: "ab*ba" does not
    // match "aba", since 2 + 2 is more than 3.
    return t.size() >= pos + last.size() && matchesAt(last, t.size() - last.size());
}

// Matches the whole text as MatchPattern does, but with other rules for question marks, and an
// empty pattern matches an empty text.
bool MatchWildcardNoCase(const char* pattern, const char* text) {
    if (!pattern || !text)
        return false;
    Units p = Split(pattern, Fold::Lower), t = Split(text, Fold::Lower);
    const size_t m = p.size(), n = t.size();
    // match[pi][ti]: pattern from pi matches text from ti; filled from the ends backwards, so
    // every case costs O(1) and the whole match O(m x n).
    std::vector<uint8_t> match((m + 1) * (n + 1), 0), star((m + 1) * (n + 1), 0);
    auto M = [&](size_t pi, size_t ti) -> uint8_t& { return match[pi * (n + 1) + ti]; };
    auto S = [&](size_t pi, size_t ti) -> uint8_t& { return star[pi * (n + 1) + ti]; };
    M(m, n) = 1;
    for (size_t pi = m; pi-- > 0;) {
        uint16_t c = p.code[pi];
        size_t run = 1;
        // A run of equal wildcards is handled as one: several asterisks act like one, and the
        // length of a run of question marks decides its meaning.
        while (pi + run < m && p.code[pi + run] == c && (c == kQuestion || c == kStar))
            ++run;
        for (size_t ti = n + 1; ti-- > 0;) {
            bool ok;
            if (c == kStar) {
                size_t rest = pi + run;
                if (rest == m) {
                    ok = true; // trailing asterisks match the rest, the end included
                } else {
                    // some k in [ti, n) with the rest of the pattern matching from k
                    S(pi, ti) = (ti < n && M(rest, ti)) || (ti < n && S(pi, ti + 1));
                    // An asterisk with more pattern after it needs at least one character left for
                    // that rest, so "a*?" does not match "a".
                    ok = S(pi, ti);
                }
            } else if (c == kQuestion) {
                if (run == 1)
                    ok = M(pi + 1, ti) || (ti < n && M(pi + 1, ti + 1));
                else
                    ok = ti + run <= n && M(pi + run, ti + run);
            } else {
                ok = ti < n && t.code[ti] == c && M(pi + 1, ti + 1);
            }
            M(pi, ti) = ok;
        }
    }
    return M(0, 0) != 0;
}

// Empty pieces are dropped, so "a,,b" adds just "a" and "b". Entries are appended to what the list
// already holds.
int SplitByChars(TStrList* list, const char* text, const char* separators) {
    if (!list || !text || !separators)
        return -1;
    Units t = Split(text, Fold::None);
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        // The end of the text counts as a separator, so the last piece is added too. Double-byte
        // characters are excluded, so a second byte equal to a separator does not split them.
        bool sep = i == t.size() || (t.code[i] < 0x100 && t.code[i] != 0 &&
                                     std::strchr(separators, static_cast<char>(t.code[i])));
        if (!sep)
            continue;
        if (t.at[i] > t.at[start])
            list->Add(std::string(text + t.at[start], text + t.at[i]));
        start = i + 1;
    }
    return 0;
}

// Unlike SplitByChars this keeps empty pieces, so "a,,b" adds three entries; only an empty text
// adds none.
int SplitQuotedList(TStrList* list, const char* text, const char* separators) {
    if (!list || !text || !separators)
        return -1;
    if (!*text)
        return 0;
    Units t = Split(text, Fold::None);
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= t.size(); ++i) {
        // Separators between quotes do not split. After a quote that is not closed, the rest of
        // the text is one piece.
        if (i < t.size() && t.code[i] == '"')
            quoted = !quoted;
        bool sep = i == t.size() || (!quoted && t.code[i] < 0x100 && t.code[i] != 0 &&
                                     std::strchr(separators, static_cast<char>(t.code[i])));
        if (!sep)
            continue;
        std::string piece(text + t.at[start], text + t.at[i]);
        piece.push_back('\0');
        // Blanks go first, so that the quotes stand at the ends where StripQuotes looks. Blanks
        // inside the quotes survive because no trim follows.
        TrimLeft(piece.data());
        TrimRight(piece.data());
        StripQuotes(piece.data());
        // The helpers shorten the text but not the string's size, so the piece is passed as a C
        // text that stops at its new NUL.
        list->Add(piece.c_str());
        start = i + 1;
    }
    return 0;
}

// Cuts the arguments off a command line whose path may contain blanks without quotes. It finds how
// far the leading directories exist and cuts at the first blank after them.
int CutCommandArguments(char* text) {
    if (!text)
        return -1;
    if (std::strlen(text) < 2) {
        text[0] = '\0';
        return 0;
    }
    size_t last = 0; // start of the last component reached
    // Only a drive or a double-backslash start is walked as a path; other commands end at their
    // first blank.
    bool path = (text[0] == '\\' && text[1] == '\\') || text[1] == ':';
    if (path) {
        Units t = Split(text, Fold::None);
        size_t i = (text[0] == '\\') ? 2 : 0;
        while (true) {
            size_t next = i;
            while (next < t.size() && t.code[next] != '\\')
                ++next;
            if (next >= t.size())
                break;
            std::string prefix(text, t.at[next]);
            char shortForm[MAX_PATH];
            // A drive such as "C:" is accepted without asking the system. For longer prefixes only
            // a nonzero result counts; the short name itself is not used.
            bool exists = prefix.size() == 2 && prefix[1] == ':'
                              ? true
                              : GetShortPathNameA(prefix.c_str(), shortForm, sizeof shortForm) != 0;
            if (!exists)
                break;
            // If "C:\Program Files" exists in "C:\Program Files\app.exe /s", last becomes 17, past
            // the blank in the directory name, and the cut falls before "/s".
            last = t.at[next] + 1;
            i = next + 1;
        }
    }
    if (char* blank = std::strchr(text + last, ' '))
        *blank = '\0';
    return 0;
}

// The array must end with a null pointer, and the array and its strings must come from malloc or
// calloc. The caller's pointer is reset, so a second call does nothing.
void FreeStringArray(char*** array) {
    if (!array || !*array)
        return;
    for (char** p = *array; *p; ++p)
        std::free(*p);
    std::free(*array);
    *array = nullptr;
}

// Writes a 4-byte length in the machine's byte order, then the bytes without a NUL. A null text is
// written like an empty one and reads back as empty.
bool WriteCountedString(FILE* file, const char* text) {
    if (!file)
        return false;
    uint32_t length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    // Length 0 is tested apart because fwrite returns 0 for items of size 0, which would look like
    // a failure.
    return std::fwrite(&length, 4, 1, file) == 1 &&
           (length == 0 || std::fwrite(text, length, 1, file) == 1);
}

// On success the caller owns *text and releases it with free; on a read failure *text is null.
bool ReadCountedString(FILE* file, char** text) {
    if (!file || !text)
        return false;
    *text = nullptr;
    uint32_t length = 0;
    if (std::fread(&length, 4, 1, file) != 1)
        return false;
    long left = FileBytesLeft(file);
    // Compares the length with what the file still holds before allocating, so a damaged length
    // cannot ask for a huge block. A length of 6 with 4 bytes left fails here. It also keeps
    // length + 1 from wrapping.
    if (left < 0 || length > static_cast<unsigned long>(left))
        return false;
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (!out)
        return false;
    if (length && std::fread(out, length, 1, file) != 1) {
        std::free(out);
        return false;
    }
    out[length] = '\0';
    *text = out;
    return true;
}

// Writes the count, then each string in counted form. A null array is written as count 0. After a
// failure the part already written stays in the file.
bool WriteStringArray(FILE* file, char** array) {
    if (!file)
        return false;
    uint32_t count = 0;
    if (array)
        while (array[count])
            ++count;
    if (std::fwrite(&count, 4, 1, file) != 1)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!WriteCountedString(file, array[i]))
            return false;
    return true;
}

bool ReadStringArray(FILE* file, char*** array) {
    if (!file || !array)
        return false;
    *array = nullptr;
    uint32_t count = 0;
    if (std::fread(&count, 4, 1, file) != 1)
        return false;
    // A count of 0 succeeds with a null *array, so callers must be ready for null after a true
    // result.
    if (count == 0)
        return true;
    long left = FileBytesLeft(file);
    // Each string takes at least its 4-byte length, so 20 bytes left allow at most 5 strings.
    if (left < 0 || count > static_cast<unsigned long>(left) / 4) // each string takes 4 bytes
        return false;
    // The zeroed extra slot is the end mark of the array. The zeroes also let FreeStringArray stop
    // at the first string not yet read when loading fails midway.
    char** out = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (!out)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadCountedString(file, &out[i])) {
            FreeStringArray(&out);
            return false;
        }
    }
    *array = out;
    return true;
}
