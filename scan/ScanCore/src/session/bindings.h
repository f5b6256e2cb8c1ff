// Bindings of the outside libraries a session calls: one class per library, one bound function
// member per export, each member named after its export (decorated names without the leading
// underscore and the "@n" suffix: `_Ex_AbrirSesion@20` is member Ex_AbrirSesion). AsBinding is
// loaded with the session; the others are deferred and loaded by the session's accessors.
// (Placeholder until the bindings are written: the class names are the contract.)
#pragma once

#include "engine_access/engine_access.h"

namespace scancore {

class AsBinding;
class AvsBinding;
class FssBinding;
class MdfsBinding;
class ScsBinding;
class NotesBinding;
class ExComBinding;
class OeBinding;
class MgcBinding;
class CountersBinding;
class CpuBinding;
class SpaBinding;
class SvBinding;
class TrustBinding;

} // namespace scancore
