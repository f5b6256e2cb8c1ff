// Run-time binding of companion libraries: one object per bound library that loads it from a
// folder, resolves one functor per export and frees the library when destroyed. A missing
// library or export throws Win32Exception; there is no half-bound state.
#pragma once

#include "platform/win32.h"

#include <stdexcept>
#include <string>

// Longest path, terminator included, that the folder-and-name loaders compose.
inline constexpr size_t kDllPathLimit = MAX_PATH;

// "Error: <code as %d>" followed by ": " and the system's text of the code when it has one
// (that text keeps its own line break).
std::string GetWin32ErrorText(DWORD code);

// FormatMessageA of the code from the system table into a LocalAlloc'ed text; the caller frees
// *text with LocalFree. Returns the length FormatMessageA returned (0 when there is no text).
DWORD FormatWin32Error(DWORD code, char** text);

// A std::runtime_error (or other Base) that keeps the Win32 error code beside its message.
template <class StringT, class Base> class Win32Exception : public Base {
public:
    explicit Win32Exception(DWORD code) : Base(GetWin32ErrorText(code)), code_(code) {}

    DWORD GetErrorCode() const { return code_; }

    // The message, copied into a per-thread string that stays valid until this thread's next
    // call (per thread so that concurrent callers never write one string at once).
    const StringT& GetMessage() const {
        thread_local StringT message;
        message = StringT(this->what());
        return message;
    }

private:
    DWORD code_;
};

using DllException = Win32Exception<std::string, std::runtime_error>;

class DllFunctorBase;

// A loaded library that resolves functors by export name.
class DllBase {
public:
    virtual ~DllBase() = default;
    // Address of the export the functor names; throws when the library lacks it.
    virtual FARPROC GetFunction(DllFunctorBase& functor) = 0;
};

class DllFunctorBase {
public:
    explicit DllFunctorBase(DllBase* owner) : owner(owner) {}
    virtual void SetFunction(FARPROC address) = 0;
    virtual const char* Name() const = 0;

protected:
    ~DllFunctorBase() = default;
    DllBase* owner;
};

// One bound export: Signature is the export's function type, NameProvider::Get() its exported
// name. Resolves itself through its owner when constructed.
template <class Signature, class NameProvider> class InitialFunctor : public DllFunctorBase {
public:
    explicit InitialFunctor(DllBase* owner) : DllFunctorBase(owner) {
        SetFunction(owner->GetFunction(*this));
    }
    InitialFunctor(const InitialFunctor&) = delete;
    InitialFunctor& operator=(const InitialFunctor&) = delete;

    void SetFunction(FARPROC address) override { function = reinterpret_cast<Signature*>(address); }
    const char* Name() const override { return NameProvider::Get(); }

    // A plain call through the bound pointer, with no check of its own.
    template <class... Args> decltype(auto) operator()(Args&&... args) const {
        return function(static_cast<Args&&>(args)...);
    }

    Signature* function = nullptr;
};

// Loading policy: loads NameProvider::Get() from the folder (see LoadLibraryFromDir) and frees
// it when destroyed. N is 1 in every binding; ExceptionT is what a failure throws.
template <class NameProvider, int N, class ExceptionT> class InitialLoader {
public:
    using Exception = ExceptionT;

    explicit InitialLoader(const char* folder);
    ~InitialLoader() {
        if (module)
            FreeLibrary(module);
    }
    InitialLoader(const InitialLoader&) = delete;
    InitialLoader& operator=(const InitialLoader&) = delete;

    HMODULE module = nullptr;
};

// The library held by its loading policy; the base of every CLoader...Dll binding class.
template <class Policy> class DllHolder : public DllBase {
public:
    explicit DllHolder(const char* folder) : policy(folder) {}

    FARPROC GetFunction(DllFunctorBase& functor) override {
        FARPROC address = GetProcAddress(policy.module, functor.Name());
        if (!address)
            throw typename Policy::Exception(GetLastError());
        return address;
    }

    HMODULE Module() const { return policy.module; }

protected:
    Policy policy;
};

// Loads <folder>\<file> into *module: 0 on success, else a Win32 error code. When the folder's
// and the name's lengths plus one exceed kDllPathLimit the answer is 87 and nothing is tried.
// The path is composed with _makepath (one backslash inserted when the folder lacks it); a null
// folder loads the bare name by the system search order. LoadLibraryExA with
// LOAD_WITH_ALTERED_SEARCH_PATH first, then LoadLibraryA.
int LoadLibraryFromDir(HMODULE* module, const char* folder, const char* file);

template <class NameProvider, int N, class ExceptionT>
InitialLoader<NameProvider, N, ExceptionT>::InitialLoader(const char* folder) {
    int result = LoadLibraryFromDir(&module, folder, NameProvider::Get());
    if (result != 0)
        throw ExceptionT(static_cast<DWORD>(result));
}

// Plain loading functions. Pass-through forms return the handle (null on failure); forms that
// take a place for the handle return 0 or GetLastError().
HMODULE DllLoadLibraryA(const char* name);
HMODULE DllLoadLibraryW(const WCHAR* name);
HMODULE DllLoadLibraryExA(const char* name, HANDLE file, DWORD flags);
HMODULE DllLoadLibraryExW(const WCHAR* name, HANDLE file, DWORD flags);
int DllLoadLibraryA(HMODULE* module, const char* name);  // LoadLibraryA
int DllLoadLibraryW(HMODULE* module, const WCHAR* name); // LoadLibraryW
// LoadLibraryEx with LOAD_WITH_ALTERED_SEARCH_PATH, then the plain call.
int LoadLibraryWithFallbackA(HMODULE* module, const char* name);
int LoadLibraryWithFallbackW(HMODULE* module, const WCHAR* name);
// Folder and file name as LoadLibraryFromDir (same 260 rule and 87), LoadLibraryA/W only.
int LoadLibraryFromDirNoFallback(HMODULE* module, const char* folder, const char* file);
int LoadLibraryFromDirNoFallbackW(HMODULE* module, const WCHAR* folder, const WCHAR* file);
// Wide LoadLibraryFromDir: LoadLibraryExW with the altered search path, then LoadLibraryW.
int LoadLibraryFromDirW(HMODULE* module, const WCHAR* folder, const WCHAR* file);

// Converts a zero-terminated text between the ANSI code page and UTF-8 (utf8ToAnsi set: reads
// UTF-8 and writes ANSI). *size holds the capacity of target in bytes on entry and the bytes
// needed or written, terminator included, on return. A capacity of 0 is a size query (true).
bool ConvertAnsiUtf8(const char* source, char* target, DWORD* size, bool utf8ToAnsi);

// Bounded multibyte copy that always terminates target inside size bytes; returns target.
char* CopyStringMax(char* target, const char* source, size_t size);
