// A library with code and the resource test script's resources (see the CMake file).
#include "platform/win32.h"

extern "C" __attribute__((visibility("default"))) int rescode_answer() {
    return 42;
}
