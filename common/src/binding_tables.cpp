// Constructors of the binding classes, compiled once here: the holder loads the library, then
// each functor member resolves its export in list order; a throw frees the library again.
#include "common/binding_tables.h"

#define COMMON_BINDING_CONSTRUCTOR(stem, file, list)                                               \
    CLoader##stem##Dll::CLoader##stem##Dll(const char* folder) : DllHolder(folder) {}
COMMON_BINDINGS(COMMON_BINDING_CONSTRUCTOR)
