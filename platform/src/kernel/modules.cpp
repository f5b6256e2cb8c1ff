// Run-time modules over dlopen: the process's module table, the Windows search order, load
// counts, DllMain calls, and the mapping of decorated and ordinal export names.
#include "module_table.h"
#include "paths.h"
#include "resources/resparse.h"
#include "core/root.h"
#include "export_versions.h"
#include "core/textconv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winlayer {
namespace {

constexpr uintptr_t kProgramModule = 0x400000;   // the classic base of a program image
constexpr uintptr_t kFirstModuleId = 0x10000000; // image handles: 64 KiB steps from here
constexpr uintptr_t kModuleIdStep = 0x10000;
constexpr const char* kSystemFolder = "C:\\Windows\\System32";
constexpr size_t kMaxNameLength = 32767; // longest Windows path; longer fails with 206

// System libraries whose functions this layer provides itself: loading one by bare name gives
// a module of the layer, so GetProcAddress(LoadLibraryA("Kernel32.dll"), ...) finds them.
constexpr const char* kSystemModules[] = {
    "kernel32.dll", "advapi32.dll", "user32.dll",   "ntdll.dll",    "shell32.dll",  "shlwapi.dll",
    "ole32.dll",    "oleaut32.dll", "version.dll",  "userenv.dll",  "wtsapi32.dll", "psapi.dll",
    "secur32.dll",  "rpcrt4.dll",   "crypt32.dll",  "gdi32.dll",    "ws2_32.dll",   "msvcrt.dll",
    "unicows.dll",  "wininet.dll",  "iphlpapi.dll", "netapi32.dll", "mpr.dll",      "comctl32.dll",
    "wsock32.dll",  "sporder.dll",  "shfolder.dll", "comdlg32.dll", "winspool.drv",
};

enum class Kind { Program, System, Image, Data, Resources };

struct Module {
    Kind kind = Kind::Image;
    void* dl = nullptr;           // dlopen handle (all kinds but Data)
    const link_map* lm = nullptr; // the object whose symbols count as this module's exports
    void* map = nullptr;          // Data: the read-only view
    size_t map_size = 0;
    std::string host;    // host path of the file
    std::string windows; // fixed Windows path (System); else windows_path(host)
    std::string name;    // file name, lower case, for GetModuleHandle
    DWORD count = 0;
    bool pinned = false;
    bool implicit = false;       // bound by the dynamic linker for an importer: no DllMain of ours
    std::vector<uintptr_t> deps; // modules loaded for this one, released after it
    std::vector<std::string> needed; // lower-case DT_NEEDED names, read on first use
    bool needed_read = false;
};

struct Table {
    std::recursive_mutex mu; // the loader lock: held across DllMain calls, as Windows does
    std::map<uintptr_t, Module> mods;
    uintptr_t next_id = kFirstModuleId;
};

Table& table() {
    static Table* t = new Table; // never destroyed: libraries may call in during exit
    return *t;
}

std::atomic<UINT> g_error_mode{0};

struct Failure {
    DWORD code;
};

size_t last_separator(const std::string& s) {
    return s.find_last_of("\\/");
}

std::string base_name(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool is_bare(const std::string& name) {
    return name.find_first_of("\\/:") == std::string::npos;
}

// A name without an extension gets ".dll"; a trailing '.' means "no extension" and is dropped.
std::string with_extension(std::string name) {
    std::string last = base_name(name);
    if (!last.empty() && last.back() == '.')
        name.pop_back();
    else if (last.find('.') == std::string::npos)
        name += ".dll";
    return name;
}

bool is_regular_file(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's folder in Windows form. Cached per machine root (the translation depends on
// it); callers hold the loader lock.
const std::string& program_folder_windows() {
    static std::string root, folder;
    std::string now = machine_root();
    if (folder.empty() || now != root) {
        std::string host = program_host_path();
        size_t slash = host.rfind('/');
        folder =
            windows_path(slash == std::string::npos ? std::string("/") : host.substr(0, slash));
        root = std::move(now);
    }
    return folder;
}

// Host path of folder\name when that is an existing file; an empty folder is the program's.
bool find_in_folder(const std::string& windows_folder, const std::string& name, std::string& out) {
    std::string candidate = windows_folder.empty() ? program_folder_windows() : windows_folder;
    if (!candidate.empty() && candidate.back() != '\\')
        candidate += '\\';
    candidate += name;
    return host_path(candidate, out) && is_regular_file(out);
}

const link_map* link_map_of(void* dl) {
    link_map* lm = nullptr;
    if (dl && dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0)
        return nullptr;
    return lm;
}

// The object that holds an address, or null.
const link_map* link_map_at(const void* address) {
    Dl_info info;
    link_map* lm = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP))
        return nullptr;
    return lm;
}

// ---- DT_NEEDED of an ELF file, read with bounds checks (a broken file gives no names) ----

// Reads whole records at file offsets; false when the file is shorter.
struct ElfFile {
    int fd;
    uint64_t size;
    bool read(uint64_t off, void* out, uint64_t len) const {
        if (off > size || len > size - off)
            return false;
        return pread(fd, out, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
    }
};

// Read with pread rather than mapped: on some hosts each munmap costs a TLB flush.
std::vector<std::string> needed_libraries(const std::string& host) {
    std::vector<std::string> names;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return names;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return names;
    }
    const ElfFile file{fd, static_cast<uint64_t>(st.st_size)};
    Elf64_Ehdr eh;
    std::vector<Elf64_Phdr> loads;
    Elf64_Phdr dyn{};
    bool have_dyn = false;
    if (file.read(0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr)) {
        std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
        if (file.read(eh.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr)))
            for (const auto& ph : phdrs) {
                if (ph.p_type == PT_LOAD)
                    loads.push_back(ph);
                else if (ph.p_type == PT_DYNAMIC) {
                    dyn = ph;
                    have_dyn = true;
                }
            }
    }
    std::vector<Elf64_Dyn> entries(have_dyn ? dyn.p_filesz / sizeof(Elf64_Dyn) : 0);
    if (!entries.empty() &&
        file.read(dyn.p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
        std::vector<uint64_t> needed;
        uint64_t strtab = 0, strsz = 0;
        for (const auto& d : entries) {
            if (d.d_tag == DT_NULL)
                break;
            if (d.d_tag == DT_NEEDED)
                needed.push_back(d.d_un.d_val);
            else if (d.d_tag == DT_STRTAB)
                strtab = d.d_un.d_ptr;
            else if (d.d_tag == DT_STRSZ)
                strsz = d.d_un.d_val;
        }
        std::vector<char> strings;
        for (const auto& ph : loads)
            if (!needed.empty() && strtab >= ph.p_vaddr && strtab - ph.p_vaddr < ph.p_filesz &&
                strsz <= file.size) {
                strings.resize(strsz);
                if (!file.read(strtab - ph.p_vaddr + ph.p_offset, strings.data(), strsz))
                    strings.clear();
                break;
            }
        for (uint64_t v : needed) {
            if (v >= strings.size())
                continue;
            size_t len = strnlen(strings.data() + v, strings.size() - v);
            if (len > 0 && len < strings.size() - v)
                names.emplace_back(strings.data() + v, len);
        }
    }
    close(fd);
    return names;
}

// ---- the table ----

Module* find(uintptr_t id) {
    auto& mods = table().mods;
    auto it = mods.find(id);
    return it == mods.end() ? nullptr : &it->second;
}

uintptr_t find_by_dl(void* dl) {
    for (auto& [id, m] : table().mods)
        if (m.kind == Kind::Image && m.dl == dl)
            return id;
    return 0;
}

const link_map* layer_link_map() {
    static const link_map* lm = link_map_at(reinterpret_cast<const void*>(&table));
    return lm;
}

uintptr_t program_module() {
    auto& mods = table().mods;
    auto it = mods.find(kProgramModule);
    if (it != mods.end())
        return kProgramModule;
    Module m;
    m.kind = Kind::Program;
    m.dl = dlopen(nullptr, RTLD_NOW);
    m.lm = link_map_of(m.dl);
    m.host = program_host_path();
    m.name = ascii_lower(base_name(m.host));
    m.count = 1;
    m.pinned = true;
    mods.emplace(kProgramModule, std::move(m));
    return kProgramModule;
}

// The built-in module for a system library's file name (lower case), created on first use.
uintptr_t system_module(const std::string& lname) {
    const char* known = nullptr;
    for (const char* s : kSystemModules)
        if (lname == s)
            known = s;
    if (!known)
        return 0;
    for (auto& [id, m] : table().mods)
        if (m.kind == Kind::System && m.name == lname)
            return id;
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void*>(&table), &info))
        return 0;
    Module m;
    m.kind = Kind::System;
    m.dl = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD); // the layer itself, held for good
    m.lm = layer_link_map();
    m.host = info.dli_fname;
    m.windows = std::string(kSystemFolder) + "\\" + known;
    m.name = lname;
    m.count = 1;
    m.pinned = true;
    uintptr_t id = table().next_id;
    table().next_id += kModuleIdStep;
    table().mods.emplace(id, std::move(m));
    return id;
}

// A loaded image (or system module) whose file name matches, case-insensitively.
uintptr_t find_by_name(const std::string& lname) {
    for (auto& [id, m] : table().mods)
        if (m.kind == Kind::Image && m.name == lname)
            return id;
    return 0;
}

// A library of that file name (lower case) that the dynamic linker bound for a loaded image
// or the program outside the layer's search (a run path): entered in the table as a
// dependency of its importer, released with it, so GetModuleHandle and LoadLibrary see it as
// Windows sees an imported module. 0 when no importer names it or it is not in memory.
uintptr_t find_imported(const std::string& lname) {
    program_module();
    for (auto& [importer_id, importer] : table().mods) {
        if (importer.kind != Kind::Image && importer.kind != Kind::Program)
            continue;
        if (!importer.needed_read) {
            importer.needed_read = true;
            for (std::string n : needed_libraries(importer.host))
                importer.needed.push_back(ascii_lower(n));
        }
        for (const std::string& needed : importer.needed) {
            if (needed != lname)
                continue;
            void* dl = dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (!dl)
                continue;
            if (uintptr_t id = find_by_dl(dl)) {
                dlclose(dl);
                return id;
            }
            const link_map* lm = link_map_of(dl);
            Module m;
            m.kind = Kind::Image;
            m.dl = dl;
            m.lm = lm;
            m.host = lm && lm->l_name ? lm->l_name : needed;
            m.name = lname;
            m.count = 1;
            m.implicit = true;
            m.pinned = importer.kind == Kind::Program;
            const uintptr_t id = table().next_id;
            table().next_id += kModuleIdStep;
            if (importer.kind == Kind::Image)
                importer.deps.push_back(id);
            table().mods.emplace(id, std::move(m));
            return id;
        }
    }
    return 0;
}

void free_module(uintptr_t id);

void release_all(const std::vector<uintptr_t>& ids) {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        free_module(*it);
}

BOOL call_dll_main(uintptr_t id, DWORD reason) {
    Module* m = find(id);
    if (!m || !m->dl || m->implicit)
        return TRUE;
    void* sym = dlsym(m->dl, "DllMain");
    if (!sym || link_map_at(sym) != m->lm)
        return TRUE;
    auto entry = reinterpret_cast<PDLL_MAIN>(sym);
    return entry(reinterpret_cast<HINSTANCE>(id), reason, nullptr);
}

DWORD dlopen_error() {
    const char* e = dlerror();
    std::string text = e ? e : "";
    if (text.find("undefined symbol") != std::string::npos)
        return ERROR_PROC_NOT_FOUND;
    if (text.find("cannot open shared object file") != std::string::npos)
        return ERROR_MOD_NOT_FOUND; // a dependency is missing
    if (text.find("ELF") != std::string::npos || text.find("file too short") != std::string::npos)
        return ERROR_BAD_EXE_FORMAT;
    return ERROR_MOD_NOT_FOUND;
}

uintptr_t load_image(const std::string& host, const std::vector<std::string>& dep_folders,
                     DWORD flags, int depth);

// Loads the dependencies that the search folders hold before the file itself, so the dynamic
// linker binds them by name (they carry their file name as soname). Others are left to it.
std::vector<uintptr_t> load_dependencies(const std::string& host,
                                         const std::vector<std::string>& folders, int depth) {
    std::vector<uintptr_t> deps;
    try {
        for (const std::string& needed : needed_libraries(host)) {
            if (void* present = dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
                dlclose(present);
                continue;
            }
            for (const std::string& folder : folders) {
                std::string dep_host;
                if (find_in_folder(folder, needed, dep_host)) {
                    deps.push_back(load_image(dep_host, folders, 0, depth + 1));
                    break;
                }
            }
        }
    } catch (...) {
        release_all(deps);
        throw;
    }
    return deps;
}

uintptr_t load_image(const std::string& host_in, const std::vector<std::string>& dep_folders,
                     DWORD flags, int depth) {
    if (depth > kMaxDependencyDepth)
        throw Failure{ERROR_DLL_INIT_FAILED};
    const std::string host = host_in.empty() || host_in[0] == '/' ? host_in : "./" + host_in;
    if (void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        if (uintptr_t id = find_by_dl(dl)) {
            dlclose(dl);
            find(id)->count++;
            return id;
        }
        dlclose(dl);
    }
    std::vector<uintptr_t> deps = load_dependencies(host, dep_folders, depth);
    dlerror();
    void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        DWORD code = dlopen_error();
        release_all(deps);
        throw Failure{code};
    }
    if (uintptr_t id = find_by_dl(dl)) { // the same object under another path
        dlclose(dl);
        release_all(deps);
        find(id)->count++;
        return id;
    }
    Module m;
    m.kind = Kind::Image;
    m.dl = dl;
    m.lm = link_map_of(dl);
    m.host = host;
    m.name = ascii_lower(base_name(host));
    m.count = 1;
    m.deps = std::move(deps);
    uintptr_t id = table().next_id;
    table().next_id += kModuleIdStep;
    table().mods.emplace(id, std::move(m));
    if (!(flags & DONT_RESOLVE_DLL_REFERENCES) && !call_dll_main(id, DLL_PROCESS_ATTACH)) {
        call_dll_main(id, DLL_PROCESS_DETACH);
        Module* failed = find(id);
        std::vector<uintptr_t> release = std::move(failed->deps);
        dlclose(failed->dl);
        table().mods.erase(id);
        release_all(release);
        throw Failure{ERROR_DLL_INIT_FAILED};
    }
    return id;
}

uintptr_t load_data(const std::string& host, Kind kind = Kind::Data) {
    if (void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        uintptr_t id = find_by_dl(dl);
        dlclose(dl);
        if (id) { // already loaded as an image: that module serves
            find(id)->count++;
            return id;
        }
    }
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure{errno == EACCES ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                      : static_cast<DWORD>(ERROR_MOD_NOT_FOUND)};
    struct stat st;
    void* view = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (view == MAP_FAILED)
        throw Failure{ERROR_BAD_EXE_FORMAT};
    Module m;
    m.kind = kind;
    m.map = view;
    m.map_size = static_cast<size_t>(st.st_size);
    m.host = host;
    m.name = ascii_lower(base_name(host));
    m.count = 1;
    uintptr_t id = reinterpret_cast<uintptr_t>(view) | 1; // data-file handles have the low bit set
    try {
        table().mods.emplace(id, std::move(m));
    } catch (...) {
        munmap(view, static_cast<size_t>(st.st_size));
        throw;
    }
    return id;
}

void free_module(uintptr_t id) {
    Module* m = find(id);
    if (!m)
        throw Failure{ERROR_MOD_NOT_FOUND};
    if (m->pinned || m->kind == Kind::Program || m->kind == Kind::System) {
        if (m->count > 1)
            m->count--;
        return;
    }
    if (--m->count > 0)
        return;
    if (m->kind == Kind::Data || m->kind == Kind::Resources) {
        munmap(m->map, m->map_size);
        table().mods.erase(id);
        return;
    }
    call_dll_main(id, DLL_PROCESS_DETACH);
    m = find(id);
    std::vector<uintptr_t> deps = std::move(m->deps);
    void* dl = m->dl;
    table().mods.erase(id);
    dlclose(dl);
    release_all(deps);
}

// True for C:\Windows\System32\<name> and C:\Windows\SysWOW64\<name>, any case and
// either separator.
bool is_system_folder_path(const std::string& name) {
    const std::string l = ascii_lower(name);
    const size_t sep = last_separator(l);
    if (sep == std::string::npos)
        return false;
    std::string folder = l.substr(0, sep);
    for (char& c : folder)
        if (c == '/')
            c = '\\';
    return folder == "c:\\windows\\system32" || folder == "c:\\windows\\syswow64";
}

// Resolves a Windows module name (UTF-8) and loads it.
uintptr_t load(const std::string& name_in, DWORD flags) {
    if (name_in.empty())
        throw Failure{ERROR_MOD_NOT_FOUND};
    if (name_in.size() > kMaxNameLength)
        throw Failure{ERROR_FILENAME_EXCED_RANGE};
    const std::string name = with_extension(name_in);
    const bool data = flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                               LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    const std::vector<std::string> standard = {"", kSystemFolder}; // "" is the program's folder
    std::lock_guard<std::recursive_mutex> lock(table().mu);
    std::string host;
    std::vector<std::string> dep_folders = standard;
    if (!is_bare(name) && is_system_folder_path(name)) {
        if (uintptr_t id = system_module(ascii_lower(base_name(name)))) {
            find(id)->count++;
            return id;
        }
    }
    if (is_bare(name)) {
        const std::string lname = ascii_lower(name);
        uintptr_t loaded = find_by_name(lname);
        if (!loaded)
            loaded = find_imported(lname);
        if (loaded) { // a module of that name is loaded: it serves
            find(loaded)->count++;
            return loaded;
        }
        if (uintptr_t id = system_module(lname)) {
            find(id)->count++;
            return id;
        }
        bool found = false;
        for (const std::string& folder : standard)
            if (find_in_folder(folder, name, host)) {
                found = true;
                break;
            }
        if (!found)
            throw Failure{ERROR_MOD_NOT_FOUND};
    } else {
        if (!host_path(name, host))
            throw Failure{GetLastError() == ERROR_FILENAME_EXCED_RANGE
                              ? static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)
                              : static_cast<DWORD>(ERROR_MOD_NOT_FOUND)};
        if (!is_regular_file(host))
            throw Failure{ERROR_MOD_NOT_FOUND};
        if (flags & LOAD_WITH_ALTERED_SEARCH_PATH) {
            std::string folder = name.substr(0, last_separator(name));
            if (folder.size() == 2 && folder[1] == ':')
                folder += '\\';
            dep_folders = {folder, kSystemFolder};
        }
    }
    if (data)
        return load_data(host);
    // A PE image is loaded for its resources alone: no DllMain, no exports.
    if (is_pe_file(host)) {
        for (auto& [id, m] : table().mods)
            if (m.kind == Kind::Resources && m.host == host) {
                m.count++;
                return id;
            }
        return load_data(host, Kind::Resources);
    }
    return load_image(host, dep_folders, flags, 0);
}

// System libraries every process holds from its start; the others are there only once the
// process loaded them (a caller tells by GetModuleHandle whether a library is in yet).
bool in_every_process(const std::string& lname) {
    for (const char* s :
         {"kernel32.dll", "ntdll.dll", "advapi32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"})
        if (lname == s)
            return true;
    return false;
}

// The system module of that name when this process holds it, else 0.
uintptr_t held_system_module(const std::string& lname) {
    for (auto& [id, m] : table().mods)
        if (m.kind == Kind::System && m.name == lname)
            return id;
    return in_every_process(lname) ? system_module(lname) : 0;
}

// The loaded module for GetModuleHandle's name (UTF-8), or 0.
uintptr_t lookup(const std::string& name_in) {
    const std::string name = with_extension(name_in);
    if (!is_bare(name) && is_system_folder_path(name))
        return held_system_module(ascii_lower(base_name(name)));
    if (!is_bare(name)) {
        std::string host;
        if (!host_path(name, host))
            return 0;
        void* dl = dlopen(host.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!dl)
            return 0;
        uintptr_t id = find_by_dl(dl);
        dlclose(dl);
        return id;
    }
    const std::string lname = ascii_lower(name);
    if (uintptr_t id = find_by_name(lname))
        return id;
    for (auto& [id, m] : table().mods)
        if (m.kind == Kind::Resources && m.name == lname)
            return id;
    if (uintptr_t id = held_system_module(lname))
        return id;
    if (uintptr_t id = find_imported(lname))
        return id;
    const std::string program = ascii_lower(program_file_name());
    if (program == lname || program == ascii_lower(name_in))
        return program_module();
    return 0;
}

Module* module_or_program(HMODULE module) {
    uintptr_t id = module ? reinterpret_cast<uintptr_t>(module) : program_module();
    return find(id);
}

// One way to fail for every export: a Failure carries the Windows code; on success the
// caller's last error is left as it was.
template <class T, class F> T run_export(T fail, F&& body) noexcept {
    const DWORD saved = GetLastError();
    try {
        T result = body();
        SetLastError(saved);
        return result;
    } catch (const Failure& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

std::string ansi_name(LPCSTR s) {
    if (!s)
        throw Failure{ERROR_INVALID_PARAMETER};
    return acp_to_utf8(std::string_view(s, strnlen(s, kMaxNameLength + 1)));
}

std::string wide_name(LPCWSTR s) {
    if (!s)
        throw Failure{ERROR_INVALID_PARAMETER};
    size_t n = 0;
    while (n <= kMaxNameLength && s[n])
        ++n;
    return utf16_to_utf8(s, static_cast<ptrdiff_t>(n));
}

HMODULE load_export(const std::string& name, HANDLE file, DWORD flags) {
    if (file)
        throw Failure{ERROR_INVALID_PARAMETER};
    return reinterpret_cast<HMODULE>(load(name, flags));
}

// Copies text (with its terminator when it fits) into a buffer of `size` characters.
template <class C>
DWORD copy_file_name(const std::basic_string<C>& text, C* out, DWORD size, DWORD& soft_error) {
    if (size == 0)
        throw Failure{ERROR_INSUFFICIENT_BUFFER};
    if (!out)
        throw Failure{ERROR_INVALID_PARAMETER};
    if (text.size() < size) {
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return static_cast<DWORD>(text.size());
    }
    std::copy(text.begin(), text.begin() + (size - 1), out);
    out[size - 1] = 0;
    soft_error = ERROR_INSUFFICIENT_BUFFER; // a result, not a failure: the caller sets it last
    return size;
}

std::string module_windows_path(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(table().mu);
    Module* m = module_or_program(module);
    if (!m || m->kind == Kind::Data)
        throw Failure{ERROR_MOD_NOT_FOUND};
    return m->windows.empty() ? windows_path(m->host) : m->windows;
}

} // namespace

DWORD module_load_count(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(table().mu);
    Module* m = module ? find(reinterpret_cast<uintptr_t>(module)) : nullptr;
    return m ? m->count : 0;
}

std::string module_system_name(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(table().mu);
    Module* m = module ? find(reinterpret_cast<uintptr_t>(module)) : nullptr;
    return m && m->kind == Kind::System ? m->name : std::string();
}

std::string module_host_path(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(table().mu);
    Module* m = module ? find(reinterpret_cast<uintptr_t>(module)) : nullptr;
    return m ? m->host : std::string();
}

} // namespace winlayer

using namespace winlayer;

WL_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    return LoadLibraryExA(fileName, nullptr, 0);
}

WL_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    return LoadLibraryExW(fileName, nullptr, 0);
}

WL_API HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
    return run_export<HMODULE>(nullptr,
                               [&] { return load_export(ansi_name(fileName), file, flags); });
}

WL_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    return run_export<HMODULE>(nullptr,
                               [&] { return load_export(wide_name(fileName), file, flags); });
}

WL_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    return run_export<FARPROC>(nullptr, [&]() -> FARPROC {
        std::string symbol;
        if (IS_INTRESOURCE(procName)) {
            WORD ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(procName));
            if (ordinal == 0)
                throw Failure{ERROR_PROC_NOT_FOUND};
            symbol = WL_ORDINAL_PREFIX + std::to_string(ordinal);
        } else {
            for (const char* p = procName; *p; ++p)
                if (*p == '@')
                    symbol += WL_DECORATION_MARKER;
                else
                    symbol += *p;
        }
        void* dl;
        const link_map* lm;
        bool system = false;
        {
            std::lock_guard<std::recursive_mutex> lock(table().mu);
            Module* m = module_or_program(module);
            if (!m || m->kind == Kind::Data)
                throw Failure{ERROR_MOD_NOT_FOUND};
            if (m->kind == Kind::Resources)
                throw Failure{ERROR_PROC_NOT_FOUND};
            dl = m->dl;
            lm = m->lm;
            system = m->kind == Kind::System;
            // Some system exports appeared in a later Windows than the machine's.
            if (m->kind == Kind::System && !system_export_present(m->name, symbol))
                throw Failure{ERROR_PROC_NOT_FOUND};
        }
        void* sym = dl ? dlsym(dl, symbol.c_str()) : nullptr;
        // The layer's functions whose Windows names are also the host C library's (socket,
        // recv, send, ...) carry the WL_ prefix; a built-in module exports them by either name.
        if ((!sym || link_map_at(sym) != lm) && dl && system)
            sym = dlsym(dl, ("WL_" + symbol).c_str());
        if (!sym || link_map_at(sym) != lm) // a dependency's symbol is not this module's export
            throw Failure{ERROR_PROC_NOT_FOUND};
        return reinterpret_cast<FARPROC>(sym);
    });
}

WL_API BOOL WINAPI FreeLibrary(HMODULE module) {
    return run_export<BOOL>(FALSE, [&] {
        std::lock_guard<std::recursive_mutex> lock(table().mu);
        free_module(reinterpret_cast<uintptr_t>(module));
        return TRUE;
    });
}

// FreeLibraryAndExitThread is in threads.cpp: the free waits for the thread's unwinding.

WL_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    return run_export<HMODULE>(nullptr, [&] {
        std::lock_guard<std::recursive_mutex> lock(table().mu);
        uintptr_t id = moduleName ? lookup(ansi_name(moduleName)) : program_module();
        if (!id)
            throw Failure{ERROR_MOD_NOT_FOUND};
        return reinterpret_cast<HMODULE>(id);
    });
}

WL_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    return run_export<HMODULE>(nullptr, [&] {
        std::lock_guard<std::recursive_mutex> lock(table().mu);
        uintptr_t id = moduleName ? lookup(wide_name(moduleName)) : program_module();
        if (!id)
            throw Failure{ERROR_MOD_NOT_FOUND};
        return reinterpret_cast<HMODULE>(id);
    });
}

WL_API BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    return run_export<BOOL>(FALSE, [&] {
        if (!module)
            throw Failure{ERROR_INVALID_PARAMETER};
        *module = nullptr;
        if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
            (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
            throw Failure{ERROR_INVALID_PARAMETER};
        std::lock_guard<std::recursive_mutex> lock(table().mu);
        uintptr_t id = 0;
        if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
            const link_map* lm = moduleName ? link_map_at(moduleName) : nullptr;
            if (lm && lm == link_map_of(find(program_module())->dl))
                id = program_module();
            for (auto& [mid, m] : table().mods)
                if (!id && lm && m.kind == Kind::Image && m.lm == lm)
                    id = mid;
            if (!id && lm && lm == layer_link_map())
                id = system_module("kernel32.dll");
        } else {
            id = moduleName ? lookup(ansi_name(moduleName)) : program_module();
        }
        if (!id)
            throw Failure{ERROR_MOD_NOT_FOUND};
        Module* m = find(id);
        if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN)
            m->pinned = true;
        else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
            m->count++;
        *module = reinterpret_cast<HMODULE>(id);
        return TRUE;
    });
}

WL_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    DWORD soft_error = 0;
    DWORD result = run_export<DWORD>(0, [&] {
        std::string text = utf8_to_acp(module_windows_path(module));
        return copy_file_name(text, fileName, size, soft_error);
    });
    if (soft_error)
        SetLastError(soft_error);
    return result;
}

WL_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    DWORD soft_error = 0;
    DWORD result = run_export<DWORD>(0, [&] {
        std::u16string text = utf8_to_utf16(module_windows_path(module));
        return copy_file_name(text, fileName, size, soft_error);
    });
    if (soft_error)
        SetLastError(soft_error);
    return result;
}

WL_API UINT WINAPI SetErrorMode(UINT mode) {
    return g_error_mode.exchange(mode);
} // atomic word
WL_API UINT WINAPI GetErrorMode(void) {
    return g_error_mode.load();
} // atomic word

WL_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) { // table lookup only
    return run_export<BOOL>(FALSE, [&] {
        std::lock_guard<std::recursive_mutex> lock(table().mu);
        Module* m = module ? find(reinterpret_cast<uintptr_t>(module)) : nullptr;
        if (!m || m->kind == Kind::Data)
            throw Failure{ERROR_INVALID_PARAMETER};
        return TRUE;
    });
}
