// The INI module of the report store: the whole file in a TStrList, searched and edited in
// memory and written back in one piece (through a temporary file and a rename). A file is kept
// plain or scrambled (every byte mixed with its neighbour and a one-byte key, one closing NUL);
// format mode 0 decides by the first byte ("[" plain, anything else, or an empty file,
// scrambled), 1 is always plain, 2 always scrambled. Section names match without regard to
// case, key names exactly. No locking: callers serialise read-modify-write cycles.
#pragma once

#include "common/str_list.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Scrambling in place; false for n = 0. DescrambleBuffer undoes ScrambleBuffer.
inline constexpr uint8_t kIniScrambleKey = 0xA7;
bool ScrambleBuffer(uint8_t* bytes, size_t n);
bool DescrambleBuffer(uint8_t* bytes, size_t n);

// Joins the strings: LF mode "a\nbc" + NUL, CR-LF mode "a\r\nbc\r\n" + NUL. *size receives the
// size needed; with a buffer at least that big the text is written (true), else last error 122
// (false); a null size: last error 87.
bool ExportText(TStrList& list, char* buffer, DWORD* size, bool crlf);

class CIniFile {
public:
    CIniFile();

    void Open(const char* path, int formatMode, int flag);
    void Load(const char* path);
    bool Save();
    int FindSection(const char* name);
    int FindKey(const char* section, const char* key);
    int ReadSection(const char* section, TStrList& out);
    bool WriteKey(const char* section, const char* key, const char* value);
    static bool IsSectionHeader(const std::string& line, std::string* name = nullptr);
    static bool IsBlankOrComment(const std::string& text);

    bool Scrambled() const { return scrambled_; }
    int ErrorCode() const { return errorCode_; }
    int ErrorClass() const { return errorClass_; }
    TStrList* Lines() { return lines_.get(); }

private:
    bool Fail(int code, int errorClass);

    bool scrambled_ = false;
    std::unique_ptr<TStrList> lines_;
    int flag_ = 0;
    int formatMode_ = 0;
    char path_[MAX_PATH] = {};
    bool modified_ = false;
    int errorCode_ = 0;
    int errorClass_ = 0;
};
