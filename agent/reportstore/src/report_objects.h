// The report record classes: one statistics class and five detection classes, each with its
// serialization keys, conversion from a flat record (FromRecord) and to one (ToRecord). Objects
// rebuilt from a file read every key of their class with its exact type and payload size; a key
// that is missing or differs throws Serialization::ReportCorrupt, so no object is built from
// short data.
#pragma once

#include "reportstore/report_records.h"
#include "serialization.h"

#include <memory>
#include <stdexcept>
#include <string>

class VQException : public std::exception {
public:
    explicit VQException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override {
        return message_.empty() ? "Unknown exception" : message_.c_str();
    }
    const char* Message() const noexcept { return what(); }

private:
    std::string message_;
};

class CVQRptRecordBase : public Serialization::ISerializable {
public:
    void Serialize(Serialization::DataMap& map) const override;
    void Deserialize(const Serialization::DataMap& map) override;
    // Throws VQException on a report or detection type that is not the class's.
    virtual void FromRecord(const VQ_REPORTRECORD_HEADER& record);
    // Fills a zero-filled record of the object's report type (cbSize is the caller's).
    virtual void ToRecord(VQ_REPORTRECORD_HEADER& record) const;
    virtual uint32_t GetReportType() const = 0;

    std::string product_name = "VQC";
};

class CVQRptRecordStatisticsBase : public CVQRptRecordBase {
public:
    static constexpr const char* kClassName = "CVQRptRecordStatisticsBase";
    void Serialize(Serialization::DataMap& map) const override;
    const char* GetClassName() const override { return kClassName; }
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetReportType() const override { return VQReportStatistics; }

    uint8_t date[16] = {};
    uint32_t period_end = 0, files_scanned = 0, messages_scanned = 0, content_files = 0,
             content_messages = 0;
};

class CVQRptRecordDetectionBase : public CVQRptRecordBase {
public:
    void Serialize(Serialization::DataMap& map) const override;
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetReportType() const override { return VQReportDetection; }
    virtual uint32_t GetDetectionType() const = 0;

    uint8_t date[16] = {};
    std::string infection_source_user, logged_on_user;
    uint32_t num_detections = 0, action = 0, protection = 0, unit = 0;
    std::string filename, path;
    uint8_t is_packed = 0;
    uint32_t qreason = 0, qelem_type = 0;
    std::string qelem_restore_path;
    uint8_t qelem_is_restorable = 0;
    std::string qelem_global_id, qelem_local_id;
    uint64_t qelem_size = 0;
    uint32_t location_type = 0;
    std::string scan_id;
    uint32_t scan_type = 0, direction = 0;
    std::string local_address;
    uint32_t local_port = 0;
    std::string remote_address;
    uint32_t remote_port = 0;
    std::string mac_address; // the six flat bytes plus 128 each, up to the first zero
    uint32_t protocol = 0;

protected:
    // Throws "Detection Report Type mismatch" unless the record's detection type is the class's.
    void CheckDetectionType(const VQ_REPORTRECORD_HEADER& record) const;
};

class CVQRptRecordDetectionMalware : public CVQRptRecordDetectionBase {
public:
    static constexpr const char* kClassName = "CVQRptRecordDetectionMalware";
    void Serialize(Serialization::DataMap& map) const override;
    const char* GetClassName() const override { return kClassName; }
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetDetectionType() const override { return VQDetectionMalware; }

    uint32_t malware_code = 0;
    std::string malware_name;
    uint32_t malware_type = 0;
};

class CVQRptRecordDetectionPhising : public CVQRptRecordDetectionMalware {
public:
    static constexpr const char* kClassName = "CVQRptRecordDetectionPhising";
    const char* GetClassName() const override { return kClassName; }
    uint32_t GetDetectionType() const override { return VQDetectionPhishing; }
};

class CVQRptRecordDetectionSuspicious : public CVQRptRecordDetectionBase {
public:
    static constexpr const char* kClassName = "CVQRptRecordDetectionSuspicious";
    void Serialize(Serialization::DataMap& map) const override;
    const char* GetClassName() const override { return kClassName; }
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetDetectionType() const override { return VQDetectionSuspicious; }

    std::string filehash;
};

class CVQRptRecordDetectionContentFilter : public CVQRptRecordDetectionBase {
public:
    static constexpr const char* kClassName = "CVQRptRecordDetectionContentFilter";
    void Serialize(Serialization::DataMap& map) const override;
    const char* GetClassName() const override { return kClassName; }
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetDetectionType() const override { return VQDetectionContentFilter; }

    uint32_t filter_reason = 0;
};

class CVQRptRecordDetectionNetwork : public CVQRptRecordDetectionBase {
public:
    static constexpr const char* kClassName = "CVQRptRecordDetectionNetwork";
    void Serialize(Serialization::DataMap& map) const override;
    const char* GetClassName() const override { return kClassName; }
    void Deserialize(const Serialization::DataMap& map) override;
    void FromRecord(const VQ_REPORTRECORD_HEADER& record) override;
    void ToRecord(VQ_REPORTRECORD_HEADER& record) const override;
    uint32_t GetDetectionType() const override { return VQDetectionNetwork; }

    uint32_t activity_type = 0;
};

// Registers the six classes with the factory (content filter, malware, network, phishing,
// suspicious, statistics); runs once, while the library loads.
void RegisterReportClasses();

// The object of a flat record's type combination; null for one without a class. Throws
// VQException / std::bad_alloc from the construction.
std::unique_ptr<CVQRptRecordBase> RecordObjectFromFlat(const VQ_REPORTRECORD_HEADER& record);
// The flat size of an object's report type: 304, 4848, or 0.
uint32_t FlatSizeOfType(uint32_t reportType);
