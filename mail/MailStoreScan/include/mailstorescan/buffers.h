// CL_BUFFER, a growable byte buffer always terminated by a zero byte, and CL_BUFFER_FLUJO, a
// buffer with a position and a lock that the engine's "Tcp" virtual files read and write
// through its virtual slots. The slot order is part of that interface: no virtual destructor
// (the objects live on their owner's stack and are never deleted through a base pointer).
#pragma once

#include "mailstorescan/page_allocator.h"
#include "platform/win32.h"

#include <cstdint>

class CL_BUFFER {
public:
    explicit CL_BUFFER(uint32_t step = 0);
    ~CL_BUFFER();
    CL_BUFFER(const CL_BUFFER&) = delete;
    CL_BUFFER& operator=(const CL_BUFFER&) = delete;

    // Slots 0 to 5.
    virtual void Inicializar();
    virtual uint32_t Longitud();
    virtual int EstablecerLongitud(uint32_t length);
    virtual uint32_t Capacidad();
    virtual void Reservar(uint32_t size);
    virtual void Vaciar();

    void Anadir(const void* bytes, uint32_t count);
    void EscribirEn(uint32_t position, const void* bytes, uint32_t count);
    // 0, or -1 when count is 0 or the range passes the length.
    int Eliminar(uint32_t position, uint32_t count);
    const char* Datos() const { return data_; }
    char* Datos() { return data_; }
    uint32_t Paso() const { return step_; }

protected:
    // Makes room for length + 1 bytes; throws before any field changes.
    void Crecer(uint64_t length);

    char* data_;
    uint32_t length_;
    uint32_t capacity_;
    uint32_t step_;
};

class CL_BUFFER_FLUJO : public CL_BUFFER {
public:
    explicit CL_BUFFER_FLUJO(uint32_t step = 0);
    ~CL_BUFFER_FLUJO();

    // Slots 2 and 5 of the buffer are overridden; slots 6 to 11 follow. The slots the engine's
    // driver calls answer -1 rather than throw when memory runs out.
    int EstablecerLongitud(uint32_t length) override;
    void Vaciar() override;
    // Origin (low 16 bits): 0 start, 1 position, 2 end. 0 or -1 (position kept).
    virtual int Posicionar(int32_t offset, uint32_t origin);
    virtual int Leer(void* destination, uint32_t count, uint32_t* read);
    // Only while the open flag is 1; else -1 and nothing changes.
    virtual int Escribir(const void* bytes, uint32_t count);
    virtual uint32_t Posicion();
    virtual uint32_t Tamano();
    virtual int EstablecerTamano(uint32_t size);

    void Abrir() { open_ = 1; }
    void Cerrar() { open_ = 0; }
    uint32_t Abierto() const { return open_; }

private:
    uint32_t position_;
    char name_[204];
    uint32_t open_;
    CRITICAL_SECTION lock_;
};
