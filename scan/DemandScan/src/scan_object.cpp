/*
 * Runs one scan through a library whose functions are fetched by table index: it fills an item
 * list, opens a session, sends the settings one numbered option at a time and starts the analysis.
 * Configurar opens the session itself, through InicializarSA, and also runs ConfigurarNube for the
 * cloud part. Lanzar needs that session and the list from CrearListaElementosAnalizar, so both
 * calls come before it. The session, the list and the cloud object belong to CAnalisis until its
 * destructor, while the store, the items and the request are only borrowed and must outlive it.
 */
#include "scan_object.h"

#include "cloud_exclusions.h"
#include "connection.h"
#include "scan_manager.h"
#include "scan_records.h"

#include "common/registry_helpers.h"
#include "common/trace.h"
#include "companions.h"
#include "scancore_binding.h"

#include "platform/win32/thread_priority.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace demandscan {
namespace {

// Indices of kScanCoreExports.
enum {
    // The values must match the positions in that table. A shifted entry would call another
    // function through the wrong signature, and the compiler could not notice.
    kCreateList = 2,
    kFreeList = 3,
    kAddItem = 4,
    kInitSession = 5,
    kFreeSession = 6,
    kAnalyse = 7,
    kLastError = 8,
    kConfigure = 9,
};

// F is taken on trust, so each caller must spell the exact signature and calling convention.
// Callers test the result for null before they call it.
template <class F> F Export(int index) {
    return reinterpret_cast<F>(ScanCoreExport(index));
}

// Compares byte by byte after the cheap length test. The casts to unsigned char matter because
// tolower is undefined for negative values, which a plain char above 127 can be.
bool IEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Gives the folder with exactly one closing backslash added if it lacks one, so callers can append
// a file name directly. An empty result means the folder is unknown.
std::string InstallFolder() {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return std::string();
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

} // namespace

// Settings 2 and 6 both become 2; Configurar keeps them apart by sending option 5 as 1 for setting
// 6 alone. Settings 3 and 5 swap to 5 and 3, and any unlisted value falls back to 1.
uint32_t ConvertirAccionPrimariaCfgAnalisis(uint32_t v) {
    switch (v) {
    case 2:
    case 6:
        return 2;
    case 3:
        return 5;
    case 4:
        return 4;
    case 5:
        return 3;
    case 8:
        return 256;
    default:
        return 1;
    }
}

uint32_t SecondaryAction(uint32_t v) {
    switch (v) {
    case 1:
        return 5;
    case 2:
        return 4;
    case 3:
        return 3;
    default:
        return 1;
    }
}

// Not interchangeable with SecondaryAction: here 2 gives 3 and 3 gives 4, while there 2 gives 4
// and 3 gives 3. Only this map knows 5, which gives 256.
uint32_t QuestionlessAction(uint32_t v) {
    switch (v) {
    case 1:
        return 5;
    case 2:
        return 3;
    case 3:
        return 4;
    case 5:
        return 256;
    default:
        return 1;
    }
}

// Empty strings are skipped because their lone zero would read as the end of the list. For example
// {"ab", "", "c"} becomes ab, zero, c, zero, zero: 6 bytes.
std::vector<char> MultiString(const std::vector<std::string>& strings) {
    std::vector<char> out;
    for (auto& s : strings) {
        if (s.empty())
            continue;
        out.insert(out.end(), s.begin(), s.end());
        out.push_back('\0');
    }
    if (!out.empty())
        out.push_back('\0');
    return out;
}

// Each entry is compared with the list as it grows, so entries of b that differ only in case are
// added once. The order is kept, and duplicates already in a stay. b must not be the same vector
// as a, since appending would invalidate the loop over it.
void UnionIgnoringCase(std::vector<std::string>* a, const std::vector<std::string>& b) {
    for (auto& entry : b) {
        bool found = false;
        for (auto& have : *a)
            found = found || IEquals(have, entry);
        if (!found)
            a->push_back(entry);
    }
}

CAnalisis::CAnalisis(CFGSTORE_HANDLE store, ScanCallback callback, const ItemList* items,
                     const DEMANDSCAN_DATOS_ANALISIS* request, uint32_t notifiedBy,
                     uint32_t productId)
    : store_(store), callback_(callback), items_(items), request_(request), notifiedBy_(notifiedBy),
      productId_(productId) {}

// The list goes before the session. The cloud object, whose pointer the session was given, is a
// member and so is destroyed only after this body has freed the session. The error mode is
// restored only if Lanzar changed it.
CAnalisis::~CAnalisis() {
    if (errorModeSet_)
        SetErrorMode(oldErrorMode_);
    if (list_)
        if (auto f = Export<int(WINAPI*)(void*)>(kFreeList))
            f(list_);
    if (session_)
        if (auto f = Export<int(WINAPI*)(void*)>(kFreeSession))
            f(session_);
}

// Returns 0 only when a session exists. An existing session makes it return 1 and is left alone,
// so a call made before Configurar would make Configurar fail when there are items.
int CAnalisis::InicializarSA() {
    if (session_)
        return 1;
    auto init = Export<void*(WINAPI*)(const void*)>(kInitSession);
    auto lastError = Export<int(WINAPI*)(void*)>(kLastError);
    if (!init || !lastError)
        return 1;
    AnalysisSystemInitBlock block{};
    block.size = sizeof block;
    std::string folder = InstallFolder();
    // The precision of 269 leaves room for the closing zero in the 270-byte field; a longer folder
    // is cut.
    std::snprintf(block.libraryFolder, 270, "%.269s", folder.c_str());
    std::snprintf(block.signatureFolder, 270, "%.269s", folder.c_str());
    block.version = 16;
    ProductIdentityRecord identity{};
    GetProductIdentity("0001", &identity);
    if (identity.identity)
        std::snprintf(block.identity, sizeof block.identity, "%.32s", identity.identity);
    if (identity.installationHash)
        std::snprintf(block.installationHash, sizeof block.installationHash, "%.32s",
                      identity.installationHash);
    // Released only now because the block needed its texts; the block holds its own copies.
    FreeProductIdentity(&identity);
    session_ = init(&block);
    int error = lastError(nullptr);
    // A null session without an error code is turned into 1, so that the caller cannot take it for
    // success.
    if (!session_ && error == 0)
        error = 1;
    return error;
}

// Static and free of side effects on the scan, apart from a look at the file's attributes. The
// outputs count only when it returns true; a drive or path item without a path gives false.
bool CAnalisis::ItemCode(const DEMANDSCAN_ITEM& item, uint32_t* code, uint32_t* flags) {
    auto pathCode = [&](bool recursive) {
        DWORD attributes = item.path ? GetFileAttributesA(item.path) : INVALID_FILE_ATTRIBUTES;
        // A path whose attributes cannot be read is treated as a folder. A missing path of type
        // kItemPath therefore gets 0x11002 with flag 1, while an existing file gets 0x11003 with
        // flag 0.
        bool folder =
            attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY);
        *code = folder ? 0x11002 : 0x11003;
        *flags = folder && recursive ? 1 : 0;
        return item.path != nullptr;
    };
    *flags = 0;
    switch (item.type) {
    case kItemMemory:
        *code = 2;
        return true;
    case kItemDrive:
        *code = 0x10000;
        *flags = 1;
        return item.path != nullptr;
    case kItemPath:
        return pathCode(true);
    case kItemPathFlat:
        return pathCode(false);
    // Mail kind 1 gives code 4, kind 3 gives 10 and any other kind gives 3.
    case kItemMailStore:
        *code = item.mailKind == 1 ? 4 : item.mailKind == 3 ? 10 : 3;
        return true;
    case kItemBootSectors:
        *code = 0x11001;
        return true;
    case kItemProcesses:
        *code = 0x60002;
        return true;
    case kItemQuarantine:
        *code = 0x70001;
        *flags = 63;
        return true;
    default:
        // Single mail folders and messages need the mail libraries of the user task.
        return false;
    }
}

// Adds one item to the current list, so CrearListaElementosAnalizar must have created it. The
// return is false for a missing export or list, for an item without a code and for a refusal by
// the library.
bool CAnalisis::InsertarElementoAnalizar(const DEMANDSCAN_ITEM& item) {
    auto add = Export<int(WINAPI*)(void*, unsigned, const void*)>(kAddItem);
    uint32_t code = 0, flags = 0;
    if (!add || !list_ || !ItemCode(item, &code, &flags)) {
        traza(10, "END CAnalisis::InsertarElementoAnalizar -> %s", "ERROR");
        return false;
    }
    ScanItemDescriptor d{};
    d.size = sizeof d;
    const bool withPath =
        item.type == kItemDrive || item.type == kItemPath || item.type == kItemPathFlat;
    // Only drives and paths pass their path on; the other types are identified by the code alone.
    d.path = withPath ? item.path : nullptr;
    d.flags = flags;
    // Memory and mail stores are added with a null descriptor, so for them the filled descriptor
    // is not used.
    const bool noDescriptor = item.type == kItemMemory || item.type == kItemMailStore;
    int rc = add(list_, code, noDescriptor ? nullptr : &d);
    if (rc != 0) {
        traza(10, "END CAnalisis::InsertarElementoAnalizar -> %s", "ERROR");
        return false;
    }
    inserted_ |= item.type == kItemMailStore || item.type == kItemMailFolder ? 2u : 1u;
    return true;
}

// Builds a fresh list, freeing an earlier one first. An item that cannot be added is traced and
// skipped, so the others are still scanned. The result is true for a null item pointer but false
// for an empty item list.
bool CAnalisis::CrearListaElementosAnalizar() {
    auto create = Export<void*(WINAPI*)(const unsigned*)>(kCreateList);
    auto free = Export<int(WINAPI*)(void*)>(kFreeList);
    if (!create || !free)
        return false;
    if (list_)
        free(list_);
    const unsigned params[1] = {4};
    list_ = create(params);
    if (!list_)
        return false;
    if (!items_)
        return true;
    for (auto& item : *items_)
        InsertarElementoAnalizar(item);
    return !items_->empty();
}

// Returns the library's result, or 1 when the export is missing.
int CAnalisis::Set(uint32_t option, uintptr_t value) {
    auto configure = Export<int(WINAPI*)(void*, unsigned, uintptr_t)>(kConfigure);
    return configure ? configure(session_, option, value) : 1;
}

// An empty list is sent as 0, not as a pointer to an empty buffer.
int CAnalisis::SetList(uint32_t option, const std::vector<std::string>& list) {
    std::vector<char> buffer = MultiString(list);
    return Set(option, buffer.empty() ? 0 : reinterpret_cast<uintptr_t>(buffer.data()));
}

// The store's array ends with a null pointer. Its strings are copied before the array is freed, so
// the result does not depend on the store's memory; a missing array gives an empty list.
std::vector<std::string> CAnalisis::List(uint32_t section, uint32_t item) {
    std::vector<std::string> out;
    char** array = CFGSTORE_MOD_GetArray(store_, section, item);
    for (char** p = array; p && *p; ++p)
        out.emplace_back(*p);
    if (array)
        CFGSTORE_MOD_FreeArray(&array);
    return out;
}

// Sends every option of the scan. Without items it opens no session and only runs the cloud part.
// Otherwise the session must open and the store's state must not be 10, or nothing is sent.
bool CAnalisis::Configurar() {
    if (!items_ || items_->empty()) {
        ConfigurarNube();
        return true;
    }
    auto state = CFGSTORE_MOD_Funciones().GetConfigState;
    if (InicializarSA() != 0 || !state || state(store_) == 10) {
        traza(10, "END CAnalisis::Configurar() with result %s", "ERROR");
        return false;
    }
    // Most settings come from the section chosen by the notifier and the product; general reads
    // section 1 instead.
    const uint32_t s = SettingsSectionOf(notifiedBy_, productId_);
    auto item = [&](uint32_t n) { return CFGSTORE_MOD_GetDWORD(store_, s, n); };
    auto general = [&](uint32_t n) { return CFGSTORE_MOD_GetDWORD(store_, 1, n); };
    auto text = [&](uint32_t section, uint32_t n, uint32_t option) {
        char* value = CFGSTORE_MOD_GetString(store_, section, n);
        Set(option, reinterpret_cast<uintptr_t>(value));
        if (value)
            CFGSTORE_MOD_FreeString(&value);
    };

    // Option 11 holds the action that applies when 2 is not wanted: the secondary one if the
    // primary is 2, else the primary. With item 3 = 6 and item 4 = 2, primary is 2 and secondary
    // 4, so options 1, 2, 3, 5 and 11 get 2, 1, 4, 1 and 4.
    const uint32_t primary = ConvertirAccionPrimariaCfgAnalisis(item(3));
    const uint32_t secondary = SecondaryAction(item(4));
    Set(5, item(3) == 6 ? 1 : 0);
    Set(1, primary);
    Set(2, primary == 2 ? 1 : 0);
    Set(3, secondary);
    Set(4, QuestionlessAction(item(13)));
    Set(0x8001, 3);
    Set(10, 0);
    Set(11, primary == 2 ? secondary : primary);
    text(s, 0x8001, 6);
    text(s, 0, 7);
    text(s, 0, 8);
    Set(1025, item(2));
    Set(1026, 1);
    Set(1027, 0);
    Set(1028, general(0x40006));
    Set(2058, request_ && request_->agentTask ? 0 : 1);
    Set(1029, 1);
    Set(1030, 1);
    Set(1031, 0);
    Set(1034, typeFive_ ? 1 : 4);
    if (request_ && request_->agentTask) {
        traza(10, "Configurando SCANCORE con SCANCORE_CFG_NOT_SHOW_DIALOG_MAPI_SESSION_FLAG");
        Set(1032, 4);
        Set(1041, 1);
    } else {
        traza(10, "Configurando SCANCORE con SCANCORE_CFG_NO_MAPI_SESSION_FLAG");
        Set(1032, typeFive_ ? 1 : 4);
        Set(1041, 0);
    }
    for (uint32_t option : {1033u, 1036u, 1037u, 1038u})
        Set(option, 0);
    Set(1039, 10);
    heuristic_ = item(24);
    // Levels 1 and 2 are sent as 2 and 3, anything else as 1. HeuristicLevel returns the setting
    // as stored, not this code.
    Set(1795, heuristic_ == 1 ? 2 : heuristic_ == 2 ? 3 : 1);
    Set(1798, item(18));
    Set(1799, item(16));
    Set(1800, item(15));
    Set(1802, item(19));
    Set(1801, item(14) ? 2 : 0);
    // Only products 1, 6 and 8 take this from item 28; the others send a fixed 1.
    Set(1805, productId_ == 1 || productId_ == 6 || productId_ == 8 ? item(28) : 1);
    // Going through uint32_t gives 0xFFFFFFFF in a 64-bit build too, instead of 64 set bits.
    Set(1809, uintptr_t(uint32_t(-1)));
    Set(1803, item(18));
    // The default lists are loaded only when item 1 is 0, and before option 2049 is sent. A failed
    // load does not stop the configuration.
    if (item(1) == 0)
        CargarListasPorDefecto(store_);
    Set(2049, item(1) ? 1 : 0);
    SetList(2051, List(s, 0x10001));

    // Exclusions: with the product's shared exclusions those of the file protection are added.
    bool shared = false;
    // If the configuration file cannot be read, shared stays false and the scan's own section
    // supplies all three lists below. Only the paths are merged with section 0x1001; the other two
    // lists come from 0x2001 alone.
    if ((productId_ == 1 || productId_ == 6 || productId_ == 8) && item(32)) {
        if (CFGSTORE_MOD_ReadConfigFile(store_, "", nullptr) == 0) {
            std::vector<std::string> paths = List(0x2001, 0x10002);
            UnionIgnoringCase(&paths, List(0x1001, 0x10002));
            SetList(2052, paths);
            SetList(2053, List(0x2001, 0x10004));
            SetList(2054, List(0x2001, 0x10003));
            shared = true;
        }
    }
    if (!shared) {
        SetList(2052, List(s, 0x10002));
        SetList(2053, List(s, 0x10004));
        SetList(2054, List(s, 0x10003));
    }
    // Option 2055 merges three sources, ignoring case: two lists of section 1 and the cloud
    // exclusions of kind 2.
    std::vector<std::string> released = List(1, 0x4B001);
    UnionIgnoringCase(&released, List(1, 0x4B003));
    UnionIgnoringCase(&released, CloudExclusionNames(store_, 2));
    SetList(2055, released);
    Set(0x5001, 2);
    Set(0x6001, 1);
    // Comes after the general value 3 sent above, so that 5 is the last value given for this
    // section.
    if (s == 0x200B)
        Set(0x8001, 5);
    Set(3841, 1);
    Set(3843, 2000);
    // The library receives the raw address of this object along with the callback, so the object
    // must stay in place while the session can call back. The mask 199 is 128 + 64 + 4 + 2 + 1,
    // the five messages of ScanMessage.
    Set(8193, reinterpret_cast<uintptr_t>(callback_));
    Set(8194, kScanMessageMask);
    Set(8195, reinterpret_cast<uintptr_t>(this));
    Set(0x3001, 0);
    const bool hidden = request_ && request_->hidden;
    const bool ownConfig = request_ && request_->configFile[0] != '\0';
    // A hidden scan runs at low priority in any case, one with its own configuration file only if
    // item 8 is set. The priority is lowered on the calling thread, so Lanzar has to run on this
    // same thread to benefit, and this class does not raise it again.
    if ((ownConfig && item(8)) || hidden) {
        traza(10, "Thread Priority Activated, Level : %d", -2);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
        Set(0x3001, 1);
        Set(0x3002, 0);
        Set(0x3003, 15);
        Set(0x3004, 15);
        Set(0x3005, 20);
        Set(0x3006, 20);
    }
    const bool spyware = item(6) != 0;
    const bool cloud = ConfigurarNube();
    // These names are compared exactly, case included, unlike the list for option 2055.
    std::vector<std::string> kept = List(1, 0x4B002);
    for (auto& name : CloudExclusionNames(store_, 1)) {
        bool found = false;
        for (auto& have : kept)
            found = found || have == name;
        if (!found)
            kept.push_back(name);
    }
    SetList(2057, kept);
    // Built from two parts: 7 for spyware and 8 for the cloud, so both give 15 and neither gives
    // 0.
    Set(1794, (spyware ? 7 : 0) + (cloud ? 8 : 0));
    return true;
}

// Returns whether the cloud product is installed, not whether it can be reached: a failed
// connection test still gives true, and option 0x7002 then tells the library whether there is a
// cloud object. SetTasks must be called earlier, because the task count decides who tests the
// connection.
bool CAnalisis::ConfigurarNube() {
    DWORD product = 0;
    if (!RegReadDwordHKLM(kSetupKeyPath, "TrvProductId", &product) || product == 0) {
        traza(10, "No configuramos la nube porque no la tenemos instalada");
        return false;
    }
    Set(0x7001, 1);
    // In a two-task scan the user task tests and the LocalSystem task waits for it.
    const bool master = tasks_ != 2 || !request_ || request_->instance == 0;
    ConnectionTest test(store_, request_ ? request_->scanId : "", request_ && request_->hidden);
    const uint32_t kind = test.ComprobarConexion(master);
    // Any other result of the test leaves the cloud object uncreated.
    if (kind >= kConnectionDirect && kind <= kConnectionSystemProxy) {
        if (!cloud_)
            cloud_ = std::make_unique<CObjetoComunicaciones>();
        ProxySettings proxy;
        const bool withProxy = kind != kConnectionDirect && test.GetProxySettings(kind, &proxy);
        if (withProxy) {
            cloud_->SetServer(proxy.host.c_str());
            cloud_->SetPort(proxy.port);
            if (proxy.authentication) {
                // The credentials go to the cloud object alone.
                cloud_->SetUser(proxy.user.c_str());
                cloud_->SetPassword(proxy.password.c_str());
            }
        }
        cloud_->SetConnectionKind(kind == kConnectionDirect ? 1 : 3);
        Set(0x7008, reinterpret_cast<uintptr_t>(cloud_->Objeto()));
        Set(0x7004, product);
        Set(0x7005, 0);
    }
    Set(0x7002, cloud_ ? 1 : 0);
    return true;
}

// Blocks until the library's analysis call returns, and gives its result, or 1 if the session,
// list or export is missing. The error mode is process-wide and keeps Windows from showing
// critical-error boxes, such as for a drive without a disk; the destructor puts the old mode back.
int CAnalisis::Lanzar() {
    auto analyse = Export<int(WINAPI*)(void*, void*)>(kAnalyse);
    if (!session_ || !list_ || !analyse)
        return 1;
    oldErrorMode_ = SetErrorMode(SEM_FAILCRITICALERRORS);
    errorModeSet_ = true;
    int rc = analyse(session_, list_);
    traza(10, "CAnalisis::Lanzar() ScanCore_Analyse -> %d", rc);
    return rc;
}

// Reads one stream of the signature file through a second library and stores it as data 0x2C001 of
// section 2. Each handle is closed in the reverse order of opening, and true means the store
// accepted the data.
bool CargarListasPorDefecto(CFGSTORE_HANDLE store) {
    std::string folder = InstallFolder();
    if (folder.empty())
        return false;
    // The full path with this flag makes Windows look for the library's own dependencies in the
    // install folder as well.
    HMODULE ea = LoadLibraryExA((folder + "EngineAccess.dll").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!ea)
        return false;
    using Init = void*(WINAPI*)(const void*, const char*, uint32_t);
    using Free = void(WINAPI*)(void*);
    using Open = void*(WINAPI*)(void*, intptr_t, intptr_t, intptr_t);
    using Close = void(WINAPI*)(void*, intptr_t);
    using Length = int(WINAPI*)(void*, intptr_t);
    using Read = int(WINAPI*)(void*, intptr_t, intptr_t, intptr_t, intptr_t);
    auto init = reinterpret_cast<Init>(GetProcAddress(ea, "AS_InitializeAnalysisSystem"));
    auto freeAs = reinterpret_cast<Free>(GetProcAddress(ea, "AS_FreeAnalysisSystem"));
    auto open = reinterpret_cast<Open>(GetProcAddress(ea, "AS_VFOpen"));
    auto close = reinterpret_cast<Close>(GetProcAddress(ea, "AS_VFClose"));
    auto length = reinterpret_cast<Length>(GetProcAddress(ea, "AS_VFFilelength"));
    auto read = reinterpret_cast<Read>(GetProcAddress(ea, "AS_VFRead"));
    bool loaded = false;
    // All six functions are required before anything is opened, so that whatever is opened can
    // also be closed.
    if (init && freeAs && open && close && length && read) {
        if (void* context = init(nullptr, nullptr, 1)) {
            std::string path = folder + "klt.sig";
            void* file = open(context, intptr_t("DIS"), intptr_t(path.c_str()), intptr_t("rb"));
            if (file) {
                // Declared outside the stream's block because its address is passed to open; it
                // stays valid until the stream is closed.
                uint32_t part = 0x45585400;
                void* stream = open(context, intptr_t("SIG"), intptr_t(file), intptr_t(&part));
                if (stream) {
                    int n = length(context, intptr_t(stream));
                    // Accepts 1 byte up to just under 64 MiB (67,108,864), which rejects error
                    // results and bounds the allocation. The extra byte keeps the text
                    // zero-terminated for the store.
                    if (n > 0 && n < (64 << 20)) {
                        std::vector<char> data(size_t(n) + 1, '\0');
                        if (read(context, intptr_t(stream), intptr_t(data.data()), n, 1) > 0)
                            loaded = CFGSTORE_MOD_SetData(store, 2, 0x2C001, data.data()) == 0;
                    }
                    close(context, intptr_t(stream));
                }
                close(context, intptr_t(file));
            }
            freeAs(context);
        }
    }
    FreeLibrary(ea);
    return loaded;
}

} // namespace demandscan
