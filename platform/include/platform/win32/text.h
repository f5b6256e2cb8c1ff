// text family of the Windows layer.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
