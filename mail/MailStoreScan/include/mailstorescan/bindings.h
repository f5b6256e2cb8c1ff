// Run-time bindings of the extension's companion libraries. Each binder finds its library,
// resolves a fixed list of names into process-wide entries and answers 0 (bound) or 1 (not
// bound); its thunks call through the entries and answer a fixed value while unbound. The
// engine access, counters and mail API thunks are also the library's exports of those names.
#pragma once

#include "platform/win32.h"

#include <cstdint>

#include "mailstorescan/binding_names.h"

// Load routines: 0 bound (or already bound), 1 not bound. Folder texts over 259 characters are
// refused (1). Unload routines free the library and clear its entries.
int CargarEngineAccess(HMODULE owner, const char* folderOrPath, int ignored, const char* ownerName);
void DescargarEngineAccess();
int CargarKltCntrs(int ignored, const char* folder);
void DescargarKltCntrs();
int CargarKltExCfg(int ignored, const char* folder, int ignored2);
void DescargarKltExCfg();
int CargarKltExCom(int ignored, const char* folder, int ignored2);
void DescargarKltExCom();
// choice true: MailStorePlug.DLL, false: AUREXCH.DLL. Counted: a load while bound adds one.
int CargarKltEx(int ignored, const char* folder, bool progressLibrary);
void DescargarKltEx();
int CargarPlgClin(HMODULE owner, const char* folderOrPath, int ignored);
void DescargarPlgClin();
int CargarVrxMbldr(int ignored, const char* folder);
void DescargarVrxMbldr();
int CargarQuarManager(int ignored, const char* folder);
void DescargarQuarManager();

// The detector library DetectSend.dll (candidates as CargarEngineAccess): 0 when bound after
// the call, 1 otherwise. Its five functions are re-exported.
int CargarDetector(HMODULE owner, const char* folderOrPath, int reserved, const char* ownerName);
void DescargarDetector();

// State of the mail API binding: 0 never bound, -1 the last attempt failed, else the module.
intptr_t KltExComState();
// References of the progress-window binding.
unsigned KltExReferences();

// Digest of the install folder (short form, one trailing backslash off, upper case, MD5 with
// each byte written low nibble first): 32 characters and a terminating zero.
void InstallFolderDigest(const char* folder, char output[33]);

#define MAIL_CAT_(a, b) a##b
#define MAIL_CAT(a, b) MAIL_CAT_(a, b)

extern "C" {
#define MAIL_DECLARE_ENGINE(name, n, unbound, required) intptr_t name(MAIL_PARAMS_##n);
MAIL_ENGINE_ROWS(MAIL_DECLARE_ENGINE)
#undef MAIL_DECLARE_ENGINE
#define MAIL_DECLARE_COUNTERS(name, n, passed) intptr_t name(MAIL_PARAMS_##n);
MAIL_COUNTERS_ROWS(MAIL_DECLARE_COUNTERS)
#undef MAIL_DECLARE_COUNTERS
#define MAIL_DECLARE_DETECTOR(name, n, unbound) intptr_t name(MAIL_PARAMS_##n);
MAIL_DETECTOR_ROWS(MAIL_DECLARE_DETECTOR)
#undef MAIL_DECLARE_DETECTOR
#define MAIL_DECLARE_API(name, bytes, exported)                                                    \
    intptr_t name(MAIL_CAT(MAIL_PARAMS_, MAIL_WORDS_##bytes));
MAIL_API_ROWS(MAIL_DECLARE_API)
#undef MAIL_DECLARE_API
}

// Thunks of the bindings that are not exported.
namespace mailbind {
#define MAIL_DECLARE_PLAIN(name, n, ...) intptr_t name(MAIL_PARAMS_##n);
MAIL_EXCFG_ROWS(MAIL_DECLARE_PLAIN)
MAIL_PROGRESS_ROWS(MAIL_DECLARE_PLAIN)
MAIL_PLGCLIN_ROWS(MAIL_DECLARE_PLAIN)
MAIL_MBLDR_ROWS(MAIL_DECLARE_PLAIN)
MAIL_QUAR_ROWS(MAIL_DECLARE_PLAIN)
#undef MAIL_DECLARE_PLAIN
} // namespace mailbind
