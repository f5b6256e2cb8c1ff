// What a job query reads: the product-module and settings-module tables, the product
// characteristics, the memory bands, processes, the "KltSrv" service and the outside libraries
// of the install folder (DiagProbe.dll and KltIM.dll bound for one query with a process-wide
// count; Kltsrvdl.dll and MailStoreCfg.dll loaded for one call). Anything unreadable is "no".
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace diag {

// Module bits of the two tables.
enum : uint32_t {
    kBitAntivirus = 1,
    kBitSmtp = 2,
    kBitMailClient = 4,
    kBitFirewall = 128,
    kBitNetwork = 512,
    kBitIrc = 2048,
    kBitIm = 4096,
    kBitWeb = 0x20000,
    kBitNetworkExtra = 0x8000000,
};

// One query's view of the product and its settings; both tables are read when it is built
// (so every query sees the current registry and store).
class Sources {
public:
    Sources();
    bool Product(uint32_t bit) const { return (product_ & bit) != 0; }
    bool Settings(uint32_t bit) const { return (settings_ & bit) != 0; }
    // A product characteristic; absent (0) when the file cannot be read.
    int32_t Characteristic(int id) const;
    DWORD MemoryMB() const { return memoryMB_; }
    DWORD ProductId() const { return productId_; }

private:
    uint32_t product_ = 0;
    uint32_t settings_ = 0;
    DWORD memoryMB_ = 0;
    DWORD productId_ = 10;
    int32_t characteristics_[80] = {};
};

// The product-module bits from PRODUCT_ID, Version, Units and the OS kind (exposed for tests).
uint32_t ProductModuleBits();

std::string InstallFolder(); // trailing backslash; empty when unknown
bool ProcessRuns(const char* image);
bool ServiceRunning(const char* name); // RUNNING or START_PENDING
bool FileInWindowsFolder(const char* name);
// Kltsrvdl.dll's connection, health and configuration answers (the communication check).
bool CommunicationCheck(const std::string& folder);
// MailStoreCfg_GetOutlookVersion, 0 without the library.
int MailClientVersion(const std::string& folder);

// DiagProbe.dll for one job query: loads on first use, releases at destruction.
class Probe {
public:
    explicit Probe(std::string folder) : folder_(std::move(folder)) {}
    ~Probe();
    bool Loaded();
    bool ModuleActive(int module);
    bool ModuleRunning(int module);
    uint8_t FilterFlags();
    // {present, running, active}
    void ShareWatch(uint8_t state[3]);

private:
    std::string folder_;
    int state_ = 0; // 0 not tried, 1 loaded, -1 failed
};

// KltIm_IsConfigured(n) for some n of 0..8, KltIM.dll bound for the call.
bool ImConfigured(const std::string& folder);

} // namespace diag
