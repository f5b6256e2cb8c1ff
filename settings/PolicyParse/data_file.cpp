// Readers of the data-file vocabulary: child elements by name without regard to case, the
// first match used, lists in document order.
#include "data_file.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace policyparse {

using policyxml::XmlDocument;
using policyxml::XmlNode;

namespace {

// The text of the first child element named name; false when there is none or it has no text.
bool Field(const XmlNode& parent, const char* name, std::string& out) {
    // The output is written only on success, so a record's default value survives when an optional
    // element is missing.
    XmlNode child = parent.FirstChild(name);
    if (child.IsNull())
        return false;
    const char* text = child.Text();
    if (!text)
        return false;
    out = text;
    return true;
}

// Visits every item even after one has failed, because the visit stands left of the &&. The result
// is true only if all visits succeeded, and a list without items counts as true.
template <typename F> bool EachItem(const XmlNode& list, const char* itemName, F&& visit) {
    bool ok = true;
    for (XmlNode item = list.FirstChild(itemName); !item.IsNull();
         item = item.NextSibling(itemName))
        ok = visit(item) && ok;
    return ok;
}

// A missing list is a failure, an empty one is not. An item without its text is left out and makes
// the result false, but the items after it are still collected.
bool ReadExclusionList(const XmlNode& parent, const char* listName, const char* textName,
                       std::vector<std::string>& out) {
    XmlNode list = parent.FirstChild(listName);
    if (list.IsNull())
        return false;
    return EachItem(list, "Exclusion", [&](const XmlNode& item) {
        std::string text;
        if (!Field(item, textName, text))
            return false;
        out.push_back(text);
        return true;
    });
}

// An incomplete evidence still gets usable values: without a CRC the number is 0, and without an
// Action it counts as not blocked.
bool ReadEvidence(const XmlNode& item, Evidence& e) {
    std::string crc, action;
    bool ok = Field(item, "CRC", crc);
    e.crc = ParseNumber(crc);
    XmlNode records = item.FirstChild("EvidencesRecords");
    if (records.IsNull())
        ok = false;
    else
        ok = EachItem(records, "EvidenceRecord",
                      [&](const XmlNode& r) {
                          std::string ev, value;
                          const bool hasEvidence = Field(r, "Evidence", ev);
                          const bool both = Field(r, "Value", value) && hasEvidence;
                          // Only complete pairs are kept; a record with one half missing is
                          // dropped and makes the evidence incomplete.
                          if (both)
                              e.records.emplace_back(ev, value);
                          return both;
                      }) &&
             ok;
    ok = Field(item, "Action", action) && ok;
    e.blocked = strcasecmp(action.c_str(), "BLOCKED") == 0;
    return ok;
}

// Each field is read left of "&& ok", so one missing element does not stop the later ones from
// being read; the result only tells whether all required ones were there.
bool ReadConfig(const XmlNode& item, ProductConfig& c) {
    std::string text;
    bool ok = Field(item, "AVName", c.avName);
    ok = Field(item, "Active", text) && ok;
    c.active = ParseBool(text);
    ok = Field(item, "Expiration", text) && ok;
    c.expiration = ParseNumber(text);
    XmlNode sos = item.FirstChild("SendToSOS");
    ok = !sos.IsNull() && Field(sos, "IsDistributed", text) && ok;
    c.isDistributed = ParseBool(text);
    XmlNode size = item.FirstChild("SizeConfig");
    if (size.IsNull())
        ok = false;
    else {
        ok = Field(size, "Size", text) && ok;
        c.size = ParseNumber(text);
        ok = Field(size, "PercentSizeWarning", text) && ok;
        c.percentSizeWarning = ParseNumber(text);
        ok = Field(size, "LaunchWarning", text) && ok;
        c.launchWarning = ParseBool(text);
    }
    // The restore folder; the authentication values of a restore server are not handed out
    // and therefore not kept.
    XmlNode restore = item.FirstChild("RestoreConfig");
    // Optional: the result is ignored, so a configuration without a restore folder is still
    // complete and its path stays empty.
    if (!restore.IsNull())
        Field(restore, "AlternativePath", c.alternativePath);
    return ok;
}

} // namespace

// Words match in any case; all other text, the empty string included, is false.
bool ParseBool(const std::string& t) {
    return strcasecmp(t.c_str(), "TRUE") == 0 || strcasecmp(t.c_str(), "YES") == 0 || t == "1";
}

// Goes through 64 bits because long has 32 on Windows, so 4294967295 is kept whole. Text without a
// leading number gives 0, "12abc" gives 12, and "-1" wraps to 4294967295.
uint32_t ParseNumber(const std::string& t) {
    return static_cast<uint32_t>(std::strtoll(t.c_str(), nullptr, 10));
}

// Tries three forms in turn: date with time, date alone, time alone. Parts that were not read are
// 0, as are the weekday and the milliseconds.
SYSTEMTIME ParseDate(const std::string& t) {
    SYSTEMTIME st{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    auto set = [&] {
        st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d);
        st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(s);
    };
    // All six numbers are required. "2024-05-06 10:20" yields only five, so it falls to the
    // date-only form and its time becomes 00:00:00.
    if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
        set();
        return st;
    }
    // A failed attempt leaves what it did read: for "10:20:30" the year already holds 10. It is
    // cleared here, and again before the time-only attempt, which reads the same text from its
    // start.
    y = mo = d = h = mi = s = 0;
    if (std::sscanf(t.c_str(), "%d-%d-%d", &y, &mo, &d) == 3) {
        h = mi = s = 0;
        set();
        return st;
    }
    y = mo = d = 0;
    // The count is not checked: "10:20" gives 10:20:00, and text that fits no form gives an
    // all-zero date.
    std::sscanf(t.c_str(), "%d:%d:%d", &h, &mi, &s); // what it read is kept
    set();
    return st;
}

XmlNode StartElement(XmlDocument& doc, int kind) {
    switch (kind) {
    case 0:
        return doc.SelectNode("MorvikEventsSend");
    case 1:
        return doc.SelectNode("QuarantineProductsConfig");
    case 2:
        return doc.SelectNode("/ExclusionsList");
    default:
        return XmlNode();
    }
}

// True means that the element has text; ParseDate itself reports no failure.
bool ReadDate(const XmlNode& start, SYSTEMTIME& out) {
    std::string text;
    if (!Field(start, "DateFile", text))
        return false;
    out = ParseDate(text);
    return true;
}

bool ReadEvents(const XmlNode& start, Events& out) {
    bool ok = true;
    XmlNode evidences = start.FirstChild("MorvikEvidences");
    if (evidences.IsNull())
        ok = false;
    else
        ok = EachItem(evidences, "MorvikEvidence",
                      [&](const XmlNode& item) {
                          // Added before it is read, so an incomplete evidence stays in the list
                          // with the values that were found. The reference stays valid because
                          // ReadEvidence does not add to this list.
                          out.evidences.emplace_back();
                          return ReadEvidence(item, out.evidences.back());
                      }) &&
             ok;
    XmlNode groups = start.FirstChild("GroupsInfo");
    if (groups.IsNull())
        ok = false;
    else
        ok = EachItem(groups, "GroupInfo",
                      [&](const XmlNode& item) {
                          // A fresh record for each item, so nothing carries over from the
                          // previous group. Only Group and Source are required; the record is
                          // stored even when they are missing.
                          GroupInfo g;
                          std::string crc;
                          if (Field(item, "CRC", crc))
                              g.crc = ParseNumber(crc);
                          Field(item, "FileName", g.fileName);
                          Field(item, "Action", g.action);
                          const bool hasGroup = Field(item, "Group", g.group);
                          const bool req = Field(item, "Source", g.source) && hasGroup;
                          out.groups.push_back(std::move(g));
                          return req;
                      }) &&
             ok;
    // ReadDate stands first so that the date is read even when a list was missing or incomplete.
    return ReadDate(start, out.date) && ok;
}

// The lists share one layout and differ in the list name and the element that holds the text. All
// three are read even if one is missing.
bool ReadExclusions(const XmlNode& start, Exclusions& out) {
    bool ok = ReadExclusionList(start, "MorvikExclusionList", "ElementCRC", out.crc);
    ok = ReadExclusionList(start, "ZephynExclusionList", "ElementMD5", out.md5) && ok;
    return ReadExclusionList(start, "AVExclusionList", "MalwareName", out.malware) && ok;
}

// Most gaps only clear ok and reading goes on. A missing Common or SOSConfig returns at once,
// since all that is left to read lies inside it; what was read before stays in the output.
bool ReadProductsConfig(const XmlNode& start, ProductsConfig& out) {
    bool ok = ReadDate(start, out.date);
    ok = Field(start, "Version", out.version) && ok;
    XmlNode particular = start.FirstChild("Particular");
    if (particular.IsNull())
        ok = false;
    else
        ok = EachItem(particular, "Config",
                      [&](const XmlNode& item) {
                          out.configs.emplace_back();
                          return ReadConfig(item, out.configs.back());
                      }) &&
             ok;
    XmlNode common = start.FirstChild("Common");
    if (common.IsNull())
        return false;
    XmlNode exclusions = common.FirstChild("ExclusionsList");
    // The nested list has the same layout as the start element of an exclusions file, so the same
    // reader serves both.
    ok = !exclusions.IsNull() && ReadExclusions(exclusions, out.exclusions) && ok;
    XmlNode sos = common.FirstChild("SOSConfig");
    if (sos.IsNull())
        return false;
    std::string size;
    ok = Field(sos, "MaxFileSize", size) && ok;
    // Without the element the text is still empty, so the limit becomes 0.
    out.maxFileSize = ParseNumber(size);
    ok = Field(sos, "SOSServer", out.sosServer) && ok;
    ok = Field(sos, "SOSURL", out.sosUrl) && ok;
    return Field(sos, "UserQimra", out.userQimra) && ok;
}

} // namespace policyparse
