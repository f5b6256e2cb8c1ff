// Access checks: grants everything until descriptors are evaluated.
#include "access.h"

namespace winlayer {

bool check_access(const void*, size_t, ACCESS_MASK, const AccessMapping&) { return true; }

} // namespace winlayer
