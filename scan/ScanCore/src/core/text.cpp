#include "core/text.h"

namespace scancore {

Text ToUtf8(const Text& text, UINT) {
    return text;
}
Text FromUtf8(const Text& text, UINT) {
    return text;
}
bool ModuleFolder(HMODULE, Text&) {
    return false;
}
Text AppendBackslash(const Text& text) {
    return text;
}
Text JoinPath(const Text& a, const Text&) {
    return a;
}
bool IsTextValid(const char*, size_t) {
    return false;
}
Text ComputerName() {
    return "<UNKNOWN>";
}
Text UserName() {
    return "<UNKNOWN>";
}
DWORD CurrentProcessId() {
    return 0;
}
bool IsNtPlatform() {
    return true;
}
bool Is64BitSystem() {
    return false;
}
Text Win32ErrorText(DWORD) {
    return {};
}
bool TempFileIn(const Text&, Text&) {
    return false;
}
bool TempFile(Text&, Text&) {
    return false;
}
bool MailClientReady() {
    return false;
}
bool MapiPresent() {
    return false;
}

} // namespace scancore
