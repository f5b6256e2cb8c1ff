// The serialized form of report objects: golden bytes, key order, text limits, odd values and
// the reader's refusals.
#include "report_objects.h"
#include "report_store.h"
#include "sample_records.h"
#include "serialization.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Serialization;
using namespace std::string_literals;

// Low byte first, built apart from WriteUInt so that expected bytes don't come from the code under
// test.
std::string U32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// Same layout as WriteString: "k" gives 02 00 00 00, then "k" and a NUL.
std::string Text(const std::string& t) {
    return U32(uint32_t(t.size() + 1)) + t + std::string(1, '\0');
}

class RsFormat : public ::testing::Test {
protected:
    // The reader looks classes up by name, so they have to be registered before any test reads;
    // once is enough because the registry lasts for the process.
    static void SetUpTestSuite() { RegisterReportClasses(); }
    std::unique_ptr<CVQRptRecordBase> ReadOne(const std::string& bytes, size_t* offset) {
        return ReadReportObject(formatter_, bytes, offset);
    }
    BinaryFormatter formatter_;
};

TEST_F(RsFormat, StatisticsRecordStartsWithItsGoldenBytes) {
    VQ_REPORTRECORD_STATISTICS flat = rstest::SampleStatistics(0);
    std::string out;
    formatter_.Serialize(out, *RecordObjectFromFlat(flat.header));
    // Lengths include the NUL: 0x1B is 27 for the 26 letters of the class name, 0x0E is 14 for
    // fecha_reporte. Between them stands the pair count 9, and after the key the type code 10 of a
    // date. The s suffix keeps the embedded zeros, at which a plain C string would end.
    std::string expected = "\x1B\0\0\0CVQRptRecordStatisticsBase\0"
                           "\x09\0\0\0"
                           "\x0E\0\0\0fecha_reporte\0"
                           "\x0A\0\0\0"s;
    expected.append(reinterpret_cast<const char*>(flat.fecha_reporte), 16);
    ASSERT_GE(out.size(), expected.size());
    // Compares no further than the first pair; the later values are left to other tests.
    EXPECT_EQ(out.substr(0, expected.size()), expected);
}

TEST_F(RsFormat, NetworkRecordKeysComeInByteOrder) {
    VQ_REPORTRECORD_DETECTION flat = rstest::SampleDetection('n', 1);
    DataMap map;
    RecordObjectFromFlat(flat.header)->Serialize(map);
    std::vector<std::string> keys;
    for (const auto& [k, v] : map)
        keys.push_back(k);
    // The counts 32, 34 and 9 pin the key set of each record kind, so adding or dropping a key
    // shows up here.
    ASSERT_EQ(keys.size(), 32u);
    // Byte order puts "NV_" before "Ne" because "V" (0x56) is below "e" (0x65), and "action" after
    // both since lower case follows upper case.
    const std::vector<std::string> first = {
        "NV_directionType",     "NV_localAddressIP",   "NV_localAddressPort",
        "NV_macAddress",        "NV_networkProtocol",  "NV_remoteAddressIP",
        "NV_remoteAddressPort", "NetworkActivityType", "action"};
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9), first);
    DataMap malware;
    RecordObjectFromFlat(rstest::SampleDetection('m', 1).header)->Serialize(malware);
    EXPECT_EQ(malware.size(), 34u);
    DataMap stats;
    RecordObjectFromFlat(rstest::SampleStatistics(1).header)->Serialize(stats);
    EXPECT_EQ(stats.size(), 9u);
}

TEST_F(RsFormat, TextsValuesAndEmptyObjects) {
    std::string out;
    formatter_.WriteString(out, "");
    EXPECT_EQ(out, "\x01\0\0\0\0"s);
    InStream empty(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    EXPECT_EQ(formatter_.ReadString(empty), "");

    // A length of exactly 4096 is read; 4097 is corruption.
    std::string limit = U32(4096) + std::string(4095, 'x') + std::string(1, '\0');
    InStream at(reinterpret_cast<const uint8_t*>(limit.data()), limit.size());
    EXPECT_EQ(formatter_.ReadString(at).size(), 4095u);
    // All 4097 bytes are present, so the refusal comes from the length limit and not from data cut
    // short.
    std::string over = U32(4097) + std::string(4097, 'x');
    InStream beyond(reinterpret_cast<const uint8_t*>(over.data()), over.size());
    EXPECT_THROW(formatter_.ReadString(beyond), ReportCorrupt);

    // An unknown type code carries four bytes.
    std::string odd;
    formatter_.WriteData(odd, CSerializableData::Raw(99, "abcd", 4));
    EXPECT_EQ(odd, U32(99) + "abcd");
    InStream oddIn(reinterpret_cast<const uint8_t*>(odd.data()), odd.size());
    CSerializableData back = formatter_.ReadData(oddIn);
    EXPECT_EQ(back.type(), 99u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), "abcd");

    // A null source is refused for any type but null.
    EXPECT_THROW(CSerializableData(DataTypeInt, nullptr), std::invalid_argument);
    // The null type returns before the source is looked at and has no payload.
    EXPECT_EQ(CSerializableData(DataTypeNull, nullptr).size(), 0u);
}

TEST_F(RsFormat, DuplicateKeyKeepsTheLastValue) {
    // A statistics object written by hand with periodo_fin twice.
    VQ_REPORTRECORD_STATISTICS flat = rstest::SampleStatistics(2);
    DataMap map;
    RecordObjectFromFlat(flat.header)->Serialize(map);
    // The count is one higher than the map's size, 10 for 9 keys, to cover the pair added by hand
    // below. A DataMap can't hold the key twice, so the bytes have to be joined here.
    std::string bytes =
        Text(CVQRptRecordStatisticsBase::kClassName) + U32(uint32_t(map.size() + 1));
    for (const auto& [k, v] : map) {
        bytes += Text(k);
        formatter_.WriteData(bytes, v);
    }
    // Type code 3 is an Int with the value 77. It stands last, so it must win over the sample's
    // own value.
    bytes += Text("periodo_fin") + U32(3) + U32(77);
    size_t offset = 0;
    auto object = ReadOne(bytes, &offset);
    ASSERT_TRUE(object);
    EXPECT_EQ(static_cast<CVQRptRecordStatisticsBase&>(*object).period_end, 77u);
    // The offset must pass the repeated pair too, or the next read would start inside this object.
    EXPECT_EQ(offset, bytes.size());
    EXPECT_FALSE(ReadOne(bytes, &offset)) << "at the end of the last object: none";
}

// Bytes that must end the reading of a file instead of building an object.
TEST_F(RsFormat, BadObjectsEndTheReading) {
    VQ_REPORTRECORD_STATISTICS flat = rstest::SampleStatistics(3);
    std::string good;
    formatter_.Serialize(good, *RecordObjectFromFlat(flat.header));

    std::string wrongType = good;
    const size_t at = wrongType.find("periodo_fin");
    // The key has 11 letters and a NUL, so 12 bytes after its start lies the low byte of the type
    // code. As an Int64 the value also claims the four bytes that follow the real one.
    wrongType[at + 12] = 4; // its type code 3 becomes 4 (eight payload bytes)

    // The cases fail at different points. A million pairs would need at least 9,000,000 bytes, so
    // that count is refused before a pair is read. The 64 letters of the wide text make 32 units,
    // none of them zero, so the reader runs out of bytes.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 3)},
        {"unregistered class", Text("CVQRptRecordBase") + U32(0)},
        {"empty object of a record class", Text(CVQRptRecordStatisticsBase::kClassName) + U32(0)},
        {"pair count beyond the file", Text(CVQRptRecordStatisticsBase::kClassName) + U32(1000000)},
        {"value of another type", wrongType},
        {"wide text without end", Text("X") + U32(1) + Text("k") + U32(8) + std::string(64, 'a')},
    };
    for (const auto& c : cases) {
        size_t offset = 0;
        bool failed = false;
        try {
            // Null and an exception both count as a refusal; the test doesn't fix which of them a
            // case gives.
            failed = ReadOne(c.bytes, &offset) == nullptr;
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << c.name;
    }
}

} // namespace
