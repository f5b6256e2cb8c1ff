// Small text utilities of the common library: editing in place, searches and wildcard matches,
// splitting into a TStrList, and counted strings in binary files. Texts are in the ANSI code
// page and are stepped character by character, so a double-byte character is never split.
// Null arguments give the failure result; no function raises.
#pragma once

#include "platform/win32.h"

#include <cstdio>

class TStrList;

// Blanks and tabs removed at the start or the end, in place; the text.
char* TrimLeft(char* text);
char* TrimRight(char* text);
// One leading and one trailing double quote removed, each when present.
char* StripQuotes(char* text);
// The character before and after the text (the buffer holds two more bytes).
char* QuoteWith(char* text, char c);
// Ends the text at its first CR or LF.
char* CutAtLineEnd(char* text);
bool EndsWithBackslash(const char* path);
// Appends a backslash when the last byte is not one; null for an empty text.
char* AppendBackslashPlain(char* path);
// Non-overlapping occurrences, case-sensitive.
int CountOccurrences(const char* text, const char* find);
// Removes the first occurrence; the text, or null when absent.
char* RemoveFirstOccurrence(char* text, const char* find);
// Texts of at most 260 bytes; true when an occurrence was removed.
bool RemoveSubstringOnce(char* text, const char* find, bool ignoreCase);
// Removes every occurrence compared without case; 0, -1 for a null text.
int RemoveAllNoCase(char* text, const char* find);
// Removes every occurrence of the byte; how many.
int RemoveChar(char* text, char c);
// Every occurrence of find replaced into output. False with *size 0 when there is none; false
// with *size the size needed when the output is too small.
bool ReplaceAllInto(const char* text, const char* find, const char* replacement, char* output,
                    DWORD* size);
// Occurrences of find (a question mark matches any character; without case unless asked)
// replaced into output; their count. -1 with last error 87 or ERROR_INSUFFICIENT_BUFFER.
int ReplaceAllEx(const char* text, char* output, DWORD outputSize, const char* find,
                 const char* replacement, bool caseSensitive);
// Replaces everything from the offset (moved back to the start of a character it splits).
void ReplaceTailAt(char* text, const char* tail, int offset);
bool IsValidFileNameChar(char c);
// ".exe", ".com", ".vxd", ".scr" without case.
bool IsExecutableExtension(const char* path);

// First occurrence inside the text, without case; null when absent.
const char* FindNoCase(const char* text, const char* find);
// First occurrence, a question mark in find matching any character (case-sensitive).
const char* FindWithWildcardQ(const char* text, const char* find);
// The same without case; an asterisk skips ahead to the next occurrence of the character after
// it.
const char* FindWildcardNoCase(const char* text, const char* find);
// 0 when the first `count` characters agree (a question mark matches any); 1 when the text's
// character is lower, -1 when higher.
int CompareWildcardN(const char* text, const char* pattern, int count);
int CompareWildcardNoCaseN(const char* text, const char* pattern, int count);
// Whole-text match of literal pieces, question marks and asterisks. Time bounded by text
// length x pattern length.
bool MatchPattern(const char* pattern, const char* text, bool caseSensitive);
// Match without case: a single question mark matches nothing or one character, a run of two or
// more exactly as many; asterisks match any run, but what follows them needs a non-empty rest of
// the text. Time bounded by text length x pattern length.
bool MatchWildcardNoCase(const char* pattern, const char* text);

// Every non-empty piece between separators added to the list; 0, -1 for a null argument.
int SplitByChars(TStrList* list, const char* text, const char* separators);
// Separators inside double quotes do not split; pieces trimmed and unquoted, empty ones too.
int SplitQuotedList(TStrList* list, const char* text, const char* separators);
// Cuts a command line after its program path (folders with blanks walked while they exist).
int CutCommandArguments(char* text);

// A null-terminated array of separately allocated strings.
void FreeStringArray(char*** array);
// Counted string: 32-bit length and the bytes, no terminator (null written as length 0).
bool WriteCountedString(FILE* file, const char* text);
// Reads one into a new terminated string; a length beyond the bytes left fails.
bool ReadCountedString(FILE* file, char** text);
// 32-bit count and that many counted strings.
bool WriteStringArray(FILE* file, char** array);
// The array is null for a count of 0; a count beyond the bytes left fails.
bool ReadStringArray(FILE* file, char*** array);
