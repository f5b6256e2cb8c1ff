/*
 * Builds the function table through which a plug-in reaches the connection and the engine. The
 * slot number is the whole contract: the plug-in picks a function by index and has to call it with
 * that function's real signature. Handles, addresses and sizes travel as pointer-sized integers
 * and are cast back just before the engine call. Functions that take a filter find the connection
 * through the DataFilter behind it.
 */
#include "stream_callbacks.h"

#include "plugins.h"

#include "engine_access/engine_access.h"

#include <cstdint>

namespace ircscan {
namespace {

using W = EA_WORD;

// Every context gets the address of this one word, so it is shared by all connections.
uint32_t g_status_word = 0; // IRC connections have no status: always 0

// The record a MIME or packed walk fills: its size first, then the kind of the item found.
struct FoundItem {
    uint32_t size = sizeof(FoundItem);
    uint32_t kind = 0;
    uint32_t reserved = 0;
};
// Three 32-bit fields without padding; size tells the engine this length, so a new field changes
// both.
static_assert(sizeof(FoundItem) == 12);

W Word(const FoundItem* item) {
    return reinterpret_cast<W>(item);
}

// An item of kind 0 or 2 is no usable part.
void SetFound(const FoundItem& item, int* found) {
    // Kind 1 answers 1, kinds 0 and 2 answer 0. A search that writes nothing also answers 0, as
    // the item starts with kind 0.
    if (found)
        *found = item.kind != 0 && item.kind != 2 ? 1 : 0;
}

// The pointer must be the DataFilter that Send stored in the context; a void pointer carries no
// type to check.
Connection* ConnectionOf(void* filter) {
    return filter ? &static_cast<DataFilter*>(filter)->connection() : nullptr;
}

// 0 and 1: the host value of the run.
W HostValue4(void* filter, W, W, W) {
    Connection* c = ConnectionOf(filter);
    return c ? c->host_value : 0;
}
W HostValue2(void* filter, W) {
    Connection* c = ConnectionOf(filter);
    return c ? c->host_value : 0;
}
W Nothing(W, W) {
    return 0;
}
// 3 to 5: no stream object to open as a virtual file, nor one to close.
W NoStreamOpen4(void*, W, W, W) {
    return 0;
}
W NoStreamOpen3(void*, W, W) {
    return 0;
}
W NoStreamClose(void*, W, W) {
    return 0;
}

// 6 to 11: the MIME and packed walks, each over the engine's first, next and close.
using FirstFn = void* (*)(void*, W, W, W);
using NextFn = void* (*)(void*, W, W);
using CloseFn = int (*)(void*, W);

// The engine function is a template argument, so each walk becomes a plain function of its own
// that fits a table slot. With the flag at 0 the found output is left untouched.
template <FirstFn first> W First(W valid, W engine, W file, W last, int* found) {
    if (!valid)
        return 0;
    FoundItem item;
    const W h =
        reinterpret_cast<W>(first(reinterpret_cast<void*>(engine), file, Word(&item), last));
    SetFound(item, found);
    return h;
}
// The unnamed argument is accepted and ignored; it keeps found in the fifth place, as in First.
template <NextFn next> W Next(W valid, W engine, W search, W, int* found) {
    if (!valid)
        return 0;
    FoundItem item;
    const W h = reinterpret_cast<W>(next(reinterpret_cast<void*>(engine), search, Word(&item)));
    SetFound(item, found);
    return h;
}
template <CloseFn close> W Close(W valid, W engine, W search) {
    // A refused close answers 0, unlike the virtual-file reads below, which answer -1.
    return valid ? close(reinterpret_cast<void*>(engine), search) : 0;
}

// 12 to 17: the virtual-file reads.
W Valid(W valid) {
    return valid ? 0 : -1;
}
W FileLength(W valid, W engine, W file) {
    return valid ? AS_VFFilelength(reinterpret_cast<void*>(engine), file) : -1;
}
W Seek(W valid, W engine, W file, W offset, W origin) {
    return valid ? AS_VFSeek(reinterpret_cast<void*>(engine), file, offset, origin) : -1;
}
W Read(W valid, W engine, W file, W buffer, W size, W done) {
    return valid ? AS_VFRead(reinterpret_cast<void*>(engine), file, buffer, size, done) : -1;
}
W InfoInt(W valid, W engine, W file, W item, W value) {
    return valid ? AS_VFGetInfoInt(reinterpret_cast<void*>(engine), file, item, value) : -1;
}
W InfoText(W valid, W engine, W file, W item, W buffer, W size) {
    if (!valid)
        return -1;
    void* e = reinterpret_cast<void*>(engine);
    // One special item number asks for the information text; other values go on to the MIME read
    // as its third argument.
    if (item == kStreamTextItem)
        return AS_VFGetInfoString(e, file, 1, buffer, size);
    return FSS_MIMERead(e, file, item, buffer, size);
}

int StreamText(void* filter, char* buffer, int size) {
    if (!filter || !buffer || size <= 0)
        return -1;
    buffer[0] = 0;
    return 0;
}
int StreamClose(void* filter) {
    Connection* c = ConnectionOf(filter);
    if (!c)
        return -1;
    // The plug-in's stream close ends the whole connection, both sides at once.
    c->CloseBoth();
    return 0;
}

// Erases the signature so that functions with different parameters share one array; a caller casts
// back before the call.
template <class F> AnyFn Any(F f) {
    return reinterpret_cast<AnyFn>(reinterpret_cast<void*>(f));
}

} // namespace

void FillStreamCallbacks(ContextoPluginAMW& c) {
    // The position here is the slot number: the MIME walk fills 6 to 8, the packed walk 9 to 11
    // and InfoText is 17. Moving an entry breaks the plug-in's calls without a compile error.
    const AnyFn table[18] = {
        Any(HostValue4),
        Any(HostValue2),
        Any(Nothing),
        Any(NoStreamOpen4),
        Any(NoStreamOpen3),
        Any(NoStreamClose),
        Any(First<FSS_FindFirstMIME>),
        Any(Next<FSS_FindNextMIME>),
        Any(Close<FSS_FindCloseMIME>),
        Any(First<FSS_FindFirstPacked>),
        Any(Next<FSS_FindNextPacked>),
        Any(Close<FSS_FindClosePacked>),
        Any(Valid),
        Any(FileLength),
        Any(Seek),
        Any(Read),
        Any(InfoInt),
        Any(InfoText),
    };
    for (int i = 0; i < 18; ++i)
        c.stream[i] = table[i];
    c.text = StreamText;
    c.stream_close = StreamClose;
    c.status = &g_status_word;
}

} // namespace ircscan
