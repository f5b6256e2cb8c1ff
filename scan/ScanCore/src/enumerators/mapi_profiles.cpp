// The profile listing over the messaging library's administration object and profile table,
// and the session-mode rules of the MAPI store walk.
#include "enumerators/mapi_profiles.h"

#include "mapi32.h"

#include <cstring>

namespace scancore {
namespace {

constexpr ULONG kInitFlags = 0x1u | MAPI_NO_COINIT; // multithreaded notifications, no COM
// Longest profile name taken from a row (bytes).
constexpr size_t kRowNameLimit = 1024;

using InitializeFn = HRESULT(WINAPI*)(void*);
using AdminProfilesFn = HRESULT(WINAPI*)(ULONG, IProfAdmin**);
using QueryAllRowsFn = HRESULT(WINAPI*)(IMAPITable*, LPSPropTagArray, SRestriction*, SSortOrderSet*,
                                        LONG, LPSRowSet*);
using FreeRowsFn = void(WINAPI*)(LPSRowSet);
using UninitializeFn = void(WINAPI*)();

// The display name of a row's first value, when it is one.
bool RowName(const SRow& row, Text& out) {
    // A column the table cannot fill comes back with its type changed to PT_ERROR, so comparing
    // the full tag also rejects a row without a name, and the string member of the union is read
    // only after that test.
    if (row.cValues < 1 || !row.lpProps || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME ||
        !row.lpProps[0].Value.lpszA)
        return false;
    const char* name = row.lpProps[0].Value.lpszA;
    // strnlen stops at the limit, so a 1500-byte name is cut to its first 1024 bytes.
    out.assign(name, strnlen(name, kRowNameLimit));
    return true;
}

// The table's default profile: restricted to PR_DEFAULT_PROFILE = true, the first match.
void ReadDefault(IMAPITable* table, FreeRowsFn freeRows, Text& out) {
    // The restriction keeps a pointer to this local value, so it has to stay alive through both
    // Restrict and FindRow. FindRow leaves the cursor on the match, which is the row QueryRows
    // then reads; with no match it fails and the name stays empty.
    SPropValue yes{};
    yes.ulPropTag = PR_DEFAULT_PROFILE;
    yes.Value.b = 1;
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty.relop = RELOP_EQ;
    r.res.resProperty.ulPropTag = PR_DEFAULT_PROFILE;
    r.res.resProperty.lpProp = &yes;
    if (FAILED(table->Restrict(&r, 0)) || FAILED(table->FindRow(&r, BOOKMARK_BEGINNING, 0)))
        return;
    LPSRowSet rows = nullptr;
    if (FAILED(table->QueryRows(1, 0, &rows)) || !rows)
        return;
    if (rows->cRows >= 1)
        RowName(rows->aRow[0], out);
    freeRows(rows);
}

} // namespace

MapiProfileList ListMapiProfiles() {
    MapiProfileList list;
    HMODULE mapi = LoadLibraryA("mapi32.dll");
    if (!mapi)
        return list;
    // The suffixes are stdcall decorations that count argument bytes: six 4-byte arguments give
    // @24, a single pointer @4.
    auto initialize = reinterpret_cast<InitializeFn>(GetProcAddress(mapi, "MAPIInitialize"));
    auto admin = reinterpret_cast<AdminProfilesFn>(GetProcAddress(mapi, "MAPIAdminProfiles"));
    auto queryAll = reinterpret_cast<QueryAllRowsFn>(GetProcAddress(mapi, "HrQueryAllRows@24"));
    auto freeRows = reinterpret_cast<FreeRowsFn>(GetProcAddress(mapi, "FreeProws@4"));
    auto uninitialize = reinterpret_cast<UninitializeFn>(GetProcAddress(mapi, "MAPIUninitialize"));
    MAPIINIT_0 init{0, kInitFlags};
    // MAPIInitialize is called only once all five functions are found, so a successful start can
    // be paired with MAPIUninitialize.
    if (initialize && admin && queryAll && freeRows && uninitialize &&
        SUCCEEDED(initialize(&init))) {
        IProfAdmin* profiles = nullptr;
        IMAPITable* table = nullptr;
        if (SUCCEEDED(admin(0, &profiles)) && profiles &&
            SUCCEEDED(profiles->GetProfileTable(0, &table)) && table) {
            SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME}};
            LPSRowSet rows = nullptr;
            if (SUCCEEDED(queryAll(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                   nullptr, 0, &rows)) &&
                rows) {
                // Rows without a usable name are skipped, so the list can be shorter than the
                // table; ChooseMapiProfile counts the names kept here, not the rows.
                for (ULONG i = 0; i < rows->cRows; ++i) {
                    Text name;
                    if (RowName(rows->aRow[i], name))
                        list.names.push_back(std::move(name));
                }
                freeRows(rows);
            }
            // This comes after the full listing because Restrict narrows the table to the default
            // profile; done earlier, it would hide the other names.
            if (!list.names.empty())
                ReadDefault(table, freeRows, list.defaultName);
        }
        // The teardown runs backwards: the interfaces go before MAPIUninitialize, and the library
        // is freed last because their code is in it.
        if (table)
            table->Release();
        if (profiles)
            profiles->Release();
        uninitialize();
    }
    FreeLibrary(mapi);
    return list;
}

MapiProfileChoice ChooseMapiProfile(int32_t mode, const MapiProfileList& profiles,
                                    const Text& named) {
    MapiProfileChoice c;
    const bool one = profiles.names.size() == 1;
    switch (mode) {
    case 1:
        c.openMode = 3;
        c.walk = true;
        break;
    case 2:
    case 6:
        c.profile = named;
        c.openMode = mode == 2 ? 1 : 4;
        // Modes 2 and 6 depend on option 1033; an empty name means nothing is walked.
        c.walk = !named.empty();
        break;
    case 3:
        // With the single name "Work" this gives profile "Work" and open mode 1; with two names
        // the profile stays empty and the open mode is 2.
        if (one) { // one profile: it is used by name, as mode 2 would
            c.profile = profiles.names.front();
            c.openMode = 1;
            c.walk = true;
            c.storesName = true;
        } else {
            c.openMode = 2;
            c.walk = true;
        }
        break;
    case 5:
        // The default profile's name is used only when it is the sole profile; with several, the
        // session is opened without a name.
        if (one && !profiles.defaultName.empty())
            c.profile = profiles.defaultName;
        c.openMode = 2;
        c.walk = true;
        break;
    default:
        break;
    }
    return c;
}

} // namespace scancore
