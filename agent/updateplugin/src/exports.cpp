// AgentUpdate.dll exports: the plug-in interface and the VQSFUPD_ family.
#include "gestor_update.h"

#include "common/trace.h"

#include <cstring>
#include <iterator>

using namespace agentupdate;

namespace {

// Offers the plug-in's life cycle and its signature file queries as C functions that answer with
// int codes. The VQSFUPD_ calls run their bodies through WithManager, which supplies the manager
// held by Plugin(). Listings are answered from TypeTable, while information, path and update
// requests go on to the functions the manager bound from SigUpdate.dll. Bad arguments answer 3,
// including a record whose cbSize is not exactly the structure's size.
bool ValidRecord(const SignatureFileInfo* info) {
    return info && info->cbSize == sizeof(SignatureFileInfo);
}

// These are the types BuildTypeTable can enter. A type can pass here and still be absent from the
// table, because the table depends on the product and the system.
bool KnownType(int type) {
    return type == 1 || type == 32 || type == 1024 || type == 2048;
}

// Joins the two halves into one number so that dates compare as integers. A date that cannot be
// converted, such as an all-zero one, gives 0 and so never counts as newer.
uint64_t AsFileTime(const SYSTEMTIME& st) {
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft))
        return 0;
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Without a manager the answer is 5 before the body runs, so a null argument gives 3 only once a
// manager exists. Exceptions become -1 here because none may cross the C interface.
template <class F> int WithManager(F body) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorUpdate>();
        return m ? body(*m) : 5;
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

int VQ_GetPluginRevisions(int* first, int* second) {
    return Plugin().GetPluginRevisions(first, second);
}

int VQ_Initialize(int revision) {
    return Plugin().Initialize(revision);
}

int VQ_Finalize() {
    return Plugin().Finalize();
}

int VQSFUPD_GetSFTypesCount(int* count) {
    return WithManager([&](VQGestorUpdate&) {
        if (!count)
            return 3;
        *count = int(TypeTable().size());
        return 0;
    });
}

int VQSFUPD_GetSFTypeByIndex(int index, int* type) {
    return WithManager([&](VQGestorUpdate&) {
        if (!type)
            return 3;
        // The map is ordered, so indexes follow ascending type numbers. With types 1, 32 and 2048,
        // index 1 gives 32 and index 3 gives 0 with result 3.
        const auto& table = TypeTable();
        if (index < 0 || size_t(index) >= table.size()) {
            *type = 0;
            return 3;
        }
        *type = std::next(table.begin(), index)->first;
        return 0;
    });
}

int VQSFUPD_GetSFSubTypesCount(int type, int* count) {
    return WithManager([&](VQGestorUpdate&) {
        if (!count)
            return 3;
        // An unknown type such as 7 gives -1 and an error, whereas a known type missing from the
        // table gives a count of 0 and success.
        if (!KnownType(type)) {
            *count = -1;
            return 3;
        }
        const auto& table = TypeTable();
        auto it = table.find(type);
        *count = it == table.end() ? 0 : int(it->second.size());
        return 0;
    });
}

int VQSFUPD_GetSFSubTypeByIndex(int type, int index, int* subtype) {
    return WithManager([&](VQGestorUpdate&) {
        if (!subtype)
            return 3;
        const auto& table = TypeTable();
        auto it = table.find(type);
        // The end check must come before the size check, which reads through the iterator.
        // Subtypes keep their insertion order: a 2048 entry holding 7, 5, 6 answers 7 for index 0.
        if (!KnownType(type) || it == table.end() || index < 0 ||
            size_t(index) >= it->second.size()) {
            *subtype = -1;
            return 3;
        }
        *subtype = it->second[size_t(index)];
        return 0;
    });
}

int VQSFUPD_GetSFInfo(int type, int subtype, SignatureFileInfo* info) {
    return WithManager([&](VQGestorUpdate& m) {
        if (!ValidRecord(info))
            return 3;
        info->type = uint32_t(type);
        info->subtype = uint32_t(subtype);
        int result = m.Api().getInfo(info, 1, 1);
        if (type == 1024 && subtype == 1) {
            // The agent sees the newer of the two signature dates.
            SignatureFileInfo main{};
            main.cbSize = sizeof main;
            main.type = 1;
            // If the main file cannot be queried, the extended file's own result stands.
            if (m.Api().getInfo(&main, 0, 1) != 0)
                return result;
            // Only a strictly newer main date replaces the extended one, and only then does 3001
            // become 0. Other error codes pass through even when the date is replaced.
            if (AsFileTime(main.date) > AsFileTime(info->date)) {
                info->date = main.date;
                if (result == 3001)
                    result = 0;
            }
        }
        return result;
    });
}

int VQSFUPD_GetSFInfoByPath(int type, int subtype, const char* path, SignatureFileInfo* info) {
    return WithManager([&](VQGestorUpdate& m) {
        // The path must be shorter than kSignaturePathSize so that its terminator fits too. The
        // null checks come first because the length is measured last.
        if (!path || !*path || !ValidRecord(info) || std::strlen(path) >= kSignaturePathSize)
            return 3;
        info->type = uint32_t(type);
        info->subtype = uint32_t(subtype);
        std::memcpy(info->path, path, std::strlen(path) + 1);
        // The last argument is 0 here, where the record carries the caller's path, and 1 in
        // VQSFUPD_GetSFInfo, which supplies none.
        return m.Api().getInfo(info, 1, 0);
    });
}

int VQSFUPD_GetSFPath(int type, int subtype, char* path) {
    return WithManager([&](VQGestorUpdate& m) {
        if (!path)
            return 3;
        // The caller passes no buffer size, so its buffer must hold any path a record can carry,
        // plus the terminator. It is written only on result 0.
        SignatureFileInfo info{};
        info.cbSize = sizeof info;
        info.type = uint32_t(type);
        info.subtype = uint32_t(subtype);
        int result = m.Api().getPath(&info);
        if (result == 0)
            std::memcpy(path, info.path, strnlen(info.path, sizeof info.path) + 1);
        return result;
    });
}

int VQSFUPD_UpdateSFByPath(int type, int subtype, const char* path, int patch,
                           SignatureFileInfo* info) {
    traza(kTraceLevelBeginEnd, "Begin of %s", "VQSFUPD_UpdateSFByPath");
    int result = WithManager([&](VQGestorUpdate& m) {
        if (!path || !*path || !ValidRecord(info))
            return 3;
        info->type = uint32_t(type);
        info->subtype = uint32_t(subtype);
        // Size 0 makes the space check measure the file itself. Any non-zero answer, such as 9 for
        // too little space, returns before the installed file is touched.
        int r = m.CanUpdateSF(info, path, patch != 0, 0);
        if (r != 0)
            return r;
        return m.UpdateSF(info, path, patch != 0);
    });
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "VQSFUPD_UpdateSFByPath", result);
    return result;
}

int VQSFUPD_CanUpdateSF(SignatureFileInfo* info, unsigned size, int patch) {
    traza(kTraceLevelBeginEnd, "Begin of %s with size %d bytes", "VQSFUPD_CanUpdateSF", int(size));
    int result = WithManager([&](VQGestorUpdate& m) {
        if (!ValidRecord(info) || !info->path[0])
            return 3;
        // Type and subtype are used as the caller set them in the record. A non-zero size replaces
        // measuring the new file, so that file need not be there yet.
        return m.CanUpdateSF(info, info->path, patch != 0, size);
    });
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "VQSFUPD_CanUpdateSF", result);
    return result;
}

} // extern "C"
