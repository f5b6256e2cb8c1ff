// Fuzz target of the report-file reader: the bytes are a report file; objects are read until
// none is left, as CReportFile::ReadNext does, and each is turned into its flat record.
#include "report_objects.h"
#include "report_store.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (RegisterReportClasses(), true);
    (void)registered;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Serialization::BinaryFormatter formatter;
    size_t offset = 0;
    for (;;) {
        std::unique_ptr<CVQRptRecordBase> record;
        try {
            record = ReadReportObject(formatter, bytes, &offset);
        } catch (...) {
            break;
        }
        if (!record)
            break;
        std::vector<uint8_t> flat(FlatSizeOfType(record->GetReportType()) + 1, 0);
        if (flat.size() > 1)
            record->ToRecord(*reinterpret_cast<VQ_REPORTRECORD_HEADER*>(flat.data()));
    }
    return 0;
}
