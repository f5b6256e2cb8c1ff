// Fuzz target of the update channel block: the input is what another process left in channel
// 1's mapping (the block, the reserved bytes and the reader slots; the rest of the page is 0).
// Then a reader of this process enters and leaves, and an updater takes the channel without
// waiting and lets it go. Nothing may crash or hang, the updater always lowers the flag, and
// the counts no process could have left are reset.
#include "channel_block.h"
#include "engine.h"
#include "support/machine_root.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// One machine root and one set of channels for the whole run, with a second view of channel
// 1 through which the input is written, as another process would write it.
struct Channels {
    testsupport::TempRoot root;
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;

    Channels() {
        if (engineaccess::CreateUpdateChannels() != 0)
            std::abort();
        mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\ENGINEACCESS_USH_MEM1");
        if (mapping)
            view = static_cast<unsigned char*>(MapViewOfFile(
                mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, engineaccess::kChannelBytes));
        if (!view)
            std::abort();
    }
    ~Channels() {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        engineaccess::CloseUpdateChannels();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace engineaccess;
    static Channels channels;
    size_t n = size < kChannelBytes ? size : kChannelBytes;
    if (n > 0)
        std::memcpy(channels.view, data, n);
    std::memset(channels.view + n, 0, kChannelBytes - n);

    EnterUpdateChannel(1);
    LeaveUpdateChannel(1);

    UpdateTimes times;
    times.mutexWaitMs = 0;
    times.usersWaitMs = 0;
    times.windUpMs = 0;
    int result = BeginChannelUpdate(1, times);
    if (result == kOk)
        EndChannelUpdate(1, false);
    else if (result != kUsersStayed)
        std::abort(); // the mutex is free in this process: nothing else may keep it

    auto* block = reinterpret_cast<UpdateChannelBlock*>(channels.view);
    auto* slots = reinterpret_cast<ReaderSlot*>(channels.view + kChannelSlotsOffset);
    if (block->updateFlag != 0 || block->users < 0 || block->users > kMaxReaders)
        std::abort();
    for (int i = 0; i < kReaderSlots; ++i)
        if (slots[i].pid < 0 || slots[i].count < 0 || slots[i].count > kMaxReaders)
            std::abort();
    return 0;
}
