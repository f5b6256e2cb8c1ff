// vrxscs stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxscs.h"

#include "recorder.h"
#include "sigfile.h"
#include "traces.h"
#include "platform/win32.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Plays the cleaning library against the real machine while g_rec notes the calls and supplies
// their answers. In the calls that do real work, a non-zero answer from g_rec ends them before
// anything is touched. SCSUpdateSystem stores the traces of a signature file per handle,
// SCSDetectSystemMalwareTraces hands the present ones to a callback, and SCSCompleteMalwareClean,
// called from inside that callback, finds the trace again through g_reported. So the update must
// come before the walk, and a trace can be cleaned only while its callback runs. g_tracesMutex
// guards both maps and is not held during callbacks. Registry, restore and hive calls give fixed
// answers.
vrx::Recorder g_rec;

// The trace section of each handle's last signature file, and the traces handed to a walk's
// callback that a complete clean may be given (by their data record).
std::mutex g_tracesMutex;
std::map<void*, std::vector<vrx::TraceEntry>> g_traces;
std::map<const ScsTraceData*, vrx::TraceEntry> g_reported;

// The hive a location starts with, and the rest after its backslash; null for another start.
HKEY split_hive(const std::string& location, std::string& rest) {
    static const std::pair<const char*, HKEY> hives[] = {
        {"HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", HKEY_CURRENT_USER},  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKU", HKEY_USERS},          {"HKEY_USERS", HKEY_USERS},
        {"HKCR", HKEY_CLASSES_ROOT},  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
    size_t slash = location.find('\\');
    // A hive name with nothing after its backslash is refused too, so an empty rest, which would
    // mean the whole hive, does not reach the registry calls.
    if (slash == std::string::npos || slash + 1 >= location.size())
        return nullptr;
    std::string head = location.substr(0, slash);
    for (const auto& [name, hive] : hives)
        if (lstrcmpiA(head.c_str(), name) == 0) {
            // The hive name is matched without regard to case: "hklm\Software\X" gives
            // HKEY_LOCAL_MACHINE and the rest "Software\X". The rest is written only on a match.
            rest = location.substr(slash + 1);
            return hive;
        }
    return nullptr;
}

// A registry value's key path and name (the text after the last backslash).
bool split_value(const std::string& path, std::string& key, std::string& value) {
    size_t slash = path.rfind('\\');
    // "Software\Run\Foo" splits into the key "Software\Run" and the value "Foo". A value directly
    // under the hive has no backslash left here and is refused, as is a path that ends in one, so
    // the default value of a key cannot be named.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size())
        return false;
    key = path.substr(0, slash);
    value = path.substr(slash + 1);
    return true;
}

// Whether the trace is present in the machine.
bool trace_present(const vrx::TraceEntry& e) {
    if (e.traceClass == vrx::kTraceFile || e.traceClass == vrx::kTraceProcessFile)
        return GetFileAttributesA(e.location.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::string rest, keyPath, value;
    HKEY hive = split_hive(e.location, rest);
    if (!hive)
        return false;
    bool isValue = e.traceClass == vrx::kTraceRegistryValue;
    if (isValue && !split_value(rest, keyPath, value))
        return false;
    // For a value the parent key is opened, for a key the key itself. Any failure to open, denied
    // access included, counts as not present.
    HKEY key;
    if (RegOpenKeyExA(hive, (isValue ? keyPath : rest).c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return false;
    // For a key trace the successful open is already the proof. For a value the query passes no
    // buffers, so it only asks whether the name exists.
    bool found = !isValue || RegQueryValueExA(key, value.c_str(), nullptr, nullptr, nullptr,
                                              nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

// Removes a trace; true when it is gone (also when it went away meanwhile).
bool remove_trace(const vrx::TraceEntry& e) {
    if (e.traceClass == vrx::kTraceFile || e.traceClass == vrx::kTraceProcessFile)
        return DeleteFileA(e.location.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    std::string rest, keyPath, value;
    HKEY hive = split_hive(e.location, rest);
    if (!hive)
        return false;
    if (e.traceClass == vrx::kTraceRegistryKey) {
        LSTATUS r = RegDeleteTreeA(hive, rest.c_str());
        if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) {
            // The answer of this second delete is not looked at: the tree delete above has already
            // decided the result.
            RegDeleteKeyA(hive, rest.c_str());
            return true;
        }
        return false;
    }
    if (!split_value(rest, keyPath, value))
        return false;
    HKEY key;
    LSTATUS r = RegOpenKeyExA(hive, keyPath.c_str(), 0, KEY_SET_VALUE, &key);
    // A missing parent key means the value is gone as well, which is a success. Other open errors,
    // such as denied access, are failures because the value may still be there.
    if (r == ERROR_FILE_NOT_FOUND)
        return true;
    if (r != ERROR_SUCCESS)
        return false;
    r = RegDeleteValueA(key, value.c_str());
    RegCloseKey(key);
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

// The trace a complete clean was given, when it is one a walk reported and still holds.
bool reported_trace(void* file, vrx::TraceEntry& out) {
    // The entry is copied out under the lock, so the caller can do the slow removal without
    // holding it. The pointer serves only as a map key and is not read through, which lets a clean
    // pass in any file word.
    std::lock_guard<std::mutex> lock(g_tracesMutex);
    auto it = g_reported.find(static_cast<const ScsTraceData*>(file));
    if (it == g_reported.end())
        return false;
    out = it->second;
    return true;
}

// A key that names the item during one clean: the path folded into four words.
void key_of(const std::string& path, uint32_t key[4]) {
    uint64_t h = 1469598103934665603ull;
    // Reading the bytes as unsigned char keeps values above 127 from being sign-extended into the
    // upper bits of the hash. The multiplication wraps at 64 bits by design of the unsigned type.
    // The path is taken byte for byte, so the same file spelled in another case gets another key.
    for (unsigned char c : path)
        h = (h ^ c) * 1099511628211ull;
    key[0] = uint32_t(h);
    key[1] = uint32_t(h >> 32);
    key[2] = uint32_t(path.size());
    // The constant last word means that a key is not all zeros, whatever the path.
    key[3] = 1;
}

// The file an autostart command names: the quoted text, else up to the first blank.
std::string command_file(const std::string& command) {
    // For "C:\a b.exe" /x in quotes, the closing quote is at 11 and the 10 characters from 1 are
    // taken, blank included. Without a closing quote the rest of the text is used. An unquoted
    // command ends at its first blank, and an empty one gives an empty name, which autostart_files
    // drops.
    if (!command.empty() && command[0] == '"') {
        size_t end = command.find('"', 1);
        return command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return command.substr(0, command.find(' '));
}

// The files of the autostart values of the machine and of the current user.
std::vector<std::string> autostart_files() {
    std::vector<std::string> files;
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key;
        if (RegOpenKeyExA(hive, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            continue;
        // The bound keeps the loop finite even if the enumeration keeps answering errors other
        // than "no more items", since those are skipped and not treated as the end.
        for (DWORD i = 0; i < 1024; ++i) {
            char name[256], data[1024];
            // Both lengths are in-out parameters that the call overwrites, so they must be set
            // anew for each value. One byte of data is held back for the terminator added below.
            DWORD nameLength = sizeof name, dataSize = sizeof data - 1, type = 0;
            LONG e = RegEnumValueA(key, i, name, &nameLength, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &dataSize);
            if (e == ERROR_NO_MORE_ITEMS)
                break;
            // Values too large for the buffers come back as an error and are passed over, like
            // those that are not strings.
            if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
                continue;
            // Registry strings need not be stored with a terminating zero, and command_file reads
            // the data as a C string.
            data[dataSize] = 0;
            std::string file = command_file(data);
            if (!file.empty())
                files.push_back(file);
        }
        RegCloseKey(key);
    }
    return files;
}

// The images of the processes running in the machine, each once; the caller's own image is not
// among them.
std::vector<std::string> process_images() {
    std::vector<std::string> images;
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes))
        return images;
    // The call reports bytes, not entries: 16 bytes are 4 ids. The vector is cut to the filled
    // part, at most 4096 ids.
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        // The caller is left out by its process id, not by its path.
        if (id == GetCurrentProcessId())
            continue;
        // The limited query right is enough for reading the image name and is granted for more
        // processes than the full one. A process that cannot be opened is left out.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (!process)
            continue; // gone meanwhile
        char path[MAX_PATH] = {};
        DWORD size = sizeof path;
        // On return, size holds the length of the path without its terminator, which is what the
        // string below needs.
        if (QueryFullProcessImageNameA(process, 0, path, &size) && size > 0) {
            std::string image(path, size);
            bool known = false;
            // Paths are compared without regard to case, so several processes of one program give
            // one entry, in the order first seen.
            for (const std::string& i : images)
                known = known || lstrcmpiA(i.c_str(), image.c_str()) == 0;
            if (!known)
                images.push_back(image);
        }
        CloseHandle(process);
    }
    return images;
}

// Takes the first line equal to `line` out of the cookie list at `path`: the list is written
// anew beside itself, flushed and renamed over the old one. True when the line is gone.
bool remove_cookie_line(const std::string& path, const std::string& line) {
    // All three share modes are given so that the list can be read while another program has it
    // open for writing or deleting.
    HANDLE in = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // the list went away: nothing left
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(in);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The next line starts after the line feed. A last line without one ends at the end of the
        // text, which also ends the loop.
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string current = text.substr(at, (end == std::string::npos ? text.size() : end) - at);
        // The carriage return is dropped only for the comparison. With the text "a\r\nb\r\n" and
        // the line "a", end is 2 and next is 3, so three characters are erased and "b\r\n" stays.
        if (!current.empty() && current.back() == '\r')
            current.pop_back();
        if (current == line) {
            text.erase(at, next - at);
            // The temporary file lies in the same folder, so the rename stays on one volume. The
            // process id keeps two processes from writing to the same temporary file.
            std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
            HANDLE out =
                CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (out == INVALID_HANDLE_VALUE)
                return false;
            DWORD put = 0;
            // An emptied list needs no write, just the flush of the new empty file. A short write
            // counts as a failure, so an incomplete copy does not replace the list.
            bool written =
                (text.empty() || (WriteFile(out, text.data(), DWORD(text.size()), &put, nullptr) &&
                                  put == text.size())) &&
                FlushFileBuffers(out);
            // The file was opened without sharing, so it must be closed before it can be renamed
            // or deleted.
            CloseHandle(out);
            if (!written || !MoveFileExA(temp.c_str(), path.c_str(),
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                DeleteFileA(temp.c_str());
                return false;
            }
            // Only the first match is taken out; an equal line further down stays.
            return true;
        }
        at = next;
    }
    return true; // no such line (any more)
}

} // namespace

extern "C" {

void* SCSInitializePurgixSystem(void* reserved, int flags) {
    return g_rec.create("SCSInitializePurgixSystem",
                        vrx::word(reserved) + " " + std::to_string(flags));
}

int SCSFreePurgixSystem(void* handle) {
    int r = g_rec.destroy("SCSFreePurgixSystem", handle);
    if (r == 0) {
        // The stored traces go with the handle, but only after a successful free. A refused free
        // leaves them in place.
        std::lock_guard<std::mutex> lock(g_tracesMutex);
        g_traces.erase(handle);
    }
    return r;
}

int SCSUpdateSystem(void* handle, void* file, int type) {
    int r = g_rec.update("SCSUpdateSystem", handle, file, type);
    if (r != 0)
        return r;
    // The trace section of the new file (none when the file is not a signature file).
    std::vector<vrx::TraceEntry> traces;
    std::string bytes;
    vrx::SigFile parsed;
    // The file is read and parsed before the lock is taken. Any step that fails leaves traces
    // empty, and the call still answers 0.
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (f && vrx::read_all(*f, bytes) &&
        vrx::parse_sigfile(bytes.data(), bytes.size(), parsed) == vrx::SigStatus::ok)
        if (const vrx::SigPart* part = parsed.part(vrx::kPartTraces))
            traces = vrx::parse_trace_entries(part->data);
    std::lock_guard<std::mutex> lock(g_tracesMutex);
    // The old list is replaced, not extended, so an update with a file that has no trace section
    // clears what an earlier one stored.
    g_traces[handle] = std::move(traces);
    return 0;
}

int SCSSetConfigInt(void* handle, int item, int value) {
    return g_rec.set_int("SCSSetConfigInt", handle, item, value);
}

int SCSSetConfigString(void* handle, int item, const char* text, int length) {
    return g_rec.set_text("SCSSetConfigString", handle, item, text, length);
}

int SCSGetLastError(void* handle) {
    return g_rec.last_error("SCSGetLastError", handle);
}

int SCSDetectMalwareTrace(void* handle, void* file, void* result) {
    int r =
        g_rec.call("SCSDetectMalwareTrace", handle, vrx::word(file) + " " + vrx::word(result), 148);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int SCSCompleteMalwareClean(void* handle, void* file, void* callback, void* context) {
    int r = g_rec.call("SCSCompleteMalwareClean", handle,
                       vrx::word(file) + " " + vrx::word(callback) + " " + vrx::word(context), 0);
    if (r != 0)
        return r;
    vrx::TraceEntry trace;
    // This test must come before as_virtual_file: during a walk the file word may be a
    // ScsTraceData instead of a virtual file.
    if (reported_trace(file, trace))
        return remove_trace(trace) ? 0 : g_rec.set_error(handle, 5);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    // A virtual file without a path may stand for one cookie: its info texts then name the list
    // and the line. Both must be there, otherwise nothing is changed and the answer is 0.
    if (f && f->path.empty()) {
        auto list = f->info_text.find(vrx::kInfoCookieList);
        auto line = f->info_text.find(vrx::kInfoCookieLine);
        if (list != f->info_text.end() && line != f->info_text.end() &&
            !remove_cookie_line(list->second, line->second))
            return g_rec.set_error(handle, 5);
    }
    if (!f || f->path.empty()) // nothing (more) on a disk to take away
        return 0;
    ScsCleanItem item{};
    item.type = 1;
    key_of(f->path, item.key);
    item.refs[0] = file;
    auto announce = reinterpret_cast<ScsItemCallback>(callback);
    // The callback is asked before the delete, because afterwards the file could no longer be
    // kept. A refusal answers 0, as a success does.
    if (announce && announce(3, &item, context) != 0)
        return 0; // the caller keeps the file
    if (!DeleteFileA(f->path.c_str()))
        return g_rec.set_error(handle, 5);
    // Sent only once the file is really gone; the answer is ignored, since nothing is left to
    // decide.
    if (announce)
        announce(1, &item, context);
    return 0;
}

int SCSDetectProcessAndRegistryPaths(void* handle, void* callback, void* context) {
    int r = g_rec.call("SCSDetectProcessAndRegistryPaths", handle,
                       vrx::word(callback) + " " + vrx::word(context), 0);
    if (r != 0 || !callback)
        return r;
    std::vector<std::string> files = process_images();
    for (std::string& f : autostart_files())
        files.push_back(std::move(f));
    auto call = reinterpret_cast<ScsTraceCallback>(callback);
    for (size_t i = 0; i < files.size(); ++i) {
        ScsTraceRecord record{};
        record.size = sizeof record;
        // With 3 files the callback sees 33, 66 and 100. An empty list skips the loop, so there is
        // no division by zero.
        record.percentage = int32_t((i + 1) * 100 / files.size());
        record.name = files[i].c_str();
        if (call(2, &record, context) == 0)
            break;
    }
    return 0;
}

int SCSDetectSystemMalwareTraces(void* handle, void* callback, void* context) {
    int r = g_rec.call("SCSDetectSystemMalwareTraces", handle,
                       vrx::word(callback) + " " + vrx::word(context), 0);
    if (r != 0 || !callback)
        return r;
    std::vector<vrx::TraceEntry> found;
    {
        // The walk works on its own copy, so an update of the handle from inside the callback does
        // not disturb it.
        std::lock_guard<std::mutex> lock(g_tracesMutex);
        auto it = g_traces.find(handle);
        if (it != g_traces.end())
            found = it->second;
    }
    // Filtering comes before the first callback, so the percentages count only the traces that
    // will be reported.
    std::erase_if(found, [](const vrx::TraceEntry& e) { return !trace_present(e); });
    auto call = reinterpret_cast<ScsTraceCallback>(callback);
    for (size_t i = 0; i < found.size(); ++i) {
        ScsTraceData data{};
        data.size = sizeof data;
        data.kind = found[i].kind;
        // Cuts a longer name to 63 characters and always ends it with a zero.
        lstrcpynA(data.name, found[i].name.c_str(), sizeof data.name);
        ScsTraceRecord record{};
        record.size = sizeof record;
        record.percentage = int32_t((i + 1) * 100 / found.size());
        record.name = found[i].location.c_str();
        record.traceClass = found[i].traceClass;
        record.traceData = &data;
        {
            std::lock_guard<std::mutex> lock(g_tracesMutex);
            // The address of the local record is the ticket for a clean. It must be entered before
            // the callback and taken out right after, because the next round or an unrelated
            // object may occupy the same address.
            g_reported[&data] = found[i];
        }
        // The lock is released here because a clean made from the callback takes it again in
        // reported_trace, and std::mutex cannot be locked twice by one thread.
        int goOn = call(0, &record, context);
        {
            std::lock_guard<std::mutex> lock(g_tracesMutex);
            g_reported.erase(&data);
        }
        if (goOn == 0)
            break;
    }
    return 0;
}

// There is no restart here to run an operation at: not available (1, last error 50).
int SCSSetOperationOnReboot(void* handle, void* file, void* callback, void* context) {
    int r =
        g_rec.call("SCSSetOperationOnReboot", handle,
                   vrx::word(file) + " " + vrx::word(callback) + " " + vrx::word(context), 1, 50);
    return r;
}

// The pointers are only recorded as words; nothing is written through them, so the caller's output
// stays as it was.
int SCSGetRegistryInfo(void* handle, void* a2, void* a3, void* a4) {
    int r = g_rec.call("SCSGetRegistryInfo", handle,
                       vrx::word(a2) + " " + vrx::word(a3) + " " + vrx::word(a4), 50, 50);
    return r;
}

int SCSGetSecurityDescriptor(void* handle, int type, void* item, void* buffer, void* length,
                             int reserved, int size) {
    int r = g_rec.call("SCSGetSecurityDescriptor", handle,
                       std::to_string(type) + " " + vrx::word(item) + " " + vrx::word(buffer) +
                           " " + vrx::word(length) + " " + std::to_string(reserved) + " " +
                           std::to_string(size),
                       50, 50);
    return r;
}

int SCSStoreRegistryInfo(void* handle, void* a2, void* a3) {
    int r = g_rec.call("SCSStoreRegistryInfo", handle, vrx::word(a2) + " " + vrx::word(a3), 50, 50);
    return r;
}

int SCSRestoreRegistryInfo(void* handle, void* a2, void* a3) {
    int r =
        g_rec.call("SCSRestoreRegistryInfo", handle, vrx::word(a2) + " " + vrx::word(a3), 50, 50);
    return r;
}

void* SCSRestoreInit(void* handle, void* a2, void* a3) {
    return g_rec.token("SCSRestoreInit", handle, vrx::word(a2) + " " + vrx::word(a3));
}

int SCSRestore(void* handle, void* restore, void* a3) {
    int r = g_rec.call("SCSRestore", handle, vrx::word(restore) + " " + vrx::word(a3), 0);
    return r;
}

int SCSRestoreEnd(void* handle, void* restore) {
    int r = g_rec.call("SCSRestoreEnd", handle, vrx::word(restore), 0);
    return r;
}

// A null path is recorded as "(null)", since a std::string must not be built from a null pointer.
void* SCSHiveInitialize(void* handle, const char* path, void* a3) {
    return g_rec.token("SCSHiveInitialize", handle,
                       std::string(path ? path : "(null)") + " " + vrx::word(a3));
}

int SCSHiveFinalize(void* handle, void* hive) {
    int r = g_rec.call("SCSHiveFinalize", handle, vrx::word(hive), 0);
    return r;
}

// Answers "no more entries" at once, so a search loop ends before its first SCSHiveFindNext.
int SCSHiveFindFirst(void* handle, void* hive, void* a3, void* a4) {
    int r = g_rec.call("SCSHiveFindFirst", handle,
                       vrx::word(hive) + " " + vrx::word(a3) + " " + vrx::word(a4), 3, 3);
    return r;
}

int SCSHiveFindNext(void* handle, void* hive, void* a3) {
    int r = g_rec.call("SCSHiveFindNext", handle, vrx::word(hive) + " " + vrx::word(a3), 3, 3);
    return r;
}

int SCSHiveFindClose(void* handle, void* hive) {
    int r = g_rec.call("SCSHiveFindClose", handle, vrx::word(hive), 0);
    return r;
}

int SCSHiveGetInfoInt(void* handle, void* hive, int item, int* value) {
    int r =
        g_rec.call("SCSHiveGetInfoInt", handle,
                   vrx::word(hive) + " " + std::to_string(item) + " " + vrx::word(value), 50, 50);
    return r;
}

int SCSHiveGetInfoString(void* handle, void* hive, int item, char* buffer, int size) {
    int r = g_rec.call("SCSHiveGetInfoString", handle,
                       vrx::word(hive) + " " + std::to_string(item) + " " + vrx::word(buffer) +
                           " " + std::to_string(size),
                       50, 50);
    // The text is emptied whatever the answer was, so a caller that ignores the code reads an
    // empty string and not stale bytes.
    if (buffer && size > 0)
        buffer[0] = 0;
    return r;
}

int vrxscs_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_rec.controls.control(command, name, value, buffer, size);
}

} // extern "C"
