/*
 * Builds inventory records from element information and converts that information to hex text and
 * back. SourceBits decides which of two layouts FillFromInfo puts into the record's origin bytes,
 * and MailValue reads numbers back from the mail layout. The hex text is a raw image of the
 * structure, so writer and reader must share its exact layout.
 */
#include "inventory_record.h"

#include "utilities.h"

#include <cstring>

namespace qelement {

// Sources 7, 8 and 9 share one bit and cannot be told apart afterwards. An unlisted source such as
// 4 gives 0, and FillFromInfo then fills neither origin nor label.
uint32_t SourceBits(uint32_t source) {
    switch (source) {
    case 1:
        return 8;
    case 2:
        return 16;
    case 3:
        return 32;
    case 5:
        return 4;
    case 6:
        return 2;
    case 7:
    case 8:
    case 9:
        return 1;
    default:
        return 0;
    }
}

void FillFromInfo(const QELEMENT_INFO& info, InventoryRecord& r) {
    // Clearing first leaves zero in fields not set here, such as digest and container_size.
    memset(&r, 0, sizeof(r));
    r.size = sizeof(InventoryRecord);
    r.version = 3;
    r.source_bits = SourceBits(info.source);
    SYSTEMTIME now;
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &r.save_time);
    std::string location = FieldText(info.location, sizeof(info.location));
    // "C:\Data\a.txt" splits into folder "C:\Data" and name "a.txt"; without a backslash the whole
    // text is the name and the folder stays empty.
    size_t slash = location.rfind('\\');
    if (slash == std::string::npos) {
        CopyText(r.file_name, sizeof(r.file_name), location);
    } else {
        CopyText(r.file_name, sizeof(r.file_name), location.substr(slash + 1));
        CopyText(r.folder, sizeof(r.folder), location.substr(0, slash));
    }
    memcpy(&r.details, &info.details, sizeof(r.details));
    r.source = info.source;
    if (r.source_bits == 1) {
        memcpy(r.origin, info.mail.mail_values, sizeof(info.mail.mail_values));
        // Offset 20 follows five 4-byte values, the last of which MailValue reads with index 4
        // from bytes 16 to 19.
        memcpy(r.origin + 20, info.mail.mail_file, sizeof(info.mail.mail_file));
    } else if (r.source_bits == 8 || r.source_bits == 16 || r.source_bits == 32) {
        memcpy(r.origin, &info.origin.source_code, 4);
        memcpy(r.origin + 4, info.origin.source_name, sizeof(info.origin.source_name));
        CopyText(r.label, sizeof(r.label),
                 FieldText(info.origin.source_name, sizeof(info.origin.source_name)));
    }
    if (r.source_bits == 1)
        CopyText(r.label, sizeof(r.label), std::to_string(info.mail.mail_values[4]));
    r.before_detection = info.before_detection;
    r.detected_at = info.detected_at;
    // FillSummary looks at the lowest bit only, so a flag of 2 must be stored as 1 to survive.
    r.user_flag = info.user_flag != 0 ? 1 : 0;
    // Status 1 stands for no verdict, as in MergeAnalysisAnswer.
    r.analysis_status = 1;
}

// The index is not checked, and the result has meaning only for records with source_bits 1.
uint32_t MailValue(const InventoryRecord& r, int index) {
    uint32_t v = 0;
    memcpy(&v, r.origin + 4 * index, 4);
    return v;
}

} // namespace qelement

namespace qelement {

std::string ElementInfoText(const QELEMENT_INFO& info) {
    static const char* d = "0123456789ABCDEF";
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    std::string out;
    out.reserve(2 * sizeof(info));
    for (size_t i = 0; i < sizeof(info); ++i) {
        out.push_back(d[p[i] >> 4]);
        out.push_back(d[p[i] & 15]);
    }
    return out;
}

// Accepts both letter cases but only the exact length, and leaves out untouched on failure.
bool ParseElementInfoText(std::string_view text, QELEMENT_INFO& out) {
    if (text.size() != 2 * sizeof(QELEMENT_INFO))
        return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    QELEMENT_INFO info;
    auto* p = reinterpret_cast<uint8_t*>(&info);
    for (size_t i = 0; i < sizeof(info); ++i) {
        int a = nib(text[2 * i]), b = nib(text[2 * i + 1]);
        if (a < 0 || b < 0)
            return false;
        // The high digit comes first: '3' and 'A' give 3 * 16 + 10 = 58, or 0x3A.
        p[i] = static_cast<uint8_t>(a << 4 | b);
    }
    // The size decoded from the text must also match, which rejects valid hex of another structure
    // version.
    if (info.size != sizeof(QELEMENT_INFO))
        return false;
    out = info;
    return true;
}

} // namespace qelement
