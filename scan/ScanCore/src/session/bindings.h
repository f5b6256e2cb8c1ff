// Bindings of the outside libraries a session calls: one class per library, one bound function
// member per export, each member named after its export (decorated names without the leading
// underscore and the "@n" suffix: `_Ex_AbrirSesion@20` is member Ex_AbrirSesion). Members are
// called like the export: `session.Avs().AVS_DetectVirus(session.Context(), ...)`.
//
// AsBinding (and ComLoaderBinding) load their library when constructed; the others are
// deferred: constructing them touches no file, and the session's accessors Load them on first
// use. A call through a member whose export is not resolved (binding not loaded, or a lazily
// resolved export the library lacks) throws Win32Exception 127 instead of jumping to null.
#pragma once

#include "core/errors.h"
#include "engine_access/engine_access.h"
#include "platform/win32.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Records of the outside libraries, passed by pointer (defined by their users).
struct KltCountHeader;
// Incomplete types are enough here because the signatures below use them only behind pointers; a
// caller that fills or reads a record needs the full definition. They belong to the global
// namespace: a struct of the same name defined inside scancore would be a different type and would
// not match these signatures.
struct KltVTRequest;
struct QELEMENT_INFO;
struct QELEMENT_SUMMARY_INFO;
struct QELEMENT_COMPONENT_INFO;
struct OE_CARPETA;
struct OE_ID_CARPETA;
struct OE_MENSAJE;
struct OE_ID_MENSAJE;
// The Notes access library's records (outside/Nkltaur/Nkltaur.h).
struct NotesObjectRecord;
struct NotesDocumentRecord;
struct NotesAttachmentRecord;
// The mail helper's records (outside/KLTEXCOM/KLTEXCOM.h).
struct IMessage;
// An alias, so KltexMessageRef* and IMessage* are the same type to the compiler. KltexMessage
// below is a separate record type; Ex_GenerarMensageStr is the call that takes the first and gives
// the second.
typedef IMessage KltexMessageRef;
struct KltexSession;
struct KltexPstStore;
struct KltexFolder;
struct KltexTopFolder;
struct KltexSubFolder;
struct KltexFolderInfo;
struct KltexEntryIds;
struct KltexMessage;
struct KltexBodyFile;
struct KltexAttachment;
struct KltexWalk;

namespace scancore {

class Binding;

// One bound export: the resolved address (null until resolved and after an unload) and its
// export name.
class BoundFunction {
public:
    // Takes the untyped address from GetProcAddress; the implementation casts it to its own
    // signature. Null marks the function as unresolved, which is how Unload cancels the addresses
    // of a library it is about to free.
    virtual void Store(FARPROC address) = 0;
    // Passed as it stands to GetProcAddress, which compares names exactly, case included. A
    // decorated export therefore needs its full text, for example "_Ex_CerrarSesion@4" and not
    // "Ex_CerrarSesion".
    virtual const char* ExportName() const = 0;
    // Lazy functions are resolved on their first call, not by Load.
    virtual bool IsLazy() const = 0;

protected:
    // Protected and not virtual: a binding lists BoundFunction pointers without owning them, and a
    // delete through such a pointer does not compile. The functions are members of the binding
    // classes and die with them.
    ~BoundFunction() = default;
};

// What every binding offers its functions.
class Binding {
public:
    virtual ~Binding() = default;
    // Address of the function's export; what a missing export gives depends on the binding.
    virtual FARPROC Resolve(BoundFunction& function) = 0;
    // Called by a lazy function when constructed: a deferred binding lists it for Unload.
    virtual void Register(BoundFunction& function) { (void)function; }
};

// Resolved when constructed: an eager owner throws for a missing export, a deferred owner that
// is not loaded records the function and leaves it null until Load.
template <class Signature, class Name> class InitialFunction final : public BoundFunction {
public:
    // owner is the binding under construction, which SCANCORE_BIND passes as this. Its base part
    // is complete by then, so Resolve can already use the module or the pending list. When an
    // eager owner's Resolve throws here, the base destructor still runs and frees the library, and
    // the binding does not come into being.
    explicit InitialFunction(Binding* owner) { Store(owner->Resolve(*this)); }
    // A copy would be missing from the owner's pending list, so Load and Unload would not reach
    // the address it holds.
    InitialFunction(const InitialFunction&) = delete;
    InitialFunction& operator=(const InitialFunction&) = delete;

    void Store(FARPROC address) override {
        // The cast is unchecked: nothing compares Signature with the real export, so a wrong
        // parameter list compiles and goes wrong only at the call. The release store pairs with
        // the acquire loads below, so a thread that sees the address also sees the writes made
        // before it was stored.
        pointer_.store(reinterpret_cast<Signature*>(address), std::memory_order_release);
    }
    const char* ExportName() const override { return Name::Get(); }
    // False makes Load resolve this function and treat its missing export as a failure of the
    // whole load.
    bool IsLazy() const override { return false; }

    // The pointer is read once into a local, so the null check and the returned value agree even
    // if Unload stores null in between. No reference to the library is taken here: the caller has
    // to keep it loaded until the call through the returned pointer has ended.
    Signature* Get() const {
        Signature* f = pointer_.load(std::memory_order_acquire);
        if (!f)
            throw Win32Exception(ERROR_PROC_NOT_FOUND);
        return f;
    }
    // False for a deferred binding before Load and after Unload, the states in which Get throws.
    bool IsResolved() const { return pointer_.load(std::memory_order_acquire) != nullptr; }
    // The address is fetched and checked anew for each call, because Unload can have set it back
    // to null since the last one. decltype(auto) hands the export's result back with its exact
    // type.
    template <class... Args> decltype(auto) operator()(Args&&... args) const {
        return Get()(std::forward<Args>(args)...);
    }

private:
    // Atomic, so one thread can store while others read. That covers the pointer alone, not the
    // lifetime of the library code it points to.
    std::atomic<Signature*> pointer_{nullptr};
};

// Resolved on its first call; a missing export throws Win32Exception with the lookup error.
template <class Signature, class Name> class LazyFunction final : public BoundFunction {
public:
    // Only registers; no lookup happens here, so constructing a lazy member does not fail for a
    // missing export. A LibraryBinding lists the function, which lets Unload null its cached
    // address later.
    explicit LazyFunction(Binding* owner) : owner_(owner) { owner->Register(*this); }
    // A copy would keep the same owner but be unknown to its pending list, so an address cached in
    // the copy would survive Unload and point into a freed library.
    LazyFunction(const LazyFunction&) = delete;
    LazyFunction& operator=(const LazyFunction&) = delete;

    void Store(FARPROC address) override {
        pointer_.store(reinterpret_cast<Signature*>(address), std::memory_order_release);
    }
    const char* ExportName() const override { return Name::Get(); }
    // True makes Load skip this function: a library without the export still loads, and only a
    // call through this member throws.
    bool IsLazy() const override { return true; }

    Signature* Get() const {
        // After the first successful call this load and the null check are all that Get does,
        // until Unload clears the address.
        Signature* f = pointer_.load(std::memory_order_acquire);
        if (f)
            return f;
        // Resolve of a LibraryBinding that is not loaded returns null without setting an error.
        // Clearing the thread's error first keeps a leftover code from an earlier call out of the
        // exception: the error read below is then 0 and becomes ERROR_PROC_NOT_FOUND (127).
        SetLastError(0);
        // Get is const so that calls work through a const binding, while Resolve wants a mutable
        // reference; the members SCANCORE_BIND declares are not const objects, so the cast only
        // lifts the const of the access. Two threads making their first call may both get here.
        // With the library loaded throughout, they look up the same export and store the same
        // address, and the Register inside Resolve finds the function already listed.
        FARPROC address = owner_->Resolve(const_cast<LazyFunction&>(*this));
        // Null comes only from a LibraryBinding, either not loaded or lacking the export.
        // EagerBinding::Resolve throws by itself and does not return null.
        if (!address) {
            DWORD error = GetLastError();
            throw Win32Exception(error ? error : ERROR_PROC_NOT_FOUND);
        }
        // Cached so that later calls skip the lookup. After an Unload and a new Load the pointer
        // is null again, and the next call looks the export up in the newly loaded module.
        const_cast<LazyFunction*>(this)->Store(address);
        return reinterpret_cast<Signature*>(address);
    }
    // Tells whether the address is cached, not whether the library has the export: it is false
    // before the first call even when the export exists, and asking does not trigger a lookup.
    bool IsResolved() const { return pointer_.load(std::memory_order_acquire) != nullptr; }
    // decltype(auto) keeps the return type exact, void included: OE_LiberarIdentities returns
    // nothing and OE_ObtenerIdentities a char**. The first call also pays for the lookup and can
    // throw before the export is entered.
    template <class... Args> decltype(auto) operator()(Args&&... args) const {
        return Get()(std::forward<Args>(args)...);
    }

private:
    // Not owned. It is the binding this function is a member of, and members are destroyed before
    // the base part, so the pointer stays valid for the function's whole life.
    Binding* owner_;
    std::atomic<Signature*> pointer_{nullptr};
};

// A library loaded when the binding is constructed and freed when it is destroyed: from a
// folder and a fixed file name, or from a path given whole (altered search path first, then
// plainly). Throws Win32Exception with the loader's error; a missing export of an
// InitialFunction throws Win32Exception with the lookup error.
class EagerBinding : public Binding {
public:
    // An empty folder counts as none. A nonzero result of LoadLibraryFromDir is itself the error
    // code that gets thrown, so GetLastError is not consulted on this path.
    EagerBinding(const char* folder, const char* file);
    // A null path throws ERROR_INVALID_PARAMETER (87) before any load is tried. For a full path
    // the altered search order makes Windows look for the library's own dependencies in its
    // directory first. When both attempts fail, the error thrown is the one left by the second, or
    // ERROR_MOD_NOT_FOUND (126) if that is 0.
    explicit EagerBinding(const char* path);
    // Base parts are destroyed last, so the bound members of the derived class are already gone
    // when the module is freed and none is left holding an address into it.
    ~EagerBinding() override;
    // A copy would hold the same module handle and free it a second time.
    EagerBinding(const EagerBinding&) = delete;
    EagerBinding& operator=(const EagerBinding&) = delete;

    // Throws rather than returning null, so an InitialFunction of an eager binding either gets its
    // address or stops the construction. For a LazyFunction the same exception reaches whoever
    // makes the first call.
    FARPROC Resolve(BoundFunction& function) override;
    // The handle stays owned by the binding: a caller must not free it, nor use it once the
    // binding is destroyed.
    HMODULE Module() const { return module_; }

private:
    HMODULE module_ = nullptr;
};

// A deferred binding: loads its library from its folder only when asked. The owner keeps the
// loaded state; the binding takes no lock of its own.
class LibraryBinding : public Binding {
public:
    // folder: the library folder (null or empty: the bare file name by the system's search
    // order); file: the library's file name.
    LibraryBinding(const char* folder, const char* file);
    // Does not free the library: the owner calls Unload first.
    ~LibraryBinding() override;
    // pending_ holds the addresses of this object's own members. A copy would list the functions
    // of the original, and its Load would store addresses there instead of in its own members.
    LibraryBinding(const LibraryBinding&) = delete;
    LibraryBinding& operator=(const LibraryBinding&) = delete;

    // Lists the function (once); null while not loaded, else the export's address (null when
    // missing, no exception).
    FARPROC Resolve(BoundFunction& function) override;
    // Keeps the function's address without owning it, so the function must live for as long as
    // Load and Unload can be called, which holds for members of the derived class. LazyFunction
    // calls this from its constructor; InitialFunction gets here through Resolve.
    void Register(BoundFunction& function) override;
    // Loads the library (87 without any attempt when folder and name exceed 260 together) and
    // resolves every listed function that is not lazy; a missing export unloads again and
    // throws Win32Exception with the lookup error (127).
    void Load();
    // Every listed function back to null, then frees the library; nonzero when one was freed.
    BOOL Unload();

    // Turns true inside Load before the exports are looked up, and false again if one is missing.
    // Another thread can therefore rely on it only under the owner's own synchronisation.
    bool IsLoaded() const { return module_ != nullptr; }
    HMODULE Module() const { return module_; }
    // The name exactly as given to the constructor, so an MgcBinding answers "QuarManager" without
    // an extension.
    const char* FileName() const { return file_; }
    // Gives null and not an empty string when no folder was set, the form Load passes on to
    // LoadLibraryFromDir. The returned text belongs to folder_ and lives as long as the binding.
    const char* Folder() const { return hasFolder_ ? folder_.c_str() : nullptr; }

private:
    // Null means not loaded; Load, Unload and Resolve all branch on it. Load assigns it only after
    // LoadLibraryFromDir has returned 0, so a failed load leaves it null and Load can be called
    // again.
    HMODULE module_ = nullptr;
    std::string folder_;
    bool hasFolder_ = false;
    // Not copied, unlike the folder, so the text must outlive the binding. The derived classes
    // pass the constants below, which live as long as the program.
    const char* file_;
    // The bound members in the order they are declared, lazy ones included, since each lists
    // itself while it is constructed. For OeBinding that is 13 entries, all skipped by Load and
    // all set to null by Unload. The list survives Unload, so a second Load works from the same
    // entries.
    std::vector<BoundFunction*> pending_;
};

// Declares member `member` bound to export `name` with the function type `...`.
#define SCANCORE_BIND(kind, member, name, ...)                                                     \
    struct member##_Export {                                                                       \
        static constexpr const char* Get() { return name; }                                        \
    };                                                                                             \
    kind<__VA_ARGS__, member##_Export> member {                                                    \
        this                                                                                       \
    }
// An export of EngineAccess.dll, typed from the layer's own declaration.
#define SCANCORE_BIND_EA(kind, member) SCANCORE_BIND(kind, member, #member, decltype(::member))

// Used by AsBinding and by the deferred Avs, Fss, Mdfs, Scs and Sv bindings. Each loads and frees
// it separately. Windows counts the loads of a module within a process, so freeing it through one
// binding does not unmap it while another still holds it.
inline constexpr char kEngineAccessFile[] = "EngineAccess.dll";
inline constexpr char kNotesFile[] = "Nkltaur.dll";
inline constexpr char kExComFile[] = "KLtExCom.dll";
inline constexpr char kOeFile[] = "Kltoe.dll";
inline constexpr char kQuarManagerFile[] = "QuarManager"; // the system adds ".dll"
inline constexpr char kCountersFile[] = "kltcntrs.dll";
inline constexpr char kCpuFile[] = "qmscpu.dll";
inline constexpr char kSpaFile[] = "qmspa.dll";
inline constexpr char kTrustFile[] = "kltVT.dll";

// Engine access layer, analysis-system functions (24), loaded with the session.
class AsBinding : public EagerBinding {
public:
    // The base part is constructed first, so the library is loaded before the first member below
    // asks for its address. The members then resolve one after the other in declaration order.
    explicit AsBinding(const char* folder) : EagerBinding(folder, kEngineAccessFile) {}
    // The one name serves as the member, as the export string and, through decltype(::member), as
    // the source of the function type. A name without a global declaration does not compile, and a
    // changed declaration changes the type called here by itself. On this eager base each
    // InitialFunction is mandatory: the first export the library lacks makes the constructor
    // throw.
    SCANCORE_BIND_EA(InitialFunction, AS_InitializeAnalysisSystem);
    SCANCORE_BIND_EA(InitialFunction, AS_FreeAnalysisSystem);
    SCANCORE_BIND_EA(InitialFunction, AS_SetConfigString);
    SCANCORE_BIND_EA(InitialFunction, AS_GetConfigString);
    SCANCORE_BIND_EA(InitialFunction, AS_VFOpen);
    SCANCORE_BIND_EA(InitialFunction, AS_VFClose);
    SCANCORE_BIND_EA(InitialFunction, AS_VFCopy);
    SCANCORE_BIND_EA(InitialFunction, AS_VFMove);
    SCANCORE_BIND_EA(InitialFunction, AS_VFDelete);
    SCANCORE_BIND_EA(InitialFunction, AS_VFRename);
    SCANCORE_BIND_EA(InitialFunction, AS_VFFilelength);
    SCANCORE_BIND_EA(InitialFunction, AS_VFSeek);
    SCANCORE_BIND_EA(InitialFunction, AS_VFTell);
    SCANCORE_BIND_EA(InitialFunction, AS_VFRead);
    SCANCORE_BIND_EA(InitialFunction, AS_VFWrite);
    SCANCORE_BIND_EA(InitialFunction, AS_VFChSize);
    SCANCORE_BIND_EA(InitialFunction, AS_VFSetInfoInt);
    SCANCORE_BIND_EA(InitialFunction, AS_VFGetInfoInt);
    SCANCORE_BIND_EA(InitialFunction, AS_VFSetInfoString);
    SCANCORE_BIND_EA(InitialFunction, AS_VFGetInfoString);
    SCANCORE_BIND_EA(InitialFunction, AS_VFGetLastError);
    SCANCORE_BIND_EA(InitialFunction, AS_UpdateSystem);
    SCANCORE_BIND_EA(InitialFunction, AS_Utility);
    SCANCORE_BIND_EA(InitialFunction, AS_VFSetConfigInt);
};

// Antiviral subsystem (12).
class AvsBinding : public LibraryBinding {
public:
    // Only remembers the folder and the file name. All 12 members are InitialFunction, so a later
    // Load succeeds only when the library has every one of them.
    explicit AvsBinding(const char* folder) : LibraryBinding(folder, kEngineAccessFile) {}
    // The life of such a member: its constructor calls Resolve, which finds no module, lists the
    // function and returns null; Load stores the address; Unload puts null back. A call in the
    // first or the last state throws ERROR_PROC_NOT_FOUND (127).
    SCANCORE_BIND_EA(InitialFunction, AVS_InitializeAntiviralSubsystem);
    SCANCORE_BIND_EA(InitialFunction, AVS_FreeAntiviralSubsystem);
    SCANCORE_BIND_EA(InitialFunction, AVS_UpdateSubsystem);
    SCANCORE_BIND_EA(InitialFunction, AVS_SetConfigInt);
    SCANCORE_BIND_EA(InitialFunction, AVS_SetConfigString);
    SCANCORE_BIND_EA(InitialFunction, AVS_DetectVirus);
    SCANCORE_BIND_EA(InitialFunction, AVS_DisinfectVirus);
    SCANCORE_BIND_EA(InitialFunction, AVS_DetectAndDisinfectAll);
    SCANCORE_BIND_EA(InitialFunction, AVS_GetLastError);
    SCANCORE_BIND_EA(InitialFunction, AVS_DetectVirusMemory);
    SCANCORE_BIND_EA(InitialFunction, AVS_GetConfigInt);
    SCANCORE_BIND_EA(InitialFunction, AVS_GetConfigString);
};

// File scanning subsystem (28).
class FssBinding : public LibraryBinding {
public:
    // Holds its own module handle and its own list, so loading AvsBinding from the same file
    // resolves nothing here; each binding needs its own Load.
    explicit FssBinding(const char* folder) : LibraryBinding(folder, kEngineAccessFile) {}
    SCANCORE_BIND_EA(InitialFunction, FSS_InitializeFileScanningSubsystem);
    SCANCORE_BIND_EA(InitialFunction, FSS_FreeFileScanningSubsystem);
    // The Dir, Packed, HTML, MIME, Scan and ADS groups each have a first, a next and a close
    // export. They are bound as independent members: the binding keeps no search state and does
    // not check the order of calls, which is left to the caller.
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstDir);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextDir);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindCloseDir);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstPacked);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextPacked);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindClosePacked);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstHTML);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextHTML);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindCloseHTML);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstMIME);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextMIME);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindCloseMIME);
    SCANCORE_BIND_EA(InitialFunction, FSS_MIMEReplace);
    SCANCORE_BIND_EA(InitialFunction, FSS_MIMERead);
    SCANCORE_BIND_EA(InitialFunction, FSS_SetConfigInt);
    SCANCORE_BIND_EA(InitialFunction, FSS_SetConfigString);
    SCANCORE_BIND_EA(InitialFunction, FSS_GetLastError);
    SCANCORE_BIND_EA(InitialFunction, FSS_MIMEInsertAlert);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstScan);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextScan);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindCloseScan);
    SCANCORE_BIND_EA(InitialFunction, FSS_GetInfoString);
    SCANCORE_BIND_EA(InitialFunction, FSS_GetInfoInt);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindFirstADS);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindNextADS);
    SCANCORE_BIND_EA(InitialFunction, FSS_FindCloseADS);
};

// Definition-file subsystem (10).
class MdfsBinding : public LibraryBinding {
public:
    // Another view of the same library file. Unloading this binding nulls only its own ten
    // functions; those of the other bindings to the file keep their addresses.
    explicit MdfsBinding(const char* folder) : LibraryBinding(folder, kEngineAccessFile) {}
    SCANCORE_BIND_EA(InitialFunction, MDFS_InitializeMalwareDefinitionFileSubsystem);
    SCANCORE_BIND_EA(InitialFunction, MDFS_FreeMalwareDefinitionFileSubsystem);
    SCANCORE_BIND_EA(InitialFunction, MDFS_GetInfoInt);
    SCANCORE_BIND_EA(InitialFunction, MDFS_GetInfoString);
    SCANCORE_BIND_EA(InitialFunction, MDFS_GetLastError);
    SCANCORE_BIND_EA(InitialFunction, MDFS_UpdateSignatureFile);
    SCANCORE_BIND_EA(InitialFunction, MDFS_SetInfoInt);
    SCANCORE_BIND_EA(InitialFunction, MDFS_SetInfoString);
    SCANCORE_BIND_EA(InitialFunction, MDFS_SetConfigInt);
    SCANCORE_BIND_EA(InitialFunction, MDFS_SetConfigString);
};

// Smart-cleaning subsystem (18).
class ScsBinding : public LibraryBinding {
public:
    explicit ScsBinding(const char* folder) : LibraryBinding(folder, kEngineAccessFile) {}
    // Load resolves in declaration order and gives up at the first gap. If the library lacked only
    // SCS_GetSecurityDescriptor, the last of the 18, the 17 addresses already stored would be set
    // to null again, the library freed and the lookup error thrown.
    SCANCORE_BIND_EA(InitialFunction, SCS_InitializePurgixSubsystem);
    SCANCORE_BIND_EA(InitialFunction, SCS_FreePurgixSubsystem);
    SCANCORE_BIND_EA(InitialFunction, SCS_DetectMalwareTrace);
    SCANCORE_BIND_EA(InitialFunction, SCS_DetectSystemMalwareTraces);
    SCANCORE_BIND_EA(InitialFunction, SCS_DetectProcessAndRegistryPaths);
    SCANCORE_BIND_EA(InitialFunction, SCS_CompleteMalwareClean);
    SCANCORE_BIND_EA(InitialFunction, SCS_SetConfigInt);
    SCANCORE_BIND_EA(InitialFunction, SCS_SetConfigString);
    SCANCORE_BIND_EA(InitialFunction, SCS_UpdateSubsystem);
    SCANCORE_BIND_EA(InitialFunction, SCS_GetLastError);
    SCANCORE_BIND_EA(InitialFunction, SCS_StoreRegistryInfo);
    SCANCORE_BIND_EA(InitialFunction, SCS_RestoreRegistryInfo);
    SCANCORE_BIND_EA(InitialFunction, SCS_GetRegistryInfo);
    SCANCORE_BIND_EA(InitialFunction, SCS_SetOperationOnReboot);
    SCANCORE_BIND_EA(InitialFunction, SCS_RestoreInit);
    SCANCORE_BIND_EA(InitialFunction, SCS_Restore);
    SCANCORE_BIND_EA(InitialFunction, SCS_RestoreEnd);
    SCANCORE_BIND_EA(InitialFunction, SCS_GetSecurityDescriptor);
};

// Notes mail access (12); records and handles of Nkltaur.h.
class NotesBinding : public LibraryBinding {
public:
    explicit NotesBinding(const char* folder) : LibraryBinding(folder, kNotesFile) {}
    // From here on the function types are written out by hand, with no declaration for the
    // compiler to compare them with, so parameter order and sizes must be kept in step with the
    // library. The types name no calling convention: the build's default applies, and it has to be
    // the one the library was built with.
    SCANCORE_BIND(InitialFunction, NOTES_OpenSession, "NOTES_OpenSession", int(void** session));
    // Takes the session handle itself, where NOTES_OpenSession takes the address of the variable
    // that holds it. Both parameters convert to void*, so passing the address here by mistake
    // would compile.
    SCANCORE_BIND(InitialFunction, NOTES_CloseSession, "NOTES_CloseSession", int(void* session));
    // step: 0 first, 1 next.
    SCANCORE_BIND(InitialFunction, NOTES_GetPrincipalFolders, "NOTES_GetPrincipalFolders",
                  int(void* session, NotesObjectRecord** database, int step));
    SCANCORE_BIND(InitialFunction, NOTES_GetSecondaryFolders, "NOTES_GetSecondaryFolders",
                  int(void* session, NotesObjectRecord* database, NotesObjectRecord** folder,
                      int step));
    // kind: 0 database, 1 folder; record: the object record written.
    SCANCORE_BIND(InitialFunction, NOTES_GetIDtoOBJ, "NOTES_GetIDtoOBJ",
                  int(void* session, int kind, NotesObjectRecord* object,
                      NotesObjectRecord* record));
    // The close calls for folders, documents and attachments take the record alone, without the
    // session that the listing calls need.
    SCANCORE_BIND(InitialFunction, NOTES_CloseFolder, "NOTES_CloseFolder",
                  int(NotesObjectRecord* folder));
    // Mirrors NOTES_GetIDtoOBJ in its parameters: there the object is passed in and the record
    // comes last, here the record is passed in and the object comes back through a double pointer.
    SCANCORE_BIND(InitialFunction, NOTES_GetOBJtoID, "NOTES_GetOBJtoID",
                  int(void* session, NotesObjectRecord* record, NotesObjectRecord** object));
    SCANCORE_BIND(InitialFunction, NOTES_GetDocumentsFolder, "NOTES_GetDocumentsFolder",
                  int(void* session, NotesObjectRecord* folder, NotesDocumentRecord** document,
                      int step));
    SCANCORE_BIND(InitialFunction, NOTES_CloseDocument, "NOTES_CloseDocument",
                  int(NotesDocumentRecord* document));
    SCANCORE_BIND(InitialFunction, NOTES_GetAttachmentsDocument, "NOTES_GetAttachmentsDocument",
                  int(void* session, NotesDocumentRecord* document,
                      NotesAttachmentRecord** attachment, int step));
    SCANCORE_BIND(InitialFunction, NOTES_AttachmentInFile, "NOTES_AttachmentInFile",
                  int(void* session, NotesAttachmentRecord* attachment, const char* file,
                      int flags));
    SCANCORE_BIND(InitialFunction, NOTES_CloseAttachment, "NOTES_CloseAttachment",
                  int(NotesAttachmentRecord* attachment));
};

// Mail-client helper (25), decorated export names; records and handles of KLTEXCOM.h. Steps:
// 1 first, 2 next, 3 close. The message, attachment and write-back calls have the library's
// one form, which its other clients share.
class ExComBinding : public LibraryBinding {
public:
    // Step numbers do not carry over from NotesBinding: 1 means first here but next in
    // NOTES_GetPrincipalFolders.
    explicit ExComBinding(const char* folder) : LibraryBinding(folder, kExComFile) {}
    // The suffix counts the argument bytes of the 32-bit stdcall convention: five parameters of 4
    // bytes each give @20. The underscore and the suffix are part of the name looked up, so a
    // parameter list and its suffix must change together.
    SCANCORE_BIND(InitialFunction, Ex_AbrirSesion, "_Ex_AbrirSesion@20",
                  int(void* reserved, const char* profile, int reserved2, int mode,
                      KltexSession** session));
    SCANCORE_BIND(InitialFunction, Ex_AbrirSesionPST, "_Ex_AbrirSesionPST@20",
                  int(void* reserved, int reserved2, const char* storeFile, KltexSession** session,
                      KltexPstStore** store));
    SCANCORE_BIND(InitialFunction, Ex_CerrarSesion, "_Ex_CerrarSesion@4",
                  int(KltexSession* session));
    // No buffer size is passed along with name, so the caller must know how much room the library
    // may need there.
    SCANCORE_BIND(InitialFunction, Ex_ObtenerNombrePerfil, "_Ex_ObtenerNombrePerfil@8",
                  int(KltexSession* session, char* name));
    SCANCORE_BIND(InitialFunction, Ex_CerrarSesionPST, "_Ex_CerrarSesionPST@8",
                  int(KltexSession* session, KltexPstStore* store));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerCarpetasPrincipales,
                  "_Ex_ObtenerCarpetasPrincipales@16",
                  int(KltexSession* session, KltexTopFolder** folder, int step, int kind));
    // A separate export and not an overload: it has one int more than
    // Ex_ObtenerCarpetasPrincipales, hence @20 against @16. Load requires both, even if a caller
    // uses just one.
    SCANCORE_BIND(InitialFunction, Ex_ObtenerCarpetasPrincipalesEx,
                  "_Ex_ObtenerCarpetasPrincipalesEx@20",
                  int(KltexSession* session, KltexTopFolder** folder, int step, int one, int flag));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerCarpetaEspecifica, "_Ex_ObtenerCarpetaEspecifica@12",
                  int(KltexSession* session, KltexTopFolder** folder, const KltexEntryIds* ids));
    // One int more than Ex_ObtenerCarpetaEspecifica, so four parameters and @16 in place of three
    // and @12.
    SCANCORE_BIND(InitialFunction, Ex_ObtenerCarpetaEspecificaEx,
                  "_Ex_ObtenerCarpetaEspecificaEx@16",
                  int(KltexSession* session, KltexTopFolder** folder, const KltexEntryIds* ids,
                      int flag));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerSubCarpetas, "_Ex_ObtenerSubCarpetas@12",
                  int(KltexFolder* parent, KltexSubFolder** folder, int step));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerInfoCarpeta, "_Ex_ObtenerInfoCarpeta@8",
                  int(KltexFolder* folder, KltexFolderInfo* information));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerMensajesEnCarpeta, "_Ex_ObtenerMensajesEnCarpeta@16",
                  int(const char* folderPath, int step, KltexWalk* walk,
                      KltexMessageRef** message));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerFicheroMensaje2, "_Ex_ObtenerFicheroMensaje2@8",
                  int(KltexMessage* message, KltexBodyFile* file));
    SCANCORE_BIND(InitialFunction, Ex_LiberarFicheroMensaje, "_Ex_LiberarFicheroMensaje@4",
                  int(KltexBodyFile* file));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerAttach, "_Ex_ObtenerAttach@12",
                  int(KltexMessage* message, int step, KltexAttachment** attachment));
    // The step between the two message types. Ex_ObtenerMensajesEnCarpeta and
    // Ex_ObtenerMensajeByEntryID deal in KltexMessageRef, while Ex_ObtenerAttach,
    // Ex_ObtenerFicheroMensaje2 and Ex_BorrarPropiedadCuerpo want the KltexMessage that comes back
    // here through the double pointer.
    SCANCORE_BIND(InitialFunction, Ex_GenerarMensageStr, "_Ex_GenerarMensageStr@8",
                  int(KltexMessageRef* message, KltexMessage** record));
    SCANCORE_BIND(InitialFunction, Ex_LiberarMensageStr, "_Ex_LiberarMensageStr@4",
                  int(KltexMessage* record));
    SCANCORE_BIND(InitialFunction, Ex_GuardarFicheroAttach, "_Ex_GuardarFicheroAttach@8",
                  int(KltexAttachment* attachment, int flags));
    // Takes the message as well as the attachment, three parameters and @12, where
    // Ex_GuardarFicheroAttach has the attachment and flags only and @8. Its last argument is an
    // operation and not flags, so values must not be moved from one call to the other.
    SCANCORE_BIND(InitialFunction, Ex_GuardarFicheroAttach2, "_Ex_GuardarFicheroAttach2@12",
                  int(KltexMessage* message, KltexAttachment* attachment, int operation));
    SCANCORE_BIND(InitialFunction, Ex_BorrarPropiedadCuerpo, "_Ex_BorrarPropiedadCuerpo@8",
                  int(KltexMessage* message, int property));
    // Takes an attachment record, whatever the name suggests; the message record goes to
    // Ex_LiberarMensageStr. The pointer types differ, so mixing the two up does not compile.
    SCANCORE_BIND(InitialFunction, Ex_LiberarMensaje, "_Ex_LiberarMensaje@4",
                  int(KltexAttachment* attachment));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerObjetoDeEntryID, "_Ex_ObtenerObjetoDeEntryID@12",
                  int(KltexSession* session, KltexFolder** object, const KltexEntryIds* ids));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerCarpetaPrincipalByEntryID,
                  "_Ex_ObtenerCarpetaPrincipalByEntryID@12",
                  int(KltexSession* session, KltexFolder** folder, const KltexEntryIds* ids));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerSubCarpetaByEntryID,
                  "_Ex_ObtenerSubCarpetaByEntryID@16",
                  int(KltexSession* session, KltexFolder* parent, KltexFolder** folder,
                      const KltexEntryIds* ids));
    SCANCORE_BIND(InitialFunction, Ex_ObtenerMensajeByEntryID, "_Ex_ObtenerMensajeByEntryID@20",
                  int(KltexSession* session, KltexFolder* folder, const KltexEntryIds* ids,
                      KltexMessageRef** found, int flags));
};

// Outlook Express client (13), resolved on first call.
class OeBinding : public LibraryBinding {
public:
    // With lazy members only, Load needs the file and none of its exports. An export the library
    // lacks shows up as an exception at the first call through its member, while the other members
    // go on working.
    explicit OeBinding(const char* folder) : LibraryBinding(folder, kOeFile) {}
    SCANCORE_BIND(LazyFunction, OE_ObtenerCarpetas, "OE_ObtenerCarpetas",
                  int(OE_CARPETA** folders, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerCarpetaDeEntryID, "OE_ObtenerCarpetaDeEntryID",
                  int(OE_ID_CARPETA* id, OE_CARPETA** folder, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerCarpetasPrincipales, "OE_ObtenerCarpetasPrincipales",
                  int(OE_CARPETA** folders, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerSubCarpetas, "OE_ObtenerSubCarpetas",
                  int(OE_CARPETA* parent, OE_CARPETA** folders, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerMensajes, "OE_ObtenerMensajes",
                  int(OE_CARPETA* folder, OE_MENSAJE** message, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerUnMensajeMail, "OE_ObtenerUnMensajeMail",
                  int(OE_MENSAJE* message, OE_MENSAJE** mail, int step, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_ObtenerVersionOE, "OE_ObtenerVersionOE", int());
    SCANCORE_BIND(LazyFunction, OE_ObtenerIdentities, "OE_ObtenerIdentities",
                  char**(char** reserved, int storeKind));
    // Takes one level of pointer more than the char** that OE_ObtenerIdentities returns, so the
    // caller passes the address of its list variable and not the list.
    SCANCORE_BIND(LazyFunction, OE_LiberarIdentities, "OE_LiberarIdentities", void(char*** list));
    SCANCORE_BIND(LazyFunction, OE_IniciarIdentities, "OE_IniciarIdentities",
                  int(char* identity, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_CrearReglaSpam, "OE_CrearReglaSpam",
                  int(char* a, char* b, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_GuardarMensajeTCP, "OE_GuardarMensajeTCP",
                  int(OE_MENSAJE* message, int mode, int storeKind));
    SCANCORE_BIND(LazyFunction, OE_GetMessageByEID, "OE_GetMessageByEID",
                  int(OE_ID_MENSAJE* id, OE_MENSAJE** message, int step, int storeKind));
};

// Notification callback of the quarantine manager.
typedef void(WINAPI* MgcNotificationCallback)(const void* record, const void* same, void* context);

// Quarantine manager (33 of its exports). Element, component, find and file handles are
// opaque; find functions answer -1 (as a handle) when nothing is found.
class MgcBinding : public LibraryBinding {
public:
    explicit MgcBinding(const char* folder) : LibraryBinding(folder, kQuarManagerFile) {}
    SCANCORE_BIND(InitialFunction, MGC_Initialize, "MGC_Initialize",
                  int(int version, const char* folder));
    SCANCORE_BIND(InitialFunction, MGC_Finalize, "MGC_Finalize", int());
    SCANCORE_BIND(InitialFunction, MGC_GetConfigInt, "MGC_GetConfigInt", int(int id, int* value));
    SCANCORE_BIND(InitialFunction, MGC_SetConfigInt, "MGC_SetConfigInt", int(int id, int value));
    SCANCORE_BIND(InitialFunction, MGC_GetConfigString, "MGC_GetConfigString",
                  int(int id, char* buffer, DWORD* size));
    SCANCORE_BIND(InitialFunction, MGC_SetConfigString, "MGC_SetConfigString",
                  int(int id, const char* text));
    // Element, component, update, find and file handles are all plain void*, so the compiler
    // accepts one kind in place of another. Only the parameter names keep them apart.
    SCANCORE_BIND(InitialFunction, MGC_QE_Open, "MGC_QE_Open", void*(const GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_QE_Create, "MGC_QE_Create", void*());
    SCANCORE_BIND(InitialFunction, MGC_QE_AddComponent, "MGC_QE_AddComponent",
                  void*(void* element, const QELEMENT_COMPONENT_INFO* component));
    SCANCORE_BIND(InitialFunction, MGC_QE_CommitComponent, "MGC_QE_CommitComponent",
                  int(void* component));
    SCANCORE_BIND(InitialFunction, MGC_QE_CloseComponent, "MGC_QE_CloseComponent",
                  int(void* component));
    SCANCORE_BIND(InitialFunction, MGC_QE_Save, "MGC_QE_Save",
                  int(void* element, const QELEMENT_INFO* info, GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_QE_Close, "MGC_QE_Close", int(void* element));
    SCANCORE_BIND(InitialFunction, MGC_QE_InitUpdate, "MGC_QE_InitUpdate",
                  void*(const GUID* id, int copy));
    SCANCORE_BIND(InitialFunction, MGC_QE_CommitUpdate, "MGC_QE_CommitUpdate",
                  int(void* update, const QELEMENT_INFO* info));
    SCANCORE_BIND(InitialFunction, MGC_QE_CancelUpdate, "MGC_QE_CancelUpdate", int(void* update));
    // A failed find has to be tested against INVALID_HANDLE_VALUE, which is -1 as a handle. A test
    // for null would take the failure for a usable handle and pass it on to MGC_FindNextQE.
    SCANCORE_BIND(InitialFunction, MGC_FindFirstQE, "MGC_FindFirstQE",
                  void*(const void* filter, GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_FindNextQE, "MGC_FindNextQE", int(void* find, GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_FindQEClose, "MGC_FindQEClose", int(void* find));
    SCANCORE_BIND(InitialFunction, MGC_QE_Remove, "MGC_QE_Remove", int(const GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_QE_Restore, "MGC_QE_Restore",
                  int(const GUID* id, char* folder, DWORD size));
    SCANCORE_BIND(InitialFunction, MGC_QE_GenerateQERDump, "MGC_QE_GenerateQERDump",
                  int(void* element, const char* reportFile, int kind));
    SCANCORE_BIND(InitialFunction, MGC_QE_MergeQERInfo, "MGC_QE_MergeQERInfo",
                  int(const char* reportFile, const void* keys, GUID* id));
    SCANCORE_BIND(InitialFunction, MGC_QE_GetSummaryInfo, "MGC_QE_GetSummaryInfo",
                  int(void* element, QELEMENT_SUMMARY_INFO* summary));
    // The find handle is the return value and the first file comes back through file, so there are
    // two handles to keep: the find goes to MGC_QE_FindFileClose and the file to MGC_QE_CloseFile.
    SCANCORE_BIND(InitialFunction, MGC_QE_FindFirstFile, "MGC_QE_FindFirstFile",
                  void*(void* element, const void* filter, void** file));
    SCANCORE_BIND(InitialFunction, MGC_QE_FindNextFile, "MGC_QE_FindNextFile",
                  int(void* find, void** file));
    SCANCORE_BIND(InitialFunction, MGC_QE_FindFileClose, "MGC_QE_FindFileClose", int(void* find));
    // Answers EA_WORD, where its neighbours answer int or a handle; a caller should keep the
    // result in that type.
    SCANCORE_BIND(InitialFunction, MGC_QE_GetElementFile, "MGC_QE_GetElementFile",
                  EA_WORD(void* file));
    SCANCORE_BIND(InitialFunction, MGC_QE_GetElementFileInfo, "MGC_QE_GetElementFileInfo",
                  int(void* file, void** information));
    SCANCORE_BIND(InitialFunction, MGC_QE_CloseFile, "MGC_QE_CloseFile", int(void* file));
    SCANCORE_BIND(InitialFunction, MGC_StartManagementServices, "MGC_StartManagementServices",
                  int());
    SCANCORE_BIND(InitialFunction, MGC_UnregisterNotificationCallback,
                  "MGC_UnregisterNotificationCallback",
                  int(uint32_t kinds, MgcNotificationCallback callback, void* context));
    // The callback type spells out WINAPI, so a handler must be declared with it to match. The
    // binding keeps no trace of the registration: the handler and whatever context points to must
    // stay valid until they are unregistered, and Unload does not do that.
    SCANCORE_BIND(InitialFunction, MGC_RegisterNotificationCallback,
                  "MGC_RegisterNotificationCallback",
                  int(uint32_t kinds, MgcNotificationCallback callback, void* context));
};

// Detection counters (21).
class CountersBinding : public LibraryBinding {
public:
    explicit CountersBinding(const char* folder) : LibraryBinding(folder, kCountersFile) {}
    // Takes the four version parts by value, while KLTCOUNT_GetDLLVersion takes four pointers in
    // the same order: major, minor, build, revision.
    SCANCORE_BIND(InitialFunction, KLTCOUNT_IsDLLVersionCompatible,
                  "KLTCOUNT_IsDLLVersionCompatible",
                  int(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_Initialize, "KLTCOUNT_Initialize", int());
    SCANCORE_BIND(InitialFunction, KLTCOUNT_Finalize, "KLTCOUNT_Finalize", int());
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetStatus, "KLTCOUNT_GetStatus",
                  int(uint32_t* status, uint32_t size));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_WriteToFileNow, "KLTCOUNT_WriteToFileNow", int());
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetDLLVersion, "KLTCOUNT_GetDLLVersion",
                  int(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetFileHeader, "KLTCOUNT_GetFileHeader",
                  int(KltCountHeader* header, uint32_t size));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_IncrCounter, "KLTCOUNT_IncrCounter",
                  int(uint32_t group, uint32_t item));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetDailyCounterValue, "KLTCOUNT_GetDailyCounterValue",
                  int(uint32_t group, uint32_t item, uint32_t day, uint32_t* value));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetMonthlyCounterValue,
                  "KLTCOUNT_GetMonthlyCounterValue",
                  int(uint32_t group, uint32_t item, uint32_t month, uint32_t* value));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetDailyCounterValue, "KLTCOUNT_SetDailyCounterValue",
                  int(uint32_t group, uint32_t item, uint32_t day, uint32_t value));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetMonthlyCounterValue,
                  "KLTCOUNT_SetMonthlyCounterValue",
                  int(uint32_t group, uint32_t item, uint32_t month, uint32_t value));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetDailyCounterRow, "KLTCOUNT_GetDailyCounterRow",
                  int(uint32_t group, uint32_t day, uint32_t* values, uint32_t count));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetMonthlyCounterRow, "KLTCOUNT_GetMonthlyCounterRow",
                  int(uint32_t group, uint32_t month, uint32_t* values, uint32_t count));
    // The signature differs from KLTCOUNT_GetDailyCounterRow only in the const on values. That
    // const lets a read-only table be passed here and stops the compiler from accepting one for
    // the get call.
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetDailyCounterRow, "KLTCOUNT_SetDailyCounterRow",
                  int(uint32_t group, uint32_t day, const uint32_t* values, uint32_t count));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetMonthlyCounterRow, "KLTCOUNT_SetMonthlyCounterRow",
                  int(uint32_t group, uint32_t month, const uint32_t* values, uint32_t count));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetDailyCounters, "KLTCOUNT_GetDailyCounters",
                  int(uint32_t day, uint32_t* values, uint32_t count));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetDailyCounters, "KLTCOUNT_SetDailyCounters",
                  int(uint32_t day, const uint32_t* values, uint32_t count));
    // No KLTCOUNT_GetMonthlyCounters is bound beside it, unlike the daily pair above. Monthly
    // values are read singly, by row or by interval.
    SCANCORE_BIND(InitialFunction, KLTCOUNT_SetMonthlyCounters, "KLTCOUNT_SetMonthlyCounters",
                  int(uint32_t month, const uint32_t* values, uint32_t count));
    // Five of the six parameters are uint32_t by value, so swapping group with item or first with
    // last compiles without a warning. Keep to the order written here.
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetDailyCountersInterval,
                  "KLTCOUNT_GetDailyCountersInterval",
                  int(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                      uint32_t* values, uint32_t count));
    SCANCORE_BIND(InitialFunction, KLTCOUNT_GetMonthlyCountersInterval,
                  "KLTCOUNT_GetMonthlyCountersInterval",
                  int(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                      uint32_t* values, uint32_t count));
};

// CPU usage control (7). The CPU system is an opaque handle (null when it cannot be made);
// threads are named by their id. QMCPU_IsExecutionAllowed answers 9 when the thread must wait.
inline constexpr int kCpuExecutionRefused = 9;
class CpuBinding : public LibraryBinding {
public:
    explicit CpuBinding(const char* folder) : LibraryBinding(folder, kCpuFile) {}
    // The handle returned is the first argument of each other function in this class, so it has to
    // be checked for null before any of them is called.
    SCANCORE_BIND(InitialFunction, QMCPU_InitializeCPUSystem, "QMCPU_InitializeCPUSystem",
                  void*(int reserved));
    SCANCORE_BIND(InitialFunction, QMCPU_FreeCPUSystem, "QMCPU_FreeCPUSystem", int(void* system));
    SCANCORE_BIND(InitialFunction, QMCPU_AddThread, "QMCPU_AddThread",
                  int(void* system, DWORD threadId));
    SCANCORE_BIND(InitialFunction, QMCPU_RemoveThread, "QMCPU_RemoveThread",
                  int(void* system, DWORD threadId));
    SCANCORE_BIND(InitialFunction, QMCPU_SetThreadMode, "QMCPU_SetThreadMode",
                  int(void* system, DWORD threadId, int mode));
    SCANCORE_BIND(InitialFunction, QMCPU_SetThreadConfigInt, "QMCPU_SetThreadConfigInt",
                  int(void* system, DWORD threadId, int id, int value));
    // Has no threadId parameter, unlike the calls that set up a thread, so a caller cannot name
    // another thread in it. The result is not a yes or no: the refusal is itself nonzero, so
    // compare with kCpuExecutionRefused.
    SCANCORE_BIND(InitialFunction, QMCPU_IsExecutionAllowed, "QMCPU_IsExecutionAllowed",
                  int(void* system));
};

// Process memory access (25), resolved on first call. Process, module and thread blocks and
// find handles are opaque; "InfoPtr" functions read or write the block's information record.
class SpaBinding : public LibraryBinding {
public:
    // All 25 members are lazy, so a successful Load says only that the file was loaded. A missing
    // export is noticed at its first call.
    explicit SpaBinding(const char* folder) : LibraryBinding(folder, kSpaFile) {}
    SCANCORE_BIND(LazyFunction, QMSPA_InitializeProcessMemoryAccessSystem,
                  "QMSPA_InitializeProcessMemoryAccessSystem", int(int flags));
    SCANCORE_BIND(LazyFunction, QMSPA_FreeProcessMemoryAccessSystem,
                  "QMSPA_FreeProcessMemoryAccessSystem", int());
    SCANCORE_BIND(LazyFunction, QMSPA_WrapperPID, "QMSPA_WrapperPID",
                  int(DWORD processId, void** process));
    SCANCORE_BIND(LazyFunction, QMSPA_DestroyProcessBlk, "QMSPA_DestroyProcessBlk",
                  int(void* process));
    SCANCORE_BIND(LazyFunction, QMSPA_IsProcessRunning, "QMSPA_IsProcessRunning",
                  int(DWORD processId));
    SCANCORE_BIND(LazyFunction, QMSPA_GetProcessInMemoryFromName,
                  "QMSPA_GetProcessInMemoryFromName", int(const char* name, void** process));
    SCANCORE_BIND(LazyFunction, QMSPA_GetProcessInMemoryFromPID, "QMSPA_GetProcessInMemoryFromPID",
                  int(DWORD processId, void** process));
    // The find handle is returned and the first process block comes back through process. The
    // module and thread searches below have the same shape but start from a process block, so one
    // has to be obtained before them.
    SCANCORE_BIND(LazyFunction, QMSPA_FindFirstProcessInMemory, "QMSPA_FindFirstProcessInMemory",
                  void*(void** process));
    SCANCORE_BIND(LazyFunction, QMSPA_FindNextProcessInMemory, "QMSPA_FindNextProcessInMemory",
                  int(void* find, void** process));
    SCANCORE_BIND(LazyFunction, QMSPA_FindCloseProcessInMemory, "QMSPA_FindCloseProcessInMemory",
                  int(void* find));
    // value is untyped, so the compiler cannot tell whether the memory behind it suits the id
    // asked for; the caller has to match the two. The module and thread variants below work the
    // same way.
    SCANCORE_BIND(LazyFunction, QMSPA_GetProcessInfoPtr, "QMSPA_GetProcessInfoPtr",
                  int(void* process, int id, void* value));
    SCANCORE_BIND(LazyFunction, QMSPA_SetProcessInfoPtr, "QMSPA_SetProcessInfoPtr",
                  int(void* process, int id, const void* value));
    SCANCORE_BIND(LazyFunction, QMSPA_FindFirstModuleInMemory, "QMSPA_FindFirstModuleInMemory",
                  void*(void* process, void** module));
    SCANCORE_BIND(LazyFunction, QMSPA_FindNextModuleInMemory, "QMSPA_FindNextModuleInMemory",
                  int(void* find, void** module));
    SCANCORE_BIND(LazyFunction, QMSPA_FindCloseModuleInMemory, "QMSPA_FindCloseModuleInMemory",
                  int(void* find));
    SCANCORE_BIND(LazyFunction, QMSPA_GetModuleInfoPtr, "QMSPA_GetModuleInfoPtr",
                  int(void* module, int id, void* value));
    SCANCORE_BIND(LazyFunction, QMSPA_SetModuleInfoPtr, "QMSPA_SetModuleInfoPtr",
                  int(void* module, int id, const void* value));
    SCANCORE_BIND(LazyFunction, QMSPA_FindFirstThreadProcessInMemory,
                  "QMSPA_FindFirstThreadProcessInMemory", void*(void* process, void** thread));
    SCANCORE_BIND(LazyFunction, QMSPA_FindNextThreadProcessInMemory,
                  "QMSPA_FindNextThreadProcessInMemory", int(void* find, void** thread));
    SCANCORE_BIND(LazyFunction, QMSPA_FindCloseThreadProcessInMemory,
                  "QMSPA_FindCloseThreadProcessInMemory", int(void* find));
    SCANCORE_BIND(LazyFunction, QMSPA_GetThreadInfoPtr, "QMSPA_GetThreadInfoPtr",
                  int(void* thread, int id, void* value));
    SCANCORE_BIND(LazyFunction, QMSPA_SetThreadInfoPtr, "QMSPA_SetThreadInfoPtr",
                  int(void* thread, int id, const void* value));
    // mode 1: the logged-on user's process; record: 24 bytes {u32 24, u32 mode, ...}, the
    // token at its word at offset 20 on success.
    SCANCORE_BIND(LazyFunction, QMSPA_ImpersonateProcessInMemory,
                  "QMSPA_ImpersonateProcessInMemory", int(int mode, void* record));
    // Takes no argument, so the token that QMSPA_ImpersonateProcessInMemory leaves in its record
    // is not handed back through this call.
    SCANCORE_BIND(LazyFunction, QMSPA_RevertToSelf, "QMSPA_RevertToSelf", int());
    SCANCORE_BIND(LazyFunction, QMSPA_IsFileRunning, "QMSPA_IsFileRunning", int(const char* path));
};

// Sample saving of the engine access layer (5), resolved on first call.
class SvBinding : public LibraryBinding {
public:
    // Joins types taken from the global declarations with lookup on first call: the compiler
    // checks the arguments, yet EngineAccess.dll loads through this binding even when it lacks the
    // SV_ exports.
    explicit SvBinding(const char* folder) : LibraryBinding(folder, kEngineAccessFile) {}
    SCANCORE_BIND_EA(LazyFunction, SV_Initialize);
    SCANCORE_BIND_EA(LazyFunction, SV_Finalize);
    SCANCORE_BIND_EA(LazyFunction, SV_SetConfig);
    SCANCORE_BIND_EA(LazyFunction, SV_SaveFile);
    SCANCORE_BIND_EA(LazyFunction, SV_GetLastError);
};

// File trust (7), resolved on first call.
class TrustBinding : public LibraryBinding {
public:
    explicit TrustBinding(const char* folder) : LibraryBinding(folder, kTrustFile) {}
    // The exports of this library have short, general names such as InitEx and EndEx. The lookup
    // goes through this binding's own module handle, so equal names in other loaded libraries do
    // not interfere.
    SCANCORE_BIND(LazyFunction, InitEx, "InitEx", int(const KltVTRequest* request));
    SCANCORE_BIND(LazyFunction, VerifyFileTrustEx, "VerifyFileTrustEx",
                  int(const KltVTRequest* request));
    SCANCORE_BIND(LazyFunction, ReloadStoreEx, "ReloadStoreEx", int(const KltVTRequest* request));
    SCANCORE_BIND(LazyFunction, TraceStoreEx, "TraceStoreEx", int(const char* path));
    SCANCORE_BIND(LazyFunction, EndEx, "EndEx", int());
    // Takes flags, where InstallEx takes a path. A literal 0 compiles for either, as a number here
    // and as a null pointer there.
    SCANCORE_BIND(LazyFunction, UnInstallEx, "UnInstallEx", int(DWORD flags));
    SCANCORE_BIND(LazyFunction, InstallEx, "InstallEx", int(const char* path));
};

// Communication library of the older resident product (4), loaded from the path given by the
// run environment; resolved on first call. record: the 272-byte registration record.
class ComLoaderBinding : public EagerBinding {
public:
    // Loads at once but resolves late: a wrong path throws from this constructor, a missing export
    // only from the first call that needs it. There is no Unload; the library stays loaded until
    // the binding is destroyed.
    explicit ComLoaderBinding(const char* path) : EagerBinding(path) {}
    // Each of the four functions takes record first, as an untyped pointer, so nothing here checks
    // that it points to a block of the required size.
    SCANCORE_BIND(LazyFunction, KLTCOM_IniciarConexion, "KLTCOM_IniciarConexion",
                  int(void* record, const char* computerName, int mode));
    SCANCORE_BIND(LazyFunction, KLTCOM_TerminarConexion, "KLTCOM_TerminarConexion",
                  int(void* record));
    SCANCORE_BIND(LazyFunction, KLTCOM_RegisterProcess, "KLTCOM_RegisterProcess",
                  int(void* record, DWORD processId));
    SCANCORE_BIND(LazyFunction, KLTCOM_UnRegisterProcess, "KLTCOM_UnRegisterProcess",
                  int(void* record, DWORD processId));
};

} // namespace scancore
