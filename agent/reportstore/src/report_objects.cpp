/*
 * Converts report records between three forms: flat structures for callers, objects in memory, and
 * maps of named typed values for the report file. A record to be written goes through
 * RecordObjectFromFlat, which picks a class and calls FromRecord, and then through Serialize. On
 * the way back the registered factory functions create an object and call Deserialize, and
 * ToRecord fills a flat record. Every level calls its base class first, so the report type is
 * checked before the larger structure is read. RegisterReportClasses has to run before stored
 * objects can be rebuilt through the factory.
 */
#include "report_objects.h"

#include "common/dll_loaders.h"

#include <cstring>

using Serialization::CSerializableData;
using Serialization::DataMap;
using Serialization::ReportCorrupt;

namespace {

// ---- keys into a map, and back with their exact type and size ----

void PutText(DataMap& m, const char* key, const std::string& v) {
    m[key] = CSerializableData::Text(v);
}
void PutInt(DataMap& m, const char* key, uint32_t v) {
    m[key] = CSerializableData::Int(v);
}
void PutByte(DataMap& m, const char* key, uint8_t v) {
    m[key] = CSerializableData::Byte(v);
}

// Central check for values read from a file: a missing key, another type or another size throws
// ReportCorrupt, so the getters can use the bytes directly. Size 0 accepts any length, as text
// needs. The reference points into the map and lasts only as long as the entry does.
const CSerializableData& Need(const DataMap& m, const char* key, uint32_t type, uint32_t size) {
    auto it = m.find(key);
    if (it == m.end())
        throw ReportCorrupt(std::string("report key missing: ") + key);
    if (it->second.type() != type || (size && it->second.size() != size))
        throw ReportCorrupt(std::string("report key of another type: ") + key);
    return it->second;
}
std::string GetText(const DataMap& m, const char* key) {
    const CSerializableData& v = Need(m, key, Serialization::DataTypeText, 0);
    const char* p = reinterpret_cast<const char*>(v.data());
    // Stops at the first NUL or at the stored length, since the stored text need not be
    // terminated.
    return std::string(p, strnlen(p, v.size()));
}
uint32_t GetInt(const DataMap& m, const char* key) {
    const uint8_t* p = Need(m, key, Serialization::DataTypeInt, 4).data();
    // Puts the value together from the lowest byte up, independent of alignment and host byte
    // order: 30 01 00 00 gives 0x130, or 304. The casts come before the shifts so that the top
    // byte does not reach the sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint8_t GetByte(const DataMap& m, const char* key) {
    return Need(m, key, Serialization::DataTypeByte, 1).data()[0];
}
uint64_t GetInt64(const DataMap& m, const char* key) {
    const uint8_t* p = Need(m, key, Serialization::DataTypeInt64, 8).data();
    uint64_t v = 0;
    // Starts with the highest byte, so each shift makes room for the next lower one.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
void GetDate(const DataMap& m, const char* key, uint8_t* out) {
    // Copies 16 bytes unconditionally, so out must have room for them.
    std::memcpy(out, Need(m, key, Serialization::DataTypeDate, 16).data(), 16);
}

// ---- flat fields ----

// A text field up to its first NUL, never past its width.
template <size_t N> std::string FromField(const char (&field)[N]) {
    // N comes from the array type, so a field that is full and lacks a NUL is still read within
    // its bounds.
    return std::string(field, strnlen(field, N));
}

// The text in UTF-8 when it converts into 1040 bytes, else as it is; then at most N - 1 bytes
// and zero bytes to the field's end.
template <size_t N> void ToField(char (&field)[N], const std::string& text) {
    char converted[1040];
    DWORD size = sizeof(converted);
    const char* source = text.c_str();
    // For plain ASCII the conversion is skipped, as it would give the same bytes.
    bool ascii = true; // ASCII is its own UTF-8
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    // The converted text is used only if the conversion succeeded and its size fits the buffer;
    // otherwise source still points to the original text.
    if (!ascii && ConvertAnsiUtf8(text.c_str(), converted, &size, false) &&
        size <= sizeof(converted))
        source = converted;
    // The limit of N - 1 reserves the last byte for the NUL: a 16-byte address field takes at most
    // 15 bytes of text.
    const size_t n = strnlen(source, N - 1);
    // Clearing the whole field first ends the text and leaves no earlier bytes behind it.
    std::memset(field, 0, N);
    std::memcpy(field, source, n);
}

// A zero type gets its own message, which tells an unset record from one of the wrong kind.
void CheckReportType(const VQ_REPORTRECORD_HEADER& r, uint32_t type) {
    if (r.tipo_reporte == 0)
        throw VQException("Invalid report type");
    if (r.tipo_reporte != type)
        throw VQException("Report type mismatch");
}

// The cast is valid only when the header is the start of a full 304-byte statistics record; the
// caller must have settled that.
const VQ_REPORTRECORD_STATISTICS& Stats(const VQ_REPORTRECORD_HEADER& r) {
    return reinterpret_cast<const VQ_REPORTRECORD_STATISTICS&>(r);
}
VQ_REPORTRECORD_STATISTICS& Stats(VQ_REPORTRECORD_HEADER& r) {
    return reinterpret_cast<VQ_REPORTRECORD_STATISTICS&>(r);
}
// As with Stats, the memory behind the header must be a whole record, here 4848 bytes.
const VQ_REPORTRECORD_DETECTION& Det(const VQ_REPORTRECORD_HEADER& r) {
    return reinterpret_cast<const VQ_REPORTRECORD_DETECTION&>(r);
}
VQ_REPORTRECORD_DETECTION& Det(VQ_REPORTRECORD_HEADER& r) {
    return reinterpret_cast<VQ_REPORTRECORD_DETECTION&>(r);
}

} // namespace

// ---- base ----

void CVQRptRecordBase::Serialize(DataMap& m) const {
    PutText(m, "product_name", product_name);
    // The version and the type are stored, but Deserialize does not read them: the type of a
    // rebuilt object follows from its class.
    PutInt(m, "header_version", 1);
    PutInt(m, "tipo_reporte", GetReportType());
}

void CVQRptRecordBase::Deserialize(const DataMap& m) {
    product_name = GetText(m, "product_name");
}

void CVQRptRecordBase::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    // Runs before any field is copied. Derived classes call this method first, so a wrong type
    // throws before they cast to their own layout.
    CheckReportType(r, GetReportType());
    product_name = FromField(r.product_name);
}

void CVQRptRecordBase::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    // cbSize is left to whoever allocated the record, as NewFlat and
    // ReportStore_Report_ReadCollection do.
    r.header_version = 1;
    r.tipo_reporte = GetReportType();
    ToField(r.product_name, product_name);
}

// ---- statistics ----

void CVQRptRecordStatisticsBase::Serialize(DataMap& m) const {
    // The key names below belong to the stored format and must match Deserialize letter for
    // letter, in type too; a renamed key makes existing files fail as corrupt.
    CVQRptRecordBase::Serialize(m);
    m["fecha_reporte"] = CSerializableData::Date(date);
    PutInt(m, "periodo_fin", period_end);
    PutInt(m, "ficheros_analizados", files_scanned);
    PutInt(m, "mensajes_analizados", messages_scanned);
    PutInt(m, "ficheros_content", content_files);
    PutInt(m, "mensajes_content", content_messages);
}

void CVQRptRecordStatisticsBase::Deserialize(const DataMap& m) {
    // A missing or mistyped key throws halfway and leaves the object partly filled; in the factory
    // path such an object is destroyed and not handed out.
    CVQRptRecordBase::Deserialize(m);
    GetDate(m, "fecha_reporte", date);
    period_end = GetInt(m, "periodo_fin");
    files_scanned = GetInt(m, "ficheros_analizados");
    messages_scanned = GetInt(m, "mensajes_analizados");
    content_files = GetInt(m, "ficheros_content");
    content_messages = GetInt(m, "mensajes_content");
}

void CVQRptRecordStatisticsBase::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    CVQRptRecordBase::FromRecord(r);
    const auto& s = Stats(r);
    // The date is carried as 16 raw bytes in both directions and not interpreted here.
    std::memcpy(date, s.fecha_reporte, 16);
    period_end = s.periodo_fin;
    files_scanned = s.ficheros_analizados;
    messages_scanned = s.mensajes_analizados;
    content_files = s.ficheros_content;
    content_messages = s.mensajes_content;
}

void CVQRptRecordStatisticsBase::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    CVQRptRecordBase::ToRecord(r);
    auto& s = Stats(r);
    std::memcpy(s.fecha_reporte, date, 16);
    s.periodo_fin = period_end;
    s.ficheros_analizados = files_scanned;
    s.mensajes_analizados = messages_scanned;
    s.ficheros_content = content_files;
    s.mensajes_content = content_messages;
}

// ---- detection base ----

void CVQRptRecordDetectionBase::Serialize(DataMap& m) const {
    CVQRptRecordBase::Serialize(m);
    // Stored as a date value of 16 bytes, which GetDate insists on when reading.
    m["fecha_reporte"] = CSerializableData::Date(date);
    PutText(m, "infection_source_user", infection_source_user);
    PutText(m, "logged_on_user", logged_on_user);
    PutInt(m, "num_detections", num_detections);
    PutInt(m, "action", action);
    PutInt(m, "protection", protection);
    PutInt(m, "unit", unit);
    PutText(m, "filename", filename);
    PutText(m, "path", path);
    PutByte(m, "is_packed", is_packed);
    PutInt(m, "qreason", qreason);
    PutInt(m, "qelem_type", qelem_type);
    PutText(m, "qelem_restore_path", qelem_restore_path);
    PutByte(m, "qelem_is_restorable", qelem_is_restorable);
    PutText(m, "qelem_global_id", qelem_global_id);
    PutText(m, "qelem_local_id", qelem_local_id);
    // Needs the 64-bit kind, as GetInt64 refuses a 4-byte value and sizes of 4 GB and more would
    // not fit one.
    m["qelem_size"] = CSerializableData::Int64(qelem_size);
    PutInt(m, "location_type", location_type);
    PutText(m, "scan_id", scan_id);
    PutInt(m, "scan_type", scan_type);
    PutInt(m, "NV_directionType", direction);
    PutText(m, "NV_localAddressIP", local_address);
    PutInt(m, "NV_localAddressPort", local_port);
    PutText(m, "NV_remoteAddressIP", remote_address);
    PutInt(m, "NV_remoteAddressPort", remote_port);
    // Stored as text, in the form shifted by 128 that FromRecord builds, not as raw address bytes.
    PutText(m, "NV_macAddress", mac_address);
    PutInt(m, "NV_networkProtocol", protocol);
    // Written for readers of the file; Deserialize skips it because the class already fixes the
    // detection type.
    PutInt(m, "tipo_deteccion", GetDetectionType());
}

void CVQRptRecordDetectionBase::Deserialize(const DataMap& m) {
    // Reads the same keys that Serialize writes. All are required, so a field added to both makes
    // files without it unreadable.
    CVQRptRecordBase::Deserialize(m);
    GetDate(m, "fecha_reporte", date);
    infection_source_user = GetText(m, "infection_source_user");
    logged_on_user = GetText(m, "logged_on_user");
    num_detections = GetInt(m, "num_detections");
    action = GetInt(m, "action");
    protection = GetInt(m, "protection");
    unit = GetInt(m, "unit");
    filename = GetText(m, "filename");
    path = GetText(m, "path");
    is_packed = GetByte(m, "is_packed");
    qreason = GetInt(m, "qreason");
    qelem_type = GetInt(m, "qelem_type");
    qelem_restore_path = GetText(m, "qelem_restore_path");
    qelem_is_restorable = GetByte(m, "qelem_is_restorable");
    qelem_global_id = GetText(m, "qelem_global_id");
    qelem_local_id = GetText(m, "qelem_local_id");
    qelem_size = GetInt64(m, "qelem_size");
    location_type = GetInt(m, "location_type");
    scan_id = GetText(m, "scan_id");
    scan_type = GetInt(m, "scan_type");
    direction = GetInt(m, "NV_directionType");
    local_address = GetText(m, "NV_localAddressIP");
    local_port = GetInt(m, "NV_localAddressPort");
    remote_address = GetText(m, "NV_remoteAddressIP");
    remote_port = GetInt(m, "NV_remoteAddressPort");
    mac_address = GetText(m, "NV_macAddress");
    protocol = GetInt(m, "NV_networkProtocol");
}

void CVQRptRecordDetectionBase::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    // Must come first: it proves that this is a detection record before Det reads beyond the
    // header.
    CVQRptRecordBase::FromRecord(r);
    const auto& d = Det(r);
    std::memcpy(date, d.fecha_reporte, 16);
    // Text fields go through FromField because a caller's record may lack the closing NUL.
    infection_source_user = FromField(d.infection_source_user);
    logged_on_user = FromField(d.logged_on_user);
    num_detections = d.num_detections;
    action = d.action;
    protection = d.protection;
    unit = d.unit;
    filename = FromField(d.filename);
    path = FromField(d.path);
    is_packed = d.is_packed;
    qreason = d.qreason;
    qelem_type = d.qelem_type;
    qelem_restore_path = FromField(d.qelem_restore_path);
    qelem_is_restorable = d.qelem_is_restorable;
    qelem_global_id = FromField(d.qelem_global_id);
    qelem_local_id = FromField(d.qelem_local_id);
    qelem_size = d.qelem_size;
    location_type = d.location_type;
    scan_id = FromField(d.scan_id);
    scan_type = d.scan_type;
    direction = d.NV_directionType;
    local_address = FromField(d.NV_localAddressIP);
    local_port = d.NV_localAddressPort;
    remote_address = FromField(d.NV_remoteAddressIP);
    remote_port = d.NV_remoteAddressPort;
    // Kept as the readers outside expect: a flat byte 0x80 becomes a zero and ends the text.
    mac_address.clear();
    // Each byte is shifted by 128 modulo 256: 00 1A 80 05 gives the two characters 80 9A, and the
    // third byte ends the loop.
    for (uint8_t b : d.NV_macAddress) {
        const char c = static_cast<char>(uint8_t(b + 128));
        if (c == 0)
            break;
        mac_address.push_back(c);
    }
    protocol = d.NV_networkProtocol;
}

void CVQRptRecordDetectionBase::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    CVQRptRecordBase::ToRecord(r);
    auto& d = Det(r);
    // Set here from the concrete class, so that readers of the flat record know which arm of
    // by_type the derived ToRecord fills.
    d.tipo_deteccion = GetDetectionType();
    std::memcpy(d.fecha_reporte, date, 16);
    ToField(d.infection_source_user, infection_source_user);
    ToField(d.logged_on_user, logged_on_user);
    d.num_detections = num_detections;
    d.action = action;
    d.protection = protection;
    d.unit = unit;
    ToField(d.filename, filename);
    ToField(d.path, path);
    d.is_packed = is_packed;
    d.qreason = qreason;
    d.qelem_type = qelem_type;
    ToField(d.qelem_restore_path, qelem_restore_path);
    d.qelem_is_restorable = qelem_is_restorable;
    ToField(d.qelem_global_id, qelem_global_id);
    ToField(d.qelem_local_id, qelem_local_id);
    d.qelem_size = qelem_size;
    d.location_type = location_type;
    ToField(d.scan_id, scan_id);
    d.scan_type = scan_type;
    d.NV_directionType = direction;
    ToField(d.NV_localAddressIP, local_address);
    d.NV_localAddressPort = local_port;
    ToField(d.NV_remoteAddressIP, remote_address);
    d.NV_remoteAddressPort = remote_port;
    // Adding 128 again undoes the shift, and positions past the end of the text count as zero
    // before it: 80 9A becomes 00 1A 80 80 80 80. The cast to unsigned avoids a negative char.
    for (size_t i = 0; i < 6; ++i)
        d.NV_macAddress[i] = uint8_t((i < mac_address.size() ? uint8_t(mac_address[i]) : 0) + 128);
    d.NV_networkProtocol = protocol;
}

// Called by the concrete FromRecord methods after the base part and before they touch the union;
// otherwise bytes of another arm would be taken for their own fields.
void CVQRptRecordDetectionBase::CheckDetectionType(const VQ_REPORTRECORD_HEADER& r) const {
    if (Det(r).tipo_deteccion != GetDetectionType())
        throw VQException("Detection Report Type mismatch");
}

// ---- concrete detection classes ----

void CVQRptRecordDetectionMalware::Serialize(DataMap& m) const {
    // Adds the class's own keys to those of the base, all in one flat map, so a new key must not
    // repeat a base name.
    CVQRptRecordDetectionBase::Serialize(m);
    PutInt(m, "malware_code", malware_code);
    PutText(m, "malware_name", malware_name);
    PutInt(m, "malware_type", malware_type);
}
void CVQRptRecordDetectionMalware::Deserialize(const DataMap& m) {
    CVQRptRecordDetectionBase::Deserialize(m);
    malware_code = GetInt(m, "malware_code");
    malware_name = GetText(m, "malware_name");
    malware_type = GetInt(m, "malware_type");
}
void CVQRptRecordDetectionMalware::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    // The order matters: report type in the base, then detection type, then the union arm.
    CVQRptRecordDetectionBase::FromRecord(r);
    CheckDetectionType(r);
    const auto& b = Det(r).by_type.malware;
    malware_type = b.malware_type;
    malware_code = b.malware_code;
    malware_name = FromField(b.malware_name);
}
void CVQRptRecordDetectionMalware::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    // Fills only its own arm; the rest of the record keeps what the allocator put there, which is
    // zero in the exports.
    CVQRptRecordDetectionBase::ToRecord(r);
    auto& b = Det(r).by_type.malware;
    b.malware_type = malware_type;
    b.malware_code = malware_code;
    ToField(b.malware_name, malware_name);
}

void CVQRptRecordDetectionSuspicious::Serialize(DataMap& m) const {
    CVQRptRecordDetectionBase::Serialize(m);
    PutText(m, "filehash", filehash);
}
void CVQRptRecordDetectionSuspicious::Deserialize(const DataMap& m) {
    CVQRptRecordDetectionBase::Deserialize(m);
    filehash = GetText(m, "filehash");
}
void CVQRptRecordDetectionSuspicious::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    CVQRptRecordDetectionBase::FromRecord(r);
    CheckDetectionType(r);
    // The hash is handled as text of up to 256 bytes, not as binary data, so it ends at the first
    // NUL.
    filehash = FromField(Det(r).by_type.suspicious.filehash);
}
void CVQRptRecordDetectionSuspicious::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    CVQRptRecordDetectionBase::ToRecord(r);
    // Keeps at most 255 bytes of the text; the 8 reserved bytes behind it are not written.
    ToField(Det(r).by_type.suspicious.filehash, filehash);
}

void CVQRptRecordDetectionContentFilter::Serialize(DataMap& m) const {
    CVQRptRecordDetectionBase::Serialize(m);
    PutInt(m, "filter_reason", filter_reason);
}
void CVQRptRecordDetectionContentFilter::Deserialize(const DataMap& m) {
    CVQRptRecordDetectionBase::Deserialize(m);
    filter_reason = GetInt(m, "filter_reason");
}
void CVQRptRecordDetectionContentFilter::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    CVQRptRecordDetectionBase::FromRecord(r);
    CheckDetectionType(r);
    // Only the first 4 bytes of this arm carry data; the other 260 are ignored on input and not
    // written on output.
    filter_reason = Det(r).by_type.content.filter_reason;
}
void CVQRptRecordDetectionContentFilter::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    CVQRptRecordDetectionBase::ToRecord(r);
    Det(r).by_type.content.filter_reason = filter_reason;
}

void CVQRptRecordDetectionNetwork::Serialize(DataMap& m) const {
    CVQRptRecordDetectionBase::Serialize(m);
    // The key carries the name of the flat field, not that of the member, and Deserialize must ask
    // for the same spelling.
    PutInt(m, "NetworkActivityType", activity_type);
}
void CVQRptRecordDetectionNetwork::Deserialize(const DataMap& m) {
    CVQRptRecordDetectionBase::Deserialize(m);
    activity_type = GetInt(m, "NetworkActivityType");
}
void CVQRptRecordDetectionNetwork::FromRecord(const VQ_REPORTRECORD_HEADER& r) {
    CVQRptRecordDetectionBase::FromRecord(r);
    CheckDetectionType(r);
    // Lies at the same offset as filter_reason and malware_type, 4324, so without the check above
    // another type's value would pass unnoticed.
    activity_type = Det(r).by_type.network.NetworkActivityType;
}
void CVQRptRecordDetectionNetwork::ToRecord(VQ_REPORTRECORD_HEADER& r) const {
    CVQRptRecordDetectionBase::ToRecord(r);
    Det(r).by_type.network.NetworkActivityType = activity_type;
}

// ---- factory and flat records ----

namespace {
// Registers a function that builds a T from a map under T's class name. The lambda captures
// nothing, as T is fixed by the template.
template <class T> void RegisterClass() {
    Serialization::ClassFactory::Register(T::kClassName, [](const DataMap& m) {
        auto object = std::make_unique<T>();
        // If this throws, the unique_ptr destroys the half-filled object and the exception goes on
        // to the reader.
        object->Deserialize(m);
        return std::unique_ptr<Serialization::ISerializable>(std::move(object));
    });
}
// Creates an empty T and lets FromRecord fill it; a mismatch throws, so a returned object is
// complete.
template <class T> std::unique_ptr<CVQRptRecordBase> Build(const VQ_REPORTRECORD_HEADER& r) {
    auto object = std::make_unique<T>();
    object->FromRecord(r);
    return object;
}
} // namespace

// A new record class needs a line here to be readable from files and, separately, a branch in
// RecordObjectFromFlat to be writable from flat records.
void RegisterReportClasses() {
    RegisterClass<CVQRptRecordDetectionContentFilter>();
    RegisterClass<CVQRptRecordDetectionMalware>();
    RegisterClass<CVQRptRecordDetectionNetwork>();
    RegisterClass<CVQRptRecordDetectionPhising>();
    RegisterClass<CVQRptRecordDetectionSuspicious>();
    RegisterClass<CVQRptRecordStatisticsBase>();
}

// The caller must have made sure that the memory holds a full record of the stated type, as
// ReportStore_Report_Write does through cbSize: the detection type is read at offset 4320, far
// beyond the header. Null means that no class fits.
std::unique_ptr<CVQRptRecordBase> RecordObjectFromFlat(const VQ_REPORTRECORD_HEADER& r) {
    if (r.tipo_reporte == VQReportStatistics)
        return Build<CVQRptRecordStatisticsBase>(r);
    if (r.tipo_reporte != VQReportDetection)
        return nullptr;
    switch (Det(r).tipo_deteccion) {
    case VQDetectionMalware:
        return Build<CVQRptRecordDetectionMalware>(r);
    case VQDetectionSuspicious:
        return Build<CVQRptRecordDetectionSuspicious>(r);
    case VQDetectionPhishing:
        return Build<CVQRptRecordDetectionPhising>(r);
    case VQDetectionContentFilter:
        return Build<CVQRptRecordDetectionContentFilter>(r);
    case VQDetectionNetwork:
        return Build<CVQRptRecordDetectionNetwork>(r);
    // A detection type such as 5 ends here and is refused with null instead of being stored
    // without its specific fields.
    default:
        return nullptr;
    }
}

// 0 stands for an unknown type, and callers must test for it before they allocate or compare: a
// record with an unknown type and cbSize 0 would otherwise pass as matching.
uint32_t FlatSizeOfType(uint32_t type) {
    return type == VQReportStatistics  ? kStatisticsRecordSize
           : type == VQReportDetection ? kDetectionRecordSize
                                       : 0;
}
