// The task's connection to the outside interface manager: request packets go out through the
// interface-manager client IMBRIDGE.DLL of the install folder. No connection in safe mode or
// without the client: every packet then answers 413953 and the scan goes on.
#pragma once

#include <cstdint>
#include <vector>

namespace demandscan {

inline constexpr int kImUnavailable = 413953; // 0x65101
inline constexpr int kImQueueFull = 1715;

class InterfaceManager {
public:
    InterfaceManager() = default;
    ~InterfaceManager();
    InterfaceManager(const InterfaceManager&) = delete;
    InterfaceManager& operator=(const InterfaceManager&) = delete;

    // True when connected (parameters 120 = 0 and 121 = 10 set on the first connection).
    bool Inicializar();
    // The manager's answer, or 413953 when there is no connection. The first 1715 sets
    // parameter 120 to 1.
    int Enviar(const std::vector<uint8_t>& packet);
    // Forgets the scan's alert configuration (base 20000).
    void EliminarConfiguracion(uint32_t configId);
    void* Handle() const { return handle_; }

private:
    void* handle_ = nullptr;
    bool bound_ = false;
    bool sawQueueFull_ = false;
};

} // namespace demandscan
