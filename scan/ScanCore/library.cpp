// ScanCore.dll: the exports live in the static core (src/api/).
#include "platform/win32.h"
