// The update plug-in's manager.
#include "gestor_update.h"

#include "common/dll_loaders.h"
#include "common/os_info.h"
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace agentupdate {

namespace {

// Binds SigUpdate.dll for the process, lists the signature types that apply to the product, checks
// disk space and forwards updates. The module, its function table and the reference count are
// shared by all managers: the first constructor loads and initialises the library, and the last
// destructor finalises and frees it. The lock covers those two steps, so the bound functions may
// be used only while a manager is alive. UpdateSF checks no space itself, so callers run
// CanUpdateSF first.
std::mutex g_bindingLock;
HMODULE g_module = nullptr;
unsigned g_references = 0;
SigUpdateApi g_api{};

std::map<int, std::vector<int>> g_types;

std::string InstallFolder() {
    std::string dir = GetProductDirString();
    // A non-empty folder ends in a backslash, so callers can append a file name directly.
    if (!dir.empty() && dir.back() != '\\')
        dir += '\\';
    return dir;
}

std::string Utf8ToAnsi(const std::string& text) {
    // The first call only asks for the size and the second converts. If either fails, the text is
    // used unconverted.
    DWORD size = 0;
    if (!ConvertAnsiUtf8(text.c_str(), nullptr, &size, true) || size == 0)
        return text;
    // The extra zero byte lies outside the capacity passed on, so the result is terminated in any
    // case.
    std::vector<char> out(size + 1, '\0');
    DWORD capacity = size;
    return ConvertAnsiUtf8(text.c_str(), out.data(), &capacity, true) ? out.data() : text;
}

// Size of the file; 0 when it cannot be opened or sized.
uint64_t FileSize(const std::string& ansi) {
    HANDLE f = CreateFileA(ansi.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size{};
    uint64_t result = GetFileSizeEx(f, &size) && size.QuadPart > 0 ? uint64_t(size.QuadPart) : 0;
    CloseHandle(f);
    return result;
}

void BuildTypeTable() {
    ProductCharacteristicsRecord* record = new ProductCharacteristicsRecord{};
    std::unique_ptr<ProductCharacteristicsRecord> owner(record);
    record->tag = kProductCharacteristicsTag;
    bool a = false, b = false;
    // If the characteristics cannot be read, both flags stay false and no type is entered.
    if (LeerDatosQimraCHP(record)) {
        a = record->residentModules1[0] != 0; // id 53
        b = record->residentModules1[3] != 0; // id 56
    }
    if (a) {
        g_types[1].push_back(0);
        // The extended file is used only beside a large main file; a file that opens but
        // cannot be sized counts as large.
        std::string main = InstallFolder() + "klt.sig";
        HANDLE f = CreateFileA(main.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER size{};
            // The limit is exclusive: a main file of exactly 5242880 bytes adds no extended type,
            // one byte more does. A missing main file adds none either.
            if (!GetFileSizeEx(f, &size) || size.QuadPart > 5242880)
                g_types[1024].push_back(1);
            CloseHandle(f);
        }
        if (!IsServerOS())
            g_types[32].push_back(0);
    }
    if (a || b) {
        // Subtype 7 needs either flag, 5 and 6 need the second. With only the first the list is 7,
        // with the second it is 7, 5, 6.
        g_types[2048].push_back(7);
        if (b) {
            g_types[2048].push_back(5);
            g_types[2048].push_back(6);
        }
    }
}

} // namespace

const std::map<int, std::vector<int>>& TypeTable() {
    // A filled table is kept, so a later change in the main file's size does not alter it. An
    // empty one is built again at the next call.
    if (g_types.empty())
        BuildTypeTable();
    return g_types;
}

VQGestorUpdate::VQGestorUpdate() {
    std::lock_guard<std::mutex> lock(g_bindingLock);
    // Later managers only raise the count, so the library is initialised once per load.
    if (g_references > 0) {
        ++g_references;
        return;
    }
    HMODULE m = nullptr;
    if (LoadLibraryFromDir(&m, InstallFolder().c_str(), "SigUpdate.dll") != 0 || !m)
        throw eVQErrorSigUpdate;
    SigUpdateApi api{};
    api.initialize = reinterpret_cast<int (*)()>(GetProcAddress(m, "SigUpdate_Initialize"));
    api.finalize = reinterpret_cast<int (*)()>(GetProcAddress(m, "SigUpdate_Finalize"));
    api.getInfo = reinterpret_cast<int (*)(SignatureFileInfo*, int, int)>(
        GetProcAddress(m, "SigUpdate_GetSignatureFileInfo"));
    api.getPath = reinterpret_cast<int (*)(SignatureFileInfo*)>(
        GetProcAddress(m, "SigUpdate_GetSignatureFilePath"));
    api.update = reinterpret_cast<int (*)(SignatureFileInfo*, const char*, int)>(
        GetProcAddress(m, "SigUpdate_UpdateSignatureFile"));
    // The pointers are tested before initialize is called through one of them. On failure the
    // library is freed and the shared state is still untouched, so a later manager can try again.
    if (!api.initialize || !api.finalize || !api.getInfo || !api.getPath || !api.update ||
        api.initialize() != 0) {
        FreeLibrary(m);
        throw eVQErrorSigUpdate;
    }
    g_module = m;
    g_api = api;
    g_references = 1;
}

VQGestorUpdate::~VQGestorUpdate() {
    std::lock_guard<std::mutex> lock(g_bindingLock);
    if (g_references == 0 || --g_references > 0)
        return;
    // Finalising must come before the unload, since the function pointers lead into the module.
    // Clearing them afterwards lets null checks work.
    g_api.finalize();
    FreeLibrary(g_module);
    g_module = nullptr;
    g_api = SigUpdateApi{};
}

const SigUpdateApi& VQGestorUpdate::Api() const {
    return g_api;
}

int VQGestorUpdate::CanUpdateSF(SignatureFileInfo* info, const char* path, bool patch,
                                uint64_t size) const {
    traza(kTraceLevelBeginEnd, "Begin of %s()", "VQGestorUpdate::CanUpdateSF");
    const std::string folder = InstallFolder();
    std::string ansi = Utf8ToAnsi(path ? path : "");
    uint64_t needed = size ? size : FileSize(ansi);
    uint64_t free = 0;
    // The first three characters of the folder, such as "C:\", name the drive to query. If the
    // query fails, free space counts as 0.
    if (folder.size() >= 2) {
        ULARGE_INTEGER available{}, total{}, totalFree{};
        if (GetDiskFreeSpaceExA(folder.substr(0, 3).c_str(), &available, &total, &totalFree))
            free = totalFree.QuadPart;
    }
    // A file of a stated size on the install drive takes up room there itself, so it is deducted
    // first. With 80 MB free and a 30 MB file, 50 MB remain, less than the 60 MB required, and the
    // answer is 9. The comparison keeps the unsigned subtraction from wrapping.
    if (size && !ansi.empty() && ansi[0] != '\\' && folder.size() >= 1 &&
        std::toupper(static_cast<unsigned char>(ansi[0])) ==
            std::toupper(static_cast<unsigned char>(folder[0])))
        free = free > size ? free - size : 0;
    if (patch) {
        // The query works on a copy so that the caller's record keeps its own path. For a patch
        // the installed file counts too: a 2 MB patch to a 10 MB file requires 24 MB.
        SignatureFileInfo installed = *info;
        if (g_api.getPath && g_api.getPath(&installed) == 0)
            needed += FileSize(Utf8ToAnsi(
                std::string(installed.path, strnlen(installed.path, kSignaturePathSize))));
    }
    int result = free >= 2 * needed ? 0 : 9;
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "VQGestorUpdate::CanUpdateSF", result);
    return result;
}

int VQGestorUpdate::UpdateSF(SignatureFileInfo* info, const char* path, bool patch) const {
    traza(kTraceLevelBeginEnd, "Begin of %s(%s, %d)", "VQGestorUpdate::UpdateSF", info->path,
          patch ? 1 : 0);
    // The pointer cannot be null while this manager lives, because the constructor rejects a
    // library that lacks any of the five functions.
    int result = g_api.update(info, path, patch ? 1 : 0);
    traza(kTraceLevelBeginEnd, "End of %s with result", "VQGestorUpdate::UpdateSF");
    return result;
}

agent::PluginInterface& Plugin() {
    // The plug-in object is created at the first call and shared by all exports. The factory can
    // throw eVQErrorSigUpdate when the library cannot be bound.
    static agent::PluginInterface plugin(agent::kAgentUpdateRow, [] { return new VQGestorUpdate; });
    return plugin;
}

} // namespace agentupdate
