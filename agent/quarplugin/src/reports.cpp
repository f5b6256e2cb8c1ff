#include "reports.h"

#include "common/cipherkit_mod.h"
#include "common/demandscan_api.h"
#include "common/ini_helpers.h"
#include "common/registry_helpers.h"
#include "common/trace.h"
#include "elements.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <vector>

namespace agentquar {
namespace {

constexpr uint64_t kReportLimit = 5242880;
constexpr const char kKeySection[] = "KEYS";
// The key that deciphers the private key of QMQ.Sig: a protected setting of the product key
// (36 bytes, REG_BINARY), the same the writer of the key file uses. Never traced.
constexpr const char kKeyFileCipherValue[] = "QmqSigCipherKey";
constexpr DWORD kKeyFileCipherSize = 36;
// The laboratory's public key for answers, the quarantine handling library's setting.
constexpr const char kLabKeyValue[] = "QuarLabPublicKey";

std::string KeyFile() {
    return InstallFolder() + "QMQ.Sig";
}

bool ReadProductBinary(const char* name, std::vector<uint8_t>& out, DWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    out.assign(size, 0);
    DWORD got = size, type = 0;
    const bool ok =
        RegQueryValueExA(key, name, nullptr, &type, out.data(), &got) == ERROR_SUCCESS &&
        type == REG_BINARY && got == size;
    RegCloseKey(key);
    return ok;
}

bool ReadProductText(const char* name, std::string& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char value[4096] = {};
    DWORD got = sizeof value - 1, type = 0;
    const bool ok = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                     &got) == ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    if (ok)
        out.assign(value, strnlen(value, got));
    return ok && !out.empty();
}

// The size in bits of a public key given as base64 text of its DER form; 0 when it is none.
uint32_t KeyBits(const std::string& text) {
    std::vector<unsigned char> der(text.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n <= 0)
        return 0;
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, n);
    if (!key)
        return 0;
    const int bits = EVP_PKEY_get_bits(key);
    EVP_PKEY_free(key);
    return bits > 0 ? static_cast<uint32_t>(bits) : 0;
}

// The public key of the key file and the size of its pair in bits. The entries named
// "..._SIZE_BYTES" hold the size the writer asked the handling subsystem for, which counts bits
// (1024 for a 1024-bit pair) whatever the name says, and the manager's settings 6 and 8 and the
// handler's key records count bits too: the key's own size wins when the text parses, so an
// entry that holds the byte count cannot hand the handler a key too small to seal for.
bool ReadPublicKey(std::string& text, uint32_t* bits) {
    const std::string file = KeyFile();
    int entry = 0, size = 0;
    if (!IniReadInt(file.c_str(), kKeySection, "PUBLIC_KEY_SIZE_BYTES", &entry) ||
        !IniReadInt(file.c_str(), kKeySection, "PUBLIC_KEY_SIZE", &size) || size <= 0 ||
        size > 65536)
        return false;
    std::vector<char> key(static_cast<size_t>(size) + 1, 0);
    if (!IniReadString(file.c_str(), kKeySection, "PUBLIC_KEY", key.data(),
                       static_cast<DWORD>(key.size())))
        return false;
    text.assign(key.data());
    const uint32_t measured = KeyBits(text);
    *bits = measured ? measured : static_cast<uint32_t>(entry > 0 ? entry : 0);
    return true;
}

// The public key of the key file for element reports; false keeps the manager's key.
bool SetReportKey(QuarManagerBinding& m) {
    std::string key;
    uint32_t bits = 0;
    if (!ReadPublicKey(key, &bits))
        return false;
    traza(40, "Public Key Size: %d", static_cast<int>(bits));
    traza(40, "Public Key: %s", key.c_str());
    m.SetConfigInt(6, bits);
    m.SetConfigString(5, key.c_str());
    return true;
}

// The private key of the key file, deciphered; false on any failure (the answer is then 4).
bool ReadPrivateKey(std::vector<uint8_t>& key, int* n) {
    const std::string file = KeyFile();
    int size = 0;
    if (!IniReadInt(file.c_str(), kKeySection, "PRIVATE_KEY_SIZE_BYTES", n) ||
        !IniReadInt(file.c_str(), kKeySection, "PRIVATE_KEY_SIZE", &size) || size <= 0 ||
        size > 65536 || *n <= 0 || *n > size)
        return false;
    key.assign(static_cast<size_t>(size), 0);
    if (!IniReadStruct(file.c_str(), kKeySection, "PRIVATE_KEY", key.data(),
                       static_cast<UINT>(size)))
        return false;
    std::vector<uint8_t> cipherKey;
    if (!ReadProductBinary(kKeyFileCipherValue, cipherKey, kKeyFileCipherSize))
        return false;
    bool ok = false;
    if (CIPHERKIT_MOD_Inicializar(InstallFolder().c_str())) {
        ok = CIPHERKIT_MOD_CifrarDescifrarMemoria(key.data(), static_cast<DWORD>(size),
                                                  cipherKey.data(), kKeyFileCipherSize, 0) != FALSE;
        CIPHERKIT_MOD_Finalizar();
    }
    std::fill(cipherKey.begin(), cipherKey.end(), 0);
    return ok; // without the cipher library the entry is not used as read
}

} // namespace

int GenerateReportFile(QuarManagerBinding& m, const char* idText, int dumpKind,
                       const char* reportPath) {
    traza(35, "BEGIN: %s(%s, %d, %s)", "AgentQuar_GenerateReportFile", idText ? idText : "NULL",
          dumpKind, reportPath ? reportPath : "NULL");
    const UUID id = IdFromText(idText);
    Summary s;
    int result = 0;
    if (const int error = ReadSummary(m, id, &s); error != 0) {
        traza(10, "Error in GetQESummaryInfo. ErrorCode: %d", error);
        result = CommonResult(error);
    } else if (s.size > kReportLimit) {
        result = kAgentQuarTooLarge;
    } else if (!reportPath) {
        result = 3;
    } else if (void* element = m.Open(&id); !element) {
        result = GetLastError() == ERROR_FILE_NOT_FOUND ? 4 : -1;
    } else {
        SetReportKey(m);
        traza(40, "Call to function QE_GenerateQERDump with path : %s", reportPath);
        const int dump = m.GenerateQERDump ? m.GenerateQERDump(element, reportPath, dumpKind) : -1;
        if (dump == 0) {
            traza(40, "QE_GenerateQERDump returns OK");
        } else {
            traza(10, "QE_GenerateQERDump returns error Code: %d", dump);
            result = -1;
        }
        m.Close(element);
    }
    traza(35, "END: %s(). nRetVal: %d. GeneratedFile: %s", "AgentQuar_GenerateReportFile", result,
          reportPath ? reportPath : "");
    return result;
}

int ProcessAnswerFile(QuarManagerBinding& m, const char* answerPath, int* changed, int* rescan) {
    if (!changed || !rescan)
        return 3;
    if (!answerPath || GetFileAttributesA(answerPath) == INVALID_FILE_ATTRIBUTES)
        return 8;
    *changed = *rescan = 0;
    std::string labKey;
    if (ReadProductText(kLabKeyValue, labKey)) {
        const uint32_t bits = KeyBits(labKey);
        traza(40, "Public Qimra Key Size: %d", static_cast<int>(bits));
        m.SetConfigInt(8, bits);
        m.SetConfigString(7, labKey.c_str());
    }
    std::vector<uint8_t> key;
    int n = 0;
    if (!ReadPrivateKey(key, &n)) {
        traza(10, "QE_MergeQERInfo Error: %d", -1);
        return 4;
    }
    traza(40, "Private Key Size: %d", n);
    // The record's size counts bits, those of the pair (see ReadPublicKey).
    std::string publicKey;
    uint32_t bits = 0;
    if (!ReadPublicKey(publicKey, &bits) || bits == 0)
        bits = static_cast<uint32_t>(n);
    struct {
        const void* data;
        uint32_t bits;
    } blob{key.data(), bits};
    UUID merged{};
    const int error = m.MergeQERInfo ? m.MergeQERInfo(answerPath, &blob, &merged) : -1;
    std::fill(key.begin(), key.end(), 0);
    if (error != 0) {
        traza(10, "QE_MergeQERInfo Error: %d", error);
        return 4;
    }
    Summary s;
    if (const int e = ReadSummary(m, merged, &s); e != 0) {
        traza(40, "GetQESummaryInfo Error: %d", e);
        return 4;
    }
    switch (s.analysisStatus) {
    case 1:
        return 0;
    case 2:
        *changed = 1;
        return 0;
    case 4:
    case 8:
    case 16:
    case 32:
        *changed = *rescan = 1;
        ScanQuarantine();
        return 0;
    default:
        return -1;
    }
}

int ScanQuarantine() {
    traza(35, "BEGIN: %s()", "AgentQuar_ScanQuarantine");
    try {
        const std::string folder = InstallFolder();
        HMODULE m = LoadLibraryExA((folder + "DemandScan.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m)
            return -1;
        auto init =
            reinterpret_cast<DemandScan_Initialize_t*>(GetProcAddress(m, "DemandScan_Initialize"));
        auto fin =
            reinterpret_cast<DemandScan_Finalize_t*>(GetProcAddress(m, "DemandScan_Finalize"));
        auto add = reinterpret_cast<DemandScan_AnadirConfiguracionProceso_t*>(
            GetProcAddress(m, "DemandScan_AnadirConfiguracionProceso"));
        auto item =
            reinterpret_cast<DemandScan_AnadirItem_t*>(GetProcAddress(m, "DemandScan_AnadirItem"));
        auto run = reinterpret_cast<DemandScan_ProcesarAnalisis_t*>(
            GetProcAddress(m, "DemandScan_ProcesarAnalisis"));
        int result = -1;
        if (init && fin && add && item && run) {
            init();
            DEMANDSCAN_DATOS_ANALISIS request{};
            request.hidden = 1;
            request.agentTask = 0;
            request.origin = 0;
            request.windowOption = 1;
            request.scanType = 10;
            add(&request);
            DEMANDSCAN_ITEM quarantine{};
            quarantine.type = 8;
            item(&quarantine);
            result = run() ? 0 : -1;
            fin();
        }
        FreeLibrary(m);
        return result;
    } catch (...) {
        return 10;
    }
}

} // namespace agentquar
