// MailHost.exe: a stand-in mail client for the extension's process tests. It loads
// MailStoreScan.dll from the folder of the mail product's PATH value, creates one extension
// object per context as the client does, serves the client callback over the folder-backed
// store, runs the lines of a script and writes one result line per step.
//
//   MailHost.exe <script> <results>
// Script lines:
//   install <context>          a new extension object, Install in that context
//   deliver|read|send <folder> each message of the folder through the last object's events
//                              (OnDelivery; OnRead; OnSubmit then OnWriteComplete)
//   release                    releases every object, newest first
//   pause <event>              writes "pause <event>", then waits (60 s at most) for the named
//                              event to be signalled: "go" or "timeout"
//   lock <mutex>               takes the named mutex, writes "locked" and stays until killed
//   scan <path>[;<path>...]    the last object's commands installed on a standard toolbar, the
//                              paths (".eml" messages, else folders) selected in the viewer
//                              and the scan button pressed: "scan <items> 0x<result>"
// Result lines: "<step> <message> 0x<result>" or "<step> 0x<result>".
#include "mailstorescan/exchext.h"

#include "KLTEXCOM.h"
#include "store_entry_ids.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Walk = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t);

// The callback of one message (or of none): the store root and the object.
class HostCallback : public IExchExtCallback {
public:
    std::string session = "C:\\Store";
    std::string store = "Personal";
    void* object = nullptr;
    struct Item {
        ULONG type;
        std::string id;
    };
    std::vector<Item> selection;

    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetVersion(ULONG* version, ULONG flags) override {
        if (!version)
            return E_INVALIDARG;
        *version = flags == EECBGV_GETBUILDVERSION ? 0x000D0000u | 2 : 0;
        return S_OK;
    }
    STDMETHODIMP GetWindow(HWND* w) override { return Fail(w); }
    STDMETHODIMP GetMenu(HMENU* m) override { return Fail(m); }
    STDMETHODIMP GetToolbar(ULONG, HWND* w) override { return Fail(w); }
    STDMETHODIMP GetSession(void** s, void** book) override {
        if (book)
            *book = nullptr;
        if (!s)
            return E_INVALIDARG;
        *s = const_cast<char*>(session.c_str());
        return S_OK;
    }
    STDMETHODIMP GetObject(void** s, void** o) override {
        if (s)
            *s = const_cast<char*>(store.c_str());
        if (!o)
            return E_INVALIDARG;
        *o = object;
        return object ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetSelectionCount(ULONG* n) override {
        if (n)
            *n = ULONG(selection.size());
        return S_OK;
    }
    STDMETHODIMP GetSelectionItem(ULONG i, ULONG* size, void** id, ULONG* type, char*, ULONG,
                                  ULONG*, ULONG) override {
        if (i >= selection.size() || !size || !id || !type)
            return E_FAIL;
        *size = ULONG(selection[i].id.size());
        *id = const_cast<char*>(selection[i].id.data());
        *type = selection[i].type;
        return S_OK;
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU* m, ULONG*, ULONG*, ULONG) override { return Fail(m); }
    STDMETHODIMP GetSharedExtsDir(char*, ULONG, ULONG) override { return E_FAIL; }
    STDMETHODIMP GetRecipients(void** l) override { return Fail(l); }
    STDMETHODIMP SetRecipients(void*) override { return E_FAIL; }
    STDMETHODIMP GetNewMessageSite(ULONG, void*, void*, void**, void**, void**, ULONG) override {
        return E_FAIL;
    }
    STDMETHODIMP RegisterModeless(void*, ULONG*) override { return E_FAIL; }
    STDMETHODIMP ChooseFolder(void**, void**, ULONG*, char*, ULONG, ULONG) override {
        return E_FAIL;
    }

private:
    template <class T> static HRESULT Fail(T* out) {
        if (out)
            *out = nullptr;
        return E_FAIL;
    }
};

// The viewer's selection of ";"-separated paths: ".eml" files are messages, others folders.
std::vector<HostCallback::Item> Selection(const std::string& paths) {
    HMODULE mapi = GetModuleHandleA("MAPI32.dll");
    if (!mapi)
        mapi = LoadLibraryA("MAPI32.dll");
    mailtest::StoreCalls calls;
    calls.openFolderByPath = reinterpret_cast<decltype(calls.openFolderByPath)>(
        GetProcAddress(mapi, "HrOpenFolderByPath@8"));
    calls.getOneProp =
        reinterpret_cast<decltype(calls.getOneProp)>(GetProcAddress(mapi, "HrGetOneProp@12"));
    calls.queryAllRows =
        reinterpret_cast<decltype(calls.queryAllRows)>(GetProcAddress(mapi, "HrQueryAllRows@24"));
    calls.freeRows =
        reinterpret_cast<decltype(calls.freeRows)>(GetProcAddress(mapi, "FreeProws@4"));
    calls.freeBuffer =
        reinterpret_cast<decltype(calls.freeBuffer)>(GetProcAddress(mapi, "MAPIFreeBuffer"));
    std::vector<HostCallback::Item> items;
    if (!calls.openFolderByPath || !calls.getOneProp || !calls.queryAllRows || !calls.freeRows ||
        !calls.freeBuffer)
        return items;
    std::istringstream list(paths);
    for (std::string path; std::getline(list, path, ';');) {
        bool message = path.size() > 4 && path.compare(path.size() - 4, 4, ".eml") == 0;
        size_t slash = path.rfind('\\');
        std::string id = message && slash != std::string::npos
                             ? mailtest::EntryIdOf(calls, path.substr(0, slash).c_str(),
                                                   path.c_str() + slash + 1)
                             : mailtest::EntryIdOf(calls, path.c_str());
        items.push_back({message ? 5u : 3u, id.empty() ? std::string("none") : id});
    }
    return items;
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string InstallFolder() {
    char buffer[261] = "";
    DWORD size = 260, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Mail Shield", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    if (RegQueryValueExA(key, "PATH", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
        buffer[0] = '\0';
    RegCloseKey(key);
    std::string folder = buffer;
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::ifstream script(argv[1]);
    std::ofstream results(argv[2], std::ios::trunc);
    if (!script || !results)
        return 2;
    // The message libraries the mail API stand-in loads stay resident for the whole process,
    // as a client's own runtime does: their one-time start-up state keeps its owner after the
    // extension unbinds its companions.
    dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_NODELETE);
    dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NODELETE);
    HMODULE extension = LoadLibraryA((InstallFolder() + "MailStoreScan.dll").c_str());
    if (!extension) {
        results << "load 0x" << std::hex << GetLastError() << "\n";
        return 3;
    }
    auto entry = reinterpret_cast<IExchExt* (*)()>(GetProcAddress(extension, "ExchEntryPoint"));
    auto walk = reinterpret_cast<Walk>(GetProcAddress(extension, "_Ex_ObtenerMensajesEnCarpeta"));
    if (!entry || !walk) {
        results << "exports missing\n";
        return 3;
    }
    std::vector<IExchExt*> objects;
    HostCallback callback;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string step, argument;
        words >> step;
        std::getline(words >> std::ws, argument);
        if (step == "install") {
            IExchExt* object = entry();
            if (!object) {
                results << "install null\n";
                continue;
            }
            objects.push_back(object);
            results << "install " << argument << " "
                    << Hex(object->Install(&callback, std::stoul(argument), 0)) << "\n";
        } else if (step == "deliver" || step == "read" || step == "send") {
            if (objects.empty())
                continue;
            IExchExtMessageEvents* messages = nullptr;
            IExchExtSessionEvents* session = nullptr;
            objects.back()->QueryInterface(IID_IExchExtMessageEvents,
                                           reinterpret_cast<void**>(&messages));
            objects.back()->QueryInterface(IID_IExchExtSessionEvents,
                                           reinterpret_cast<void**>(&session));
            // The folder's messages are listed first: an event may delete or move one.
            KltexWalk state;
            KltexMessageRef* ref = nullptr;
            auto W = [](const void* p) { return reinterpret_cast<intptr_t>(p); };
            for (intptr_t r = walk(W(argument.c_str()), 1, W(&state), W(&ref)); r == 0 && ref;
                 r = walk(W(argument.c_str()), 2, W(&state), W(&ref))) {
                callback.object = ref;
                HRESULT hr = S_FALSE;
                if (step == "deliver" && session)
                    hr = session->OnDelivery(&callback);
                else if (step == "read" && messages)
                    hr = messages->OnRead(&callback);
                else if (step == "send" && messages) {
                    messages->OnSubmit(&callback);
                    hr = messages->OnWriteComplete(&callback, 0);
                }
                results << step << " " << Hex(hr) << "\n";
                ref = nullptr;
            }
            walk(0, 3, W(&state), 0);
            callback.object = nullptr;
            if (messages)
                messages->Release();
            if (session)
                session->Release();
        } else if (step == "pause") {
            results << "pause " << argument << "\n";
            results.flush();
            HANDLE go = CreateEventA(nullptr, TRUE, FALSE, argument.c_str());
            bool signalled = go && WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
            if (go)
                CloseHandle(go);
            results << (signalled ? "go" : "timeout") << "\n";
        } else if (step == "lock") {
            HANDLE mutex = CreateMutexA(nullptr, FALSE, argument.c_str());
            DWORD w = mutex ? WaitForSingleObject(mutex, 60000) : WAIT_FAILED;
            results << (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? "locked" : "not locked")
                    << "\n";
            results.flush();
            for (;;)
                Sleep(1000);
        } else if (step == "scan") {
            if (objects.empty())
                continue;
            IExchExtCommands* commands = nullptr;
            objects.back()->QueryInterface(IID_IExchExtCommands,
                                           reinterpret_cast<void**>(&commands));
            callback.selection = Selection(argument);
            std::string viewed = "C:\\Store\\Inbox";
            callback.object = viewed.data();
            HRESULT hr = E_FAIL;
            if (commands) {
                UINT first = 1000;
                TBENTRY standard{nullptr, EETBID_STANDARD, 0, 0};
                commands->InstallCommands(&callback, nullptr, nullptr, &first, &standard, 1, 0);
                hr = commands->DoCommand(&callback, 1000); // the first command: scan
                commands->Release();
            }
            callback.object = nullptr;
            results << "scan " << callback.selection.size() << " " << Hex(hr) << "\n";
        } else if (step == "release") {
            while (!objects.empty()) {
                results << "release " << objects.back()->Release() << "\n";
                objects.pop_back();
            }
        }
        results.flush();
    }
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        (*it)->Release();
    return 0;
}
