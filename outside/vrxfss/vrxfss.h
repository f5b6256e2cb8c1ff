// File-scanning library vrxfss.dll.
//
// Folder walks (FSSFindFirstDir / FSSFindNextDir / FSSFindCloseDir) go through the Windows
// layer's FindFirstFileA: entries of a folder in name order (case-insensitive), depth first;
// with attribute bit 0x10 in the mask the walk also returns folders and walks into them, to
// any depth. Each call answers the full path of the entry (kept by the walk until its next
// call) or null; the walk state's status becomes 3 at the end and 1 when the walk could not
// start. A start point inside the walked folder resumes the walk at that path (entries
// before it are skipped); one that does not exist does not start the walk. A start point
// outside the walked folder, or the folder itself, walks the whole folder. The progress
// callback gets the share of the start folder's entries walked so far (0..100) after each of
// them; answering 0 ends the walk. FSSGetInfoInt (handle, walk, 1, x) gives 2 for a folder entry, 1
// for a file.
//
// Packed files: the local headers of a zip archive are walked; a stored member is a memory
// file (display name the member's file name, full path "<container>[\<member path>]"), any
// other member an empty file with status 4 (cannot be extracted); the walk owns them until it
// is closed. A file that is no zip but a Netscape-format cookie list gives one memory file per
// cookie line (seven tab-separated fields; comments, blank and malformed lines are skipped):
// display name the cookie's name, full path "<container>[\<domain>\<name>]", and the list's
// disk path and the line as texts 300 and 301 (vfile.h) for the cleaning library. Other files
// have no members. A MIME message gives its leaf parts, depth first and also inside embedded
// messages, as memory files (display name the part's file name or "part<n>", full path
// "<message>[\<name>]"); FSSMIMEReplace (handle, walk, part) leaves a part out of the message,
// and a part whose memory file was written keeps its new content: closing such a walk writes
// the message back into its file (a disk file through a temporary file and a rename; closing
// answers 13 when that fails). FSSMIMERead item 2 gives the message's subject (1 with last
// error 1 when the buffer is short, 5 for a file that holds no message). MMS parts, HTML
// objects and alternate streams are not taken apart: their searches end at once (status 1,
// last error 3, "no more entries").
// Archives (FSSArchiveCreate / AddFile / Close) are written for real: a zip archive with
// stored members into the virtual file given at creation.
// Results: 0 success; 3 bad handle or argument, or no more entries; 5 not found;
// 50 not available here.
#pragma once

#include <cstdint>

struct FssStartPoint {
    uint32_t size; // 8
    const char* path;
};

struct FssWalkState {
    uint32_t size;   // 12
    uint32_t status; // written: 0 going on, 1 failed, 3 ended
    uint32_t reserved;
};

typedef int (*FssProgress)(unsigned percentage, void* context);

extern "C" {
void* FSSInitializeFileScanningSubsystem(void* reserved, int flags);
void FSSFreeFileScanningSubsystem(void* handle);
int FSSSetConfigInt(void* handle, int item, int value);
// Items 2 (excluded extensions) and 4 (excluded paths) are double-NUL lists of `size` bytes
// that the folder walks honour; other texts may come without a size (0).
int FSSSetConfigString(void* handle, int item, const char* text, int size);
int FSSGetLastError(void* handle);
int FSSGetInfoInt(void* handle, void* walk, int item, int sub);
int FSSGetInfoString(void* handle, void* walk, int item, char* buffer, int size);

const char* FSSFindFirstDir(void* handle, const char* pattern, void** walk,
                            const FssStartPoint* start, unsigned mask, FssProgress progress,
                            void* context, FssWalkState* state);
const char* FSSFindNextDir(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseDir(void* handle, void* walk);

void* FSSFindFirstPacked(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextPacked(void* handle, void* walk, FssWalkState* state);
int FSSFindClosePacked(void* handle, void* walk);
void* FSSFindFirstHTML(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextHTML(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseHTML(void* handle, void* walk);
void* FSSFindFirstMIME(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextMIME(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseMIME(void* handle, void* walk);
void* FSSFindFirstMMS(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextMMS(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseMMS(void* handle, void* walk);
void* FSSFindFirstMM7(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextMM7(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseMM7(void* handle, void* walk);
void* FSSFindFirstADS(void* handle, void* file, void** walk, FssWalkState* state);
void* FSSFindNextADS(void* handle, void* walk, FssWalkState* state);
int FSSFindCloseADS(void* handle, void* walk);
int FSSFindFirstScan(void* handle, void* a2, void* a3, void* a4);
int FSSFindNextScan(void* handle, void* a2);
void FSSFindCloseScan(void* handle, void* a2);

int FSSMIMERead(void* handle, void* file, int item, char* buffer, int size);
int FSSMMSRead(void* handle, void* file, int item, char* buffer, int size);
int FSSMIMEReplace(void* handle, void* a2, void* a3, void* cursor);
int FSSMIMEContentReplace(void* handle, void* a2, void* cursor);
int FSSMMSContentReplace(void* handle, void* a2, void* cursor);
int FSSMIMEInsertAlert(void* handle, void* a2, void* a3, void* a4);
int FSSMIMEInsertAlertEx(void* handle, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7,
                         void* cursor);
int FSSMMSInsertAlertEx(void* handle, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7,
                        void* cursor);

int FSSArchiveCreate(void* handle, void* file, int a3, int a4, void** archive);
int FSSArchiveOptions(void* handle, void* archive, int a3, void* cursor);
int FSSArchiveAddFile(void* handle, void* file, void* archive, int flags);
int FSSArchiveClose(void* handle, void** archive);
int vrxfss_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
