// winroot's machine commands: services, sessions, boot, shutdown, the tray and the event log.
#pragma once

#include <string>
#include <vector>

namespace rootcore {

// Runs `args` (args[0] the command) when it is one of them: true with `rc` set; false when
// the command is not a machine command.
bool machine_command(const std::vector<std::string>& args, int& rc);
// The usage lines of these commands.
const char* machine_usage();

} // namespace rootcore
