// Fuzz target of the shell's readers of outside bytes: the input as a selection block (CIDA)
// whose lists and items are split and decoded, and as a shortcut file read through liblnk
// (from a memory file, so no disk is touched).
#include "shell/shell_link.h"
#include "shell/shell_pidl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void items_of(const winlayer::IdBytes& list) {
    winlayer::IdBytes terminated = list;
    terminated.push_back(0);
    terminated.push_back(0);
    std::vector<winlayer::ByteView> items;
    if (!winlayer::split_list(winlayer::ByteView(terminated.data(), terminated.size()), items))
        __builtin_trap(); // read_cida only hands out well-formed lists
    for (const winlayer::ByteView& id : items) {
        winlayer::ShellItem item;
        if (winlayer::decode_item(id, item) && item.kind != winlayer::ShellItem::Root &&
            item.kind != winlayer::ShellItem::Drive && winlayer::encode_item(item).empty())
            __builtin_trap(); // what decodes encodes again
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    winlayer::Cida cida;
    if (winlayer::read_cida(winlayer::ByteView(data, size), cida)) {
        items_of(cida.folder);
        for (const auto& list : cida.items)
            items_of(list);
    }
    size_t length = 0;
    winlayer::list_length(winlayer::ByteView(data, size), 0, length);

    static int fd = memfd_create("lnk", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    winlayer::LinkData link;
    winlayer::read_lnk_file("/proc/self/fd/" + std::to_string(fd), "C:\\Links", link);
    return 0;
}
