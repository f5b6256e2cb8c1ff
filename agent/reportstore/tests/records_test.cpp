// Flat records through the record classes and back: every field, the cuts at field widths,
// UTF-8 growth, the hardware address and the checks of type and size at the write export.
#include "report_objects.h"
#include "reportstore/reportstore_api.h"
#include "sample_records.h"
#include "serialization.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Serialization::BinaryFormatter;
using Serialization::InStream;

// Proves that a flat record survives the trip through its record object and the serialized bytes,
// and that a record of the wrong type or size is refused. The fixture registers the classes once
// for the suite, before the first object is built. Most tests fill a sample record, change a
// field, hand its header to RoundTrip and inspect the flat bytes that come back. The last test
// instead calls the classes and the write export directly with records that do not fit.
class RsRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterReportClasses(); }

    // Flat record → object → file bytes → object → flat record.
    std::vector<uint8_t> RoundTrip(const VQ_REPORTRECORD_HEADER& flat) {
        std::string bytes;
        // RecordObjectFromFlat gets just the header, so flat must be the first member of a full
        // record. It answers null for a detection type without a class, and the result is
        // dereferenced here, so callers pass kinds that have one.
        formatter_.Serialize(bytes, *RecordObjectFromFlat(flat));
        InStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        auto object = formatter_.Deserialize(in);
        auto* record = dynamic_cast<CVQRptRecordBase*>(object.get());
        EXPECT_TRUE(record);
        // The size follows the record type, and the zero fill makes bytes that ToRecord leaves
        // alone compare as zero. If the cast failed, the buffer stays zero and the comparison
        // fails too instead of crashing.
        std::vector<uint8_t> out(FlatSizeOfType(flat.tipo_reporte), 0);
        if (record)
            record->ToRecord(*reinterpret_cast<VQ_REPORTRECORD_HEADER*>(out.data()));
        // The size is taken from the input, so the whole-record comparisons do not depend on what
        // ToRecord leaves in cbSize.
        reinterpret_cast<VQ_REPORTRECORD_HEADER*>(out.data())->cbSize = flat.cbSize;
        return out;
    }
    static std::vector<uint8_t> Bytes(const void* p, size_t n) {
        return std::vector<uint8_t>(static_cast<const uint8_t*>(p),
                                    static_cast<const uint8_t*>(p) + n);
    }
    BinaryFormatter formatter_;
};

TEST_F(RsRecords, EveryKindComesBackFieldByField) {
    VQ_REPORTRECORD_STATISTICS s = rstest::SampleStatistics(4);
    EXPECT_EQ(RoundTrip(s.header), Bytes(&s, sizeof s));
    // Stops at the string's terminator, after m, u, p, c and n.
    for (const char* k = rstest::kDetectionKinds; *k; ++k) {
        VQ_REPORTRECORD_DETECTION d = rstest::SampleDetection(*k, 9);
        EXPECT_EQ(RoundTrip(d.header), Bytes(&d, sizeof d)) << "kind " << *k;
    }
}

TEST_F(RsRecords, FieldsAtTheirLimits) {
    struct Case {
        const char* name;
        void (*change)(VQ_REPORTRECORD_DETECTION&);
        void (*check)(const VQ_REPORTRECORD_DETECTION&);
    };
    // Each case changes one field before the trip and checks it afterwards. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    const Case cases[] = {
        {"path of 1040 bytes without terminator is cut to 1039",
         [](VQ_REPORTRECORD_DETECTION& r) { std::memset(r.path, 'p', sizeof r.path); },
         [](const VQ_REPORTRECORD_DETECTION& r) {
             // The terminator takes the last of the 1040 bytes, which leaves 1039 letters.
             EXPECT_EQ(std::string(r.path), std::string(1039, 'p'));
             EXPECT_EQ(r.filename[0], 's') << "the next field is untouched";
         }},
        {"ANSI text above 127 becomes UTF-8",
         [](VQ_REPORTRECORD_DETECTION& r) { rstest::Put(r.filename, "caf\xe9.exe"); },
         [](const VQ_REPORTRECORD_DETECTION& r) { EXPECT_STREQ(r.filename, "caf\xc3\xa9.exe"); }},
        {"UTF-8 past 1040 bytes keeps the ANSI text",
         [](VQ_REPORTRECORD_DETECTION& r) {
             // Each 0xE9 would grow to the two bytes C3 A9, so 1000 characters need 2000 bytes and
             // cannot fit in 1040.
             std::memset(r.path, '\xe9', 1000);
             r.path[1000] = 0;
         },
         [](const VQ_REPORTRECORD_DETECTION& r) {
             EXPECT_EQ(std::string(r.path), std::string(1000, '\xe9'));
         }},
        {"sizes above 4 GiB",
         [](VQ_REPORTRECORD_DETECTION& r) { r.qelem_size = 0x123456789abcull; },
         [](const VQ_REPORTRECORD_DETECTION& r) { EXPECT_EQ(r.qelem_size, 0x123456789abcull); }},
        {"hardware address: 0x80 ends the stored text",
         [](VQ_REPORTRECORD_DETECTION& r) {
             const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x80, 0xFF, 0x01};
             std::memcpy(r.NV_macAddress, mac, 6);
         },
         [](const VQ_REPORTRECORD_DETECTION& r) {
             // The fourth byte ends the text, so FF and 01 are lost, and the places from there on
             // are filled with 0x80.
             const uint8_t expected[6] = {0x00, 0x1A, 0x2B, 0x80, 0x80, 0x80};
             EXPECT_EQ(0, std::memcmp(r.NV_macAddress, expected, 6));
         }},
        {"address text of 16 bytes without terminator",
         [](VQ_REPORTRECORD_DETECTION& r) { std::memset(r.NV_localAddressIP, '1', 16); },
         [](const VQ_REPORTRECORD_DETECTION& r) {
             EXPECT_EQ(std::string(r.NV_localAddressIP), std::string(15, '1'));
         }},
    };
    for (const Case& c : cases) {
        // A fresh sample for each case keeps one change from leaking into the next.
        VQ_REPORTRECORD_DETECTION d = rstest::SampleDetection('m', 2);
        c.change(d);
        std::vector<uint8_t> out = RoundTrip(d.header);
        SCOPED_TRACE(c.name);
        c.check(*reinterpret_cast<const VQ_REPORTRECORD_DETECTION*>(out.data()));
    }
}

TEST_F(RsRecords, SuspiciousHashLeavesTheRestOfTheUnionZero) {
    VQ_REPORTRECORD_DETECTION d = rstest::SampleDetection('u', 3);
    std::memset(d.by_type.suspicious.filehash, 'h', 255);
    std::vector<uint8_t> out = RoundTrip(d.header);
    // The hash begins at offset 4324, and its 255 bytes end just before 4579.
    for (size_t i = 4324; i < 4579; ++i)
        ASSERT_EQ(out[i], 'h') << i;
    // These nine bytes of the union lie behind the hash and must not carry leftovers.
    for (size_t i = 4579; i < 4588; ++i)
        EXPECT_EQ(out[i], 0) << i;
}

TEST_F(RsRecords, ClassesRefuseRecordsOfOtherTypes) {
    VQ_REPORTRECORD_DETECTION d = rstest::SampleDetection('m', 1);
    CVQRptRecordDetectionNetwork network;
    EXPECT_THROW(network.FromRecord(d.header), VQException);
    CVQRptRecordStatisticsBase stats;
    d.header.tipo_reporte = 0;
    try {
        stats.FromRecord(d.header);
        ADD_FAILURE();
    } catch (const VQException& e) {
        EXPECT_STREQ(e.what(), "Invalid report type");
    }
    d.header.tipo_reporte = 2;
    d.tipo_deteccion = 5;
    EXPECT_EQ(RecordObjectFromFlat(d.header), nullptr) << "type 5 has no class";
    // The handle 1 points to no file, so this passes only if the record is refused before the
    // handle is used.
    EXPECT_EQ(ReportStore_Report_Write(reinterpret_cast<void*>(1), &d.header), 0x8000FFFFu);

    // A statistics-sized buffer labelled as a detection is refused before anything is read.
    VQ_REPORTRECORD_STATISTICS s = rstest::SampleStatistics(1);
    s.header.tipo_reporte = 2;
    EXPECT_EQ(ReportStore_Report_Write(reinterpret_cast<void*>(1), &s.header), 0x8000FFFFu);
    s.header.tipo_reporte = 1;
    // The reverse mismatch: a statistics type with the size of a detection.
    s.header.cbSize = kDetectionRecordSize;
    EXPECT_EQ(ReportStore_Report_Write(reinterpret_cast<void*>(1), &s.header), 0x8000FFFFu);
    // The comparison includes the order, so a newly registered class must be added at its
    // alphabetical place.
    EXPECT_EQ(Serialization::ClassFactory::Names(),
              (std::vector<std::string>{
                  "CVQRptRecordDetectionContentFilter", "CVQRptRecordDetectionMalware",
                  "CVQRptRecordDetectionNetwork", "CVQRptRecordDetectionPhising",
                  "CVQRptRecordDetectionSuspicious", "CVQRptRecordStatisticsBase"}));
}

} // namespace
