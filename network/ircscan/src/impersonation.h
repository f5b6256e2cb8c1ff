// Active-user impersonation of the relay threads: with "ImpersonarUsuarioActivo" set in the
// proxy's configuration, a relay thread runs under the user of the shell process of the active
// console session; without such a session or shell it runs unimpersonated.
#pragma once

namespace ircscan {

void ApplyActiveUserImpersonation();

} // namespace ircscan
