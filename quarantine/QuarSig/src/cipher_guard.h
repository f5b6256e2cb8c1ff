// The memory cipher of CipherKit.dll under the file pass phrase. The library is loaded through
// the common loader at the first use and kept loaded until the guard goes, so one file is read
// or written under one load.
#pragma once

#include "sig_codec.h"

#include <string>

namespace quarsig {

class CipherGuard : public MemoryCipher {
public:
    CipherGuard();
    ~CipherGuard() override;
    CipherGuard(const CipherGuard&) = delete;
    CipherGuard& operator=(const CipherGuard&) = delete;

    DWORD BlockSize(DWORD length) override;
    bool Apply(BYTE* data, DWORD length, bool encipher) override;

private:
    bool Load();

    bool loaded_ = false;
    bool failed_ = false;
    std::string phrase_;
};

} // namespace quarsig
