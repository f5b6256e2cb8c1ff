// Binding classes of the companion libraries: CLoader<library>Dll, each a DllHolder over its
// library-name provider with one InitialFunctor per export of its list (binding_exports.h), in
// list order. Construct one with the folder to load from (null: system search order); the
// constructor throws Win32Exception when the library or any export is missing.
#pragma once

#include "common/binding_exports.h"
#include "common/dll_loaders.h"

// Export-name providers: <export>Name::Get() is the name exactly as the library exports it.
#define COMMON_EXPORT_NAME_PROVIDER(name, ...)                                                     \
    struct name##Name {                                                                            \
        static const char* Get() { return #name; }                                                 \
    };
#define COMMON_BINDING_NAME_PROVIDERS(stem, file, list) list(COMMON_EXPORT_NAME_PROVIDER)
COMMON_BINDINGS(COMMON_BINDING_NAME_PROVIDERS)

#define COMMON_BINDING_FUNCTOR(name, ...) InitialFunctor<__VA_ARGS__, name##Name> name{this};

#define COMMON_BINDING_CLASS(stem, file, list)                                                     \
    struct CLoader##stem##DllNameA {                                                               \
        static const char* Get() { return file; }                                                  \
    };                                                                                             \
    class CLoader##stem##Dll                                                                       \
        : public DllHolder<InitialLoader<CLoader##stem##DllNameA, 1,                               \
                                         Win32Exception<std::string, std::runtime_error>>> {       \
    public:                                                                                        \
        explicit CLoader##stem##Dll(const char* folder);                                           \
        list(COMMON_BINDING_FUNCTOR)                                                               \
    };
COMMON_BINDINGS(COMMON_BINDING_CLASS)

#undef COMMON_BINDING_CLASS
#undef COMMON_BINDING_FUNCTOR
#undef COMMON_BINDING_NAME_PROVIDERS
#undef COMMON_EXPORT_NAME_PROVIDER
