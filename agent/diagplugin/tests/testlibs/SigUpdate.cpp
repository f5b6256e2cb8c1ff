// A SigUpdate.dll for the diagnosis plug-in's tests: signature-file dates set by the test
// (SigUpdateTest_Set) or refused with an error code, and a count of the calls.
#include "diagplugin/protection_status.h"

#include <map>
#include <mutex>
#include <utility>

namespace {
std::mutex g_mu;
std::map<std::pair<uint32_t, uint32_t>, SYSTEMTIME> g_dates;
int g_initialize = 0;
int g_calls = 0;
} // namespace

extern "C" {
int SigUpdate_Initialize() {
    return g_initialize;
}
int SigUpdate_Finalize() {
    return 0;
}
int SigUpdate_GetSignatureFileInfo(SignatureFileInfo* info, int, int) {
    std::lock_guard<std::mutex> hold(g_mu);
    ++g_calls;
    if (!info || info->cbSize != sizeof(SignatureFileInfo))
        return 3;
    auto it = g_dates.find({info->type, info->subtype});
    if (it == g_dates.end())
        return 3001;
    info->date = it->second;
    return 0;
}
int SigUpdate_GetSignatureFilePath(SignatureFileInfo*) {
    return 3000;
}
int SigUpdate_UpdateSignatureFile(SignatureFileInfo*, const char*, int) {
    return 3000;
}

// year 0 forgets the kind; SigUpdateTest_Initialize sets what SigUpdate_Initialize answers.
void SigUpdateTest_Set(uint32_t type, uint32_t subtype, int year, int month, int day, int hour) {
    std::lock_guard<std::mutex> hold(g_mu);
    if (year == 0) {
        g_dates.erase({type, subtype});
        return;
    }
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(hour);
    g_dates[{type, subtype}] = t;
}
void SigUpdateTest_Initialize(int answer) {
    g_initialize = answer;
}
}
