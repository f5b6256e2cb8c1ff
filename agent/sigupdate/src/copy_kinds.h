// The signature-file kinds installed by copying, each read and found valid by its own library
// before anything is copied: the shield policy (2048/5, the list merger), the web exclusions
// (32, the web-proxy configuration library) and the goodware store (2048/7, the file-trust
// library). Paths are ANSI; results those of SigUpdate.
#pragma once

#include "agent/signature_file_info.h"

#include <string>

namespace sigupdate {

inline constexpr char kShieldPolicyFile[] = "Policies.Sig";
inline constexpr char kWebExclusionsFile[] = "WebExCl.Dat";
inline constexpr char kGoodwareFile[] = "KltVTS.Dat";

// Version and date of the policy package at path (installed: the installed one); 3001 when
// it cannot be read or described, 3002 when it is not valid.
int ShieldPolicyInfo(const std::string& pathAnsi, bool installed, SignatureFileInfo* info);
// Checks the package, copies it over the installed one and merges the policies. downloaded:
// the package came from the agent and its detached signature is checked too (a member of a
// rules package was checked with its package).
int UpdateShieldPolicy(const std::string& pathAnsi, SignatureFileInfo* info,
                       bool downloaded = true);

int WebExclusionsInfo(SignatureFileInfo* info, bool installed);
int UpdateWebExclusions(const std::string& pathAnsi, SignatureFileInfo* info);

// installed: the installed store; otherwise the store at info->path.
int GoodwareInfo(SignatureFileInfo* info, bool installed);
int UpdateGoodware(const std::string& pathAnsi, SignatureFileInfo* info);

} // namespace sigupdate
