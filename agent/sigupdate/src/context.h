// What the signature routines share: the install folder, path conversions, the engine
// bindings and the file checks made before anything is installed.
#pragma once

#include "agent/signature_file_info.h"

#include "platform/win32.h"

#include <memory>
#include <string>

namespace sigupdate {

// This library's application code, the same wherever it identifies itself to the engine.
inline constexpr char kApplicationCode[] = "0314";
inline constexpr char kMainFile[] = "klt.sig";
inline constexpr char kExtendedFile[] = "kltexp.sig";
inline constexpr char kPatchOutputFile[] = "Klt_Sig.Bak";

// GetProductDir with a backslash (empty when unreadable).
std::string InstallFolder();
std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);
bool FileExists(const std::string& path);

// The definition-file exports of EngineAccess.dll, all required.
struct MdfsBinding {
    explicit MdfsBinding(const std::string& folder); // throws DllException
    ~MdfsBinding();
    MdfsBinding(const MdfsBinding&) = delete;
    MdfsBinding& operator=(const MdfsBinding&) = delete;
    int (*initialize)(void*, intptr_t, int) = nullptr;
    void (*free)(void*) = nullptr;
    int (*getInfoInt)(void*, int, intptr_t) = nullptr;
    int (*getInfoString)(void*, int, char*, int) = nullptr;
    int (*getLastError)(void*) = nullptr;
    int (*updateSignatureFile)(void*, intptr_t, intptr_t, intptr_t) = nullptr;
    HMODULE module = nullptr;
};

// An analysis context of EngineAccess.dll with or without this library's identity; null
// context() when the layer refused.
class EngineContext {
public:
    EngineContext(const std::string& folder, bool identity, uint32_t flags); // throws
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;
    void* context() const { return context_; }
    // AS_UpdateSystem with the components on the channel; 0 when every component updated.
    int Update(const std::string& fileAnsi, const uint32_t* components, uint32_t count,
               int channel);
    enum class Member { Extracted, Absent, Failed };
    // Reads the member of a package (a definition file of parts) whole and writes it to
    // destAnsi; Absent when the package has no such member.
    Member ExtractMember(const std::string& packageAnsi, uint32_t id, const std::string& destAnsi);

private:
    struct Binding;
    std::unique_ptr<Binding> as_;
    void* context_ = nullptr;
};

// Reads one definition file (kind 1 signature file, 3 rules package) into the record: its
// path (ANSI), version and date; with check, the file must pass the engine's validity check.
// 0, 3, 8 (missing), 1 (binding), 3002 (invalid); -1 on an exception.
int ReadDefinitionFile(EngineContext& engine, const std::string& pathAnsi, bool check, int kind,
                       SignatureFileInfo* info);

// When a verification key is configured, the detached signature <file>.sig must verify the
// file's bytes (RSA-PSS, SHA-256). True when no key is configured or the signature verifies.
bool DownloadSignatureAccepted(const std::string& pathAnsi);

// SigFileDate of the product key: written when later than now minus 100 days and (with
// compare) later than the value already there.
void RefreshRegistryDate(const SYSTEMTIME& date, bool compare);

void SetDate1900(SYSTEMTIME& date);

} // namespace sigupdate
