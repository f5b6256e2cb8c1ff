/*
 * Turns report objects into bytes and back. On writing, an object fills a DataMap with typed
 * values, and the formatter puts out the class name, the pair count and the pairs in key order. On
 * reading, an InStream cursor checks each length against the bytes left, the formatter rebuilds
 * the map, and the class factory passes it to the creator registered under the name read. A class
 * must therefore be registered before its first object is read. The formatter keeps no state
 * between calls; the registry is shared by the whole process and guarded by its own mutex.
 */
#include "serialization.h"

#include <cstring>
#include <mutex>

namespace Serialization {

// Int and Float share the default with the unknown codes. Both text types would get 4 here too, so
// callers branch on them before asking.
uint32_t FixedPayloadSize(uint32_t type) {
    switch (type) {
    case DataTypeNull:
        return 0;
    case DataTypeByte:
        return 1;
    case DataTypeWord:
        return 2;
    case DataTypeInt64:
    case DataTypeDouble:
        return 8;
    case DataTypeGuid:
    case DataTypeDate:
        return 16;
    default:
        return 4;
    }
}

CSerializableData::CSerializableData(uint32_t type, const void* source) : type_(type) {
    if (type == DataTypeNull)
        return;
    if (!source)
        throw std::invalid_argument("Null data for no DataTypeNull");
    const auto* bytes = static_cast<const uint8_t*>(source);
    size_t size;
    if (type == DataTypeText) {
        size = std::strlen(static_cast<const char*>(source)) + 1;
    } else if (type == DataTypeWideText) {
        size_t units = 0;
        // A unit ends the text when both of its bytes are zero: "A" is 41 00 and goes on. The
        // source must hold a zero unit, since nothing else stops the scan.
        while (bytes[units * 2] != 0 || bytes[units * 2 + 1] != 0)
            ++units;
        size = units * 2 + 2;
    } else {
        size = FixedPayloadSize(type);
    }
    data_.assign(bytes, bytes + size);
}

// The size is not compared with the type. WriteData puts out these bytes as they are, so a size
// other than the one the type implies would shift everything read after it.
CSerializableData CSerializableData::Raw(uint32_t type, const void* bytes, uint32_t size) {
    CSerializableData v;
    v.type_ = type;
    const auto* p = static_cast<const uint8_t*>(bytes);
    v.data_.assign(p, p + size);
    return v;
}

CSerializableData CSerializableData::Int(uint32_t v) {
    // Shifting makes the low byte come first whatever the host's byte order: 77 becomes 4D 00 00
    // 00.
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Raw(DataTypeInt, b, 4);
}

CSerializableData CSerializableData::Int64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    return Raw(DataTypeInt64, b, 8);
}

CSerializableData CSerializableData::Text(const std::string& text) {
    // Measured on the C string, so a text with an inner NUL is cut there: "ab", NUL, "c" gives a
    // payload of 3 bytes.
    return Raw(DataTypeText, text.c_str(), static_cast<uint32_t>(std::strlen(text.c_str()) + 1));
}

// When the common part is equal the shorter key comes first, "ab" before "abc". Equal keys give
// false both ways, the strict order std::map needs.
bool UnsignedLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0; // memcmp compares unsigned bytes
    return c < 0 || (c == 0 && a.size() < b.size());
}

const uint8_t* InStream::take(size_t n) {
    // Comparing with the bytes left, not with pos_ + n, keeps a huge n from wrapping around. On a
    // throw the cursor has not moved.
    if (n > remaining())
        throw ReportCorrupt("report data cut short");
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

void BinaryFormatter::WriteUInt(OutStream& out, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

uint32_t BinaryFormatter::ReadUInt(InStream& in) {
    const uint8_t* p = in.take(4);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void BinaryFormatter::WriteString(OutStream& out, const std::string& text) {
    const size_t length = std::strlen(text.c_str());
    // The length counts the NUL, so an empty text is written as 1 and a single zero byte.
    WriteUInt(out, static_cast<uint32_t>(length + 1));
    out.append(text.c_str(), length + 1);
}

std::string BinaryFormatter::ReadString(InStream& in) {
    const uint32_t length = ReadUInt(in);
    if (length > kMaxReportText)
        throw ReportCorrupt("report text too long");
    // WriteString puts out at least 1; a stored 0 is still read as an empty text, with no
    // terminator to take.
    if (length == 0)
        return std::string();
    const auto* p = reinterpret_cast<const char*>(in.take(length));
    // Drops the NUL and whatever follows it within the length; bytes without a NUL are kept whole.
    return std::string(p, strnlen(p, length));
}

void BinaryFormatter::WriteData(OutStream& out, const CSerializableData& v) {
    WriteUInt(out, v.type());
    if (v.type() == DataTypeText) {
        // Raw can build a text without a terminator, so the search is bounded by the payload size;
        // WriteString then adds the NUL.
        WriteString(out, std::string(reinterpret_cast<const char*>(v.data()),
                                     strnlen(reinterpret_cast<const char*>(v.data()), v.size())));
    } else if (v.type() != DataTypeNull) {
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
    }
}

CSerializableData BinaryFormatter::ReadData(InStream& in) {
    const uint32_t type = ReadUInt(in);
    if (type == DataTypeText)
        return CSerializableData::Text(ReadString(in));
    if (type == DataTypeNull)
        return CSerializableData();
    if (type == DataTypeWideText) {
        // Units up to and including the zero unit, no more than a text's length allows.
        const uint8_t* first = nullptr;
        size_t units = 0;
        for (;;) {
            const uint8_t* u = in.take(2);
            // Successive takes are adjacent in the same buffer, so the first pointer and the unit
            // count describe the whole text.
            if (!first)
                first = u;
            ++units;
            if (u[0] == 0 && u[1] == 0)
                break;
            // Tested after the zero unit, so 4095 characters and a zero unit in place 4096 still
            // pass, while a non-zero unit there throws.
            if (units >= kMaxReportText)
                throw ReportCorrupt("report wide text too long");
        }
        return CSerializableData::Raw(DataTypeWideText, first, static_cast<uint32_t>(units * 2));
    }
    const uint32_t size = FixedPayloadSize(type);
    return CSerializableData::Raw(type, in.take(size), size);
}

void BinaryFormatter::Serialize(OutStream& out, const ISerializable& object) {
    DataMap map;
    WriteString(out, object.GetClassName());
    object.Serialize(map);
    WriteUInt(out, static_cast<uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
        WriteString(out, key);
        WriteData(out, value);
    }
}

std::unique_ptr<ISerializable> BinaryFormatter::Deserialize(InStream& in) {
    if (in.eof())
        return nullptr;
    const std::string name = ReadString(in);
    if (name.empty())
        return nullptr;
    DataMap map;
    const uint32_t count = ReadUInt(in);
    // The smallest pair is an empty key (4 + 1 bytes) and a null value (4 bytes).
    if (count > in.remaining() / 9)
        throw ReportCorrupt("report pair count beyond the file");
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = ReadString(in);
        // Assignment, not insertion: a repeated key replaces the earlier value.
        map[key] = ReadData(in);
    }
    // The cursor already stands behind the object here, even if the creator then throws.
    return ClassFactory::Create(name, map);
}

namespace {
struct Registry {
    std::mutex lock;
    std::map<std::string, ClassFactory::Creator> creators;
    std::vector<std::string> order;
};
// Built on first use, so a Register call made during static initialisation in another source file
// finds it ready.
Registry& registry() {
    static Registry r;
    return r;
}
} // namespace

void ClassFactory::Register(const std::string& name, Creator creator) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Registering a name again replaces its creator but keeps its first place in the order.
    if (!r.creators.count(name))
        r.order.push_back(name);
    r.creators[name] = std::move(creator);
}

std::unique_ptr<ISerializable> ClassFactory::Create(const std::string& name, const DataMap& map) {
    Creator creator;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.creators.find(name);
        if (it == r.creators.end())
            throw std::runtime_error("classname " + name + " not found");
        // Copied so that the creator runs after the lock is released; a creator that used the
        // factory itself would otherwise block on this non-recursive mutex.
        creator = it->second;
    }
    return creator(map);
}

std::vector<std::string> ClassFactory::Names() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.order;
}

} // namespace Serialization
