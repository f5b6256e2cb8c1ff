// Opt-in redirection of the C runtime's file functions to the layer's Windows-path versions
// (platform/win32/crt.h). A product source that passes Windows paths to fopen, _access, _stat,
// remove, rename, _unlink, _mkdir, _rmdir, _fsopen, _wfopen or _getcwd includes this header
// after every system and library header; from there on those names are macros for wl_<name>.
//
// Limits of the mechanism: it is textual, so it renames every later use of these words in the
// source file: a member or local called `remove` or `rename`, and the std::remove algorithm
// (include <algorithm> before this header and call std::remove_if, or keep such code in another
// file). std::fopen, std::remove and std::rename keep working (declared in std below). Code that
// does not include this header (libraries, tests of host behaviour) keeps the host functions.
#pragma once

#include "platform/win32/crt.h"

#include <cstdio>
#include <cstdlib>

namespace std {
using ::wl_fopen;
using ::wl_remove;
using ::wl_rename;
} // namespace std

#define fopen wl_fopen
#define _wfopen wl__wfopen
#define _fsopen wl__fsopen
#define _access wl__access
#define _waccess wl__waccess
#define _stat wl__stat
#define remove wl_remove
#define _wremove wl__wremove
#define _unlink wl__unlink
#define rename wl_rename
#define _mkdir wl__mkdir
#define _rmdir wl__rmdir
#define _getcwd wl__getcwd
