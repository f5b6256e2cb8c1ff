// The build variant of the program that links the common library (see common/CMakeLists.txt):
// exactly one of COMMON_VARIANT_MANAGER and COMMON_VARIANT_TASK is defined.
#pragma once

#if defined(COMMON_VARIANT_MANAGER) == defined(COMMON_VARIANT_TASK)
#error "link the common library with common_library_for(<target> VARIANT MANAGER|TASK)"
#endif

namespace common {
#if defined(COMMON_VARIANT_MANAGER)
inline constexpr bool kManagerBuild = true;
#else
inline constexpr bool kManagerBuild = false;
#endif
inline constexpr bool kTaskBuild = !kManagerBuild;
} // namespace common
