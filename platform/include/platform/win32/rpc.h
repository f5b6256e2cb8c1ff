// ncalrpc of the Windows layer.
#pragma once

#include "platform/win32/types.h"
