// Removal of layered and name-space providers; the own layered provider is taken out around
// a removal and put back after it.
#pragma once

namespace providercatalog {

int DeleteLspByName(int catalog, const char* dll_name);
int DeleteNspById(int catalog, const char* identifier);

} // namespace providercatalog
