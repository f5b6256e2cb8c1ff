/*
 * Builds, opens, rewrites, converts and answers the report files exchanged with the laboratory. A
 * file is a 4-byte block length, the sealed block, the padded and enciphered container and, for a
 * signed one, the signature followed by its 4-byte length; build_report writes this layout and
 * open_report takes it apart again. element_dump makes a report from a stored element,
 * answer_skeleton starts the reply to one, and merge_answer copies the reply's results back into
 * the element. Conversions change a report only in memory, and rewrite_report turns it into bytes.
 */
#include "report.h"

#include "conversions.h"

#include "byte_reader.h"
#include "crypto.h"
#include "disk_files.h"
#include "entry_codec.h"
#include "lab_key.h"

#include <cstring>

namespace quarhandler {

namespace {

constexpr uint32_t kMaxBlock = 0x4000;

// Lowest byte first: 349 is written as 5D 01 00 00.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

const char* kind_text(int kind) {
    switch (kind) {
    case 1:
        return "QESD";
    case 2:
        return "QESI";
    case 3:
        return "QESQ";
    case 4:
        return "QEAR";
    default:
        return "";
    }
}

bool is_sample_name(const std::string& n) {
    if (n.size() != 32)
        return false;
    for (char c : n)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string text_at(xmlNodePtr node, std::vector<const char*> path) {
    std::string out;
    InfoDoc::path_text(node, path, out);
    return out;
}

bool has_path(xmlNodePtr node, std::vector<const char*> path) {
    std::string out;
    return InfoDoc::path_text(node, path, out);
}

void drop(xmlNodePtr node) {
    // The element and the text node after it.
    xmlNodePtr next = node->next;
    if (next && next->type == XML_TEXT_NODE && xmlIsBlankNode(next)) {
        xmlUnlinkNode(next);
        xmlFreeNode(next);
    }
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

void strip_check_and_secdesc(xmlNodePtr file, bool keep_check) {
    if (!keep_check)
        InfoDoc::remove_children(file, "Check");
    InfoDoc::remove_children(InfoDoc::child(file, "Disk"), "SecDesc");
}

// The recorded key and size of a dump or conversion: the request's, else the configured ones.
bool record_key(System& s, const char* key, uint32_t bits, std::string& text, int& size) {
    // The key and its size are taken as a pair from one source, so a request key is never combined
    // with the configured size. The lock covers both reads of the configured pair.
    std::lock_guard<std::mutex> lock(s.mu);
    text = key ? key : s.key;
    size = key ? int(bits) : s.key_bits;
    return !text.empty() && size > 0;
}

void set_report_fields(InfoDoc& doc, const std::string& pkey, int bits, int kind) {
    InfoDoc::set_child(doc.root(), "PKey", pkey);
    InfoDoc::set_child(doc.root(), "PKeybits", std::to_string(bits));
    if (kind)
        InfoDoc::set_child(doc.root(), "QER", kind_text(kind));
}

// The reduced QESQ document: the trigger samples' ids only.
std::unique_ptr<InfoDoc> reduced_document(InfoDoc& from, const std::string& version,
                                          const std::string& pkey, int bits) {
    auto doc = InfoDoc::create(InfoDoc::child_text(from.root(), "ID"));
    if (!doc)
        return nullptr;
    InfoDoc::set_child(doc->root(), "QEVersion", version);
    set_report_fields(*doc, pkey, bits, 3);
    int triggers = 0;
    for (xmlNodePtr f : from.files()) {
        // One File without a Type, or one trigger without an ID, fails the whole reduction rather
        // than giving a shorter list. No trigger at all also gives null.
        if (!InfoDoc::child(f, "Type"))
            return nullptr;
        if (InfoDoc::child_text(f, "Type") != "Trigger")
            continue;
        if (!InfoDoc::child(f, "ID"))
            return nullptr;
        doc->add_file(InfoDoc::child_text(f, "ID"));
        ++triggers;
    }
    return triggers ? std::move(doc) : nullptr;
}

bool recipient_of(const char* key, uint32_t bits, const std::string& fallback, int fallback_bits,
                  std::string& text, int& size) {
    if (key) {
        text = key;
        size = int(bits);
    } else {
        text = fallback;
        size = fallback_bits;
    }
    return !text.empty() && size >= crypto::kMinKeyBits;
}

} // namespace

// Turns a key size in bits into the length of the sealed block or signature: the bytes, grown by a
// third, plus a margin. For 2048 bits, 256 * 1.3333334 + 6 is 347.33, cut to 347, and adding 2
// gives 349.
int session_block_size(int bits) {
    float n = float(bits) / 8.0f * 1.3333334f + 6.0f;
    return int(n) + 2;
}

// The inverse of kind_text for 1 to 4; other text, the empty one included, gives 0, which
// convert_report and answer_skeleton refuse.
int kind_number(const std::string& text) {
    for (int k = 1; k <= 4; ++k)
        if (text == kind_text(k))
            return k;
    return 0;
}

bool build_report(std::string_view container, const std::string& recipient, int bits,
                  const std::string* signing_key, int signing_bits, std::string& out) {
    // Both the stated size and the size measured from the key text must reach the minimum, since
    // the stated one sets the block length and the text is what the payload is sealed to.
    if (bits < crypto::kMinKeyBits || container.empty() ||
        crypto::public_key_bits(recipient) < crypto::kMinKeyBits)
        return false;
    int n = session_block_size(bits);
    if (n <= 0 || uint32_t(n) >= kMaxBlock)
        return false;
    std::string payload(container), block;
    add_padding(payload);
    if (!crypto::seal_payload(recipient, bits, size_t(n), payload, block))
        return false;
    std::string file;
    put_u32(file, uint32_t(n));
    file += block;
    file += payload;
    if (signing_key) {
        // The signature covers the length field, the block and the payload. Its own length goes
        // last so that a reader can find it from the end of the file.
        std::string digest = crypto::hash_text(file), signature;
        if (signing_bits < crypto::kMinKeyBits ||
            !crypto::sign(*signing_key, signing_bits, digest,
                          size_t(session_block_size(signing_bits)), signature))
            return false;
        file += signature;
        put_u32(file, uint32_t(signature.size()));
    }
    out = std::move(file);
    return true;
}

std::unique_ptr<Element> open_report(System& s, const QHS_QER_OPEN_REQUEST& r,
                                     std::string_view file) {
    if (r.size != sizeof(QHS_QER_OPEN_REQUEST) || !r.privateKey)
        return nullptr;
    ByteReader reader(file);
    size_t region = file.size();
    std::string_view signature;
    // An answer is always verified, whatever the signature option says: against the signer
    // key given, else the laboratory's key, the one party that answers reports.
    bool check = r.purpose == 4;
    // Declared at this level because signer may point into its buffer until the signature has been
    // checked.
    std::string lab;
    const char* signer = r.signerKey;
    if (check && !signer) {
        int bits = 0;
        if (!laboratory_key(lab, bits))
            return nullptr;
        signer = lab.c_str();
    }
    if (check) {
        // The signature is located backwards: in a file of 1002 bytes ending in the length 349, it
        // starts at 1002 - 4 - 349 = 649, and region becomes 649. Zero lengths and lengths that
        // leave nothing in front are refused before any subtraction could wrap.
        uint32_t sl = 0;
        if (file.size() < 4 || !reader.u32_at(file.size() - 4, sl) || sl == 0 ||
            sl >= file.size() - 4 || !reader.at(file.size() - 4 - sl, sl, signature))
            return nullptr;
        region = file.size() - 4 - sl;
    }
    uint32_t n = 0;
    std::string_view block, payload;
    // Testing region against 4 + n first keeps the subtraction below from wrapping. With region
    // 649 and n 349 the payload has 296 bytes, which passes as a multiple of 8.
    if (!reader.u32(n) || n >= kMaxBlock || region < 4 + size_t(n) || !reader.take(n, block))
        return nullptr;
    size_t l = region - 4 - n;
    if (l < 8 || l % 8 != 0 || !reader.take(l, payload))
        return nullptr;
    // The check comes before deciphering and hashes the same bytes that build_report signed,
    // everything in front of the signature.
    if (check &&
        !crypto::signature_matches(signer, signature, crypto::hash_text(file.substr(0, region))))
        return nullptr;
    // container is only a view, so plain has to live until read_container has finished with it.
    std::string plain(payload);
    std::string_view container;
    if (!crypto::open_payload(r.privateKey, block, plain) || !strip_padding(plain, container))
        return nullptr;
    auto e = std::make_unique<Element>();
    e->owner = &s;
    e->storage = 1;
    e->stage = 2;
    e->report = true;
    if (!read_container(container, e->entries))
        return nullptr;
    InfoDoc* doc = document(*e);
    if (!doc)
        return nullptr;
    e->name = InfoDoc::child_text(doc->root(), "ID");
    e->pkey = InfoDoc::child_text(doc->root(), "PKey");
    e->pkey_bits = atoi(InfoDoc::child_text(doc->root(), "PKeybits").c_str());
    e->kind = InfoDoc::child(doc->root(), "QER")
                  ? kind_number(InfoDoc::child_text(doc->root(), "QER"))
                  : 1;
    return e;
}

bool element_dump(System& s, Element& source, const QHS_QER_REQUEST& r, std::string& out) {
    if (r.kind < 1 || r.kind > 5)
        return false;
    std::lock_guard<std::mutex> entries(source.entries_lock); // no entry deciphered meanwhile
    std::string pkey;
    int pbits = 0;
    std::string configured;
    int configured_bits = 0;
    // A configured key is required even when the request brings its own: reduced documents record
    // the configured one, the other kinds the request's if given.
    if (!record_key(s, nullptr, 0, configured, configured_bits) ||
        !record_key(s, r.key, r.keyBits, pkey, pbits))
        return false;
    std::string recipient;
    int bits = 0;
    if (r.publicKey) {
        recipient = r.publicKey;
        bits = int(r.publicBits);
    } else if (!laboratory_key(recipient, bits)) {
        return false;
    }
    InfoDoc* src = document(source);
    if (!src)
        return false;
    if (source.changed && !refresh_info(source))
        return false;

    // Maps the request's kind to the report's, index 0 being unused: 1 and 4 give QESI, 2 and 5
    // give QESD, 3 gives QESQ. Kinds 1 and 2 differ from 4 and 5 in that Info samples are carried
    // along.
    static const int kReportKind[] = {0, 2, 1, 3, 2, 1};
    int kind = kReportKind[r.kind];
    bool keep_info = r.kind == 1 || r.kind == 2;
    Element report;
    report.storage = 1;
    report.report = true;
    std::unique_ptr<InfoDoc> doc;
    if (kind == 3) {
        doc = reduced_document(*src, "1.2", configured, configured_bits);
        if (!doc)
            return false;
    } else {
        doc = src->copy();
        if (!doc)
            return false;
        InfoDoc::remove_children(doc->root(), "ElementInfo"); // the store's, not the laboratory's
        InfoDoc::set_child(doc->root(), "QEVersion", "1.2");
        set_report_fields(*doc, pkey, pbits, kind);
        // Counts the samples that justify a report; if none is left after the loop, the dump
        // fails. Info samples never count.
        int counted = 0;
        auto carry = [&](const std::string& id) {
            if (const std::string* e = find_entry(source, id)) {
                put_entry(report, id, *e);
                return true;
            }
            return false;
        };
        auto carry_converted = [&](const std::string& id, const std::string& engine) {
            std::string content, converted, stored;
            if (!fetch(source, id, content) || !convert_sample(engine, content, converted) ||
                !encode_entry(id, converted, stored))
                return false;
            put_entry(report, id, std::move(stored));
            return true;
        };
        for (xmlNodePtr f : doc->files()) {
            if (!InfoDoc::child(f, "Type"))
                continue;
            std::string type = InfoDoc::child_text(f, "Type");
            std::string id = InfoDoc::child_text(f, "ID");
            bool has_id = InfoDoc::child(f, "ID") != nullptr;
            if (type == "Trigger") {
                std::string engine = text_at(f, {"Detection", "Engine"});
                // Samples of these engines vanish from the report's document altogether. Freeing f
                // is possible here because files() returned a separate list.
                if (engine == "Application (Infected)" ||
                    engine == "Application (Content Filtering)" ||
                    engine == "Kernel (No Desinfectable)") {
                    drop(f);
                    continue;
                }
                if (!has_id || !has_path(f, {"Detection", "Engine"}))
                    continue;
                std::string status = text_at(f, {"Check", "Status"});
                // A trigger that already has a status other than "Unavailable" stays in the
                // document but is neither carried nor counted. For QESI an open trigger is counted
                // although its content is not carried.
                if (!has_path(f, {"Check", "Status"}) || status == "Unavailable") {
                    if (kind == 1) {
                        // A sample that must be converted is left out when the conversion
                        // is not available, never sent unconverted.
                        if (needs_conversion(engine) ? carry_converted(id, engine) : carry(id))
                            ++counted;
                    } else {
                        ++counted;
                    }
                }
                strip_check_and_secdesc(f, engine == "Kernel (Genetic Heuristic)" ||
                                               engine == "Kernel (Trace Heuristic)");
            } else if (type == "Info") {
                if (!keep_info)
                    continue;
                if (has_id)
                    carry(id);
                strip_check_and_secdesc(f, false);
            } else {
                // Other types travel only in a QESD and count only if their entry is really there.
                if (kind == 1 && has_id && carry(id))
                    ++counted;
                strip_check_and_secdesc(f, false);
            }
        }
        for (const char* name : {"Mail", "Web", "MAPI", "Notes", "Exchange"})
            InfoDoc::remove_children(doc->root(), name);
        if (counted == 0)
            return false;
    }
    report.doc = std::move(doc);
    report.doc_tried = true;
    std::string container;
    return container_bytes(report, container) &&
           build_report(container, recipient, bits, nullptr, 0, out);
}

bool rewrite_report(System& s, Element& report, const QHS_QER_REQUEST& r, std::string& out) {
    if (!report.report || !report.doc || !report.changed)
        return false;
    std::string recipient;
    int bits = 0;
    if (!recipient_of(r.publicKey, r.publicBits, report.pkey, report.pkey_bits, recipient, bits))
        return false;
    bool sign;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Answers alone are signed, and only with the option on; the option is read under the
        // system's lock.
        sign = report.kind == 4 && s.signature;
    }
    // Here r.key is the signing key, whereas element_dump records it as the document's PKey.
    if (sign && !r.key)
        return false;
    // r.key may be null when nothing is signed, and a std::string must not be built from a null
    // pointer.
    std::string container, signing = sign ? r.key : "";
    return container_bytes(report, container) &&
           build_report(container, recipient, bits, sign ? &signing : nullptr, int(r.keyBits), out);
}

std::unique_ptr<Element> answer_skeleton(System& s, Element& report) {
    InfoDoc* src = report.report ? document(report) : nullptr;
    if (!src || report.kind < 1 || report.kind > 3)
        return nullptr;
    auto e = std::make_unique<Element>();
    e->owner = &s;
    e->storage = 1;
    e->stage = 1;
    e->report = true;
    e->kind = 4;
    e->name = report.name;
    e->pkey = report.pkey;
    e->pkey_bits = report.pkey_bits;
    e->doc = InfoDoc::create(InfoDoc::child_text(src->root(), "ID"));
    e->doc_tried = true;
    e->changed = true;
    if (!e->doc)
        return nullptr;
    InfoDoc::set_child(e->doc->root(), "QER", "QEAR");
    for (xmlNodePtr f : src->files()) {
        // A File without a Type counts as a trigger because a QESQ document lists ids alone.
        bool trigger = !InfoDoc::child(f, "Type") || InfoDoc::child_text(f, "Type") == "Trigger";
        if (!trigger || !InfoDoc::child(f, "ID"))
            continue;
        xmlNodePtr nf = e->doc->add_file(InfoDoc::child_text(f, "ID"));
        // Number 11 is Check/Status. Each trigger starts as "Unavailable", the status that
        // element_dump still treats as open for sending.
        if (!nf || !e->doc->set_sample_info(nf, 11, 1, "Unavailable"))
            return nullptr;
    }
    return e;
}

bool convert_report(System& s, Element& report, const QHS_QER_CONVERT_REQUEST& r) {
    InfoDoc* doc = report.report ? document(report) : nullptr;
    if (!doc)
        return false;
    int from = report.kind, to = int(r.target);
    // A conversion can only keep or reduce the content: QESD to all three, QESI to QESI or QESQ,
    // QESQ to itself. An answer, kind 4, cannot be converted.
    bool allowed = (from == 1 && InfoDoc::child(doc->root(), "QER") && to >= 1 && to <= 3) ||
                   (from == 2 && (to == 2 || to == 3)) || (from == 3 && to == 3);
    std::string pkey;
    int bits = 0;
    if (!allowed || !record_key(s, r.publicKey, r.publicBits, pkey, bits))
        return false;
    if (to == 3) {
        // A QESQ document lists its triggers by id alone: it is kept as it is.
        std::unique_ptr<InfoDoc> reduced;
        if (from == 3) {
            reduced = doc->copy();
            if (reduced)
                set_report_fields(*reduced, pkey, bits, 3);
        } else {
            reduced =
                reduced_document(*doc, InfoDoc::child_text(doc->root(), "QEVersion"), pkey, bits);
        }
        if (!reduced)
            return false;
        // kept stays empty because a QESQ carries no samples; the loop only checks the entry
        // names. The report is touched after that check, so a refusal leaves it unchanged.
        Entries kept;
        for (auto& entry : report.entries)
            if (!is_sample_name(entry.first) && entry.first != kInfoEntry)
                return false;
        report.entries = std::move(kept);
        report.doc = std::move(reduced);
    } else {
        auto copy = doc->copy();
        if (!copy)
            return false;
        set_report_fields(*copy, pkey, bits, to);
        Entries kept;
        for (auto& entry : report.entries) {
            if (entry.first == kInfoEntry)
                continue;
            if (!is_sample_name(entry.first))
                return false;
            xmlNodePtr f = copy->find_file(entry.first);
            bool info = f && InfoDoc::child_text(f, "Type") == "Info";
            // Info entries follow keepInfo for both targets; the others, including an entry with
            // no File, are kept for QESD and dropped for QESI.
            if ((info && !r.keepInfo) || (!info && to == 2))
                continue;
            kept.push_back(entry);
        }
        report.entries = std::move(kept);
        report.doc = std::move(copy);
    }
    report.kind = to;
    report.pkey = pkey;
    report.pkey_bits = bits;
    // rewrite_report refuses a report without this mark.
    report.changed = true;
    return true;
}

bool merge_answer(Element& element, Element& report) {
    InfoDoc* doc = document(element);
    InfoDoc* answer = report.report ? document(report) : nullptr;
    if (!doc || !answer)
        return false;
    for (xmlNodePtr f : answer->files()) {
        if (!InfoDoc::child(f, "ID"))
            continue;
        xmlNodePtr target = doc->find_file(InfoDoc::child_text(f, "ID"));
        if (!target)
            continue;
        std::string text;
        if (InfoDoc::path_text(f, {"Check", "Status"}, text) &&
            doc->set_sample_info(target, 11, 1, text))
            element.changed = true;
        // Each pair gives a sample-information number and an index into kNames: {26, 4} writes
        // Check/Malware/IdVirus. A field missing from the answer leaves the element's value alone.
        static const int kMalware[][2] = {{12, 0}, {13, 1}, {14, 2}, {15, 3}, {26, 4}, {27, 5}};
        static const char* const kNames[] = {"Name",    "Code",    "Type",
                                             "Subtype", "IdVirus", "Severity"};
        for (const auto& m : kMalware)
            if (InfoDoc::path_text(f, {"Check", "Malware", kNames[m[1]]}, text))
                doc->set_sample_info(target, m[0], 1, text);
    }
    return true;
}

} // namespace quarhandler
