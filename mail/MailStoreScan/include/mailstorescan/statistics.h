// The mail statistics file "estd.dat": twelve u32 (version 0x10000, then the counters) in the
// mail shield's folder, updated read-modify-write under the mutex "estd.lck" and rewritten
// atomically.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kStatisticsVersion = 0x10000;

class CEstadisticas {
public:
    // Adds counters 1 to 11 (index 0 is ignored) into the file.
    void GuardarContadores(const uint32_t counters[12]);
    // The file's record (zeros where it is missing or short).
    void Leer(uint32_t record[12]);
    // Rewrites the file with the version and zero counters; true when done.
    bool Resetear();
    // <PATH of the mail shield key, else Path of the setup key>\estd.dat; empty when neither.
    static std::string PathFichero();
};

extern "C" void* ObtenerEstadisticas(void* destination);
extern "C" int ResetearEstadisticas();
