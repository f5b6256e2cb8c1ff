// Child of the element process tests, on the parent's machine root:
//   qe_child summary <uuid> <name>  succeeds when the stored element's file name is <name>
//   qe_child restore <uuid>   restores it and prints the place it went to
//   qe_child remove <uuid>    removes it
//   qe_child save <path>      quarantines the file at <path> (source 5) and saves the element
// Exit code 0 on success, else 1 (the result code is printed).
#include "container_store.h"
#include "element.h"
#include "test_host.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    if (strcmp(argv[1], "save") == 0) {
        qetest::TestHost host;
        qelement::ContainerStore store(host);
        auto e = qelement::QuarantineElement::CreateNew(host, store);
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = argv[2];
        c.filedata.relation = qelement::kTrigger;
        c.filedata.engine_data.engine = 32;
        c.filedata.engine_data.engine_version = "1.0";
        qelement::ComponentHandle* h = e->AddComponent(&c);
        if (!h)
            return 1;
        e->CommitComponent(h);
        e->CloseComponent(h);
        QELEMENT_INFO info = qetest::ElementInfo(argv[2], 5);
        QELEMENT_ENVIRONMENT env = qetest::Environment();
        int r = e->Save(&info, &env, nullptr);
        printf("%d\n", r);
        return r == 0 ? 0 : 1;
    }
    UUID id{};
    if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(argv[2]), &id) != RPC_S_OK)
        return 2;
    qetest::TestHost host;
    qelement::ContainerStore store(host);
    auto e = qelement::QuarantineElement::OpenExisting(host, store, id);
    if (!e->IsUsable()) {
        printf("not found\n");
        return 1;
    }
    if (strcmp(argv[1], "summary") == 0) {
        QELEMENT_SUMMARY_INFO s{};
        s.size = sizeof(s);
        int r = e->FillSummary(&s);
        printf("%d %s %s\n", r, s.file_name, s.digest);
        return r == 0 && argc > 3 && strcmp(s.file_name, argv[3]) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "remove") == 0)
        return e->Remove() == 0 ? 0 : 1;
    if (strcmp(argv[1], "restore") == 0) {
        char place[1040] = {};
        int r = e->Restore(host.restore_folder, place, sizeof(place), false);
        printf("%d %s\n", r, place);
        return r == 0 ? 0 : 1;
    }
    return 2;
}
