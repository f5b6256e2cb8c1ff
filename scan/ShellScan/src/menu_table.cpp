/*
 * Holds references to data objects in a fixed array, grouped by menu handle. EnterDataObject adds
 * a reference, TakeDataObjects hands the stored ones to its caller, and FreeEntries builds on that
 * to drop them. The array and its count are read and changed only under g_lock.
 */
#include "menu_table.h"

#include <mutex>

namespace shellscan {
namespace {

struct Entry {
    HMENU menu = nullptr; // null: free
    int count = 0;
    IDataObject* data[kDataObjectsPerEntry] = {};
};

std::mutex g_lock;
Entry g_entries[kMenuEntries];
int g_inUse = 0;

} // namespace

Entered EnterDataObject(HMENU menu, IDataObject* data) {
    std::lock_guard<std::mutex> guard(g_lock);
    bool joined = false;
    for (auto& e : g_entries)
        if (e.menu == menu && e.count < kDataObjectsPerEntry) {
            data->AddRef();
            e.data[e.count++] = data;
            joined = true;
        }
    if (joined)
        return Entered::Joined;
    // A menu whose entry is full also gets here: its 50th object opens a second entry.
    if (g_inUse >= kMenuEntriesUsed)
        return Entered::Full;
    for (auto& e : g_entries)
        if (!e.menu) {
            e.menu = menu;
            data->AddRef();
            e.data[0] = data;
            e.count = 1;
            ++g_inUse;
            return Entered::Created;
        }
    return Entered::Full;
}

std::vector<IDataObject*> TakeDataObjects(HMENU menu) {
    std::vector<IDataObject*> out;
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& e : g_entries)
        if (e.menu == menu && menu) {
            for (int i = 0; i < e.count; ++i)
                out.push_back(e.data[i]);
            e = Entry{};
            --g_inUse;
        }
    return out;
}

void FreeEntries(HMENU menu) {
    // Release runs after TakeDataObjects has let go of g_lock, so an object's own code cannot
    // deadlock on the table.
    for (IDataObject* d : TakeDataObjects(menu))
        d->Release();
}

int EntriesInUse() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_inUse;
}

} // namespace shellscan
