// The callbacks of the anti-malware plug-in's context. An IRC connection has no stream, so the
// stream operations have nothing to open or close; the MIME and packed walks and the
// virtual-file reads hand their values unchanged to the engine access layer, each guarded by
// the plug-in's valid flag.
#pragma once

#include "ircscan/contexts.h"

namespace ircscan {

// Fills the 18 stream callbacks, the text and stream-close callbacks and the status word.
void FillStreamCallbacks(ContextoPluginAMW& context);

// Item of the virtual-file text asked for by the last callback instead of a MIME read.
constexpr intptr_t kStreamTextItem = 0x123400;

} // namespace ircscan
