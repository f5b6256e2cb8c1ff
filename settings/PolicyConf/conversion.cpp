// Value readers and store writers of a conversion.
#include "conversion.h"

#include "value_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace policyconf {

namespace {

// Texts of every node of the path, in document order (nodes without content end the list).
std::vector<std::string> NodeTexts(policyxml::XmlDocument& doc, const std::string& path) {
    std::vector<std::string> out;
    xmlXPathObjectPtr r = doc.Evaluate(path.c_str());
    if (!r)
        return out;
    // NextText keeps its place in type and index, so both must live across the whole loop.
    int type = 0, index = 0;
    char* text = nullptr;
    // A result that is not a node set, such as a number or a string, gives an empty list.
    if (r->type == XPATH_NODESET)
        while (doc.NextText(r, &type, &text, &index)) {
            out.emplace_back(text);
            std::free(text);
        }
    xmlXPathFreeObject(r);
    return out;
}

} // namespace

bool Conversion::Path(const std::string& sub, std::string& out) const {
    out = root + sub;
    return out.size() < kPolicyPathLimit; // a path that does not fit is never cut
}

bool Conversion::Written(bool ok) {
    // The flag is only raised here and not lowered, so one failed write stays visible after later
    // ones succeed.
    if (!ok)
        writeFailed = true;
    return ok;
}

bool Conversion::Exists(const std::string& sub) {
    std::string path;
    return Path(sub, path) && doc.Exists(path.c_str());
}

bool Conversion::ReadBool(const std::string& sub, bool def, bool* found) {
    if (found)
        *found = false;
    std::string path;
    if (!Path(sub, path))
        return def;
    std::vector<std::string> texts = NodeTexts(doc, path);
    // Only the first node counts, and one with empty text is treated as not found, so the default
    // applies.
    if (texts.empty() || texts[0].empty())
        return def;
    if (found)
        *found = true;
    // Anything other than "0" or "false" in any case is true, even "no".
    return !(texts[0] == "0" || strcasecmp(texts[0].c_str(), "false") == 0);
}

int Conversion::ReadInt(const std::string& sub, int def, bool* found) {
    if (found)
        *found = false;
    std::string path;
    if (!Path(sub, path))
        return def;
    std::vector<std::string> texts = NodeTexts(doc, path);
    if (texts.empty() || texts[0].empty())
        return def;
    if (found)
        *found = true;
    // Text without leading digits gives 0 and still counts as found; "12abc" gives 12.
    return std::atoi(texts[0].c_str());
}

std::optional<std::string> Conversion::Resolve(std::string text, bool raw) {
    const size_t marker = std::strlen(kBase64Marker);
    // Only text that begins with the marker is decoded; other text passes unchanged.
    if (text.compare(0, marker, kBase64Marker) != 0)
        return text;
    std::string decoded;
    if (!secrets.decode(text.substr(marker), decoded))
        return text; // a text that does not decode is used as read
    // Secrets need the decoded bytes as they are, because they are deciphered first and converted
    // to ANSI afterwards.
    if (raw)
        return decoded;
    return policyxml::AnsiFromUtf8(decoded.c_str());
}

std::optional<std::string> Conversion::ReadString(const std::string& sub, bool raw) {
    std::string path;
    if (!Path(sub, path))
        return std::nullopt;
    xmlXPathObjectPtr r = doc.Evaluate(path.c_str());
    if (!r)
        return std::nullopt;
    // Tells a missing node from an empty one, which NodeTexts cannot do as both give it an empty
    // list. A missing node answers no value; an empty one answers an empty string, which can clear
    // a stored item.
    const bool any = r->type == XPATH_NODESET && r->nodesetval && r->nodesetval->nodeNr > 0;
    xmlXPathFreeObject(r);
    if (!any)
        return std::nullopt;
    std::vector<std::string> texts = NodeTexts(doc, path);
    return Resolve(texts.empty() ? std::string() : texts[0], raw);
}

std::optional<std::vector<std::string>> Conversion::ReadStringList(const std::string& sub) {
    std::string path;
    if (!Path(sub, path))
        return std::nullopt;
    std::vector<std::string> texts = NodeTexts(doc, path);
    bool anyText = false;
    for (std::string& t : texts) {
        anyText = anyText || !t.empty();
        t = *Resolve(t, false);
    }
    // A list whose texts are all empty counts as missing, though empty texts among others are
    // kept.
    if (!anyText)
        return std::nullopt;
    return texts;
}

bool Conversion::BoolToStore(DWORD sec, DWORD item, const std::string& sub, bool* out,
                             bool invert) {
    // Section 0 with item 0 means read only: the value goes to out and the store is not touched.
    const bool readOnly = sec == 0 && item == 0;
    // The stored value is the default, so out still tells the current setting when the node is
    // missing.
    const bool def = readOnly ? false : store.GetDWORD(sec, item) != 0;
    bool found = false;
    const bool value = ReadBool(sub, def, &found);
    if (out)
        *out = value;
    if (!found || readOnly)
        return found;
    // With invert, a true in the policy is stored as 0; out keeps the value as read.
    return Written(store.SetDWORD(sec, item, (value != invert) ? 1 : 0));
}

bool Conversion::IntToStore(DWORD sec, DWORD item, const std::string& sub) {
    bool found = false;
    const int value = ReadInt(sub, 0, &found);
    // A missing node stops before the write, so the stored number stays.
    return found && Written(store.SetDWORD(sec, item, DWORD(value)));
}

bool Conversion::StringToStore(DWORD sec, DWORD item, const std::string& sub, bool secret) {
    std::string current;
    // The text read is not used; the call only makes sure that the store has such a string item
    // before the policy is read.
    if (!store.GetString(sec, item, current))
        return false;
    std::optional<std::string> text = ReadString(sub, secret);
    if (!text)
        return false;
    // An empty secret skips deciphering and is stored empty, which clears the item.
    if (secret && !text->empty()) {
        std::string plain;
        if (!secrets.decipher(*text, plain)) {
            // Never stored as read: a later login would use the ciphertext.
            writeFailed = true;
            return false;
        }
        *text = policyxml::AnsiFromUtf8(plain.c_str());
    }
    return Written(store.SetString(sec, item, text->c_str()));
}

bool Conversion::StringListToStore(DWORD sec, DWORD item, const std::string& sub) {
    std::optional<std::vector<std::string>> list = ReadStringList(sub);
    if (!list) {
        // A missing list empties the stored one, so entries of an earlier policy do not stay; the
        // false answer does not raise writeFailed.
        store.SetArray(sec, item, {});
        return false;
    }
    return Written(store.SetArray(sec, item, *list));
}

bool Conversion::DotlessListToStore(DWORD sec, DWORD item, const std::string& sub) {
    std::optional<std::vector<std::string>> list = ReadStringList(sub);
    if (!list) {
        store.SetArray(sec, item, {});
        return false;
    }
    // All dots go, not just a leading one: ".exe" becomes "exe" and "tar.gz" becomes "targz".
    for (std::string& s : *list)
        s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
    return Written(store.SetArray(sec, item, *list));
}

bool Conversion::JoinedListToStore(DWORD sec, DWORD item, const std::string& sub, char sep) {
    std::optional<std::vector<std::string>> list = ReadStringList(sub);
    // Unlike the array writers, a missing list leaves the stored string as it is.
    if (!list)
        return false;
    std::string joined;
    for (size_t i = 0; i < list->size(); ++i) {
        // The separator goes between texts only: "a" and "b" with ';' give "a;b".
        if (i)
            joined += sep;
        joined += (*list)[i];
    }
    return Written(store.SetString(sec, item, joined.c_str()));
}

bool Conversion::ListToStringData(void* list, const std::string& sub, bool add) {
    std::optional<std::vector<std::string>> texts = ReadStringList(sub);
    // Nothing to add or delete is a success here.
    if (!texts)
        return true;
    for (std::string s : *texts) {
        // The unsigned char parameter matters: toupper is undefined for negative values, which
        // letters above 127 could be.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return toupper(c); });
        s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
        const bool ok = add ? store.AddStringData(list, 1, s.c_str())
                            : store.DeleteStringData(list, 1, s.c_str());
        // Stops at the first refused text; those before it are already changed in the list.
        if (!Written(ok))
            return false;
    }
    return true;
}

bool Conversion::ActionToStore(DWORD sec, DWORD item, const std::string& sub) {
    std::optional<std::string> text = ReadString(sub);
    if (!text || text->empty())
        return false;
    const int word = ActionWordCode(*text);
    const int kind = ActionConversionKind(sec, item);
    // An unknown word, or an item without an action conversion, leaves the store unchanged and
    // does not count as a failed write.
    if (word == 0 || kind == 0)
        return false;
    const int value = ActionValue(kind, word);
    // A negative value means that this kind of item has no code for the word.
    if (value < 0)
        return false;
    return Written(store.SetDWORD(sec, item, DWORD(value)));
}

// Unlike the ToStore functions, this and the two setters below do not raise writeFailed, so the
// caller must use the answer.
bool Conversion::SetDWORD(DWORD sec, DWORD item, DWORD value) {
    return store.SetDWORD(sec, item, value);
}

bool Conversion::SetString(DWORD sec, DWORD item, const char* text) {
    return store.SetString(sec, item, text);
}

bool Conversion::SetArray(DWORD sec, DWORD item, const std::vector<std::string>& list) {
    return store.SetArray(sec, item, list);
}

} // namespace policyconf
