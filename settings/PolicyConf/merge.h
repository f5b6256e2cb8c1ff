// Merge of the firewall and system-shield policies through the outside list merger.
#pragma once

#include "PolicyConf.h"
#include "common/policy_loaders.h"

#include <string>
#include <vector>

namespace policyconf {

// Fills the request, runs the merger of the install folder; true when it reported success.
bool MergePolicies(const std::string& installDir, DWORD productId, MergeRequest& request);
// One entry per bit of the produced mask, in ascending bit order.
std::vector<MergeInfoEntry> BuildMergeInfo(const std::string& installDir, uint32_t mask);
// Writes the merge answer into the store of the install folder; failures are not reported.
void StoreMergeAnswer(const std::string& installDir, const MergeRequest& request);

} // namespace policyconf
