// White-label policies: customer identifiers into the product characteristics file, resource
// files of an allow-list into the install folder, the resource library's main icon into
// "MAINICO.ico", branded names into the registry.
#pragma once

#include "conversion.h"

#include <string>

namespace policyconf {

// True when the whole white label was applied.
bool ConfigureWhiteLabel(policyxml::XmlDocument& doc, const std::string& root,
                         const SecretOps& secrets, const std::string& installDir);
// A resource file name the policy may write: a plain base name (no separator, "..", drive,
// colon or device name) that is "QMWLRes.dll" or an image or icon file.
bool AllowedResourceName(const std::string& name);
// Unpacks a one-entry archive and replaces installDir + name with its content through a
// temporary file, keeping the replaced file's access list; the white-label library must pass
// the file-trust check first. False leaves the old file in place.
bool WriteUnzippedResource(const std::string& installDir, const std::string& archive,
                           const std::string& name);

} // namespace policyconf
