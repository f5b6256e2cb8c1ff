// Downloads of the signature kinds that are installed by copying or unpacking: definition files
// of ours with raw parts, policy packages (a zip with its description and one module policy),
// kernel rules packages and their firewall tickets, and goodware-store lines; the folders their
// installs need.
#pragma once

#include "agent_root.h"
#include "sigfile.h"

#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace kindtest {

constexpr uint32_t kWebExclusionsPart = 0x57454201;
constexpr uint32_t kTicketPart = 0xF17C0001;

inline std::string Sha256Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return vrx::to_hex(d, n);
}

// A definition file of ours with raw parts.
inline std::string SigFileOf(uint32_t number, uint32_t date,
                             const std::vector<std::pair<uint32_t, std::string>>& parts) {
    vrx::SigFile f;
    f.number = number;
    f.date = date;
    for (const auto& [id, data] : parts)
        f.parts.push_back({id, vrx::kPartRaw, data});
    return vrx::build_sigfile(f);
}

// A policy package of `version` and `date` ("YYYY-MM-DD hh:mm:ss"), made in the scratch file
// `host` (a host path, removed afterwards).
inline std::string PolicyPackage(const std::string& host, int version, const std::string& date) {
    int error = 0;
    zip_t* z = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    if (!z)
        return {};
    const std::string description = "<Package><Version>" + std::to_string(version) +
                                    "</Version><Date>" + date + "</Date></Package>";
    const std::string module =
        "<?xml version=\"1.0\"?>\n<job><Morvik><Active>true</Active></Morvik></job>\n";
    // The entries' bytes are read at zip_close: they live until then.
    const std::pair<std::string, std::string> entries[] = {{"Package.XML", description},
                                                           {"KLTProt.XML", module}};
    for (const auto& [name, text] : entries) {
        zip_source_t* s = zip_source_buffer(z, text.data(), text.size(), 0);
        EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(host, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(host);
    return bytes;
}

// The downloads folder, and the install folder's Works folder as a trusted folder (owner and
// access list): the policy module converts only merged files of such a folder.
inline void PrepareFolders(agenttest::AgentRoot& env) {
    std::filesystem::create_directories(env.host("C:\\Downloads"));
    std::filesystem::create_directories(env.host(env.install + "Works"));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityA((env.install + "Works").c_str(),
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
}

// A firewall ticket of `number`.
inline std::string Ticket(uint32_t number, uint32_t date) {
    return SigFileOf(number, date, {{kTicketPart, "allow 445"}});
}

// A kernel rules package: shield policy, rules and (when given) the firewall ticket.
inline std::string RulesPackage(uint32_t number, const std::string& policy,
                                const std::string& rules, const std::string* ticket,
                                uint32_t date = 20261212) {
    std::vector<std::pair<uint32_t, std::string>> parts = {{0xCFE00003, policy},
                                                           {0xCFE00002, rules}};
    if (ticket)
        parts.push_back({0xCFE00005, *ticket});
    return SigFileOf(number, date, parts);
}

} // namespace kindtest
