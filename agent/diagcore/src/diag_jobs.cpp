/*
 * Fills the caller's record for one job at a time. QueryJob rejects unknown numbers, takes one
 * snapshot of product, settings and characteristics, and passes it with the install folder to that
 * job's function. Each of these derives installed from the characteristics, asks the probe or the
 * service only when installed, then compares the outcome with the product and settings bits to get
 * coherence. A marker file cuts this path short for the firewall job.
 */
#include "diag_jobs.h"

#include "common/trace.h"
#include "diag_sources.h"

#include <algorithm>

namespace diag {
namespace {

// Probe module numbers.
constexpr int kProbeSmtp = 2, kProbeMailClient = 5, kProbeNetwork = 14, kProbeFirewall = 17,
              kProbeIrc = 18, kProbeWeb = 22;

// Returns 2 below lowest, 1 below middle and 0 otherwise; a middle of 0 drops the middle band.
// With 126 and 448, 125 MB gives 2, 447 gives 1 and 448 gives 0.
int Level(DWORD mb, DWORD lowest, DWORD middle = 0) {
    if (mb < lowest)
        return 2;
    if (middle && mb < middle)
        return 1;
    return 0;
}

// The steps every query starts with.
void Start(DiagUnitInfo& info, const Sources& s, DWORD lowest, DWORD middle = 0) {
    // installed and coherence are not reset here, so a path that does not assign them leaves the
    // caller's value in place.
    info.running = info.activated = 0;
    info.requirementsLevel = Level(s.MemoryMB(), lowest, middle);
}

bool Has(const Sources& s, int id) {
    return s.Characteristic(id) != 0;
}

void Job2(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    Start(info, s, 62);
    info.installed = Has(s, 53);
    if (info.installed) {
        info.activated = CommunicationCheck(folder);
        info.running = ServiceRunning("KltSrv");
    }
    // When not installed, activated and running are 0, so coherence needs the product and settings
    // bits to be off too. Active with a stopped service is incoherent.
    info.coherence = bool(info.installed) == s.Product(kBitAntivirus) &&
                     bool(info.activated) == s.Settings(kBitAntivirus) &&
                     info.activated == info.running;
}

// Modules with a probe number: installed from a characteristic, state from the probe.
void ProbeJob(DiagUnitInfo& info, const Sources& s, const std::string& folder, int characteristic,
              int module, uint32_t bit) {
    Start(info, s, 62);
    info.installed = Has(s, characteristic);
    if (info.installed) {
        Probe probe(folder);
        if (probe.Loaded()) {
            info.activated = probe.ModuleActive(module);
            info.running = probe.ModuleRunning(module);
        }
    }
    // running matters only while active: a module that runs though inactive passes the last test,
    // but being inactive must still match the settings.
    info.coherence = bool(info.installed) == s.Product(bit) &&
                     bool(info.activated) == s.Settings(bit) &&
                     (!info.activated || info.running == info.activated);
}

void MailClientPart(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    traza(40, "Begin of %s", "GetExchangeResidentStatusInfo");
    Start(info, s, 62);
    info.installed = Has(s, 55);
    if (info.installed) {
        const int version = MailClientVersion(folder);
        traza(40, "End of %s with version = %d", "CogerVersionOutlookInstalada", version);
        // Version 0, the answer without the library, also asks the probe if the program runs.
        // Otherwise the settings bit fills both fields, so only installed can still break
        // coherence.
        if (version <= 12 && ProcessRuns("Outlook.exe")) {
            Probe probe(folder);
            if (probe.Loaded()) {
                info.activated = probe.ModuleActive(kProbeMailClient);
                info.running = info.activated ? probe.ModuleRunning(kProbeMailClient) : 0;
            }
        } else {
            info.activated = info.running = s.Settings(kBitMailClient);
        }
    }
    info.coherence = bool(info.installed) == s.Product(kBitMailClient) &&
                     bool(info.activated) == s.Settings(kBitMailClient) &&
                     info.activated == info.running;
    traza(40, "End of %s with error = %d", "GetExchangeResidentStatusInfo", 0);
}

void Job4(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    traza(40, "Begin of %s", "GetMailResidentStatusInfo");
    if (!s.Settings(kBitSmtp)) {
        MailClientPart(info, s, folder);
    } else {
        // Each part fills its own copy because both write the same fields. The merge needs both:
        // mail at 1/1/1 and SMTP at 1/0/0 give installed 1, activated 0, running 0.
        DiagUnitInfo mail = info, smtp = info;
        MailClientPart(mail, s, folder);
        traza(40, "Begin of %s", "GetSMTPResidentStatusInfo");
        ProbeJob(smtp, s, folder, 54, kProbeSmtp, kBitSmtp);
        traza(40, "End of %s with error = %d", "GetSMTPResidentStatusInfo", 0);
        info.installed = mail.installed && smtp.installed;
        info.activated = mail.activated && smtp.activated;
        info.running = mail.running && smtp.running;
        info.requirementsLevel = std::max(mail.requirementsLevel, smtp.requirementsLevel);
        info.coherence = mail.coherence && smtp.coherence;
    }
    traza(40, "End of %s with error = %d", "GetMailResidentStatusInfo", 0);
}

void Job8(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    Start(info, s, 126);
    // The level uses 126 for each product, but installed needs 254 on products other than 8.
    // Product 1 with 200 MB gets level 0 and installed 0, yet can be coherent because memoryOk
    // lowers the expectations as well.
    const bool memoryOk = s.MemoryMB() >= (s.ProductId() == 8 ? 126u : 254u);
    info.installed = Has(s, 73) && memoryOk;
    if (info.installed) {
        Probe probe(folder);
        if (probe.Loaded()) {
            info.activated = probe.ModuleActive(kProbeWeb);
            info.running = probe.ModuleRunning(kProbeWeb);
        }
    }
    info.coherence = bool(info.installed) == (s.Product(kBitWeb) && memoryOk) &&
                     bool(info.activated) == (s.Settings(kBitWeb) && memoryOk) &&
                     (!info.activated || info.running == info.activated);
}

void Job16(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    Start(info, s, 62);
    info.installed = Has(s, 70);
    if (info.installed) {
        Probe probe(folder);
        if (probe.Loaded())
            info.activated = info.running = s.Settings(kBitIm);
    }
    // The settings bit is not compared here, and ImConfigured is asked only when the product bit
    // is on.
    info.coherence = bool(info.installed) == (s.Product(kBitIm) && ImConfigured(folder));
}

void Job64(DiagUnitInfo& info, const Sources& s, const std::string& folder) {
    Start(info, s, 126, 448);
    // With this file present the probe is not asked, and installed keeps whatever the caller put
    // in.
    if (FileInWindowsFolder("vEDEV.tmp")) {
        info.activated = info.running = s.Settings(kBitFirewall);
        info.coherence = 1;
        return;
    }
    info.installed = Has(s, 56) && Has(s, 64);
    bool withDriver = false;
    if (info.installed) {
        Probe probe(folder);
        if (probe.Loaded()) {
            // Bit 0 is needed in any case, bits 2 and 1 only when their settings are on. With just
            // the network setting on, flags 1 gives activated 0 and flags 3 gives 1.
            const uint8_t flags = probe.FilterFlags();
            bool activated = flags & 1;
            if (s.Settings(kBitNetworkExtra))
                activated = activated && (flags & 4);
            bool running = probe.ModuleRunning(kProbeFirewall);
            if (s.Settings(kBitNetwork)) {
                activated = activated && (flags & 2);
                running = running && probe.ModuleRunning(kProbeNetwork);
            }
            info.activated = activated;
            info.running = running;
            withDriver = Has(s, 53);
            if (withDriver) {
                uint8_t state[3];
                probe.ShareWatch(state);
                // Present but neither running nor active is handled as if there were no monitor,
                // so the antivirus bit is not expected below either. Otherwise {1,1,0} clears
                // activated and {0,1,1} clears installed.
                if (state[0] && !state[1] && !state[2]) {
                    withDriver = false;
                } else {
                    info.installed = info.installed && state[0];
                    info.activated = info.activated && state[2];
                    info.running = info.running && state[1];
                }
            }
        }
    }
    const bool expectedActivated = s.Settings(kBitFirewall);
    // Must follow the probe to override its answer; after this only installed can make the job
    // incoherent.
    if (ProcessRuns("Console.exe"))
        info.activated = info.running = expectedActivated;
    const bool expectedInstalled = s.Product(kBitFirewall) && s.Product(kBitNetwork) &&
                                   (!withDriver || s.Product(kBitAntivirus));
    info.coherence = bool(info.installed) == expectedInstalled &&
                     bool(info.activated) == expectedActivated &&
                     (!info.activated || info.running == info.activated);
}

} // namespace

int QueryJob(DiagUnitInfo& info) {
    const int job = info.job;
    // Tested before Sources is built, so an unknown job costs no registry or store reads.
    if (job != 2 && job != 4 && job != 8 && job != 16 && job != 32 && job != 64)
        return -1;
    const Sources sources;
    const std::string folder = InstallFolder();
    switch (job) {
    case 2:
        Job2(info, sources, folder);
        break;
    case 4:
        Job4(info, sources, folder);
        break;
    case 8:
        Job8(info, sources, folder);
        break;
    case 16:
        Job16(info, sources, folder);
        break;
    case 32:
        ProbeJob(info, sources, folder, 71, kProbeIrc, kBitIrc);
        break;
    default:
        Job64(info, sources, folder);
        break;
    }
    return 0;
}

} // namespace diag
