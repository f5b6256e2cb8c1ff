// Child of the manager's process tests, on the parent's machine root, through QuarManager.dll:
//   qm_child list <file>   writes "<identifier> <file name> <folder>" per stored element
//                          into the Windows path <file>
//   qm_child save <path>   quarantines the file at <path> (the scanner's detection) and deletes
//                          the original once the element is saved
//   qm_child remove <uuid> removes the stored element
//   qm_child set <id> <n>  sets the integer setting <id> to <n>
//   qm_child restore <uuid> restores the stored element to its own folder
//   qm_child update <uuid> replaces the stored element by an updated copy (user flag 1)
//   qm_child pack <path>   writes one pack of the short reports of every unanalysed element
// Exit code 0 on success, else the failing result code's low byte or 1.
#include "mgc_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Finalises the manager either way (a refused call leaves nothing behind), then exits with
// the finalisation's result after success, else the refusal's low byte or `otherwise`.
static int Done(qmtest::Mgc& m, int r, int otherwise) {
    int f = m.Finalize();
    return r == 0 ? f : (r & 0xff ? r & 0xff : otherwise);
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    qmtest::Mgc m;
    if (!m.Load())
        return 3;
    if (int r = m.Initialize(3, qmtest::kStoreFolder)) {
        printf("init %d\n", r);
        return 1;
    }
    if (strcmp(argv[1], "save") == 0) {
        void* e = m.Create();
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = argv[2];
        c.filedata.relation = 1;
        c.filedata.engine_data.engine = 1;
        c.filedata.engine_data.engine_version = "9.9";
        void* comp = e ? m.AddComponent(e, &c) : nullptr;
        if (!comp)
            return 6;
        m.CommitComponent(comp);
        m.CloseComponent(comp);
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        strncpy(info.location, argv[2], sizeof(info.location) - 1);
        info.details.location_kind = 4;
        info.source = 5;
        UUID id{};
        int r = m.Save(e, &info, &id);
        m.Close(e);
        if (r == 0)
            DeleteFileA(argv[2]);
        return r == 0 ? m.Finalize() : 7;
    }
    if (strcmp(argv[1], "remove") == 0) {
        UUID id{};
        if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(argv[2]), &id) != RPC_S_OK)
            return 2;
        return Done(m, m.Remove(&id), 8);
    }
    if (strcmp(argv[1], "restore") == 0 || strcmp(argv[1], "update") == 0) {
        UUID id{};
        if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(argv[2]), &id) != RPC_S_OK)
            return 2;
        if (argv[1][0] == 'r') {
            char place[1040] = {};
            return Done(m, m.Restore(&id, place, sizeof(place)), 10);
        }
        void* u = m.InitUpdate(&id, 1);
        if (!u)
            return 11;
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        info.details.location_kind = 4;
        info.source = 5;
        info.user_flag = 1;
        int r = m.CommitUpdate(u, &info);
        return m.Close(u) == 0 && r == 0 ? m.Finalize() : 12;
    }
    if (strcmp(argv[1], "pack") == 0) {
        // The owner's key lives in memory only: each process sets it.
        m.SetConfigString(5, "owner public key text");
        m.SetConfigInt(6, 1024);
        void* p = m.PackFirst(3, 1000, argv[2]);
        if (!p)
            return 13;
        return m.PackClose(p) == 0 ? m.Finalize() : 13;
    }
    if (strcmp(argv[1], "set") == 0 && argc > 3)
        return m.SetConfigInt(uint32_t(strtoul(argv[2], nullptr, 0)),
                              uint32_t(strtoul(argv[3], nullptr, 0))) == 0
                   ? m.Finalize()
                   : 9;
    if (strcmp(argv[1], "list") != 0)
        return 2;
    std::string text;
    qmtest::Filter f;
    UUID id{};
    intptr_t h = m.FindFirstQE(f.bytes, &id);
    while (h != -1) {
        void* e = m.Open(&id);
        QELEMENT_SUMMARY_INFO s{};
        s.size = sizeof(s);
        if (!e || m.GetSummaryInfo(e, &s) != 0)
            return 4;
        text += qmtest::IdText(id) + " " + s.file_name + " " + s.folder + "\n";
        m.Close(e);
        if (m.FindNextQE(h, &id) != 0)
            break;
    }
    if (h != -1)
        m.FindQEClose(h);
    HANDLE o = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    bool ok = o != INVALID_HANDLE_VALUE &&
              (text.empty() || WriteFile(o, text.data(), DWORD(text.size()), &n, nullptr));
    if (o != INVALID_HANDLE_VALUE)
        CloseHandle(o);
    return ok ? m.Finalize() : 5;
}
