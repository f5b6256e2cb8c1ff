// Shared state of the COM families (com.cpp, comrpc.cpp, comsec.cpp, typelib.cpp).
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

// The calling thread's apartment: 0 when it has not joined one, else COINIT_APARTMENTTHREADED
// + 1 or COINIT_MULTITHREADED + 1.
DWORD com_thread_model();
// True when COM may be used on the calling thread: it joined an apartment, or the process has
// a multi-threaded one (the implicit MTA).
bool com_usable();
// Thread id of the calling thread's single-threaded apartment, 0 for the MTA.
DWORD com_apartment_tid();

// Class objects registered by this process (comrpc.cpp): S_OK with *ppv, or
// REGDB_E_CLASSNOTREG when this process serves no such class.
HRESULT registered_class_object(REFCLSID clsid, REFIID riid, void** ppv);
// A class object of a local server of the root, started on demand (comrpc.cpp).
HRESULT local_server_class_object(REFCLSID clsid, REFIID riid, void** ppv);

// "{XXXXXXXX-...}" of a GUID.
std::string guid_text(const GUID& g);
// Reads the default (or named) string value of HKCR\<path>; false when missing.
bool classes_value(const std::string& path, const char* name, std::string& out);

// The WINLAYER_TEST_TIMES entry `key` (ms) when it is below `def`, else `def`.
DWORD test_time(const char* key, DWORD def);

} // namespace winlayer
