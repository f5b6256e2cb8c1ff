// The Notes client calls as the stand-in "nnotes.dll" offers them, declared once for the
// stand-in and its callers. Databases are folders, documents files of items (README.md).
#pragma once

#include "platform/win32.h"

typedef WORD STATUS;
typedef DWORD DHANDLE; // a memory handle (OSLockObject, OSMemFree)
typedef DWORD DBHANDLE;
typedef DWORD NOTEHANDLE;
typedef DWORD NOTEID;

#define NULLHANDLE 0u
#define NOERROR 0u
#define MAXPATH 256u
#define MAXENVVALUE 256u

// Errors the stand-in answers.
#define ERR_NOEXIST 259u       // no such database
#define ERR_NOT_INITIALIZED 1u // NotesInitExtended has not succeeded
#define ERR_INVALID_HANDLE 2u
#define ERR_BAD_PARAMETER 3u
#define ERR_NO_ITEM 546u
#define ERR_IO 4u
#define ERR_LIST_FULL 5u

struct TIMEDATE {
    DWORD Innards[2]; // the local time as a FILETIME (low, high)
};
typedef TIMEDATE DBID;

struct OID {
    DBID File;
    TIMEDATE Note; // the note's identity (unique in the stand-in)
    DWORD Sequence;
    TIMEDATE SequenceTime;
};

// A value inside a memory handle: the handle and a byte offset.
struct BLOCKID {
    DHANDLE pool;
    WORD block;
};

// Item types.
#define TYPE_TEXT 0x0500u
#define TYPE_TEXT_LIST 0x0501u
#define TYPE_TIME 0x0400u
#define TYPE_COMPOSITE 0x0001u
#define TYPE_OBJECT 0x0003u

// Item flags of NSFItemAppend.
#define ITEM_SUMMARY 0x0004u

// NSFNoteGetInfo / NSFNoteSetInfo members.
#define _NOTE_DB 0u
#define _NOTE_ID 1u
#define _NOTE_OID 2u

// NSFNoteUpdate flags.
#define UPDATE_NOCOMMIT 0x0200u

// OSTranslate modes: the caller's ANSI text to the Notes character set (UTF-8 here) and back.
#define OS_TRANSLATE_NATIVE_TO_LMBCS 0u
#define OS_TRANSLATE_LMBCS_TO_NATIVE 1u

// Header items of MailAddHeaderItem and MailAddHeaderItemByHandle.
#define MAIL_SENDTO_ITEM_NUM 0u
#define MAIL_COPYTO_ITEM_NUM 1u
#define MAIL_FROM_ITEM_NUM 2u
#define MAIL_SUBJECT_ITEM_NUM 3u
#define MAIL_COMPOSEDDATE_ITEM_NUM 4u
#define MAIL_POSTEDDATE_ITEM_NUM 5u
#define MAIL_BODY_ITEM_NUM 6u
#define MAIL_FORM_ITEM_NUM 8u
#define MAIL_RECIPIENTS_ITEM_NUM 10u
#define MAIL_DELIVERYPRIORITY_ITEM_NUM 13u
#define MAIL_DELIVERYREPORT_ITEM_NUM 14u

extern "C" {
// Start and end: argv[1] "=<settings file>" names the settings file (lines KEY=value;
// "Directory" is the data directory, default the settings file's folder).
WL_API STATUS WINAPI NotesInitExtended(int argc, char** argv);
WL_API void WINAPI NotesTerm(void);
WL_API STATUS WINAPI NotesInitThread(void);
WL_API void WINAPI NotesTermThread(void);

// Environment and paths: values of the settings file; "<server>!!<file>".
WL_API BOOL WINAPI OSGetEnvironmentString(const char* name, char* value, WORD size);
WL_API STATUS WINAPI OSPathNetConstruct(const char* port, const char* server, const char* file,
                                        char* path); // path: MAXPATH bytes
WL_API WORD WINAPI OSGetDataDirectory(char* path);   // path: MAXPATH bytes; its length
WL_API WORD WINAPI OSTranslate(WORD mode, const char* in, WORD in_length, char* out,
                               WORD out_size); // bytes written (not terminated)
WL_API WORD WINAPI OSLoadString(HMODULE module, STATUS code, char* text, WORD size);
WL_API void WINAPI OSCurrentTIMEDATE(TIMEDATE* now);

// Memory handles.
WL_API void* WINAPI OSLockObject(DHANDLE handle);
WL_API BOOL WINAPI OSUnlockObject(DHANDLE handle);
WL_API STATUS WINAPI OSMemFree(DHANDLE handle);

// Databases and notes: a database path is relative to the data directory or absolute, with
// or without "<server>!!" (every server is this machine).
WL_API STATUS WINAPI NSFDbOpen(const char* path, DBHANDLE* db);
WL_API STATUS WINAPI NSFDbClose(DBHANDLE db);
WL_API STATUS WINAPI NSFDbGenerateOID(DBHANDLE db, OID* oid);
WL_API STATUS WINAPI NSFNoteCreate(DBHANDLE db, NOTEHANDLE* note);
WL_API STATUS WINAPI NSFNoteUpdate(NOTEHANDLE note, WORD flags); // writes the document
WL_API STATUS WINAPI NSFNoteClose(NOTEHANDLE note);
WL_API void WINAPI NSFNoteGetInfo(NOTEHANDLE note, WORD member, void* value);
WL_API void WINAPI NSFNoteSetInfo(NOTEHANDLE note, WORD member, const void* value);

// Items.
WL_API STATUS WINAPI NSFItemSetText(NOTEHANDLE note, const char* name, const char* text,
                                    WORD length);
WL_API STATUS WINAPI NSFItemSetTime(NOTEHANDLE note, const char* name, const TIMEDATE* time);
WL_API STATUS WINAPI NSFItemCreateTextList(NOTEHANDLE note, const char* name, const char* text,
                                           WORD length);
WL_API STATUS WINAPI NSFItemAppendTextList(NOTEHANDLE note, const char* name, const char* text,
                                           WORD length, BOOL allow_duplicate);
WL_API STATUS WINAPI NSFItemAppend(NOTEHANDLE note, WORD flags, const char* name, WORD name_length,
                                   WORD type, const void* value, DWORD value_length);
WL_API STATUS WINAPI NSFItemDelete(NOTEHANDLE note, const char* name, WORD name_length);
// The item's value as a copy in a memory handle of the note (freed with the note).
WL_API STATUS WINAPI NSFItemInfo(NOTEHANDLE note, const char* name, WORD name_length, BLOCKID* item,
                                 WORD* type, BLOCKID* value, DWORD* value_length);
// Rich text of a text value: a new memory handle holding the composite (one paragraph per
// line, split at `line_delimiter`).
WL_API STATUS WINAPI ConvertItemToComposite(BLOCKID value, DWORD value_length, DWORD font,
                                            const char* line_delimiter, WORD paragraph_delimiter,
                                            DHANDLE* composite, DWORD* composite_length,
                                            DWORD reserved1, DWORD reserved2, WORD reserved3);

// Lists of names (text lists in a memory handle).
WL_API STATUS WINAPI ListAllocate(WORD entries, WORD text_size, BOOL prefix_type, DHANDLE* list,
                                  void** locked, WORD* list_size);
WL_API STATUS WINAPI ListAddEntry(DHANDLE list, BOOL prefix_type, WORD* list_size, WORD entry,
                                  const char* text, WORD length);

// Mail.
WL_API STATUS WINAPI MailOpenMessageFile(const char* path, DBHANDLE* db);
WL_API STATUS WINAPI MailCloseMessageFile(DBHANDLE db);
WL_API STATUS WINAPI MailCreateMessage(DBHANDLE db, NOTEHANDLE* message);
WL_API STATUS WINAPI MailCloseMessage(NOTEHANDLE message);
WL_API STATUS WINAPI MailAddHeaderItem(NOTEHANDLE message, WORD item, const char* value,
                                       WORD length);
WL_API STATUS WINAPI MailAddHeaderItemByHandle(NOTEHANDLE message, WORD item, DHANDLE value,
                                               WORD length, WORD flags);
WL_API STATUS WINAPI MailAddRecipientsItem(NOTEHANDLE message, DHANDLE list, WORD length);
WL_API STATUS WINAPI MailCreateBodyItem(DHANDLE* body, DWORD* length);
// Appends text to a body: every zero byte or line feed within `length` ends a line.
WL_API STATUS WINAPI MailAppendBodyItemLine(DHANDLE body, DWORD* body_length, const char* text,
                                            WORD length);
WL_API STATUS WINAPI MailAddBodyItem(NOTEHANDLE message, DHANDLE body, DWORD length,
                                     char* reserved);
WL_API STATUS WINAPI MailAddMessageAttachment(NOTEHANDLE message, const char* file,
                                              const char* original_name);
// The memo written into the router mailbox of its database (its document file).
WL_API STATUS WINAPI MailTransferMessageLocal(NOTEHANDLE message);

WL_API int nnotes_TestControl(int command, const char* name, long long value, char* buffer,
                              unsigned size);
}
