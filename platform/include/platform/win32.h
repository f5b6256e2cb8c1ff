// The one header product code includes for the Windows API subset that the layer implements.
// Declarations are our own, written from the documented behaviour of each function.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/handles.h"
#include "platform/win32/memory.h"
#include "platform/win32/text.h"
#include "platform/win32/files.h"
#include "platform/win32/crt.h"
#include "platform/win32/registry.h"
#include "platform/win32/modules.h"
#include "platform/win32/ini.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/threads.h"
#include "platform/win32/time.h"
#include "platform/win32/guid.h"
#include "platform/win32/crypt.h"
#include "platform/win32/eventlog.h"
#include "platform/win32/sync.h"
#include "platform/win32/mapping.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
