// Entry identifiers of the folder-backed store's folders and messages, as a mail client's viewer
// hands them over in its selection (tests and MailHost.exe).
#pragma once

#include "mapi32.h"

#include <string>

namespace mailtest {

struct StoreCalls {
    decltype(&HrOpenFolderByPath) openFolderByPath = nullptr;
    decltype(&HrGetOneProp) getOneProp = nullptr;
    decltype(&HrQueryAllRows) queryAllRows = nullptr;
    decltype(&FreeProws) freeRows = nullptr;
    decltype(&MAPIFreeBuffer) freeBuffer = nullptr;
};

// The identifier of the folder at `folderPath`, or of its message file `name` ("" when none).
inline std::string EntryIdOf(const StoreCalls& mapi, const char* folderPath,
                             const char* name = nullptr) {
    IMAPIFolder* folder = nullptr;
    if (mapi.openFolderByPath(folderPath, &folder) != S_OK || !folder)
        return {};
    std::string id;
    if (!name) {
        LPSPropValue v = nullptr;
        if (mapi.getOneProp(folder, PR_ENTRYID, &v) == S_OK) {
            id.assign(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
            mapi.freeBuffer(v);
        }
    } else {
        // A message's identifier ends with its path in the store.
        IMAPITable* table = nullptr;
        LPSRowSet rows = nullptr;
        SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
        const std::string tail = std::string("\\") + name;
        if (folder->GetContentsTable(0, &table) == S_OK &&
            mapi.queryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                              0, &rows) == S_OK) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SBinary& b = rows->aRow[i].lpProps[0].Value.bin;
                std::string candidate(reinterpret_cast<const char*>(b.lpb), b.cb);
                if (candidate.size() > tail.size() &&
                    candidate.compare(candidate.size() - tail.size(), tail.size(), tail) == 0)
                    id = candidate;
            }
            mapi.freeRows(rows);
        }
        if (table)
            table->Release();
    }
    folder->Release();
    return id;
}

} // namespace mailtest
