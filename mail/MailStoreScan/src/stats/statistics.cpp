/*
 * Keeps twelve 32-bit numbers in estd.dat, in a folder named by the registry: slot 0 is a version,
 * slots 1 to 11 are running totals. The operations work out the path, take the shared lock and
 * then read or replace the 48-byte record as a whole. Adding counters reads and writes under one
 * hold of the lock, so that two holders cannot overwrite each other's sums. The two exported
 * functions wrap the class and let no exception out.
 */
#include "mailstorescan/statistics.h"

#include "mailconfig/block_file.h"
#include "mailstorescan/product_values.h"
#include "platform/win32.h"

#include <cstring>

namespace {

constexpr DWORD kRecordBytes = 48;

// The two bytes beyond MAX_PATH leave room for the backslash and terminator after a value of 260
// bytes. An empty value counts as a failure, which sends PathFichero to its second key.
bool ReadPath(const char* key, const char* value, char (&out)[MAX_PATH + 2]) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    DWORD size = MAX_PATH, type = 0;
    const bool ok = RegQueryValueExA(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(out),
                                     &size) == ERROR_SUCCESS;
    RegCloseKey(handle);
    out[size < MAX_PATH ? size : MAX_PATH] = '\0';
    return ok && out[0];
}

// Reads what there is of the record (the rest stays 0).
void ReadRecord(const std::string& path, uint32_t record[12]) {
    std::memset(record, 0, kRecordBytes);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD got = 0;
    ReadFile(file, record, kRecordBytes, &got, nullptr);
    CloseHandle(file);
}

// The record goes to a temporary file that then replaces the real one, so a failed or short write
// leaves the previous totals in place.
bool WriteRecord(const std::string& path, const uint32_t record[12]) {
    const std::string temporary = path + ".tmp";
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, record, kRecordBytes, &written, nullptr) &&
                    written == kRecordBytes && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

// Holds the lock for a scope. Locking can fail, so users must test owned() before touching the
// file.
class Held {
public:
    Held() : owned_(mutex_.lock()) {}
    ~Held() {
        if (owned_)
            mutex_.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool owned() const { return owned_; }

private:
    // Must stay declared before owned_: members are initialised in declaration order, and owned_
    // is set by calling lock() on this one.
    mailcfg::SharedMutex mutex_{"estd.lck", false};
    bool owned_;
};

} // namespace

std::string CEstadisticas::PathFichero() {
    char folder[MAX_PATH + 2] = "";
    if (!ReadPath("Software\\Qimra Software\\Qimra Mail Shield", "PATH", folder) &&
        !ReadPath("Software\\Qimra Software\\Setup", "Path", folder))
        return "";
    if (!AnadirBarraFinal(folder, sizeof folder))
        return "";
    return std::string(folder) + "estd.dat";
}

// Slot 0 of the argument is ignored, since the version is stamped here. A stored 5 and a counter
// of 3 give 8; sums wrap at 32 bits.
void CEstadisticas::GuardarContadores(const uint32_t counters[12]) {
    const std::string path = PathFichero();
    Held held;
    if (path.empty() || !held.owned())
        return;
    uint32_t record[12];
    ReadRecord(path, record);
    for (int i = 1; i < 12; ++i)
        record[i] += counters[i];
    record[0] = kStatisticsVersion;
    WriteRecord(path, record);
}

void CEstadisticas::Leer(uint32_t record[12]) {
    std::memset(record, 0, kRecordBytes);
    const std::string path = PathFichero();
    Held held;
    if (!path.empty() && held.owned())
        ReadRecord(path, record);
}

bool CEstadisticas::Resetear() {
    const std::string path = PathFichero();
    Held held;
    if (path.empty() || !held.owned())
        return false;
    uint32_t record[12] = {kStatisticsVersion};
    return WriteRecord(path, record);
}

extern "C" void* ObtenerEstadisticas(void* destination) {
    try {
        if (!destination)
            return nullptr;
        // Reading into a local array first means an exception leaves the caller's 48 bytes
        // untouched.
        uint32_t record[12];
        CEstadisticas().Leer(record);
        std::memcpy(destination, record, kRecordBytes);
    } catch (...) {
    }
    return destination;
}

extern "C" int ResetearEstadisticas() {
    try {
        return CEstadisticas().Resetear() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
