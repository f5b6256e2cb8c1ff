// Kernel rules package: information, the firewall ticket and installation.
//
// Nothing is replaced before the package is a valid definition file and every member it
// carries has been extracted into a staging folder of this installation and checked there: a
// shield policy that its library cannot describe, or a firewall ticket that is unreadable or
// not newer than the installed one, fails the installation with the installed files as they
// were. Each installed file is then replaced through a temporary file and a rename.
#include "rules_package.h"

#include "context.h"
#include "copy_kinds.h"
#include "staging.h"

#include "common/dll_loaders.h"
#include "common/policy_loaders.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <cstdlib>
#include <cstring>

namespace sigupdate {

namespace {

// Installs a rules package in two phases: the members are extracted and judged in a staging
// folder, then the policy, the kernel rules, the ticket and finally the package itself are put in
// place. FirewallTicket serves both phases, first reading dates only and later handing the ticket
// to the firewall. Policy and ticket are compared with the installed ones by date, as 64-bit tick
// counts in which a date that cannot be converted is 0 and so ranks as the oldest.
uint64_t Ticks(const SYSTEMTIME& st) {
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft))
        return 0;
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

int ProductKind() {
    DWORD id = GetProductId();
    // Id 1 becomes 0, id 6 becomes 1 and any other id 2; FirewallTicket passes the outcome to the
    // parser.
    return id == 1 ? 0 : id == 6 ? 1 : 2;
}

// "a.bc.de..." as bytes 0..2: the number before the first '.', then the next two characters
// and the two after the following separator.
uint32_t ProductVersion() {
    char text[64] = "";
    if (!GetProductVersionText(text, sizeof text))
        return 0;
    // For "5.07.12" the dot is at 1, minor is read from 2 as 7 and build from 5 as 12, which packs
    // to 0x000C0705. Positions are counted from the first dot, so the minor number has to be two
    // characters wide.
    std::string v = text;
    size_t dot = v.find('.');
    // Without a dot this takes the whole text, and minor and build stay 0.
    uint32_t major = uint32_t(std::atoi(v.substr(0, dot).c_str()));
    uint32_t minor = 0, build = 0;
    if (dot != std::string::npos) {
        minor = uint32_t(std::atoi(v.substr(dot + 1, 2).c_str()));
        // substr throws when its start lies beyond the end, so the length is tested first.
        if (v.size() > dot + 4)
            build = uint32_t(std::atoi(v.substr(dot + 4, 2).c_str()));
    }
    return (major & 0xFF) | (minor & 0xFF) << 8 | (build & 0xFF) << 16;
}

} // namespace

int FirewallTicket(const std::string& pathAnsi, SignatureFileInfo* info, bool apply) {
    if (pathAnsi.empty() || !info)
        return 3;
    // The record is reset before the file is looked at, so after a failure it holds the 1900 date
    // and not one the caller brought along.
    SetDate1900(info->date);
    info->version = 0;
    std::snprintf(info->path, sizeof info->path, "%s", pathAnsi.c_str());
    if (!FileExists(pathAnsi))
        return 8;
    if (!CargarFwRuleParser(InstallFolder().c_str()))
        return -1;
    int result = -1;
    int error = 0;
    void* parser = FWRP_IniciarDLL(0, &error);
    if (parser) {
        void* ticket = nullptr;
        SYSTEMTIME date{};
        if (FWRP_ObtenerInformacionTicketIDS(parser, pathAnsi.c_str(), ProductKind(),
                                             ProductVersion(), &date, &ticket) == 0) {
            info->date = date;
            result = 0;
            if (apply) {
                int rc = FWRP_EstablecerTicketIDS(parser, ticket);
                // The answer -5 counts as success just like 0; any other gives -1.
                result = rc == 0 || rc == -5 ? 0 : -1;
            }
            // Released in reverse order: the ticket while its parser still exists, then the
            // parser, then the library.
            FWRP_LiberarTicketIDS(parser, &ticket);
        }
        FWRP_FinalizarDLL(&parser);
    }
    DescargarFwRuleParser(true);
    return result;
}

int RulesPackageInfo(SignatureFileInfo* info, bool check, bool installed) {
    traza(kTraceLevelBeginEnd, "Begin of %s()", "GetCoreRulesSigInfo");
    int result = 0;
    try {
        std::string path =
            installed ? InstallFolder() + kRulesPackageFile
                      : Utf8ToAnsi(std::string(info->path, strnlen(info->path, sizeof info->path)));
        if (!FileExists(path)) {
            // The code tells an absent installed package from a wrong path given by the caller.
            result = installed ? kSigInstalledMissing : 8;
        } else {
            EngineContext engine(InstallFolder(), false, 1);
            if (!engine.context()) {
                result = 2;
            } else {
                result = ReadDefinitionFile(engine, path, check, 3, info);
                if (installed && result == kSigInvalidFile)
                    result = kSigInstalledMissing;
            }
        }
    } catch (const DllException&) {
        result = 1;
    } catch (...) {
        result = -1;
    }
    traza(kTraceLevelBeginEnd, "End of %s with error %d", "GetCoreRulesSigInfo", result);
    return result;
}

int UpdateRulesPackage(const std::string& pathAnsi, SignatureFileInfo* info) {
    traza(kTraceLevelBeginEnd, "Begin of %s()", "UpdateCoreRulesSig");
    int result = 0;
    try {
        const std::string folder = InstallFolder();
        // These numbers are caught as int at the end of the function and become its result.
        if (pathAnsi.empty())
            throw 3;
        if (!FileExists(pathAnsi))
            throw 8;
        EngineContext engine(folder, true, 0);
        StagingFolder staging;
        // Takes what the steps below read, so the caller's record stays unchanged until the final
        // RulesPackageInfo call fills it.
        SignatureFileInfo probe = *info;
        if (!engine.context() || !staging.ok()) {
            result = -1;
        } else if (!DownloadSignatureAccepted(pathAnsi) ||
                   ReadDefinitionFile(engine, pathAnsi, true, 3, &probe) != 0) {
            result = kSigInvalidFile;
        } else {
            const std::string policy = staging.path() + kShieldPolicyFile;
            const std::string rules = staging.path() + kKernelRulesFile;
            const std::string ticket = staging.path() + kFirewallTicketFile;
            using Member = EngineContext::Member;
            bool installPolicy = false;
            // Policy and kernel rules must be extracted, but for the ticket only Failed ends the
            // installation. A package without a ticket goes on, and this variable decides later
            // whether the ticket steps run.
            Member haveTicket = Member::Failed;
            // Every member out and checked first.
            if (engine.ExtractMember(pathAnsi, kMemberShieldPolicy, policy) != Member::Extracted ||
                engine.ExtractMember(pathAnsi, kMemberKernelRules, rules) != Member::Extracted ||
                (haveTicket = engine.ExtractMember(pathAnsi, kMemberFirewallTicket, ticket)) ==
                    Member::Failed) {
                result = -1;
            } else {
                SignatureFileInfo current = *info, fresh = *info;
                ShieldPolicyInfo(std::string(), true, &current);
                // A policy that is not newer is no error, it is merely not installed, while one
                // that cannot be described ends the installation.
                if (ShieldPolicyInfo(policy, false, &fresh) != 0)
                    result = -1;
                else
                    installPolicy = Ticks(fresh.date) > Ticks(current.date);
                if (result == 0 && haveTicket == Member::Extracted) {
                    SignatureFileInfo staged = *info, old = *info;
                    // The result is not needed: when no ticket is installed, old keeps the 1900
                    // date and a staged ticket with a present-day date is newer.
                    FirewallTicket(folder + kFirewallTicketFile, &old, false);
                    // Unlike the policy, a ticket of equal date fails the whole installation: with
                    // both dated 5 March, the policy is skipped but the ticket gives -1.
                    if (FirewallTicket(ticket, &staged, false) != 0 ||
                        Ticks(staged.date) <= Ticks(old.date))
                        result = -1; // a ticket that is not newer
                }
            }
            // Then the replacements.
            if (result == 0 && installPolicy && UpdateShieldPolicy(policy, &probe, false) != 0)
                result = -1;
            // Each step runs only while result is 0, so the first failure ends the sequence. Here
            // any answer but Failed is enough.
            if (result == 0 &&
                ReplaceInstalledFile(rules, folder + kKernelRulesFile, true) == Replaced::Failed)
                result = -1;
            if (result == 0 && haveTicket == Member::Extracted) {
                const std::string installedTicket = folder + kFirewallTicketFile;
                // An answer that is neither Failed nor Now makes the firewall read the staged copy
                // instead of the installed name, so it is given the new ticket either way.
                Replaced how = ReplaceInstalledFile(ticket, installedTicket, true);
                SignatureFileInfo applied = *info;
                if (how == Replaced::Failed ||
                    FirewallTicket(how == Replaced::Now ? installedTicket : ticket, &applied,
                                   true) != 0)
                    result = -1;
            }
            // The package comes last, after its members are dealt with. Only Now is accepted,
            // because the next step reads the file under its installed name.
            if (result == 0 &&
                ReplaceInstalledFile(pathAnsi, folder + kRulesPackageFile) != Replaced::Now)
                result = -1;
        }
        // Reads the installed package back, which confirms the replacement and gives the caller
        // its data.
        if (result == 0 && RulesPackageInfo(info, false, true) != 0)
            result = -1;
    } catch (int code) {
        result = code;
    } catch (...) {
        result = -1;
    }
    if (result != 0)
        traza(kTraceLevelDetail, "Error actualizando CoreRules.sig");
    traza(kTraceLevelBeginEnd, "End of %s with error %d", "UpdateCoreRulesSig", result);
    return result;
}

} // namespace sigupdate
