// The items file: one task's share of a scan request, written by the requester and read by the
// task. A flat little-endian stream: the request's fields (counted strings for the
// configuration file and the scan id), the number of tasks, the item count and the items (type,
// counted path, mail kind, mail detail). Files live in "Temp\" under the install folder, named
// "DAT<hex>.tmp".
#pragma once

#include "item_list.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace demandscan {

// Upper bound of the item count a reader accepts (each record takes at least 16 bytes).
inline constexpr uint32_t kMaxItemsInFile = 65536;
// Upper bound of the whole file a reader loads.
inline constexpr size_t kMaxItemsFileBytes = 64u << 20;

// The stream of a request, its number of tasks and items (null: no items).
std::string EncodeItemsFile(const DEMANDSCAN_DATOS_ANALISIS& request, uint32_t tasks,
                            const ItemList* items);
// Parses a stream into a zeroed request, the number of tasks and appended item clones. Flags
// read as true only for the stored value 1; strings longer than their field, an item count
// above kMaxItemsInFile or beyond the bytes left, and any short field fail.
bool DecodeItemsFile(const uint8_t* data, size_t size, uint32_t* tasks,
                     DEMANDSCAN_DATOS_ANALISIS* request, ItemList* items);

// The items folder ("<install folder>\Temp\"), created when missing: LocalSystem and
// Administrators full access, users may only create files in it.
bool ItemsFolder(std::string* folder);

// Writes a new items file into the items folder (never elsewhere: a reader accepts no other
// folder) and puts its path (at most size - 1 bytes) into `path`. The file is written under a
// temporary name, flushed and renamed into place, and only SYSTEM, the writer and `readerSid`
// (when given: the user whose task reads it) may read or delete it. Nothing is left behind on
// failure.
bool GenerarFicheroItems(const DEMANDSCAN_DATOS_ANALISIS* request, uint32_t tasks,
                         const ItemList* items, char* path, size_t size,
                         const char* readerSid = nullptr);
// Reads an items file that lies directly in the items folder into a zeroed request, the number
// of tasks and the list.
bool CargarFicheroItems(const char* path, uint32_t* tasks, DEMANDSCAN_DATOS_ANALISIS* request,
                        ItemList* items);

// True when `path` names a file directly inside `folder` (which ends with a backslash),
// compared without case after both are made full paths.
bool PathInFolder(const char* path, const std::string& folder);

} // namespace demandscan
