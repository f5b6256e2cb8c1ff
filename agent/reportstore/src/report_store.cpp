/*
 * Keeps report objects in files under the product's Rpt folder and hands finished files over for
 * delivery. Writers append serialized records to one current file per report type; a delivery
 * moves that file to the Sent subfolder and notes a fresh GUID for it in an ini file, and a
 * confirmation with that GUID deletes it. A sent file that is still there when the current report
 * is next opened counts as undelivered and is put back in front of the newer records. Named
 * mutexes guard the files across processes, and an open report object keeps its file's mutex until
 * it is closed.
 */
#include "report_store.h"

#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "ini_file.h"

#include <cstring>

namespace {

// Where locks nest, the order is last report, then report file, then ini file. Code that takes
// them in another order can leave two processes waiting for each other until the wait runs out.
constexpr const char kLastReportMutex[] = "QMRPT_ACCESS_LASTRPT";
constexpr const char kFileMutexPrefix[] = "RPTFILE_ACCESS_";
constexpr const char kIniMutex[] = "RPTFILE_ACCESS_INI";
constexpr const char kIniName[] = "rptmngmnt.ini";
constexpr const char kIniSection[] = "RPRT";
constexpr DWORD kDefaultLockWaitMs = 30000;

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string InstallFolderText() {
    char folder[MAX_PATH] = {};
    if (!GetProductDir(folder, sizeof folder))
        return std::string();
    return folder;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result serves as file name stem, ini key and mutex suffix alike, so changing a text here
// orphans files and ini entries already on disk. Other types give null, which callers must test
// before joining strings.
const char* TypeName(uint32_t type) {
    return type == VQReportStatistics  ? "Statistics"
           : type == VQReportDetection ? "Detection"
                                       : nullptr;
}

// The mutex name of a report file: the GUID text of its name, or the name itself for the
// current files (so each type, with its sent copy, has its own).
std::string FileMutexName(const std::string& path) {
    std::string stem = BaseName(path);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos)
        stem.resize(dot);
    GUID guid;
    // Going through the GUID and back gives one spelling, so a name in braces or upper case leads
    // to the same mutex as the plain one. "Rpt\Detection.rpt" and "Rpt\Sent\Detection.rpt" both
    // give RPTFILE_ACCESS_Detection.
    return kFileMutexPrefix + (GuidFromText(stem, &guid) ? GuidText(guid) : stem);
}

bool ReadFileBytes(const std::string& path, std::string& out) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char chunk[65536];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f, chunk, sizeof chunk, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        out.append(chunk, got);
    }
    CloseHandle(f);
    return ok;
}

// Leaves either the complete file or none: a short write or failed flush deletes what was written.
// The flush comes before success is reported because the merge then replaces the current file with
// this one.
bool WriteNewFile(const std::string& path, const std::string& bytes) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(f);
    CloseHandle(f);
    if (!ok)
        DeleteFileA(path.c_str());
    return ok;
}

// The unconfirmed sent file's objects followed by the current file's, as the current file
// (a file is a plain sequence of objects); then the sent file goes.
bool MergeSentIntoCurrent(const std::string& sent, const std::string& current) {
    std::string older, newer;
    if (!ReadFileBytes(sent, older) || !ReadFileBytes(current, newer))
        return false;
    // The joined bytes go to a side file first, so a failure up to the rename leaves both the sent
    // and the current file as they were. Sent bytes come first to keep the records in the order
    // they were written.
    const std::string temp = current + ".merge";
    if (!WriteNewFile(temp, older + newer))
        return false;
    if (!MoveFileExA(temp.c_str(), current.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    // Success requires that the sent file is gone, since the next open merges whatever it finds
    // there.
    return DeleteFileA(sent.c_str()) || !Exists(sent);
}

// Creates each missing level from the left. For "C:\Data\Rpt\Sent\" the backslash after the colon
// is skipped, then "C:\Data", "C:\Data\Rpt" and "C:\Data\Rpt\Sent" are tried in turn.
bool CreateFolderPath(const std::string& path) {
    if (Exists(path))
        return true;
    if (path.size() > 263)
        return false;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '\\' || i == 0 || path[i - 1] == ':')
            continue;
        const std::string level = path.substr(0, i);
        if (!Exists(level)) {
            CreateDirectoryA(level.c_str(), nullptr);
            // Existence decides, not the result of the create call, because another process may
            // have made the folder in between.
            if (!Exists(level))
                return false;
        }
    }
    CreateDirectoryA(path.c_str(), nullptr);
    return Exists(path);
}

// CREATE_NEW never truncates: if another process made the file first, the create fails, its
// content stays, and the result is still true.
bool CreateEmptyReportFile(const std::string& path) {
    CreateDirectoryA(ReportFolder().c_str(), nullptr);
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    return Exists(path);
}

} // namespace

// Worked out once per process and ending in a backslash, so callers append names directly. An
// empty string means the folder could not be determined; that result is kept too, so later calls
// do not try again.
const std::string& ReportFolder() {
    static const std::string folder = [] {
        char path[MAX_PATH + 8] = {};
        if (!GetProductDir(path, MAX_PATH) || !*path)
            return std::string();
        if (!PathAppendA(path, "Rpt") || !PathAddBackslashA(path))
            return std::string();
        return std::string(path);
    }();
    return folder;
}

// Read afresh for every wait, so a changed registry value applies without a restart. A missing
// value, another type or another size keeps the default; 0 makes the wait a single try, and
// 0xFFFFFFFF is Windows' INFINITE.
DWORD ReportLockWaitMs() {
    HKEY key = nullptr;
    DWORD value = kDefaultLockWaitMs;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD read = 0, size = sizeof read, type = 0;
        if (RegQueryValueExA(key, "ReportLockWaitMs", nullptr, &type,
                             reinterpret_cast<BYTE*>(&read), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof read)
            value = read;
        RegCloseKey(key);
    }
    return value;
}

// Gives the 36-character form without braces, or the all-zero text if the conversion fails.
// Delivery GUIDs are both stored and looked up in this form, which is why a plain text comparison
// is enough later.
std::string GuidText(const GUID& guid) {
    RPC_CSTR text = nullptr;
    std::string out = "00000000-0000-0000-0000-000000000000";
    if (UuidToStringA(&guid, &text) == RPC_S_OK && text) {
        out = reinterpret_cast<const char*>(text);
        RpcStringFreeA(&text);
    }
    return out;
}

bool GuidFromText(const std::string& text, GUID* guid) {
    // Cleared before any check, so a failed parse leaves the zero GUID. GuidFromFileName relies on
    // this: it ignores the result and returns zero for a name such as "Detection.rpt".
    std::memset(guid, 0, sizeof *guid);
    std::string inner = text;
    // An opening brace drops the first and last characters, so 38 characters become the 36 that
    // are required; a lone "{" becomes empty and is refused by the length check.
    if (!inner.empty() && inner[0] == '{')
        inner = inner.size() >= 2 ? inner.substr(1, inner.size() - 2) : std::string();
    if (inner.size() != 36)
        return false;
    GUID parsed;
    if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(inner.data()), &parsed) != RPC_S_OK)
        return false;
    *guid = parsed;
    return true;
}

GUID GuidFromFileName(const std::string& path) {
    std::string stem = BaseName(path);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos)
        stem.resize(dot);
    GUID guid;
    GuidFromText(stem, &guid);
    return guid;
}

// ---- mutex ----

ReportMutex::ReportMutex(const std::string& name) {
    // The Global prefix makes the mutex common to all sessions, so a service and a user's program
    // meet on the same one.
    const std::string full = "Global\\" + name;
    SystemEveryoneSecurity security{};
    const bool described = CreateSystemEveryoneSecurity(&security, false);
    handle_ = CreateMutexA(described ? &security.attributes : nullptr, FALSE, full.c_str());
    // Creating asks for full access, which can be refused on a mutex that another account already
    // made; opening it with only the right to wait may still work. If both fail, the handle stays
    // null and Wait returns false.
    if (!handle_)
        handle_ = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str());
    if (described)
        FreeSystemEveryoneSecurity(&security);
}

ReportMutex::~ReportMutex() {
    if (handle_) {
        // Windows lets only the owning thread release a mutex, so the object must be destroyed on
        // the thread that called Wait.
        if (owned_)
            ReleaseMutex(handle_);
        CloseHandle(handle_);
    }
}

bool ReportMutex::Wait() {
    if (!handle_)
        return false;
    const DWORD w = WaitForSingleObject(handle_, ReportLockWaitMs());
    // An abandoned mutex means its owner ended without releasing it. The wait has still granted
    // ownership, so it must be recorded and later released like a normal one.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        owned_ = true;
        return true;
    }
    SetLastError(w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
    return false;
}

// ---- report file ----

bool CReportFile::Lock(const std::string& path) {
    mutex_ = std::make_unique<ReportMutex>(FileMutexName(path));
    if (!mutex_->Wait()) {
        // Saved first, because destroying the mutex closes a handle and may change the last error.
        const DWORD error = GetLastError();
        mutex_.reset();
        SetLastError(error);
        return false;
    }
    lockedPath_ = path;
    return true;
}

// Bit 1 of the flags asks for reading and bit 2 for writing; at least one is needed, and Lock must
// have succeeded before. Writing creates a missing file, reading alone does not.
bool CReportFile::OpenLocked(uint32_t flags) {
    if (!mutex_ || !(flags & 3)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const DWORD access = ((flags & 1) ? GENERIC_READ : 0) | ((flags & 2) ? GENERIC_WRITE : 0);
    file_ = CreateFileA(lockedPath_.c_str(), access,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        (flags & 2) ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
        return false;
    path_ = lockedPath_;
    loaded_ = ended_ = false;
    readOffset_ = 0;
    return true;
}

void CReportFile::Close() {
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    path_.clear();
    content_.clear();
    // Released last, after the file handle is closed, so the next holder does not find the file
    // still open here.
    mutex_.reset();
}

bool CReportFile::LoadContent() {
    LARGE_INTEGER zero{}, size{};
    if (!SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN))
        return false;
    // Read into a buffer of the file's size at once (a growing buffer copied the file over
    // and over); a file that grows meanwhile is read on to its end.
    content_.clear();
    // The limit of 2 GB keeps the first read within a DWORD count; larger files start with an
    // empty buffer and grow in the loop.
    if (GetFileSizeEx(file_, &size) && size.QuadPart > 0 && size.QuadPart < (LONGLONG(1) << 31))
        content_.resize(size_t(size.QuadPart));
    size_t filled = 0;
    for (;;) {
        // A file of 100000 bytes is read whole in the first pass; the buffer then grows to 165536
        // so the next read has room to report the end, and is finally cut back to 100000.
        if (content_.size() - filled < 65536)
            content_.resize(filled + 65536);
        DWORD got = 0;
        if (!ReadFile(file_, content_.data() + filled, DWORD(content_.size() - filled), &got,
                      nullptr)) {
            content_.clear();
            return false;
        }
        if (got == 0)
            break;
        filled += got;
    }
    content_.resize(filled);
    loaded_ = true;
    return true;
}

// Null means the end, a failed load or a damaged object alike. After any of these ended_ stays
// set, and only a new OpenLocked starts reading again.
std::unique_ptr<CVQRptRecordBase> CReportFile::ReadNext() {
    if (file_ == INVALID_HANDLE_VALUE || ended_)
        return nullptr;
    try {
        if (!loaded_ && !LoadContent()) {
            ended_ = true;
            return nullptr;
        }
        std::unique_ptr<CVQRptRecordBase> record =
            ReadReportObject(formatter_, content_, &readOffset_);
        if (!record)
            ended_ = true;
        return record;
    } catch (...) {
        ended_ = true;
        return nullptr;
    }
}

// The offset moves on only after a successful Deserialize; an exception leaves it at the damaged
// object. An object that is not a report record is passed over in the offset but still returns
// null.
std::unique_ptr<CVQRptRecordBase> ReadReportObject(Serialization::IStreamFormatter& formatter,
                                                   const std::string& bytes, size_t* offset) {
    if (*offset >= bytes.size())
        return nullptr;
    Serialization::InStream in(reinterpret_cast<const uint8_t*>(bytes.data()) + *offset,
                               bytes.size() - *offset);
    std::unique_ptr<Serialization::ISerializable> object = formatter.Deserialize(in);
    *offset += in.offset();
    auto* record = dynamic_cast<CVQRptRecordBase*>(object.get());
    if (!record)
        return nullptr;
    // Ownership moves only after the cast has succeeded; before that, the first pointer still
    // frees an object of a foreign class.
    object.release();
    return std::unique_ptr<CVQRptRecordBase>(record);
}

bool CReportFile::Write(const CVQRptRecordBase& record) {
    if (file_ == INVALID_HANDLE_VALUE)
        return false;
    try {
        std::string bytes;
        // Serialized in memory before the file is touched, so an exception here leaves the file
        // unchanged.
        formatter_.Serialize(bytes, record);
        LARGE_INTEGER size{}, zero{};
        if (!SetFilePointerEx(file_, zero, &size, FILE_END)) // the end is the size to cut back to
            return false;
        DWORD written = 0;
        const bool ok =
            WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size(); // handed to the system at once; short: the disk is full
        // Makes the next ReadNext load the file again with the new record. The read offset stays
        // valid because records are only added at the end.
        loaded_ = false;
        // With 1000 bytes in the file and only 120 of 300 new ones written, the pointer returns to
        // 1000 and the file is cut there.
        if (!ok) {
            // No half object stays behind to end every later reading of the file.
            SetFilePointerEx(file_, size, nullptr, FILE_BEGIN);
            SetEndOfFile(file_);
        }
        return ok;
    } catch (...) {
        return false;
    }
}

// Closes the handle but keeps the mutex, so the file remains locked under its new path while the
// delivery is recorded. MoveFileA does not replace an existing file, so the target name must be
// free.
bool CReportFile::MoveToFolder(const std::string& folder) {
    const std::string from = path_;
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (from.empty())
        return false;
    const std::string to = folder + BaseName(from);
    if (!MoveFileA(from.c_str(), to.c_str()))
        return false;
    path_ = to;
    return true;
}

// ---- store operations ----

std::unique_ptr<CReportFile> OpenCurrentReport(uint32_t type, uint32_t flags, bool create) {
    const std::string& folder = ReportFolder();
    const char* name = TypeName(type);
    if (folder.empty() || !name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    ReportMutex last(kLastReportMutex);
    if (!last.Wait())
        return nullptr;
    try {
        const std::string current = folder + name + ".rpt";
        const std::string sent = folder + "Sent\\" + name + ".rpt";
        auto file = std::make_unique<CReportFile>();
        // The sent copy shares this mutex, so neither a delivery nor a confirmation of this type
        // can run during the merge below.
        if (!file->Lock(current))
            return nullptr;
        if (Exists(sent)) {
            const bool back = Exists(current) ? MergeSentIntoCurrent(sent, current)
                                              : MoveFileA(sent.c_str(), current.c_str());
            if (!back) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
        }
        if (!Exists(current)) {
            // A missing file is created for any access that includes writing; with flags of 1,
            // only when the caller passes create.
            bool made = flags != 1 && CreateEmptyReportFile(current);
            if (!made && create)
                made = CreateEmptyReportFile(current);
            if (!made) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
        }
        if (!file->OpenLocked(flags))
            return nullptr;
        file->reportType = type;
        return file;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::unique_ptr<CReportFile> OpenReportByGuid(const GUID& guid, uint32_t flags) {
    const std::string& folder = ReportFolder();
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    auto file = std::make_unique<CReportFile>();
    if (!file->Open(folder + GuidText(guid) + ".rpt", flags))
        return nullptr;
    return file;
}

GUID LastReportGuid() {
    GUID zero{};
    const std::string& folder = ReportFolder();
    if (folder.empty())
        return zero;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((folder + "*.rpt").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return zero;
    GUID result = zero;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            result = GuidFromFileName(folder + data.cFileName);
            break;
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return result;
}

bool MoveReportToSent(CReportFile& file, GUID* delivery) {
    const std::string& folder = ReportFolder();
    const std::string install = InstallFolderText();
    if (folder.empty() || install.empty() || file.GetPath().empty())
        return false;
    const std::string sentFolder = folder + "Sent\\";
    if (!CreateFolderPath(sentFolder))
        return false;
    const std::string from = file.GetPath();
    if (!file.MoveToFolder(sentFolder))
        return false;
    GUID guid{};
    // A type without a name is moved but gets no ini entry, and its delivery GUID stays zero.
    const char* key = TypeName(file.reportType);
    if (key) {
        if (UuidCreate(&guid) != RPC_S_OK)
            guid = GUID{};
        bool recorded = false;
        {
            // The inner block releases the ini mutex before the file is moved back. If the process
            // ends before the entry is saved, the next OpenCurrentReport still finds the sent file
            // and takes it back, since it does not consult the ini.
            ReportMutex iniLock(kIniMutex);
            if (iniLock.Wait()) {
                CIniFile ini;
                ini.Open((install + kIniName).c_str(), 0, 0);
                recorded = ini.ErrorCode() == 0 &&
                           ini.WriteKey(kIniSection, key, GuidText(guid).c_str()) && ini.Save();
            }
        }
        if (!recorded) {
            // A delivery nobody could confirm: the file goes back to be handed out again.
            MoveFileA(file.GetPath().c_str(), from.c_str());
            return false;
        }
    }
    *delivery = guid;
    return true;
}

DWORD DeleteSentReport(const GUID& guid) {
    const std::string& folder = ReportFolder();
    const std::string install = InstallFolderText();
    if (folder.empty() || install.empty())
        return ERROR_PATH_NOT_FOUND;
    const std::string wanted = GuidText(guid);
    std::string name;
    {
        CIniFile ini;
        ini.Open((install + kIniName).c_str(), 0, 0);
        TStrList lines;
        if (ini.ReadSection(kIniSection, lines) > 0) {
            for (int i = 0; i < lines.Count(); ++i) {
                std::string line;
                if (lines.GetString(i, line) < 0)
                    continue;
                const size_t eq = line.find('=');
                // A line "Detection=" followed by the wanted GUID text has its equals sign at
                // position 9, so the name becomes "Detection". With no match the name stays empty
                // and the check below returns ERROR_FILE_NOT_FOUND.
                if (eq != std::string::npos && line.compare(eq + 1, std::string::npos, wanted) == 0)
                    name = line.substr(0, eq);
            }
        }
    }
    // Only the two type names are files of the Sent folder.
    if (name != "Statistics" && name != "Detection")
        return ERROR_FILE_NOT_FOUND;
    ReportMutex lock(kFileMutexPrefix + name);
    if (!lock.Wait())
        return ERROR_TIMEOUT;
    if (DeleteFileA((folder + "Sent\\" + name + ".rpt").c_str()))
        return 0;
    // A file already merged back or already deleted gives ERROR_FILE_NOT_FOUND here, the same code
    // as an unknown GUID.
    return GetLastError();
}
