#include "mailstorescan/page_allocator.h"

#include "virtual_memory.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kMinimumReservation = 102400;
constexpr uint64_t kHeader = 4;

// The bytes committed for a request: twice what it needs, within the reservation, so that a
// buffer growing in small steps finds the next steps already committed (what lies past the
// request stays unused by the caller; committing pages already committed is harmless).
uint64_t CommitFor(uint64_t size, uint64_t reservation) {
    const uint64_t wanted = 2 * (size + kHeader);
    return wanted < reservation + kHeader ? wanted : reservation + kHeader;
}

char* Base(void* block) {
    return static_cast<char*>(block) - kHeader;
}

uint32_t StoredSize(const void* block) {
    uint32_t size;
    std::memcpy(&size, static_cast<const char*>(block) - kHeader, sizeof size);
    return size;
}

// A reservation recorded as `reservation` bytes with `size` + 4 committed; null when either
// fails or the size does not fit the 32-bit header. The address space taken is the recorded
// size plus the header, so that a request of up to the recorded size always fits.
void* NewBlock(uint64_t reservation, uint64_t size) {
    if (reservation > UINT32_MAX || size > reservation)
        return nullptr;
    char* base = static_cast<char*>(mailmem::Reserve(reservation + kHeader));
    if (!base)
        return nullptr;
    if (!mailmem::Commit(base, CommitFor(size, reservation))) {
        mailmem::Release(base, reservation + kHeader);
        return nullptr;
    }
    const uint32_t stored = static_cast<uint32_t>(reservation);
    std::memcpy(base, &stored, sizeof stored);
    return base + kHeader;
}

} // namespace

void* ReservarMemoria(uint32_t size) {
    const uint64_t reservation =
        size <= kMinimumReservation ? kMinimumReservation : 2 * uint64_t{size};
    return NewBlock(reservation, size);
}

void* RedimensionarMemoria(void* block, uint32_t size) {
    if (!block)
        return ReservarMemoria(size);
    const uint64_t reservation = StoredSize(block);
    if (uint64_t{size} + kHeader <= reservation)
        return mailmem::Commit(Base(block), CommitFor(size, reservation)) ? block : nullptr;
    uint64_t moved = 8 * reservation;
    if (2 * uint64_t{size} > moved)
        moved = 2 * uint64_t{size};
    if (moved > UINT32_MAX || !mailmem::Commit(Base(block), reservation + kHeader))
        return nullptr;
    // The pages move with their contents where the system can; otherwise a copy.
    if (char* base = static_cast<char*>(
            mailmem::Move(Base(block), reservation + kHeader, moved + kHeader))) {
        if (mailmem::Commit(base, CommitFor(size, moved))) {
            const uint32_t stored = static_cast<uint32_t>(moved);
            std::memcpy(base, &stored, sizeof stored);
            return base + kHeader;
        }
        // Cannot happen without memory pressure; the old contents are still at the front.
        mailmem::Release(base, moved + kHeader);
        return nullptr;
    }
    void* fresh = NewBlock(moved, size);
    if (!fresh)
        return nullptr;
    std::memcpy(Base(fresh), Base(block), reservation);
    const uint32_t stored = static_cast<uint32_t>(moved);
    std::memcpy(Base(fresh), &stored, sizeof stored);
    mailmem::Release(Base(block), reservation + kHeader);
    return fresh;
}

void LiberarMemoria(void* block) {
    if (block)
        mailmem::Release(Base(block), StoredSize(block) + kHeader);
}

uint32_t TamanoReserva(const void* block) {
    return block ? StoredSize(block) : 0;
}

void* ReservarMemoriaExcepcion(uint32_t size) {
    void* block = ReservarMemoria(size);
    if (!block) {
        std::fputs(">>> Memoria insuficiente para MALLOC\n", stdout);
        throw CL_EXCEPCION_MEMORIA();
    }
    return block;
}

void* RedimensionarMemoriaExcepcion(void* block, uint32_t size) {
    void* moved = RedimensionarMemoria(block, size);
    if (!moved) {
        std::fputs(">>> Memoria insuficiente para REALLOC\n", stdout);
        throw CL_EXCEPCION_MEMORIA();
    }
    return moved;
}
