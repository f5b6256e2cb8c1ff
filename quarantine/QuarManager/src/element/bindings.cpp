/*
 * Passes folder loads on to the common loader and returns its code.
 */
#include "bindings.h"

namespace qelement::bind {

int LoadModuleFromFolder(HMODULE* module, const char* folder, const char* name) {
    return LoadLibraryFromDir(module, folder, name);
}

} // namespace qelement::bind
