// The thirteen exports of ReportStore.dll over the report files and record classes.
#include "reportstore/reportstore_api.h"

#include "report_objects.h"
#include "report_store.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The value of E_UNEXPECTED, held unsigned to match the return type of the exports.
constexpr uint32_t kUnexpected = 0x8000FFFFu;

// A handle is a plain CReportFile pointer. The cast checks nothing, so the exports that use the
// object test for null first.
CReportFile* AsFile(void* handle) {
    return static_cast<CReportFile*>(handle);
}

// A zero-filled flat record of the type with its header set; null for another type.
VQ_REPORTRECORD_HEADER* NewFlat(uint32_t type) {
    // The same size table serves the check in ReportStore_Report_Write, so what is handed out has
    // the size that is accepted back.
    const uint32_t size = FlatSizeOfType(type);
    if (!size)
        return nullptr;
    // Zeroed memory keeps old heap contents out of the reserved bytes and of the union bytes no
    // class fills in. The block must come from the calloc family because ReportStore_Report_Free
    // uses free.
    auto* r = static_cast<VQ_REPORTRECORD_HEADER*>(std::calloc(1, size));
    if (r) {
        r->cbSize = size;
        r->header_version = 1;
        r->tipo_reporte = type;
    }
    return r;
}

// Registers the record classes from the constructor of a static object, while the library loads;
// that is why ReportStore_Initialize has nothing left to do.
struct Registration {
    Registration() { RegisterReportClasses(); }
} g_registration;

} // namespace

extern "C" {

uint32_t ReportStore_Initialize() {
    return 0;
}

void ReportStore_Finalize() {}

void* ReportStore_ReportFile_OpenLast(uint32_t type, uint32_t flags, int32_t create) {
    try {
        // release() passes ownership to the caller, who gives it back through
        // ReportStore_ReportFile_Close; an empty result becomes a null handle.
        return OpenCurrentReport(type, flags, create != 0).release();
    } catch (...) {
        // As in the other exports that catch everything, a C++ exception must not leave through
        // the C interface.
        return nullptr;
    }
}

void* ReportStore_ReportFile_Open(GUID guid, uint32_t flags) {
    try {
        return OpenReportByGuid(guid, flags).release();
    } catch (...) {
        return nullptr;
    }
}

void ReportStore_ReportFile_Close(void* file) {
    try {
        // Deleting null does nothing, so closing a null handle is harmless.
        delete AsFile(file);
    } catch (...) {
    }
}

GUID ReportStore_ReportFile_GetLast() {
    try {
        return LastReportGuid();
    } catch (...) {
        // The result type has no room for an error, so a failure shows as the all-zero GUID.
        return GUID{};
    }
}

uint32_t ReportStore_ReportFile_MoveToSent(void* file, GUID* out) {
    try {
        if (!file || !out)
            return kUnexpected;
        // The GUID goes into a local first, so *out changes only when the move succeeded.
        GUID delivery{};
        if (!MoveReportToSent(*AsFile(file), &delivery))
            return kUnexpected;
        *out = delivery;
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

uint32_t ReportStore_ReportFile_DeleteSent(GUID guid) {
    try {
        return DeleteSentReport(guid);
    } catch (...) {
        // This export answers Win32 codes, so an exception is reported as one of those and not as
        // kUnexpected.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

uint32_t ReportStore_Report_Write(void* file, const VQ_REPORTRECORD_HEADER* record) {
    try {
        // The size must be the one of the record's type: nothing is read past the caller's
        // buffer.
        if (!record || record->cbSize != FlatSizeOfType(record->tipo_reporte) ||
            record->cbSize == 0)
            return kUnexpected;
        // Gives null for a detection type without a class; a type mismatch inside the record
        // throws and ends in the handler below.
        std::unique_ptr<CVQRptRecordBase> object = RecordObjectFromFlat(*record);
        if (!object || !file)
            return kUnexpected;
        return AsFile(file)->Write(*object) ? 0 : kUnexpected;
    } catch (...) {
        return kUnexpected;
    }
}

uint32_t ReportStore_Report_Read(void* file, VQ_REPORTRECORD_HEADER** out) {
    try {
        if (!file || !out)
            return kUnexpected;
        std::unique_ptr<CVQRptRecordBase> object = AsFile(file)->ReadNext();
        // No further object is reported like a failure, and *out keeps its former value in that
        // case.
        if (!object)
            return kUnexpected;
        VQ_REPORTRECORD_HEADER* flat = NewFlat(object->GetReportType());
        if (!flat) {
            *out = nullptr;
            return kUnexpected;
        }
        // Fills everything but cbSize, which NewFlat has already set.
        object->ToRecord(*flat);
        *out = flat;
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

void ReportStore_Report_Free(VQ_REPORTRECORD_HEADER** record) {
    if (!record || !*record)
        return;
    // The type in the header decides whether the block is released, so callers must leave
    // tipo_reporte as it was handed out.
    if ((*record)->tipo_reporte == VQReportStatistics ||
        (*record)->tipo_reporte == VQReportDetection)
        std::free(*record);
    *record = nullptr;
}

uint32_t ReportStore_Report_ReadCollection(void* file, VQReportRecordCollection** out) {
    try {
        if (!out)
            return kUnexpected;
        if (!file)
            return kUnexpected;
        CReportFile* f = AsFile(file);
        // Objects of the file's own report type, in file order; others are skipped (no object
        // becomes an element of the other size).
        std::vector<std::unique_ptr<CVQRptRecordBase>> objects;
        // Reads from the file's current position until ReadNext gives null, so objects already
        // taken by ReportStore_Report_Read are not in the collection.
        while (auto object = f->ReadNext()) {
            if (object->GetReportType() == f->reportType)
                objects.push_back(std::move(object));
        }
        auto* c = static_cast<VQReportRecordCollection*>(
            std::calloc(1, sizeof(VQReportRecordCollection)));
        if (!c) {
            *out = nullptr;
            return 0;
        }
        c->report_type = f->reportType;
        const uint32_t size = FlatSizeOfType(f->reportType);
        // With no matching object the collection is still returned, with count 0 and null records.
        if (size && !objects.empty()) {
            // One block for all records: three statistics records take 912 bytes and start at 0,
            // 304 and 608.
            auto* block = static_cast<uint8_t*>(std::calloc(objects.size(), size));
            if (block) {
                c->records = block;
                c->count = static_cast<uint32_t>(objects.size());
                for (size_t i = 0; i < objects.size(); ++i) {
                    auto* r = reinterpret_cast<VQ_REPORTRECORD_HEADER*>(block + i * size);
                    // ToRecord leaves cbSize alone, so it has to be set here for each element.
                    r->cbSize = size;
                    r->header_version = 1;
                    r->tipo_reporte = f->reportType;
                    objects[i]->ToRecord(*r);
                }
            }
        }
        *out = c;
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

void ReportStore_Report_FreeCollection(VQReportRecordCollection* c) {
    if (!c)
        return;
    if (c->records && c->count) {
        // The elements share one type, so the first one speaks for the block. It must be read
        // before the block is freed, and the collection itself goes last.
        const uint32_t type = static_cast<VQ_REPORTRECORD_HEADER*>(c->records)->tipo_reporte;
        if (type == VQReportStatistics || type == VQReportDetection)
            std::free(c->records);
    }
    std::free(c);
}

} // extern "C"
