/*
 * Lays out a product folder under a temporary root, loads the catalogue and window libraries from
 * it and lets a test launch a packet and read back what was shown. The constructor writes files
 * and registry values before loading, then initialises the catalogue and fills the context. Launch
 * sends the scripted choice to the window library before calling the catalogue, and Last parses
 * that library's text record. Reported actions reach the fixture through a callback that holds a
 * pointer to its own list, so the object must stay where it was built.
 */
#include "catalogue_fixture.h"

#include "alerts/ansi_text.h"
#include "common/request_packet.h"
#include "platform/win32.h"
#include "support/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace alertdesc_test {
namespace {

constexpr const char kProductKey[] = "HKLM\\Software\\Qimra Software\\Qimra Shield Basic";

// The extra value is the address of the fixture's action list, stored in the context by the
// constructor.
int32_t RecordAction(void*, int32_t action, uintptr_t extra) {
    reinterpret_cast<std::vector<int32_t>*>(extra)->push_back(action);
    return 0;
}

} // namespace

Packet::Packet(int16_t type, int16_t subtype, size_t size) : data(size, 0) {
    common::request_packet::WriteHeader(data.data(), type, subtype, size);
}
// Stores the low byte first, so 1000 becomes E8 03 00 00. Writing past the packet's end throws
// through at().
Packet& Packet::u32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        data.at(offset + size_t(i)) = uint8_t(v >> (8 * i));
    return *this;
}
Packet& Packet::u16(size_t offset, uint16_t v) {
    data.at(offset) = uint8_t(v);
    data.at(offset + 1) = uint8_t(v >> 8);
    return *this;
}
// The terminator needs one byte more than the text: ten characters at 1232 need a packet of at
// least 1243 bytes.
Packet& Packet::text(size_t offset, const std::string& ansi) {
    for (size_t i = 0; i < ansi.size(); ++i)
        data.at(offset + i) = uint8_t(ansi[i]);
    data.at(offset + ansi.size()) = 0;
    return *this;
}
Packet& Packet::bytes(size_t offset, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < b.size(); ++i)
        data.at(offset + i) = b[i];
    return *this;
}

std::string A(const char* utf8) {
    return alerts::Utf8ToAnsi(utf8);
}

std::string One(const Presentation& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() || it->second.empty() ? std::string() : it->second.front();
}

Catalogue::Catalogue(const CatalogueOptions& o) {
    folder = "C:\\Program Files\\Qimra\\";
    std::string host = root.host(folder);
    fs::create_directories(host);
    std::string bin = testsupport::build_bin_dir();
    fs::copy_file(bin + "/AlertDesc.dll", host + "/AlertDesc.dll");
    fs::copy_file(bin + "/QMVACTRL.dll", host + "/QMVACTRL.dll");
    if (o.lingo)
        fs::copy_file(bin + "/Lingo5.dll", host + "/Lingo5.dll");
    // Custom text takes precedence, and the shipped file is then not copied even if catalogueMld
    // is true.
    if (!o.catalogueMldText.empty())
        std::ofstream(host + "/AlertDesc.mld", std::ios::binary) << o.catalogueMldText;
    else if (o.catalogueMld)
        fs::copy_file(bin + "/AlertDesc.mld", host + "/AlertDesc.mld");
    if (!o.coreRules.empty())
        std::ofstream(host + "/CoreRules.mld", std::ios::binary) << o.coreRules;
    testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Setup", "Path", folder);
    SetLanguage(o.language);

    dll_ = LoadLibraryA((folder + "AlertDesc.dll").c_str());
    EXPECT_NE(dll_, nullptr) << GetLastError();
    qmva_ = LoadLibraryA((folder + "QMVACTRL.dll").c_str());
    EXPECT_NE(qmva_, nullptr);
    // The function pointers stay null after this return; Launch then answers -1 and Control an
    // empty string.
    if (!dll_ || !qmva_)
        return;
    HMODULE m = static_cast<HMODULE>(dll_);
    init_ = reinterpret_cast<int32_t (*)()>(GetProcAddress(m, "_VAM_Initialize"));
    launch_ = reinterpret_cast<int32_t (*)(VAM_ALERT_CONTEXT*, void*)>(
        GetProcAddress(m, "_VAM_LaunchAlert"));
    fini_ = reinterpret_cast<int32_t (*)()>(GetProcAddress(m, "_VAM_Finalize"));
    control_ = reinterpret_cast<int32_t (*)(const char*, char*, uint32_t)>(
        GetProcAddress(static_cast<HMODULE>(qmva_), "QMVACTRL_TestControl"));
    EXPECT_TRUE(init_ && launch_ && fini_ && control_);
    if (init_) {
        EXPECT_EQ(init_(), 1);
    }
    Control("clear");

    context.Size = sizeof context;
    context.ProductName = "Qimra Shield";
    context.ProductNameText = "Qimra Shield";
    context.ReportReceiver = "Qimra Labs";
    context.ProductKind = 2;
    context.OnAction = RecordAction;
    context.ExtraValue = reinterpret_cast<uintptr_t>(&actions);
    context.ValueA = 15;
    context.ValueB = 30;
    context.ValueC = 5;
}

Catalogue::~Catalogue() {
    // Finalize lives in the loaded library, so it must run before FreeLibrary. The temporary root
    // is a member and outlasts this body.
    if (fini_)
        fini_();
    if (dll_)
        FreeLibrary(static_cast<HMODULE>(dll_));
    if (qmva_)
        FreeLibrary(static_cast<HMODULE>(qmva_));
}

void Catalogue::SetLanguage(int language) {
    testsupport::reg_dword(kProductKey, "Language", unsigned(language));
}

int32_t Catalogue::Launch(Packet& packet, const std::string& script) {
    actions.clear();
    Control("script " + script);
    return launch_ ? launch_(&context, packet.data.data()) : -1;
}

std::string Catalogue::Control(const std::string& request) const {
    if (!control_)
        return {};
    // The first call asks for the size including the terminator, the second fills the buffer, and
    // the resize drops the terminator.
    int32_t need = control_(request.c_str(), nullptr, 0);
    if (need <= 0)
        return {};
    std::string out(size_t(need), '\0');
    control_(request.c_str(), out.data(), uint32_t(need));
    out.resize(size_t(need) - 1);
    return out;
}

Presentation Catalogue::Last() const {
    Presentation p;
    std::istringstream in(Control("last"));
    std::string line;
    // Values may hold carriage returns (hints); lines end at '\n' only.
    while (std::getline(in, line)) {
        // Splits at the first equals sign only, since bodies contain more of them, as in HINT
        // Text="...".
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            p[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return p;
}

int Catalogue::Count() const {
    return atoi(Control("count").c_str());
}

} // namespace alertdesc_test
