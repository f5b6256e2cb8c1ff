// Resources of module files read by the COM families without loading the module: the text
// type library of TYPELIB 1 and the REGISTRY scripts of the registrar.
#include "com_internal.h"
#include "kernel/paths.h"
#include "resources/resource_tree.h"

#include <fcntl.h>
#include <unistd.h>

namespace winlayer {

bool is_module_file(const std::string& host_path) {
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char magic[4] = {};
    const ssize_t n = pread(fd, magic, sizeof magic, 0);
    close(fd);
    if (n >= 2 && magic[0] == 'M' && magic[1] == 'Z')
        return true;
    return n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

HRESULT module_resource_bytes(const std::string& windows_path, LPCWSTR type, LPCWSTR name,
                              std::string& out) {
    try {
        std::string host;
        if (!host_path(windows_path, host))
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        if (access(host.c_str(), F_OK) != 0)
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        auto tree = load_resource_file(host);
        if (!tree)
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        const ResEntry& e = res_find(*tree, res_id_from(type), res_id_from(name));
        out.assign(reinterpret_cast<const char*>(e.data), e.size);
        return S_OK;
    } catch (const ResFailure& f) {
        return HRESULT_FROM_WIN32(f.code);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace winlayer
