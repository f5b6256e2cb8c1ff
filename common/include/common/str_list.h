// TStrList: an ordered list of ANSI text lines with key=value lookups, line files and export as
// one multi-line text. A list keeps its own last error (a code and a class, see kStrList...)
// instead of raising; only the three getters that return a text by value throw
// TStrListException. Case-insensitive lookups use the multibyte rules of the ANSI code page.
// One thread at a time may use a list.
#pragma once

#include "platform/win32.h"

#include <exception>
#include <list>
#include <memory>
#include <string>

// Error codes and classes recorded by the list.
inline constexpr int kStrListErrNoList = 0;   // class 3: the list could not be allocated
inline constexpr int kStrListErrMemory = 1;   // class 3
inline constexpr int kStrListErrReplace = 3;  // class 3: removing or replacing raised
inline constexpr int kStrListErrIndex = 4;    // class 2 (reads) or 1 (changes, Find, GetKey)
inline constexpr int kStrListErrNoEquals = 5; // class 2
inline constexpr int kStrListErrOpen = 10;    // class 2
inline constexpr int kStrListErrRead = 12;    // class 2
inline constexpr int kStrListErrWrite = 13;   // class 2

class TStrListException : public std::exception {
public:
    TStrListException(int code, int errorClass) : code_(code), class_(errorClass) {}
    int code() const { return code_; }
    int errorClass() const { return class_; }

private:
    int code_;
    int class_;
};

class TStrList {
public:
    TStrList();
    ~TStrList();
    TStrList(const TStrList&) = delete;
    TStrList& operator=(const TStrList&) = delete;

    int Count() const;
    int ErrorCode() const { return code_; }
    int ErrorClass() const { return class_; }
    bool Modified() const { return modified_; }

    // Appends; sets modified. AddString is the second entry point.
    bool Add(const char* text);
    bool Add(const std::string& text);
    bool AddString(const char* text) { return Add(text); }
    // Before the entry at index; an index not below the count appends; negative: (4, 1).
    bool Insert(int index, const char* text);
    bool Insert(int index, const std::string& text);
    bool Delete(int index);
    // Removes every entry and sets modified. RemoveAll is the second entry point.
    bool Clear();
    bool RemoveAll() { return Clear(); }

    // The entry's length; copied with its terminator into a non-null buffer. -1 and (4, 2) for
    // a bad index. GetText is the same function.
    int GetString(int index, char* buffer);
    int GetText(int index, char* buffer) { return GetString(index, buffer); }
    int GetString(int index, std::string& out);
    std::string GetString(int index); // throws TStrListException
    bool SetString(int index, const char* text);
    bool SetString(int index, const std::string& text);

    // Key: text before the first "="; its length. -1 with (4, 1) or (5, 2). GetName = GetKey.
    int GetKey(int index, std::string& out);
    int GetKey(int index, char* buffer);
    std::string GetKey(int index); // throws TStrListException
    int GetName(int index, std::string& out) { return GetKey(index, out); }
    int GetName(int index, char* buffer) { return GetKey(index, buffer); }
    // Value: text after the first "="; its length. -1 with (4, 2) or (5, 2).
    int GetValue(int index, std::string& out);
    int GetValue(int index, char* buffer);

    // First entry whose key (text before its first "=") equals the key, case-sensitive; -1.
    int FindKey(const char* key);
    int FindKey(const std::string& key) { return FindKey(key.c_str()); }
    // The same ignoring case; -1 for a null key.
    int FindKeyExact(const char* key);
    // Value length of the FindKey entry; -1 when none (out emptied when the error code is 0).
    int GetValueByKey(const std::string& key, std::string& out);
    std::string GetValueByKey(const std::string& key); // throws TStrListException
    // Value length of the FindKeyExact entry, copied into a non-null buffer; -1 when none.
    int GetValueByKey(const char* key, char* buffer);
    // Replaces the FindKey entry with key=value, or appends it; sets modified.
    bool SetValue(const char* key, const char* value);
    bool SetValue(const std::string& key, const std::string& value);
    bool DeleteByKey(const char* key); // (4, 1) when not found
    bool DeleteByKey(const std::string& key) { return DeleteByKey(key.c_str()); }
    // Deletes the first entry equal to the text ignoring case; false without error when none.
    bool DeleteText(const char* text);
    bool DeleteText(const std::string& text) { return DeleteText(text.c_str()); }
    int IndexOf(const char* text);
    // First entry in [from, to] (both included, to = -1: the last; swapped when reversed) that
    // contains the text; -1 when none. A bound outside the list: (4, 1), -1; else the code is 0.
    int Find(const char* text, int from, int to, bool caseSensitive);
    // Binary search ignoring case within [low, high] of a list sorted that way; -1.
    int SortedIndexOf(const char* text, int low, int high);
    int MaxLength();

    // Loads a line file (CR, LF, CR LF and CR CR LF each end a line; blanks trimmed).
    bool LoadFromFile(const char* path);
    bool LoadFromFile(const std::string& path) { return LoadFromFile(path.c_str()); }
    bool LoadFromBuffer(const char* bytes, size_t length);
    // Writes every entry followed by CR LF (flag) or LF, replacing the file atomically.
    bool SaveToFile(const char* path, bool crlf);
    bool SaveToFile(const std::string& path, bool crlf) { return SaveToFile(path.c_str(), crlf); }
    // All entries as one text: with the flag each followed by CR LF, without LF between them;
    // *size in: capacity, out: the size needed (terminator included). Last error 87 or 122.
    bool ToMultiString(char* buffer, DWORD* size, bool crlf);

private:
    using List = std::list<std::string>;
    List::iterator Node(int index); // end() and (4, 2) for a bad index
    bool Record(int code, int errorClass);
    bool Valid(int index) const;

    std::unique_ptr<List> list_;
    int code_ = 0;
    int class_ = 0;
    bool modified_ = false;
};
