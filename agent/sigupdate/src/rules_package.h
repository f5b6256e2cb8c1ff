// The kernel rules package (2048/6, "CoreRules.Sig"): a definition file whose members are the
// shield policy package, the kernel rules and the firewall ticket.
#pragma once

#include "agent/signature_file_info.h"

#include <string>

namespace sigupdate {

inline constexpr char kRulesPackageFile[] = "CoreRules.Sig";
inline constexpr char kKernelRulesFile[] = "CoreRules.Mld";
inline constexpr char kFirewallTicketFile[] = "FWTicket.Sig";
inline constexpr uint32_t kMemberShieldPolicy = 0xCFE00003;
inline constexpr uint32_t kMemberKernelRules = 0xCFE00002;
inline constexpr uint32_t kMemberFirewallTicket = 0xCFE00005;

int RulesPackageInfo(SignatureFileInfo* info, bool check, bool installed);
// Checks the package and every member it carries, then replaces the installed files.
int UpdateRulesPackage(const std::string& pathAnsi, SignatureFileInfo* info);
// Date of the firewall ticket at path into the record; with apply, the firewall takes it.
int FirewallTicket(const std::string& pathAnsi, SignatureFileInfo* info, bool apply);

} // namespace sigupdate
