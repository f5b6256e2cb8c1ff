// Child of the element process tests, on the parent's machine root:
//   qe_child summary <uuid> <name>  succeeds when the stored element's file name is <name>
//   qe_child restore <uuid>   restores it and prints the place it went to
// Exit code 0 on success, else 1 (the result code is printed).
#include "container_store.h"
#include "element.h"
#include "test_host.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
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
    if (strcmp(argv[1], "restore") == 0) {
        char place[1040] = {};
        int r = e->Restore(host.restore_folder, place, sizeof(place), false);
        printf("%d %s\n", r, place);
        return r == 0 ? 0 : 1;
    }
    return 2;
}
