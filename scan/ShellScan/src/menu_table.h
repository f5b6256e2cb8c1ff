// The process-wide menu table: which data objects each context menu collected, so that the
// command of the menu reaches every selection the shell handed for it. 50 entries (49 used),
// each up to 49 data objects; one lock, since the shell may call from several threads.
#pragma once

#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <vector>

namespace shellscan {

inline constexpr int kMenuEntries = 50;
inline constexpr int kMenuEntriesUsed = 49;
inline constexpr int kDataObjectsPerEntry = 49;

enum class Entered { Joined, Created, Full };

// Keeps a reference on `data` under `menu`: joins every entry of that menu with room (Joined:
// the item is there already), else takes a free entry (Created), else keeps nothing (Full).
Entered EnterDataObject(HMENU menu, IDataObject* data);
// Takes the data objects of the menu's entries out of the table (the caller releases them).
std::vector<IDataObject*> TakeDataObjects(HMENU menu);
// Releases and frees the entries of `menu`.
void FreeEntries(HMENU menu);
int EntriesInUse();

} // namespace shellscan
