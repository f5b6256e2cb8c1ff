// Small building blocks every agent plug-in and the report store compile in: a critical
// section wrapper, a named mutex with an explicit access list, the run-time binding of the RPC
// run-time's UUID functions and a GUID value that keeps its text.
#pragma once

#include "platform/win32.h"

#include <string>

namespace agent {

// A CRITICAL_SECTION that knows whether it was initialised.
class CCriticalSectionLock {
public:
    void Initialize();
    void Delete();
    // Enters (try first, then wait); answers whether the section is initialised.
    bool Enter();
    void Leave();

private:
    CRITICAL_SECTION section_{};
    bool initialized_ = false;
};

// A mutex shared between processes under its name: created with a DACL giving LocalSystem
// full access and Everyone SYNCHRONIZE, else opened for SYNCHRONIZE. An empty name makes an
// unnamed mutex.
class CNamedMutex {
public:
    explicit CNamedMutex(const char* name);
    ~CNamedMutex() { Close(); }
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    // True only when the wait gave WAIT_OBJECT_0.
    bool Wait(DWORD milliseconds);
    void Release();
    // Releases and closes the handle, then forgets it.
    void Close();
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// The process's binding of RpcRt4.dll: four entries, null when they did not resolve.
struct CRpcUuidLibrary {
    using UuidCreateFn = RPC_STATUS(WINAPI*)(UUID*);
    using UuidFromStringFn = RPC_STATUS(WINAPI*)(RPC_CSTR, UUID*);
    using UuidToStringFn = RPC_STATUS(WINAPI*)(const UUID*, RPC_CSTR*);
    using RpcStringFreeFn = RPC_STATUS(WINAPI*)(RPC_CSTR*);

    CRpcUuidLibrary();
    ~CRpcUuidLibrary();
    CRpcUuidLibrary(const CRpcUuidLibrary&) = delete;
    CRpcUuidLibrary& operator=(const CRpcUuidLibrary&) = delete;

    // The one instance, built when the deliverable is loaded.
    static CRpcUuidLibrary& Instance();

    HMODULE module = nullptr;
    UuidCreateFn uuidCreate = nullptr;
    UuidFromStringFn uuidFromString = nullptr;
    UuidToStringFn uuidToString = nullptr;
    RpcStringFreeFn rpcStringFree = nullptr;
};

// The nil GUID's text.
inline constexpr const char kNilGuidText[] = "00000000-0000-0000-0000-000000000000";

// A GUID parsed from text. One pair of braces is dropped; text that does not convert (also
// while RpcRt4.dll is not bound) gives the nil GUID and the nil text.
class CUuidText {
public:
    explicit CUuidText(const char* text);
    const GUID* Guid() const { return &guid_; }
    void CopyGuid(GUID* destination) const { *destination = guid_; }
    const std::string& Text() const { return text_; }
    bool IsNil() const;

private:
    GUID guid_{};
    std::string text_;
};

// Lower-case 8-4-4-4-12 text of a GUID through UuidToStringA; the nil text when the RPC
// library is not bound or refuses.
std::string UuidToLowerText(const GUID& guid);
// A new GUID through UuidCreate; the nil GUID when unbound.
GUID NewUuid();

} // namespace agent
