// Stand-in for the management agent's utility library. The agent folder is the folder above
// this library's "Common" folder; the registrations are kept there in AgentRegistrations.ini
// (sections "Plugins.<protection>" name=path, "Subscriptions.<protection>" type=1, "Versions"
// product=version), replaced whole through a temporary file, and every call is appended to
// AgentCalls.log ("<export>|<arguments>") so that tests in other processes can read the order.
// The immediate-update calls answer what a test wrote in section "UpdateNow" of that file:
// "result", "first" and "second" for VQ_UpdateNowEx, "plain" for VQ_UpdateNow (0 when absent).
#include "module_folder.h"
#include "standin_control.h"

#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

standin::Controls g_controls;

std::string AgentFolder() {
    std::string own = standin::own_folder(); // ...\Common\.
    if (own.size() > 7 && _stricmp(own.substr(own.size() - 7).c_str(), "Common\\") == 0)
        return own.substr(0, own.size() - 7);
    return own;
}

std::string RegistrationsFile() {
    return AgentFolder() + "AgentRegistrations.ini";
}

void Log(const std::string& line) {
    std::string path = AgentFolder() + "AgentCalls.log";
    HANDLE f = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD put = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(f);
}

// Writes (or deletes with a null value) one key of the registrations through a copy renamed
// over the file.
bool Store(const std::string& section, const char* key, const char* value) {
    std::string path = RegistrationsFile();
    std::string temp = path + ".tmp";
    DeleteFileA(temp.c_str());
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !CopyFileA(path.c_str(), temp.c_str(), FALSE))
        return false;
    if (!WritePrivateProfileStringA(section.c_str(), key, value, temp.c_str()) &&
        value != nullptr) {
        DeleteFileA(temp.c_str());
        return false;
    }
    if (GetFileAttributesA(temp.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true; // deleting from a file that never existed
    return MoveFileExA(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// Common head of every export: counts, obeys the test's decision, logs the call.
bool Enter(const char* name, const std::string& arguments, int& answer) {
    standin::Decision d = g_controls.enter(name);
    g_controls.record(name, arguments);
    Log(std::string(name) + "|" + arguments);
    if (d.fail) {
        answer = -1;
        return false;
    }
    if (d.answer) {
        answer = static_cast<int>(*d.answer);
        return false;
    }
    return true;
}

std::string Text(const char* t) {
    return t ? t : "(null)";
}

} // namespace

extern "C" {

int VQ_AddPlugin(const char* protection, const char* name, const char* path) {
    int answer = 0;
    if (!Enter("VQ_AddPlugin", Text(protection) + "|" + Text(name) + "|" + Text(path), answer))
        return answer;
    if (!protection || !*protection || !name || !*name || !path || !*path)
        return -1;
    return Store(std::string("Plugins.") + protection, name, path) ? 0 : -1;
}

int VQ_RemovePlugin(const char* protection, const char* name) {
    int answer = 0;
    if (!Enter("VQ_RemovePlugin", Text(protection) + "|" + Text(name), answer))
        return answer;
    if (!protection || !name)
        return -1;
    return Store(std::string("Plugins.") + protection, name, nullptr) ? 0 : -1;
}

int VQ_AddPolicyTypeSuscription(const char* protection, const char* type) {
    int answer = 0;
    if (!Enter("VQ_AddPolicyTypeSuscription", Text(protection) + "|" + Text(type), answer))
        return answer;
    if (!protection || !type || !*type)
        return -1;
    return Store(std::string("Subscriptions.") + protection, type, "1") ? 0 : -1;
}

int VQ_RemovePolicyTypeSuscription(const char* protection, const char* type) {
    int answer = 0;
    if (!Enter("VQ_RemovePolicyTypeSuscription", Text(protection) + "|" + Text(type), answer))
        return answer;
    if (!protection || !type)
        return -1;
    return Store(std::string("Subscriptions.") + protection, type, nullptr) ? 0 : -1;
}

int VQ_SetVersion(const char* product, const char* version) {
    int answer = 0;
    if (!Enter("VQ_SetVersion", Text(product) + "|" + Text(version), answer))
        return answer;
    if (!product || !version)
        return -1;
    return Store("Versions", product, version) ? 0 : -1;
}

int VQ_ScanStateEvent(const char* protection, const char* scanId, uint32_t state) {
    int answer = 0;
    if (!Enter("VQ_ScanStateEvent",
               Text(protection) + "|" + Text(scanId) + "|" + std::to_string(state), answer))
        return answer;
    return 0;
}

int VQ_SendReport() {
    int answer = 0;
    if (!Enter("VQ_SendReport", "", answer))
        return answer;
    return 0;
}

// The agent's lookup of a registered plug-in: 0 and the path, 2 when not registered, 3 for
// bad arguments or a buffer too small.
int VQ_GetPluginPath(const char* protection, const char* name, char* buffer, unsigned size) {
    if (!protection || !name || !buffer || size == 0)
        return 3;
    char value[MAX_PATH + 1] = "";
    GetPrivateProfileStringA((std::string("Plugins.") + protection).c_str(), name, "", value,
                             sizeof value, RegistrationsFile().c_str());
    if (!value[0])
        return 2;
    if (std::strlen(value) + 1 > size)
        return 3;
    std::memcpy(buffer, value, std::strlen(value) + 1);
    return 0;
}

// The immediate update: the result and the two values the test set.
DWORD VQ_UpdateNowEx(DWORD* first, DWORD* second) {
    int answer = 0;
    if (!Enter("VQ_UpdateNowEx", "", answer))
        return static_cast<DWORD>(answer);
    const std::string file = RegistrationsFile();
    if (first)
        *first = GetPrivateProfileIntA("UpdateNow", "first", 0, file.c_str());
    if (second)
        *second = GetPrivateProfileIntA("UpdateNow", "second", 0, file.c_str());
    return GetPrivateProfileIntA("UpdateNow", "result", 0, file.c_str());
}

DWORD VQ_UpdateNow() {
    int answer = 0;
    if (!Enter("VQ_UpdateNow", "", answer))
        return static_cast<DWORD>(answer);
    return GetPrivateProfileIntA("UpdateNow", "plain", 0, RegistrationsFile().c_str());
}

int AgentLocalUtils_TestControl(int command, const char* name, long long value, char* buffer,
                                unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
