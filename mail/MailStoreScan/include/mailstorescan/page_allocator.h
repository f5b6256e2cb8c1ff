// The page allocator of the extension's buffers: every block is a reservation of its own (at
// least 102,400 bytes) of which only the requested size plus a 4-byte header is committed. The
// header holds the reservation size; the caller's pointer is the address behind it.
#pragma once

#include <cstdint>

// Thrown by the buffers when memory runs out.
class CL_EXCEPCION_MEMORIA {};

void* ReservarMemoria(uint32_t size);
// Grows inside the reservation when it can; otherwise moves to a reservation of eight times the
// old one (or twice the size, when more) and keeps the old block on failure. Null allocates.
void* RedimensionarMemoria(void* block, uint32_t size);
void LiberarMemoria(void* block);
// As above, but a failure writes a line to standard output and throws CL_EXCEPCION_MEMORIA.
void* ReservarMemoriaExcepcion(uint32_t size);
void* RedimensionarMemoriaExcepcion(void* block, uint32_t size);
// The reservation size kept in a block's header.
uint32_t TamanoReserva(const void* block);
