// Policy files are accepted only from their rightful writers: the file's owner is SYSTEM or
// Administrators and its access list gives no other account write, delete or descriptor
// rights.
#pragma once

namespace policyconf {

bool PolicyFileTrusted(const char* path);

} // namespace policyconf
