// The page allocator's reservations, the buffer's growth and emptying, the stream's seeks,
// reads and writes, out-of-memory, and the slot order of the stream's virtual operations.
#include "mailstorescan/buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A request up to 102400 bytes reserves 102400, and a larger one reserves twice its size, so
// 102401 gives 204802. Resizing keeps the block while it fits and otherwise moves the contents.
TEST(MailPageAllocator, ReservationSizesAndMoves) {
    struct Case {
        uint32_t size;
        uint32_t reservation;
    } cases[] = {{1, 102400}, {102400, 102400}, {102401, 204802}, {500000, 1000000}};
    for (const Case& c : cases) {
        void* block = ReservarMemoria(c.size);
        ASSERT_NE(block, nullptr) << c.size;
        EXPECT_EQ(TamanoReserva(block), c.reservation) << c.size;
        std::memset(block, 0x5A, c.size); // every requested byte is writable
        LiberarMemoria(block);
    }
    // Freeing null is allowed and does nothing.
    LiberarMemoria(nullptr);

    char* block = static_cast<char*>(ReservarMemoria(100));
    std::memcpy(block, "kept", 5);
    // The limit for staying in place lies four bytes below the reservation: 102396 returns the
    // same block and 102397 moves it.
    EXPECT_EQ(RedimensionarMemoria(block, 102396), block) << "inside the reservation";
    // After a move the old pointer must not be used again; the test goes on with the returned one.
    char* moved = static_cast<char*>(RedimensionarMemoria(block, 102397));
    ASSERT_NE(moved, nullptr);
    // Eight times the old reservation, 8 * 102400, which here is more than twice the requested
    // size.
    EXPECT_EQ(TamanoReserva(moved), 819200u);
    EXPECT_STREQ(moved, "kept");
    moved[102396] = 1;
    // Eight times 819200 is 6553600, less than twice the request, so the reservation becomes
    // 8000000.
    char* big = static_cast<char*>(RedimensionarMemoria(moved, 4000000));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(TamanoReserva(big), 8000000u) << "twice the size when more than eight times";
    EXPECT_STREQ(big, "kept");
    // On failure the result is null and the old block is still owned by the caller, so the result
    // must not be assigned over the only pointer to it.
    EXPECT_EQ(RedimensionarMemoria(big, 0xFFFFFF00u), nullptr) << "too big for the header";
    EXPECT_STREQ(big, "kept") << "the old block stays";
    LiberarMemoria(big);

    void* fresh = RedimensionarMemoria(nullptr, 10);
    EXPECT_EQ(TamanoReserva(fresh), 102400u);
    LiberarMemoria(fresh);
    // The throwing variant reports the same failure as an exception, which the buffer class passes
    // on.
    EXPECT_THROW(ReservarMemoriaExcepcion(0xFFFFFF00u), CL_EXCEPCION_MEMORIA);
}

TEST(MailBuffer, GrowthEditingAndEmptying) {
    // Capacity grows in blocks of 10000 and must hold the terminator too: 9999 bytes fit in 10000,
    // while exactly 10000 need 20000.
    struct Growth {
        uint32_t appended;
        uint32_t capacity;
    } growth[] = {{9999, 10000}, {10000, 20000}, {10001, 20000}, {19999, 20000}, {20000, 30000}};
    for (const Growth& g : growth) {
        CL_BUFFER buffer;
        std::vector<char> bytes(g.appended, 'x');
        buffer.Anadir(bytes.data(), g.appended);
        EXPECT_EQ(buffer.Capacidad(), g.capacity) << g.appended;
        EXPECT_EQ(buffer.Longitud(), g.appended);
        EXPECT_EQ(buffer.Datos()[g.appended], '\0');
    }

    // The argument sets the block size, so capacities here are multiples of 16.
    CL_BUFFER text(16);
    text.Anadir("hello world", 11);
    // A null source adds nothing, even with a length other than zero.
    text.Anadir(nullptr, 5);
    EXPECT_STREQ(text.Datos(), "hello world");
    EXPECT_EQ(text.Eliminar(5, 6), 0);
    EXPECT_STREQ(text.Datos(), "hello");
    // Removing nothing is refused, and so is a range past the end: 3 + 3 is more than the five
    // characters left. The text stays as it was.
    EXPECT_EQ(text.Eliminar(2, 0), -1);
    EXPECT_EQ(text.Eliminar(3, 3), -1);
    // A write that starts inside and runs past the end lengthens the text from five to six; the
    // next one, wholly inside, keeps what follows it.
    text.EscribirEn(3, "p!!", 3);
    EXPECT_STREQ(text.Datos(), "help!!");
    text.EscribirEn(0, "J", 1);
    EXPECT_STREQ(text.Datos(), "Jelp!!");
    EXPECT_EQ(text.EstablecerLongitud(2), 0);
    EXPECT_STREQ(text.Datos(), "Je");
    // Setting a longer length grows the buffer: 40 characters and a terminator need three blocks
    // of 16, so 48.
    EXPECT_EQ(text.EstablecerLongitud(40), 0);
    EXPECT_EQ(text.Longitud(), 40u);
    EXPECT_EQ(text.Capacidad(), 48u);
    text.Reservar(100);
    EXPECT_EQ(text.Capacidad(), 112u);
    // Asking for less than is already reserved changes nothing; Reservar does not shrink.
    text.Reservar(50);
    EXPECT_EQ(text.Capacidad(), 112u);

    // Emptying keeps a capacity of 40000 but cuts one of 50000 back to a single block of 10000, so
    // a buffer that was once large does not hold its memory.
    struct Emptying {
        uint32_t reserve;
        uint32_t capacityAfter;
    } emptying[] = {{39999, 40000}, {49999, 10000}};
    for (const Emptying& e : emptying) {
        CL_BUFFER buffer;
        buffer.Reservar(e.reserve);
        buffer.Anadir("abc", 3);
        buffer.Vaciar();
        EXPECT_EQ(buffer.Capacidad(), e.capacityAfter) << e.reserve;
        EXPECT_EQ(buffer.Longitud(), 0u);
        EXPECT_STREQ(buffer.Datos(), "");
    }
}

// The exception must leave length, capacity and contents as they were, so a caller that catches it
// can go on using the buffer.
TEST(MailBuffer, OutOfMemoryThrowsAndKeepsTheBuffer) {
    CL_BUFFER buffer;
    buffer.Anadir("abc", 3);
    EXPECT_THROW(buffer.Reservar(0xFFFFFF00u), CL_EXCEPCION_MEMORIA);
    EXPECT_THROW(buffer.EstablecerLongitud(0xFFFFFF00u), CL_EXCEPCION_MEMORIA);
    EXPECT_THROW(buffer.EscribirEn(0xFFFFFF00u, "x", 1), CL_EXCEPCION_MEMORIA);
    EXPECT_EQ(buffer.Longitud(), 3u);
    EXPECT_EQ(buffer.Capacidad(), 10000u);
    EXPECT_STREQ(buffer.Datos(), "abc");

    CL_BUFFER_FLUJO stream(10000);
    stream.Abrir();
    // EstablecerLongitud throws for the same size; the stream's own operation turns the failure
    // into -1.
    EXPECT_EQ(stream.EstablecerTamano(0xFFFFFF00u), -1) << "the driver's slots do not throw";
    EXPECT_EQ(stream.Tamano(), 0u);
}

TEST(MailStream, SeeksReadsAndWrites) {
    CL_BUFFER_FLUJO stream(10000);
    stream.Anadir("0123456789abcdef", 16);
    // The rows run in order, each from the position the one before left. Origin 0 is the start, 1
    // the current position, 2 the end, so -6 from 16 gives 10. A refused seek does not move. For
    // 0x10000 the low 16 bits alone count as the origin, hence position 3.
    struct Seek {
        int32_t offset;
        uint32_t origin;
        int result;
        uint32_t position;
    } seeks[] = {
        {0, 2, 0, 16},  {1, 2, -1, 16},     {-16, 2, 0, 0},  {-17, 2, -1, 0},
        {16, 0, 0, 16}, {17, 0, -1, 16},    {-1, 0, -1, 16}, {-6, 1, 0, 10},
        {7, 1, -1, 10}, {3, 0x10000, 0, 3}, {0, 3, -1, 3},
    };
    for (const Seek& s : seeks) {
        EXPECT_EQ(stream.Posicionar(s.offset, s.origin), s.result) << s.offset << "," << s.origin;
        EXPECT_EQ(stream.Posicion(), s.position) << s.offset << "," << s.origin;
    }

    char out[32] = "";
    // Starts at a value no read here returns, so a call that failed to set it would be noticed.
    uint32_t read = 99;
    EXPECT_EQ(stream.Leer(out, 4, &read), 0);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(out, 4), "3456");
    // Seven characters are already behind the position, so a request for 100 returns the remaining
    // 9 and still succeeds.
    EXPECT_EQ(stream.Leer(out, 100, &read), 0);
    EXPECT_EQ(read, 9u);
    EXPECT_EQ(std::string(out, 9), "789abcdef");
    EXPECT_EQ(stream.Leer(out, 4, &read), 0);
    EXPECT_EQ(read, 0u) << "at the end";

    // Seeking and reading work on a stream that was not opened, but writing needs Abrir first.
    EXPECT_EQ(stream.Escribir("XY", 2), -1) << "not open";
    EXPECT_EQ(stream.Tamano(), 16u);
    EXPECT_EQ(stream.Posicion(), 16u);
    stream.Abrir();
    ASSERT_EQ(stream.Posicionar(14, 0), 0);
    // Three bytes at position 14 replace "ef" and add one, so the length grows from 16 to 17.
    EXPECT_EQ(stream.Escribir("XYZ", 3), 0);
    EXPECT_EQ(stream.Posicion(), 17u);
    EXPECT_STREQ(stream.Datos(), "0123456789abcdXYZ");

    ASSERT_EQ(stream.Posicionar(10, 0), 0);
    // Cutting the stream below the current position pulls the position back to the new end.
    EXPECT_EQ(stream.EstablecerTamano(0), 0);
    EXPECT_EQ(stream.Posicion(), 0u);
    EXPECT_EQ(stream.Tamano(), 0u);

    stream.Anadir("abc", 3);
    // Emptying the stream closes it as well, so it must be opened again before the next write.
    stream.Vaciar();
    EXPECT_EQ(stream.Abierto(), 0u);
    EXPECT_EQ(stream.Tamano(), 0u);
}

// The slot a virtual member function occupies (Itanium ABI: 1 + byte offset in the table).
template <class F> size_t Slot(F function) {
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } r;
    static_assert(sizeof r == sizeof function);
    std::memcpy(&r, &function, sizeof r);
    return (r.pointer - 1) / sizeof(void*);
}

// Code that calls through the table by position depends on this order. Since Inicializar must be
// slot 0, a virtual function or destructor declared ahead of it would shift the others and fail
// here.
TEST(MailStream, VirtualSlotOrder) {
    const size_t slots[] = {
        Slot(&CL_BUFFER_FLUJO::Inicializar),
        Slot(&CL_BUFFER_FLUJO::Longitud),
        Slot(&CL_BUFFER_FLUJO::EstablecerLongitud),
        Slot(&CL_BUFFER_FLUJO::Capacidad),
        Slot(&CL_BUFFER_FLUJO::Reservar),
        Slot(&CL_BUFFER_FLUJO::Vaciar),
        Slot(&CL_BUFFER_FLUJO::Posicionar),
        Slot(&CL_BUFFER_FLUJO::Leer),
        Slot(&CL_BUFFER_FLUJO::Escribir),
        Slot(&CL_BUFFER_FLUJO::Posicion),
        Slot(&CL_BUFFER_FLUJO::Tamano),
        Slot(&CL_BUFFER_FLUJO::EstablecerTamano),
    };
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i], i);
}

} // namespace
