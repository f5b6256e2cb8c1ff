/*
 * Adds a read and write position, a name and an open flag to the growable buffer, giving it
 * file-like behaviour. Seeking, reading, writing and resizing run under a critical section, and
 * exceptions from the base class while writing or resizing become -1. Reads and writes both
 * advance the one shared position, so a reader must seek back to see what was just written.
 */
#include "mailstorescan/buffers.h"

#include <cstring>

namespace {

// Leaves the critical section on every way out of a scope, including the early -1 returns.
class Hold {
public:
    explicit Hold(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
    ~Hold() { LeaveCriticalSection(lock_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

} // namespace

CL_BUFFER_FLUJO::CL_BUFFER_FLUJO(uint32_t step) : CL_BUFFER(step), position_(0), open_(0) {
    name_[0] = '\0';
    InitializeCriticalSection(&lock_);
}

CL_BUFFER_FLUJO::~CL_BUFFER_FLUJO() {
    position_ = 0;
    name_[0] = '\0';
    open_ = 0;
    DeleteCriticalSection(&lock_);
}

int CL_BUFFER_FLUJO::EstablecerLongitud(uint32_t length) {
    Hold hold(&lock_);
    try {
        // The qualified name reaches the base version; an unqualified call would come back to this
        // method.
        CL_BUFFER::EstablecerLongitud(length);
    } catch (...) {
        return -1;
    }
    // Shrinking may leave the position beyond the new end, so it is pulled back to it.
    if (position_ > length_)
        position_ = length_;
    return 0;
}

void CL_BUFFER_FLUJO::Vaciar() {
    position_ = 0;
    name_[0] = '\0';
    open_ = 0;
    CL_BUFFER::Vaciar();
}

int CL_BUFFER_FLUJO::Posicionar(int32_t offset, uint32_t origin) {
    Hold hold(&lock_);
    int64_t target;
    // Only the low 16 bits select the origin: 0 is the start, 1 the current position, 2 the end.
    switch (origin & 0xFFFF) {
    case 0:
        target = offset;
        break;
    case 1:
        target = int64_t{position_} + offset;
        break;
    case 2:
        // From the end, only backward moves within the contents pass: with length 100, -30 gives
        // 70, while 1 and -101 are refused.
        if (offset > 0 || -int64_t{offset} > length_)
            return -1;
        target = int64_t{length_} + offset;
        break;
    default:
        return -1;
    }
    if (target < 0 || target > length_)
        return -1;
    position_ = static_cast<uint32_t>(target);
    return 0;
}

int CL_BUFFER_FLUJO::Leer(void* destination, uint32_t count, uint32_t* read) {
    Hold hold(&lock_);
    const uint32_t left = position_ < length_ ? length_ - position_ : 0;
    const uint32_t n = count < left ? count : left;
    if (n && destination)
        std::memcpy(destination, data_ + position_, n);
    // A null destination consumes nothing and reports 0 bytes; reading at the end also succeeds
    // with 0.
    position_ += destination ? n : 0;
    if (read)
        *read = destination ? n : 0;
    return 0;
}

int CL_BUFFER_FLUJO::Escribir(const void* bytes, uint32_t count) {
    Hold hold(&lock_);
    if (open_ != 1 || (!bytes && count))
        return -1;
    try {
        EscribirEn(position_, bytes, count);
    } catch (...) {
        return -1;
    }
    // Cannot wrap, because EscribirEn throws when the end would reach UINT32_MAX.
    position_ += count;
    return 0;
}

uint32_t CL_BUFFER_FLUJO::Posicion() {
    return position_;
}

uint32_t CL_BUFFER_FLUJO::Tamano() {
    return Longitud();
}

int CL_BUFFER_FLUJO::EstablecerTamano(uint32_t size) {
    return EstablecerLongitud(size);
}
