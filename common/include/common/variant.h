// The build variant of the program that links the common library (see common/CMakeLists.txt):
// exactly one of COMMON_VARIANT_MANAGER and COMMON_VARIANT_TASK is defined.
#pragma once

#if defined(COMMON_VARIANT_MANAGER) == defined(COMMON_VARIANT_TASK)
// A program links the library with common_library_for(<target> VARIANT MANAGER|TASK); a module
// of the library that includes this header is listed in COMMON_VARIANT_MODULES
// (common/CMakeLists.txt), so it is compiled per variant.
#error                                                                                             \
    "no build variant: see common_library_for and COMMON_VARIANT_MODULES in common/CMakeLists.txt"
#endif

namespace common {
#if defined(COMMON_VARIANT_MANAGER)
inline constexpr bool kManagerBuild = true;
#else
inline constexpr bool kManagerBuild = false;
#endif
inline constexpr bool kTaskBuild = !kManagerBuild;
} // namespace common
