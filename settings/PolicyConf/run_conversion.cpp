// Conversion of one policy file into the settings store.
#include "run_conversion.h"

#include "policy_trust.h"
#include "secrets.h"
#include "signature_block.h"
#include "white_label.h"

#include "common/cfgstore_mod.h"
#include "common/trace.h"

namespace policyconf {

// Takes a policy file through the trust check, loading, conversion and saving. ConvertPolicyFile
// opens the store and hands it to RunConverter, which runs the row's converter once, or twice for
// the mail type. The store is saved only when the converter reports success, so a failed
// conversion leaves the settings file unwritten by this code. White-label policies take a separate
// path that does not open the store.
bool RunConverter(const ConfigTypeEntry& row, policyxml::XmlDocument& doc, PolicyStore& store,
                  const std::string& policyPath, const SecretOps& secrets, const Environment& env) {
    if (!row.converter)
        return false;
    auto pass = [&](DWORD section) {
        // Each pass gets its own Conversion, so writeFailed is judged per section.
        Conversion c{doc, store, row.root, section, policyPath, secrets, env};
        const bool ok = row.converter(c);
        return ok && !c.writeFailed;
    };
    // If the 0x2002 pass fails, the 0x200B pass is not run.
    if (row.configType == kTypeMail)
        return pass(0x2002) && pass(0x200B);
    return pass(row.section);
}

int ConvertPolicyFile(const ConfigTypeEntry& row, const char* xmlPath, const char* storePath,
                      const Environment& env) {
    traza(kTraceLevelBeginEnd, "Begin of %s with %s and %s", "XML2Bin_ParseConfigFile", xmlPath,
          storePath ? storePath : "(null)");
    if (!PolicyFileTrusted(xmlPath)) {
        traza(kTraceLevelDetail, "%s: policy file refused: owner or access list not trusted",
              "XML2Bin_ParseConfigFile");
        return kResultFailed;
    }
    policyxml::XmlDocument doc;
    if (!doc.LoadFile(xmlPath)) {
        // Kept before the second attempt, which works on the same document, so the trace reports
        // why the plain load failed.
        const std::string plainError = doc.LastError();
        if (!LoadPolicyDocument(env.installDir, xmlPath, doc)) {
            traza(kTraceLevelDetail, "%s: policy not loaded: %s", "XML2Bin_ParseConfigFile",
                  plainError.c_str());
            return kResultFailed;
        }
    }
    // Handled before the converter test, so this type does not need a converter in its row.
    if (row.configType == kTypeWhiteLabel) {
        SetSecretsFolder(env.installDir);
        return ConfigureWhiteLabel(doc, row.root, LibrarySecrets(), env.installDir)
                   ? kResultOk
                   : kResultException;
    }
    if (!row.converter)
        return kResultFailed;
    int result = kResultFailed;
    if (CFGSTORE_MOD_Inicializar(nullptr, env.installDir.c_str(), kCfgStoreNoDefaultHandle,
                                 "PolicyConf") != 0)
        return kResultFailed; // nothing converted, nothing saved
    CfgStoreFunctions f = CFGSTORE_MOD_Funciones();
    // Without a handle the result stays kResultFailed, but the library is still finalised below.
    CFGSTORE_HANDLE h = f.Open ? f.Open() : nullptr;
    if (h) {
        f.ReadConfigFile(h, nullptr, nullptr);
        PolicyStore store(f, h);
        // The mail resident's and the content filter's flagged lists need the defaults.
        if (row.configType == kTypeMail || row.configType == kTypeContentFilter)
            LoadSignatureDataBlock(env.installDir, store);
        SetSecretsFolder(env.installDir);
        // A failed converter leaves kResultFailed (3); a failed save after a good conversion gives
        // kResultNotSaved (9).
        if (RunConverter(row, doc, store, xmlPath, LibrarySecrets(), env))
            result = f.SaveConfigFile(h, storePath) == 0 ? kResultOk : kResultNotSaved;
        f.Close(h);
    }
    CFGSTORE_MOD_Finalizar();
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "XML2Bin_ParseConfigFile", result);
    return result;
}

} // namespace policyconf
