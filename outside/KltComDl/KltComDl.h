// Interface of the communication library of the older resident product, built twice with the
// same exports: Kltcomdl.dll and its fallback kltsrvdl.dll. A client opens a connection with a
// 272-byte connection block, registers process ids with the resident (which then leaves the
// files those processes open alone), unregisters them and closes the connection.
//
// This stand-in keeps the connections and registered processes in memory, one set per loaded
// library. Results are 0 on success or a Win32-style code:
//   87 bad argument (null block or name, a process id that is not running),
//   6  the block holds no open connection,
//   183 the process is registered already on this connection,
//   2  the process is not registered on this connection.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// The connection block (little-endian, no padding); the client zeroes it and fills the ids and
// names, the library writes the connection number.
struct KLTCOM_CONNECTION {
    uint32_t connection; // 0 until KLTCOM_IniciarConexion succeeded
    uint32_t reserved;
    uint32_t processId;
    uint32_t threadId;
    char computerName[128];
    char userName[128];
};
static_assert(sizeof(KLTCOM_CONNECTION) == 272);
static_assert(offsetof(KLTCOM_CONNECTION, processId) == 8);
static_assert(offsetof(KLTCOM_CONNECTION, computerName) == 16);
static_assert(offsetof(KLTCOM_CONNECTION, userName) == 144);

// timeout: milliseconds the client allows for the connection (recorded only).
int KLTCOM_IniciarConexion(KLTCOM_CONNECTION* block, const char* computerName, int timeout);
// Closes the connection; its registered processes are forgotten.
int KLTCOM_TerminarConexion(KLTCOM_CONNECTION* block);
int KLTCOM_RegisterProcess(KLTCOM_CONNECTION* block, DWORD processId);
int KLTCOM_UnRegisterProcess(KLTCOM_CONNECTION* block, DWORD processId);

// The resident's health: *state from the test setting "health" (default 0, healthy).
int KLTCOM_GetHealthStatus(KLTCOM_CONNECTION* block, uint32_t* reserved, uint32_t* state);
// The standard configuration: a request of five words (20, kStandardConfigRequest, the part,
// 0, 0) and a reply of 84 bytes whose first words the client presets to 84 and
// kStandardConfigReplyTag (else 87). Word 2 of the reply is the protection's switch (setting
// "config.active", default 1), word 8 its error (setting "config.error", default 0).
inline constexpr uint32_t kStandardConfigRequest = 0x4C19B6EA;
inline constexpr uint32_t kStandardConfigReplyTag = 0x871AB2C2;
inline constexpr uint32_t kStandardConfigReplySize = 84;
int KLTGWS_UpdateGoodwareStore(int first, int second);
int KLTCOM_ReadStandardConfig(KLTCOM_CONNECTION* block, const uint32_t* request, uint32_t* reply);

// Test control (outside/common/standin_control.h). Records: "<computer> <timeout> <pid>
// <user>" for IniciarConexion, "<connection>" for TerminarConexion, "<connection> <pid>" for
// the two process calls, the five request words for ReadStandardConfig. STANDIN_CALL_COUNT of the
// name "registered" answers the number of processes registered now.
int KltComDl_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
