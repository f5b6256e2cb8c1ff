// Report files and the report folder: install folder + "Rpt\" holds the current files
// Statistics.rpt and Detection.rpt, files named by GUID, and "Sent\" the current files handed
// to the agent and not yet confirmed; install folder + "rptmngmnt.ini" records, in section
// RPRT, the delivery GUID of each type's last move to Sent.
//
// Locks (all "Global\" names, LocalSystem full access and Everyone SYNCHRONIZE, waits bounded
// by ReportLockWaitMs, a time-out leaves last error ERROR_TIMEOUT): QMRPT_ACCESS_LASTRPT around
// every open of a current file; one per-file mutex per file, RPTFILE_ACCESS_ + the GUID text of
// its name, or + the type name for the current file and its sent copy; RPTFILE_ACCESS_INI
// around the read-modify-write of the delivery record.
#pragma once

#include "reportstore/report_records.h"
#include "report_objects.h"
#include "serialization.h"

#include <memory>
#include <string>

// Install folder + "Rpt\", computed once per process; empty when the install folder is unknown.
const std::string& ReportFolder();
// Milliseconds any report wait may last (product key value ReportLockWaitMs, default 30000).
DWORD ReportLockWaitMs();

std::string GuidText(const GUID& guid); // lower case, no braces
// Strips one pair of braces when the text starts with "{"; false (and the zero GUID) when the
// rest is no GUID text.
bool GuidFromText(const std::string& text, GUID* guid);
GUID GuidFromFileName(const std::string& path);

// A named mutex held while waited on; destruction releases and closes it.
class ReportMutex {
public:
    explicit ReportMutex(const std::string& name);
    ~ReportMutex();
    ReportMutex(const ReportMutex&) = delete;
    ReportMutex& operator=(const ReportMutex&) = delete;
    // True when owned (an abandoned mutex counts as taken); false with ERROR_TIMEOUT after the
    // bound, or with the creation's error.
    bool Wait();

private:
    HANDLE handle_ = nullptr;
    bool owned_ = false;
};

class CReportFile {
public:
    CReportFile() = default;
    ~CReportFile() { Close(); }
    CReportFile(const CReportFile&) = delete;
    CReportFile& operator=(const CReportFile&) = delete;

    // Takes the file's mutex (bounded); false on a time-out.
    bool Lock(const std::string& path);
    // Opens the locked path: flag bit 0 read, bit 1 append (created when missing).
    bool OpenLocked(uint32_t flags);
    bool Open(const std::string& path, uint32_t flags) { return Lock(path) && OpenLocked(flags); }
    void Close();
    // The next record object; null at the end or at the first unreadable object, after which
    // the file reads as ended.
    std::unique_ptr<CVQRptRecordBase> ReadNext();
    // Appends one object; on a failed or short write the file is cut back to its former length
    // and the answer is false.
    bool Write(const CVQRptRecordBase& record);
    // Closes the stream (the mutex stays held) and moves the file into the folder; fails when a
    // file of that name is there.
    bool MoveToFolder(const std::string& folder);
    const std::string& GetPath() const { return path_; }

    uint32_t reportType = 0;

private:
    bool LoadContent();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    Serialization::BinaryFormatter formatter_;
    std::unique_ptr<ReportMutex> mutex_;
    std::string path_;
    std::string lockedPath_;
    std::string content_;
    bool loaded_ = false;
    bool ended_ = false;
    size_t readOffset_ = 0;
};

// The record object at *offset of a file's bytes, *offset moved past it; null at the end.
// Throws for bytes that are no readable record object (the reading of the file ends there).
std::unique_ptr<CVQRptRecordBase> ReadReportObject(Serialization::IStreamFormatter& formatter,
                                                   const std::string& bytes, size_t* offset);

// Store operations behind the exports.
std::unique_ptr<CReportFile> OpenCurrentReport(uint32_t type, uint32_t flags, bool create);
std::unique_ptr<CReportFile> OpenReportByGuid(const GUID& guid, uint32_t flags);
GUID LastReportGuid();
// True with the delivery GUID (the zero GUID for a file of type 0).
bool MoveReportToSent(CReportFile& file, GUID* delivery);
// 0 when the sent file recorded under the GUID was deleted, else the Win32 error.
DWORD DeleteSentReport(const GUID& guid);
