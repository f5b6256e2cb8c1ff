// The context-menu extension object and its class factory.
#pragma once

#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <atomic>

namespace shellscan {

// {3A9F27C4-58B1-4E6D-9C02-7F41D8E6B5A3}
extern const CLSID kClsidShellScan;
inline constexpr const char kClassText[] = "{3A9F27C4-58B1-4E6D-9C02-7F41D8E6B5A3}";
inline constexpr const char kHandlerName[] = "Qimra Antivirus";

extern HINSTANCE g_module;
extern std::atomic<long> g_objects;

HRESULT CreateClassFactory(REFIID riid, void** ppv);

} // namespace shellscan
