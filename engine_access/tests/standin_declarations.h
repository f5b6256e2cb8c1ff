// The outside functions as the analysis-library stand-ins declare them: the forwarding test
// takes each function's parameters from here, apart from the layer's own export table. The
// quarantine handler has no stand-in of its own.
#pragma once

#include "../../outside/vrxads/vrxads.h"
#include "../../outside/vrxavs/vrxavs.h"
#include "../../outside/vrxfss/vrxfss.h"
#include "../../outside/vrxmas/vrxmas.h"
#include "../../outside/vrxmdfs/vrxmdfs.h"
#include "../../outside/vrxmfs/vrxmfs.h"
#include "../../outside/vrxscs/vrxscs.h"
#include "../../outside/vrxsv/vrxsv.h"
#include "../../outside/vrxudna/vrxudna.h"
#include "../../outside/vrxvfs/vrxvfs.h"

namespace eatest {

// Parameters of a declared function, the handle included.
template <class R, class... A> constexpr int Parameters(R (*)(A...)) {
    return static_cast<int>(sizeof...(A));
}

} // namespace eatest
