// Test fixture: AlertDesc.dll, QMVACTRL.dll and Lingo5.dll (and the language files) in the
// product folder of a temporary machine root, loaded through the layer; packets as bytes; the
// window package's recorded presentation as a map of lines; reported actions.
#pragma once

#include "alerts/vam_context.h"
#include "support/machine_root.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace alertdesc_test {

// A request packet of `size` bytes with its header written.
struct Packet {
    Packet(int16_t type, int16_t subtype, size_t size = 4096);
    Packet& u32(size_t offset, uint32_t v);
    Packet& u16(size_t offset, uint16_t v);
    Packet& text(size_t offset, const std::string& ansi);
    Packet& bytes(size_t offset, const std::vector<uint8_t>& b);
    std::vector<uint8_t> data;
};

// The last presentation: key -> values in order ("option" repeats).
using Presentation = std::map<std::string, std::vector<std::string>>;

struct CatalogueOptions {
    bool lingo = true;            // copy Lingo5.dll
    bool catalogueMld = true;     // copy AlertDesc.mld
    std::string coreRules;        // contents of CoreRules.mld (UTF-8); empty: no file
    std::string catalogueMldText; // replaces the shipped AlertDesc.mld when not empty
    int language = 0;             // product Language value
};

class Catalogue {
public:
    explicit Catalogue(const CatalogueOptions& options = {});
    ~Catalogue();

    void SetLanguage(int language);
    // Runs one alert with the scripted choice ("" for none).
    int32_t Launch(Packet& packet, const std::string& script = "");
    Presentation Last() const;
    int Count() const;
    // Forgets the recorded presentations.
    void Clear() { Control("clear"); }

    VAM_ALERT_CONTEXT context{};
    std::vector<int32_t> actions;
    std::string folder; // Windows form, trailing backslash
    testsupport::TempRoot root;

private:
    std::string Control(const std::string& request) const;
    void* dll_ = nullptr;
    void* qmva_ = nullptr;
    int32_t (*init_)() = nullptr;
    int32_t (*launch_)(VAM_ALERT_CONTEXT*, void*) = nullptr;
    int32_t (*fini_)() = nullptr;
    int32_t (*control_)(const char*, char*, uint32_t) = nullptr;
};

// A UTF-8 literal in the machine's code page.
std::string A(const char* utf8);
// One value of a presentation key ("" when absent).
std::string One(const Presentation& p, const std::string& key);

} // namespace alertdesc_test
