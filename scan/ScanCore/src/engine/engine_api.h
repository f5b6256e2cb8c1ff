// The scanning engine QMNEngAv.dll and the text conversion of its utility library VRXUTIL.dll,
// bound once per process (the library links them like imports): loaded by name from the
// folder of the session that needs them first, the engine's functions by name and the
// utility's by ordinal.
#pragma once

#include "core/text.h"

#include <cstdint>

namespace scancore {

// Results of the engine's functions that the library tells apart.
namespace engres {
inline constexpr int kOk = 0;
inline constexpr int kAbsent = 9; // a property without a value
} // namespace engres

struct QmnEngApi {
    int(WINAPI* CreateEngine)(void** engine);
    int(WINAPI* SetPropertyEngine)(void* engine, int id, uintptr_t value);
    int(WINAPI* InitializeEngine)(void* engine);
    int(WINAPI* Flush)(void* engine);
    int(WINAPI* ReleaseEngine)(void* engine);
    int(WINAPI* CreateObject)(void** object);
    int(WINAPI* SetPropertyObject)(void* object, int id, uintptr_t value);
    int(WINAPI* Analyze)(void* engine, void* object);
    int(WINAPI* GetPropertyObject)(void* object, int id, const void** pointer);
    int(WINAPI* ReleaseObject)(void* object);
};

// Binds the engine from the folder on first use; throws Win32Exception when the library or one
// of its functions is missing (nothing is kept then, a later call tries again).
const QmnEngApi& BindEngineApi(const Text& folder);
// The bound engine functions; null until an engine instance was first created.
const QmnEngApi* EngineApi();

// UTF-16 text to the ANSI code page through VRXUTIL (ordinal 40, freed with ordinal 36);
// false when the library cannot be bound or the conversion fails.
bool EngineWideToAnsi(const Text& folder, const char16_t* text, Text& out);

} // namespace scancore
