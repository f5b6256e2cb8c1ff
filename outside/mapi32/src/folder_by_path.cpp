// The mail SDK's folder helpers: a folder by its Windows path, and the folder of a message.
#include "mapi32.h"
#include "objects.h"

#include <cctype>
#include <string>

namespace {

using mapi32::Store;

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so without the first
// test a missing path would pass as a folder.
bool IsFolder(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// `path` below `folder` (case-insensitive, either separator): the relative rest.
bool Below(const std::string& folder, const std::string& path, std::string& rest) {
    // An empty folder would be a prefix of every path, so a profile without a store folder must
    // not match.
    if (folder.empty() || path.size() < folder.size())
        return false;
    for (size_t i = 0; i < folder.size(); ++i) {
        char a = folder[i] == '/' ? '\\' : folder[i], b = path[i] == '/' ? '\\' : path[i];
        if (std::tolower(static_cast<unsigned char>(a)) !=
            std::tolower(static_cast<unsigned char>(b)))
            return false;
    }
    if (path.size() == folder.size()) {
        rest.clear();
        return true;
    }
    // The prefix has to end at a separator: "C:\Mail" does not contain "C:\Mailbox", but
    // "c:/mail/Inbox" does lie below it and gives "Inbox". `rest` is written only on success.
    if (path[folder.size()] != '\\' && path[folder.size()] != '/')
        return false;
    rest = path.substr(folder.size() + 1);
    return true;
}

// Every part of a relative path is a plain name ("" is the store folder itself).
bool PlainRelative(std::string& relative) {
    // Changes the path in place to the form the store uses, backslashes and none at the end:
    // "Inbox/Work/" becomes "Inbox\Work", and then "Inbox" and "Work" are checked one by one.
    for (char& c : relative)
        if (c == '/')
            c = '\\';
    while (!relative.empty() && relative.back() == '\\')
        relative.pop_back();
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('\\', start);
        std::string part = relative.substr(start, end == std::string::npos ? end : end - start);
        if (!mapi32::IsPlainName(part))
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" {

HRESULT WINAPI HrOpenFolderByPath(LPCSTR path, IMAPIFolder** folder) {
    if (!folder)
        return MAPI_E_INVALID_PARAMETER;
    *folder = nullptr;
    if (!path || !*path)
        return MAPI_E_INVALID_PARAMETER;
    try {
        std::string full = path;
        // Stops at three characters so that a drive root such as "C:\" keeps its backslash; "C:"
        // alone would mean the current directory of that drive.
        while (full.size() > 3 && (full.back() == '\\' || full.back() == '/'))
            full.pop_back();
        if (!IsFolder(full))
            return MAPI_E_NOT_FOUND;
        std::string storeFolder, profile, relative;
        // The first profile whose store folder contains the path wins, and its name goes into the
        // Store.
        for (const mapi32::Profile& p : mapi32::ReadProfiles())
            if (Below(p.storeFolder, full, relative)) {
                storeFolder = p.storeFolder;
                profile = p.name;
                break;
            }
        // Outside every profile the parent directory serves as the store folder, with an empty
        // profile name: "D:\Old\Inbox" gives the store "D:\Old" and the folder "Inbox". For
        // "D:\Inbox" the parent is cut to "D:" and gets its backslash back. A path with no
        // separator, or only a leading one, has no usable parent.
        if (storeFolder.empty()) {
            size_t slash = full.find_last_of("\\/");
            if (slash == std::string::npos || slash == 0)
                return MAPI_E_NOT_FOUND;
            storeFolder = full.substr(0, slash);
            if (storeFolder.size() == 2 && storeFolder[1] == ':')
                storeFolder += '\\';
            relative = full.substr(slash + 1);
        }
        if (!PlainRelative(relative))
            return MAPI_E_NOT_FOUND;
        *folder = mapi32::NewFolder(std::make_shared<Store>(profile, storeFolder), relative);
        return S_OK;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

HRESULT WINAPI HrOpenMessageFolder(IMessage* message, IMAPIFolder** folder) {
    if (!folder)
        return MAPI_E_INVALID_PARAMETER;
    *folder = nullptr;
    try {
        // Null unless the message was made by this library.
        auto data = mapi32::DataOfMessage(message);
        if (!data)
            return MAPI_E_INVALID_OBJECT;
        // The directory may have been removed since the message was opened. An embedded message
        // carries the folder of its outer message, so it leads there too.
        if (!IsFolder(data->store->PathOf(data->folder)))
            return MAPI_E_NOT_FOUND;
        *folder = mapi32::NewFolder(data->store, data->folder);
        return S_OK;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

} // extern "C"

WL_EXPORT_STDCALL(HrOpenFolderByPath, HrOpenFolderByPath, 8);
WL_EXPORT_STDCALL(HrOpenMessageFolder, HrOpenMessageFolder, 8);
