// Self-protection exemption of the setup helpers: the first exemption object of a process binds
// the self-protection library and asks for both exemption kinds; the last one withdraws what was
// granted and unbinds. Never raises; a library that is missing or incomplete means no exemption.
#pragma once

#include "platform/win32.h"

// The library's file name, fixed per program: each program defines it once.
extern const char kSelfProtectionLibrary[];

namespace setupaid {

// 1 when the library is bound (last error 0), else 0 (last error E_UNEXPECTED).
int LoadSelfProtection();
int UnloadSelfProtection();

class CSelfProtectionExemption {
public:
    CSelfProtectionExemption();
    ~CSelfProtectionExemption();
    CSelfProtectionExemption(const CSelfProtectionExemption&) = delete;
    CSelfProtectionExemption& operator=(const CSelfProtectionExemption&) = delete;

    DWORD granted(int kind) const { return kind ? kind1_ : kind0_; }

private:
    DWORD kind0_ = 0;
    DWORD kind1_ = 0;
};

} // namespace setupaid
