// Handles shared by every family: closing, duplicating and waiting.
#pragma once

#include "platform/win32/types.h"

WL_API BOOL WINAPI CloseHandle(HANDLE h); // removes the handle from the process's table
