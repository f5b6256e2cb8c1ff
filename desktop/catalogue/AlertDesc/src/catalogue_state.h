// Process-wide state of the catalogue: the module lock, the rules dictionary's handle and the
// language last applied (-1 until the first alert). Written only under the lock.
#pragma once

#include <cstdint>

namespace alertdesc {

int32_t RulesHandle();
// The product language as the last alert applied it (-1 before the first alert).
int32_t CurrentLanguage();

// The exports' work (entry.cpp).
int32_t Initialize();
int32_t Finalize();
// Re-applies the product language when it changed since the last alert.
void ApplyLanguage();

// The catalogue's own translation operations over the unit's binding.
void CambiarIdiomaTraduccion(int32_t language);
void CambiarIdiomaTraduccionModulo(int32_t handle, int32_t language);
void LiberarTraduccionModulo(int32_t* handle);

} // namespace alertdesc
