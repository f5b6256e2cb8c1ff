// RpcRt4.dll binding and the GUID text value.
#include "agent/plugin_common.h"

#include <cctype>

namespace agent {

// Each entry is resolved on its own, so a loaded module does not prove that a given function is
// there; users test the pointer they are about to call. When the load fails, all four stay null.
CRpcUuidLibrary::CRpcUuidLibrary() {
    module = LoadLibraryA("RpcRt4.dll");
    if (!module)
        return;
    uuidCreate = reinterpret_cast<UuidCreateFn>(GetProcAddress(module, "UuidCreate"));
    uuidFromString = reinterpret_cast<UuidFromStringFn>(GetProcAddress(module, "UuidFromStringA"));
    uuidToString = reinterpret_cast<UuidToStringFn>(GetProcAddress(module, "UuidToStringA"));
    rpcStringFree = reinterpret_cast<RpcStringFreeFn>(GetProcAddress(module, "RpcStringFreeA"));
}

CRpcUuidLibrary::~CRpcUuidLibrary() {
    if (module)
        FreeLibrary(module);
}

// The function-local static is built once, on the first call, even when several threads arrive
// together.
CRpcUuidLibrary& CRpcUuidLibrary::Instance() {
    static CRpcUuidLibrary library;
    return library;
}

namespace {
// Built at load time, as the deliverable's static object.
[[maybe_unused]] CRpcUuidLibrary& g_loadTimeBinding = CRpcUuidLibrary::Instance();
} // namespace

// A leading '{' costs the text its first and last character: "{{x}}" becomes "{x}", which still
// has braces and does not convert, and a lone "{" becomes empty. A null pointer counts as empty
// text.
CUuidText::CUuidText(const char* text) {
    std::string t = text ? text : "";
    if (!t.empty() && t.front() == '{')
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
    auto& rpc = CRpcUuidLibrary::Instance();
    // Without the RPC run-time nothing converts: the text counts as no GUID.
    if (rpc.uuidFromString && !t.empty() &&
        rpc.uuidFromString(reinterpret_cast<RPC_CSTR>(t.data()), &guid_) == RPC_S_OK) {
        // The text keeps the caller's letter case, without the braces; UuidToLowerText gives a
        // uniform spelling.
        text_ = t;
        return;
    }
    // Reset because a refused conversion may have written part of the GUID.
    guid_ = GUID{};
    text_ = kNilGuidText;
}

bool CUuidText::IsNil() const {
    return guid_ == GUID{};
}

std::string UuidToLowerText(const GUID& guid) {
    auto& rpc = CRpcUuidLibrary::Instance();
    RPC_CSTR out = nullptr;
    if (!rpc.uuidToString || rpc.uuidToString(&guid, &out) != RPC_S_OK || !out)
        return kNilGuidText;
    // Copied before RpcStringFreeA gives back the run-time's buffer.
    std::string text = reinterpret_cast<const char*>(out);
    if (rpc.rpcStringFree)
        rpc.rpcStringFree(&out);
    // The cast to unsigned char keeps negative char values out of tolower, where they would be
    // undefined.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

GUID NewUuid() {
    GUID g{};
    auto& rpc = CRpcUuidLibrary::Instance();
    // UuidCreate can also answer with a status such as RPC_S_UUID_LOCAL_ONLY; anything but
    // RPC_S_OK gives the nil GUID.
    if (!rpc.uuidCreate || rpc.uuidCreate(&g) != RPC_S_OK)
        g = GUID{};
    return g;
}

} // namespace agent
