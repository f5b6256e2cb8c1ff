#include "config/option_values.h"

#include <cstring>

namespace scancore {

namespace {

// Readable up to its NUL, which comes within the first kTextBytes bytes. The probe reads only
// the pages the text spans; strnlen then stops at the NUL.
bool IsValidText(const char* text) {
    return text && !IsBadStringPtrA(text, kTextBytes) && ::strnlen(text, kTextBytes) < kTextBytes;
}

} // namespace

bool ReadText(uintptr_t value, Text& out) {
    const char* text = reinterpret_cast<const char*>(value);
    if (!IsValidText(text))
        return false;
    out.assign(text);
    return true;
}

bool ReadList(uintptr_t value, std::vector<Text>& members) {
    members.clear();
    const char* at = reinterpret_cast<const char*>(value);
    if (!at)
        return false;
    for (;;) {
        if (!IsValidText(at))
            return false;
        size_t length = std::strlen(at);
        if (length == 0)
            return true;
        members.emplace_back(at, length);
        at += length + 1;
    }
}

Text JoinList(const std::vector<Text>& members) {
    Text stored;
    for (const Text& m : members) {
        stored += m;
        stored += '\0';
    }
    stored += '\0';
    return stored;
}

std::vector<Text> SplitList(const Text& stored) {
    std::vector<Text> members;
    size_t at = 0;
    while (at < stored.size()) {
        size_t end = stored.find('\0', at);
        if (end == Text::npos)
            end = stored.size();
        if (end == at)
            break;
        members.push_back(stored.substr(at, end - at));
        at = end + 1;
    }
    return members;
}

Text ListForSubsystem(const Text& stored) {
    return stored.size() < 2 ? Text(2, '\0') : stored;
}

std::vector<Text> MembersToUtf8(const std::vector<Text>& members) {
    std::vector<Text> out;
    out.reserve(members.size());
    for (const Text& m : members)
        out.push_back(ToUtf8(m));
    return out;
}

namespace {

// Splits an ANSI path at its backslashes, stepping over multibyte characters so that a trail
// byte equal to '\' never splits.
std::vector<Text> Components(const Text& path) {
    std::vector<Text> parts(1);
    const char* p = path.c_str();
    while (*p) {
        const char* next = CharNextA(p);
        if (next == p)
            break;
        if (next - p == 1 && *p == '\\')
            parts.emplace_back();
        else
            parts.back().append(p, static_cast<size_t>(next - p));
        p = next;
    }
    return parts;
}

} // namespace

bool CanonicalMember(const Text& member, Text& out) {
    std::vector<Text> parts = Components(member);
    if (parts.size() == 1) {
        out = member;
        return true;
    }
    // The root stays as it is: "C:", "" (a path from the drive's root) or "", "", server,
    // share (a network path). What follows it is reduced.
    size_t root = 0;
    if (parts[0].size() == 2 && parts[0][1] == ':')
        root = 1;
    else if (parts[0].empty() && parts.size() > 2 && parts[1].empty())
        root = std::min<size_t>(parts.size(), 4);
    else if (parts[0].empty())
        root = 1;
    std::vector<Text> kept(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(root));
    for (size_t i = root; i < parts.size(); ++i) {
        const Text& part = parts[i];
        bool last = i + 1 == parts.size();
        if (part == ".") {
            if (last)
                kept.emplace_back();
            continue;
        }
        if (part == "..") {
            if (kept.size() > root && kept.back() != "..") {
                kept.pop_back();
                if (last)
                    kept.emplace_back();
                continue;
            }
            if (root > 0)
                return false;
        }
        kept.push_back(part);
    }
    Text name;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i)
            name += '\\';
        name += kept[i];
    }
    if (name.size() >= kTextBytes)
        return false;
    out = name;
    return true;
}

} // namespace scancore
