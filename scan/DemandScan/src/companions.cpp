/*
 * Loads QMComm.dll from the product folder, keeps one object made by its class factory and applies
 * the proxy settings to it whenever the object is requested. The object, its module and the COM
 * initialisation are given up in the reverse order of their acquisition. The other functions share
 * no state with it: they build and free the product identity record, decode Base64, and read a
 * token's SID and the agent's install paths.
 */
#include "companions.h"

#include "common/registry_helpers.h"
#include "common/version_info.h"
#include "launch.h"
#include "security.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace demandscan {

const CLSID kClsidQmComm = {
    0xA5DE3A6B, 0x8661, 0x4D22, {0x93, 0x05, 0xD1, 0x80, 0x29, 0xCB, 0x25, 0x2A}};
const IID kIidQmComm = {
    0x41524153, 0xC449, 0x4344, {0xBF, 0x49, 0x08, 0xEE, 0xE6, 0xDE, 0xCF, 0xE6}};
const IID kIidQmCommProxy = {
    0xB4FCF314, 0xA36D, 0x45A7, {0x8D, 0x2A, 0x1C, 0xE5, 0x61, 0xBA, 0x68, 0xB6}};

namespace {

constexpr char kAgentKey[] = "SOFTWARE\\Qimra Security\\Corvane\\ClientSystem";
constexpr char kNetworkAgentKey[] = "Software\\Qimra Software\\Qimra Steward 3.0\\PLAgent";

// The proxy interface's slots used here (the first three are IUnknown's).
using SlotU32 = HRESULT(STDMETHODCALLTYPE*)(void*, uint32_t);
using SlotText = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR);

// A COM object begins with the address of its method table, which is indexed from 0.
void* Slot(IUnknown* object, int index) {
    return (*reinterpret_cast<void***>(object))[index];
}

// The length -1 makes the count include the terminator: "ab" needs 3 units. A failed conversion
// gives an empty BSTR.
BSTR ToBstr(const std::string& text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::u16string wide(n > 0 ? size_t(n) : 1, u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, reinterpret_cast<WCHAR*>(wide.data()), n);
    return SysAllocString(reinterpret_cast<const OLECHAR*>(wide.c_str()));
}

// The BSTR stays owned here and is freed after the call; the call's result is ignored.
void CallText(IUnknown* proxy, int slot, const std::string& text) {
    BSTR b = ToBstr(text);
    reinterpret_cast<SlotText>(Slot(proxy, slot))(proxy, b);
    SysFreeString(b);
}

// For example, 'b' gives 27 and '5' gives 57; -1 makes Base64Decode skip the character.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

CObjetoComunicaciones::CObjetoComunicaciones() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode: work can go on, but
    // that failed call must not be matched by CoUninitialize.
    comInitialised_ = SUCCEEDED(hr);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
        return;
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return;
    std::string path = dir;
    if (path.back() != '\\')
        path += '\\';
    path += "QMComm.dll";
    if (!ProgramTrusted(path.c_str()))
        return;
    // With this flag and a full path, the DLL's dependencies are searched for in its own folder
    // first.
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module_)
        return;
    // Asking the DLL directly for its class factory needs no COM registration of the class.
    auto getClass =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (getClass &&
        SUCCEEDED(getClass(kClsidQmComm, IID_IClassFactory, reinterpret_cast<void**>(&factory))) &&
        factory) {
        if (FAILED(
                factory->CreateInstance(nullptr, kIidQmComm, reinterpret_cast<void**>(&object_))))
            object_ = nullptr;
        factory->Release();
    }
    // Keeps the rule that a module stays loaded only together with an object.
    if (!object_) {
        FreeLibrary(module_);
        module_ = nullptr;
    }
}

// The object's code lives in the module, so it is released before the library is unloaded. The
// cleared pointers let the destructor call this again.
void CObjetoComunicaciones::Release() {
    if (object_)
        object_->Release();
    object_ = nullptr;
    if (module_)
        FreeLibrary(module_);
    module_ = nullptr;
}

// CoUninitialize acts on the calling thread, so destroy the object on the thread that constructed
// it.
CObjetoComunicaciones::~CObjetoComunicaciones() {
    Release();
    if (comInitialised_)
        CoUninitialize();
}

// The pointer is returned without an added reference, so the caller must not release it. If the
// proxy interface is refused, the object is dropped for good and later calls return null. Port,
// user and password are sent only when a server is set.
IUnknown* CObjetoComunicaciones::Objeto() {
    if (!object_)
        return nullptr;
    IUnknown* proxy = nullptr;
    if (FAILED(object_->QueryInterface(kIidQmCommProxy, reinterpret_cast<void**>(&proxy))) ||
        !proxy) {
        Release();
        return nullptr;
    }
    reinterpret_cast<SlotU32>(Slot(proxy, 16))(proxy, kind_);
    if (!server_.empty()) {
        CallText(proxy, 12, server_);
        reinterpret_cast<SlotU32>(Slot(proxy, 13))(proxy, port_);
        if (!user_.empty())
            CallText(proxy, 14, user_);
        if (!password_.empty())
            CallText(proxy, 15, password_);
    }
    proxy->Release();
    return object_;
}

void GetProductIdentity(const char* tag, ProductIdentityRecord* record) {
    if (!record)
        return;
    // Both texts start as 33 zero bytes, so a null tag leaves them empty.
    record->size = 12;
    record->identity = static_cast<char*>(std::calloc(1, 33));
    record->installationHash = static_cast<char*>(std::calloc(1, 33));
    if (!tag || !record->identity || !record->installationHash)
        return;
    char folder[MAX_PATH + 2] = "";
    if (!GetSetupPath(folder, MAX_PATH))
        folder[0] = '\0';
    size_t n = std::strlen(folder);
    // The buffer's two extra bytes hold this backslash and the terminator.
    if (n == 0 || folder[n - 1] != '\\')
        std::strcat(folder, "\\");
    HashShortPath(folder, record->installationHash);
    char program[MAX_PATH + 1] = "";
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    const char* name = std::strrchr(program, '\\');
    // The version is read from the file of this program's name in the setup folder, even if the
    // program runs from elsewhere.
    std::string file = std::string(folder) + (name ? name + 1 : program);
    char version[12];
    if (!GetFileVersionText(file.c_str(), version))
        std::strcpy(version, "00.00.00.00");
    char normal[16] = "";
    DWORD size = 15;
    if (!RegReadSzHKLM(kSetupKeyPath, "Normal", normal, &size) || !normal[0])
        std::strcpy(normal, "00.00.00.0000");
    normal[15] = '\0';
    DWORD product = 0;
    if (!RegReadDwordHKLM(kSetupKeyPath, "PRODUCTID", &product))
        product = 0;
    // At most 32 characters fit. With the default texts, 4 + 13 + 11 are taken, which leaves 4 for
    // the tag; a longer tag cuts the end of the version.
    std::snprintf(record->identity, 33, "%04u%s%s%s", unsigned(product), normal, tag, version);
}

void FreeProductIdentity(ProductIdentityRecord* record) {
    if (!record)
        return;
    std::free(record->identity);
    std::free(record->installationHash);
    record->identity = record->installationHash = nullptr;
}

// Each four characters give 24 bits, written as three bytes: "TWFu" becomes "Man". No terminator
// is added.
int Base64Decode(const char* text, uint8_t* output) {
    if (!output || !text)
        return 0;
    int written = 0, have = 0;
    uint32_t bits = 0;
    for (const char* p = text; *p && *p != '='; ++p) {
        int v = Base64Value(*p);
        if (v < 0)
            continue; // line breaks and other characters carry nothing
        bits = (bits << 6) | uint32_t(v);
        if (++have == 4) {
            output[written++] = uint8_t(bits >> 16);
            output[written++] = uint8_t(bits >> 8);
            output[written++] = uint8_t(bits);
            have = 0;
            bits = 0;
        }
    }
    // Characters of a last group cut by "=".
    if (have == 2)
        output[written++] = uint8_t(bits >> 4);
    else if (have == 3) {
        // Three characters hold 18 bits, two bytes and 2 spare bits; a single leftover character
        // holds only 6 and writes nothing.
        output[written++] = uint8_t(bits >> 10);
        output[written++] = uint8_t(bits >> 2);
    }
    return written;
}

std::string GetTokenUserSidString(HANDLE token) {
    return TokenUserSid(token);
}

bool GetAdminAgentInstallPath(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return false;
    char value[MAX_PATH + 1] = "";
    DWORD n = sizeof value - 1;
    // Only product 8 tries kAgentKey first; the others go straight to kNetworkAgentKey.
    bool found = GetProductId() == 8 && RegReadSzHKLM(kAgentKey, "InstallPath", value, &n);
    if (!found) {
        // The first read gets the size by pointer and may have changed it.
        n = sizeof value - 1;
        found = RegReadSzHKLM(kNetworkAgentKey, "InstallPath", value, &n);
    }
    if (!found)
        return false;
    value[MAX_PATH] = '\0';
    std::string text = value;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    // A buffer too small for the text and its terminator is left untouched.
    if (text.size() + 1 > size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Reads kAgentKey for every product and does not remove quotes.
std::string GetAgentInstallPath() {
    char value[MAX_PATH + 1] = "";
    DWORD n = MAX_PATH;
    if (!RegReadSzHKLM(kAgentKey, "InstallPath", value, &n) || !value[0])
        return {};
    value[MAX_PATH] = '\0';
    std::string path = value;
    if (path.back() != '\\')
        path += '\\';
    return path;
}

} // namespace demandscan
