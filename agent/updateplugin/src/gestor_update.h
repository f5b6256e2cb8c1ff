// VQGestorUpdate, the update plug-in's manager: one reference on the process-wide binding of
// SigUpdate.dll, the signature-file type table and the disk-space check.
#pragma once

#include "agent/plugin_interface.h"
#include "agent/signature_file_info.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agentupdate {

enum eVQError { eVQErrorSigUpdate = 1 };

struct SigUpdateApi {
    int (*initialize)();
    int (*finalize)();
    int (*getInfo)(SignatureFileInfo*, int, int);
    int (*getPath)(SignatureFileInfo*);
    int (*update)(SignatureFileInfo*, const char*, int);
};

class VQGestorUpdate : public agent::PluginManager {
public:
    VQGestorUpdate(); // throws eVQError when SigUpdate.dll cannot be used
    ~VQGestorUpdate() override;
    const SigUpdateApi& Api() const;
    // 0 when the volume of the install folder has at least twice the space needed, else 9.
    int CanUpdateSF(SignatureFileInfo* info, const char* path, bool patch, uint64_t size) const;
    int UpdateSF(SignatureFileInfo* info, const char* path, bool patch) const;
};

// Types in ascending order with their subtypes in the order added; built on first use.
const std::map<int, std::vector<int>>& TypeTable();

agent::PluginInterface& Plugin();

} // namespace agentupdate
