/*
 * Keeps a growable run of bytes with a zero byte after the last one, so the contents can also be
 * read as a C string. Writers work out the new end in 64 bits, have the block enlarged if needed,
 * and only then copy and update the length. Capacity is a whole multiple of the step, and sizes
 * beyond 32 bits throw CL_EXCEPCION_MEMORIA.
 */
#include "mailstorescan/buffers.h"

#include <cstring>

namespace {
constexpr uint32_t kDefaultStep = 10000;
} // namespace

CL_BUFFER::CL_BUFFER(uint32_t step)
    : data_(nullptr), length_(0), capacity_(step ? step : kDefaultStep),
      step_(step ? step : kDefaultStep) {
    data_ = static_cast<char*>(ReservarMemoriaExcepcion(capacity_));
    data_[0] = '\0';
}

CL_BUFFER::~CL_BUFFER() {
    LiberarMemoria(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

// Overwrites data_ without freeing it, so the caller must keep the old pointer, as Vaciar does. A
// custom step is replaced by the default.
void CL_BUFFER::Inicializar() {
    char* fresh = static_cast<char*>(ReservarMemoriaExcepcion(kDefaultStep));
    data_ = fresh;
    step_ = kDefaultStep;
    capacity_ = kDefaultStep;
    length_ = 0;
    data_[0] = '\0';
}

uint32_t CL_BUFFER::Longitud() {
    return length_;
}

uint32_t CL_BUFFER::Capacidad() {
    return capacity_;
}

// Leaves room for the terminator. With step 10000 and capacity 10000, length 9998 returns at once,
// 9999 still computes 10000, and 10000 gives 20000.
void CL_BUFFER::Crecer(uint64_t length) {
    if (length + 1 < capacity_)
        return;
    const uint64_t capacity = uint64_t{step_} * (length / step_ + 1);
    if (capacity > UINT32_MAX)
        throw CL_EXCEPCION_MEMORIA();
    data_ =
        static_cast<char*>(RedimensionarMemoriaExcepcion(data_, static_cast<uint32_t>(capacity)));
    capacity_ = static_cast<uint32_t>(capacity);
}

int CL_BUFFER::EstablecerLongitud(uint32_t length) {
    if (length < length_) {
        Eliminar(length, length_ - length);
        return 0;
    }
    Crecer(length);
    length_ = length;
    data_[length_] = '\0';
    return 0;
}

void CL_BUFFER::Reservar(uint32_t size) {
    if (capacity_ >= size)
        return;
    // Always rounds up past the request: with step 10000, a size of 20000 gives 30000.
    const uint64_t capacity = uint64_t{step_} * (size / step_ + 1);
    if (capacity > UINT32_MAX)
        throw CL_EXCEPCION_MEMORIA();
    data_ =
        static_cast<char*>(RedimensionarMemoriaExcepcion(data_, static_cast<uint32_t>(capacity)));
    capacity_ = static_cast<uint32_t>(capacity);
}

void CL_BUFFER::Vaciar() {
    // Small blocks are kept for reuse: with step 10000, a capacity of 40000 stays, while 50000 is
    // swapped for a default one.
    if (capacity_ < uint64_t{5} * step_) {
        length_ = 0;
        data_[0] = '\0';
        return;
    }
    // A fresh block first, so that a failure keeps the old one.
    char* old = data_;
    Inicializar();
    LiberarMemoria(old);
}

void CL_BUFFER::Anadir(const void* bytes, uint32_t count) {
    if (!bytes)
        return;
    // Summed in 64 bits so that 4294967290 + 10 is caught here instead of wrapping to 4.
    const uint64_t length = uint64_t{length_} + count;
    if (length >= UINT32_MAX)
        throw CL_EXCEPCION_MEMORIA();
    Crecer(length);
    std::memcpy(data_ + length_, bytes, count);
    length_ = static_cast<uint32_t>(length);
    data_[length_] = '\0';
}

void CL_BUFFER::EscribirEn(uint32_t position, const void* bytes, uint32_t count) {
    if (!bytes)
        return;
    const uint64_t end = uint64_t{position} + count;
    if (end >= UINT32_MAX)
        throw CL_EXCEPCION_MEMORIA();
    // Only a write past the end changes the length: with 10 bytes held, 5 bytes at position 8 make
    // it 13, while 2 bytes there leave it at 10.
    if (end > length_) {
        Crecer(end);
        length_ = static_cast<uint32_t>(end);
    }
    std::memcpy(data_ + position, bytes, count);
    data_[length_] = '\0';
}

int CL_BUFFER::Eliminar(uint32_t position, uint32_t count) {
    // A range reaching past the end is refused whole, not trimmed, and a zero count also gives -1.
    if (count == 0 || uint64_t{position} + count > length_)
        return -1;
    std::memmove(data_ + position, data_ + position + count, length_ - position - count);
    length_ -= count;
    data_[length_] = '\0';
    return 0;
}
