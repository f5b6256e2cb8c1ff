// The serialization framework of report files: typed values, the key-ordered map an object fills
// and reads, the object and formatter interfaces, the binary formatter and the class factory.
// On disk (little-endian): text = u32 length with NUL, then the bytes; value = u32 type code and
// its payload; object = class name, u32 pair count, then key/value pairs in byte order of keys.
// Reading is bounded by the bytes left: a length, count or payload that does not fit, or a text
// longer than kMaxReportText, throws ReportCorrupt and ends the reading of that file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Serialization {

enum DataType : uint32_t {
    DataTypeNull = 0,
    DataTypeByte = 1,
    DataTypeWord = 2,
    DataTypeInt = 3,
    DataTypeInt64 = 4,
    DataTypeFloat = 5,
    DataTypeDouble = 6,
    DataTypeText = 7,
    DataTypeWideText = 8,
    DataTypeGuid = 9,
    DataTypeDate = 10,
};

// Longest text length (NUL included) a reader accepts.
inline constexpr uint32_t kMaxReportText = 4096;

// Payload size of a fixed-size type code (every code but 0, 7 and 8; unknown codes carry 4).
uint32_t FixedPayloadSize(uint32_t type);

// Bad bytes in a report file: the reading of that file ends.
class ReportCorrupt : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CSerializableData {
public:
    CSerializableData() = default;
    // Copies the payload the type implies (texts: up to their terminator). Throws
    // std::invalid_argument "Null data for no DataTypeNull" for a null source of another type.
    CSerializableData(uint32_t type, const void* source);
    // A value of the type with exactly these payload bytes.
    static CSerializableData Raw(uint32_t type, const void* bytes, uint32_t size);
    static CSerializableData Byte(uint8_t v) { return Raw(DataTypeByte, &v, 1); }
    static CSerializableData Int(uint32_t v);
    static CSerializableData Int64(uint64_t v);
    static CSerializableData Date(const uint8_t* sixteen) { return Raw(DataTypeDate, sixteen, 16); }
    static CSerializableData Text(const std::string& text); // size = length + 1

    uint32_t type() const { return type_; }
    uint32_t size() const { return static_cast<uint32_t>(data_.size()); }
    const uint8_t* data() const { return data_.data(); }

private:
    uint32_t type_ = DataTypeNull;
    std::vector<uint8_t> data_;
};

// Keys ordered by their bytes as unsigned values (upper case before lower case).
struct UnsignedLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using DataMap = std::map<std::string, CSerializableData, UnsignedLess>;

class ISerializable {
public:
    virtual void Serialize(DataMap& map) const = 0;
    virtual const char* GetClassName() const = 0;
    virtual void Deserialize(const DataMap& map) = 0;
    virtual ~ISerializable() = default;
};

// The bytes being read: a cursor over a buffer that never reads past its end.
class InStream {
public:
    InStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool eof() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    size_t offset() const { return pos_; }
    // The next n bytes, or ReportCorrupt when fewer are left.
    const uint8_t* take(size_t n);

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};
using OutStream = std::string;

class IStreamFormatter {
public:
    virtual ~IStreamFormatter() = default;
    virtual void Serialize(OutStream& out, const ISerializable& object) = 0;
    // A new object, or null at a clean end (or an empty class name). Throws ReportCorrupt for
    // bad bytes and std::runtime_error for an unregistered class.
    virtual std::unique_ptr<ISerializable> Deserialize(InStream& in) = 0;
    virtual void WriteInt(OutStream& out, int32_t v) = 0;
    virtual int32_t ReadInt(InStream& in) = 0;
    virtual void WriteUInt(OutStream& out, uint32_t v) = 0;
    virtual uint32_t ReadUInt(InStream& in) = 0;
    virtual void WriteData(OutStream& out, const CSerializableData& v) = 0;
    virtual CSerializableData ReadData(InStream& in) = 0;
    virtual void WriteString(OutStream& out, const std::string& text) = 0;
    virtual std::string ReadString(InStream& in) = 0;
};

class BinaryFormatter : public IStreamFormatter {
public:
    void Serialize(OutStream& out, const ISerializable& object) override;
    std::unique_ptr<ISerializable> Deserialize(InStream& in) override;
    void WriteInt(OutStream& out, int32_t v) override { WriteUInt(out, static_cast<uint32_t>(v)); }
    int32_t ReadInt(InStream& in) override { return static_cast<int32_t>(ReadUInt(in)); }
    void WriteUInt(OutStream& out, uint32_t v) override;
    uint32_t ReadUInt(InStream& in) override;
    void WriteData(OutStream& out, const CSerializableData& v) override;
    CSerializableData ReadData(InStream& in) override;
    void WriteString(OutStream& out, const std::string& text) override;
    std::string ReadString(InStream& in) override;
};

// Process-wide registry from class name to creator (filled while the library loads).
class ClassFactory {
public:
    using Creator = std::function<std::unique_ptr<ISerializable>(const DataMap&)>;
    static void Register(const std::string& name, Creator creator);
    // Throws std::runtime_error "classname <name> not found" for an unregistered name.
    static std::unique_ptr<ISerializable> Create(const std::string& name, const DataMap& map);
    static std::vector<std::string> Names(); // in registration order
};

} // namespace Serialization
