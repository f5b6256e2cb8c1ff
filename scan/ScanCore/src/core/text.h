// Text and system helpers of the scanning library. Texts are UTF-8 inside the library
// (std::string); the ANSI and OEM code pages are met only at its edges.
#pragma once

#include "platform/win32.h"

#include <string>

namespace scancore {

using Text = std::string;

// Longest computer and user names kept (bytes, terminator included).
inline constexpr DWORD kComputerNameLimit = 127;
inline constexpr DWORD kUserNameLimit = 128;
// Longest temporary folder TempFile accepts (characters).
inline constexpr DWORD kTempFolderLimit = 246;
// Prefix of the temporary files the library makes.
inline constexpr char kTempPrefix[] = "qmc";

// Code page text to UTF-8 through UTF-16. A double-NUL list is converted string by string; a
// string that fails to convert is kept as it was.
Text ToUtf8(const Text& text, UINT codePage = CP_ACP);
// UTF-8 to the code page; undecodable input comes back unchanged.
Text FromUtf8(const Text& text, UINT codePage = CP_ACP);

// Drive and folder of the module's file (the program's when module is null), ending with "\",
// in the ANSI code page as the system gives it.
bool ModuleFolder(HMODULE module, Text& out);
// Appends "\" unless the text already ends with one (multibyte aware).
Text AppendBackslash(const Text& text);
// a + "\" (unless a ends with one) + b; a when either is empty.
Text JoinPath(const Text& a, const Text& b);
// Readable and NUL-terminated within n bytes.
bool IsTextValid(const char* text, size_t n = MAX_PATH);

// The system facts below are read once per process and kept (a failure too).
Text ComputerName(); // "<UNKNOWN>" on failure
Text UserName();     // the user of the thread that asked first, "<UNKNOWN>" on failure
DWORD CurrentProcessId();
bool IsNtPlatform();
bool Is64BitSystem();
// Forgets the kept system facts, so that a test can read them again from another machine.
void ForgetSystemFacts();

// "Error: <code>" then ": " and the system's text when it has one.
Text Win32ErrorText(DWORD code);

// A new temporary file with the prefix "qmc" in the folder (UTF-8 in, UTF-8 name out).
bool TempFileIn(const Text& folder, Text& out);
// The same in the system's temporary folder, the name in UTF-8 and in the ANSI code page.
bool TempFile(Text& outUtf8, Text& outAnsi);

// A mail client usable through MAPI is configured; "MAPI32.dll" can be loaded.
bool MailClientReady();
bool MapiPresent();

} // namespace scancore
