// The interface of the ncalrpc tests: procedure 0 echoes a byte array, 1 sleeps, 2 tells who
// called (pid, "DOMAIN\user", Administrators membership while impersonating), 3 reads a
// conformant array the caller may have lied about.
#pragma once

#include "platform/win32.h"

// {7E3A9C52-1B4D-4F60-8A7B-9C0D1E2F3A4B}
inline const UUID kRpcTestUuid = {
    0x7E3A9C52, 0x1B4D, 0x4F60, {0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B}};
