// The mail client's and the Exchange residents' appliers.
#include "applier_steps.h"
#include "appliers.h"
#include "service_mgmt.h"

namespace guardsvc::applier {
namespace {

// The anti-spam settings the mail client and both Exchange residents share.
void AntiSpam(DWORD h, const ConfigModel& m) {
    // Turns the configuration model into a series of settings calls on the handle h, with one
    // function for each mail scan: the mail client, the Exchange resident, its start scan and its
    // on-demand scan. Two helpers send the anti-spam part that several of them share. The Exchange
    // functions activate the resident as their last step, once the settings are in place; the mail
    // client's does so midway and goes on with malware types, heuristics, anti-spam and helper
    // calls.
    const auto& x = m.mailx;
    lg::Call(lg::SetScanMalwareType, h, 3, m.antiSpam);
    lg::Call(lg::SetOnMalwareFoundPrimaryAction, h, 3, x.antiSpamAction, 0, 0);
    SendWord(h, 16, x.item30);
    SendWord(h, 17, x.item31);
    // Sends the whole field at its fixed size, not just the length of the text in it.
    Send(h, 18, x.text8007, sizeof x.text8007);
}
void AntiSpamFiles(DWORD h, const ConfigModel& m) {
    lg::Call(lg::SetFyleType, h, 5, P(m.mailx.text65001));
    lg::Call(lg::SetFyleType, h, 9, P(m.mailx.text65002));
    SendWord(h, 3, 3);
}

} // namespace

void MailApplier(DWORD h, ConfigModel& m) {
    const ScanModule& s = m.mail;
    const auto& x = m.mailx;
    const bool managed = m.ManagedProduct();
    if (managed)
        ComprobarProveedor(m);
    uint8_t c = m.incorrectMime, d = m.doubleExtensions, e = m.dangerousAttachments;
    // For the other products the three attachment checks count only while the mail scan is
    // enabled: doubleExtensions 1 with enabled 0 gives d = 0. A managed product keeps d = 1 there,
    // and that alone is enough to activate the resident below.
    if (!managed)
        c = c && s.enabled, d = d && s.enabled, e = e && s.enabled;
    // The second value of each pair: the mail client's own for the managed products.
    const DWORD s1 = x.attachmentOption1, s2 = x.attachmentOption2;
    // Managed products have separate options for double extensions and MIME types; the others
    // reuse the attachment options for all three checks. With attachmentOption1 = 2 on such a
    // product, s1, t1 and m1 are all 2.
    const DWORD t1 = managed ? x.doubleExtOption : s1,
                t2 = managed ? x.doubleExtOptionResident : s2;
    const DWORD m1 = managed ? x.mimeOption : s1, m2 = managed ? x.mimeOptionResident : s2;
    const W dangerous = P(&x.dangerousExtensions.record);
    // Each check is set twice: selector 1 takes the first option of its pair and selector 2 the
    // second.
    lg::Call(lg::SetDangerousAttachedFileExtensions, h, e, dangerous, x.list2Star, 1, s1);
    lg::Call(lg::SetDangerousAttachedFileExtensions, h, e, dangerous, x.list2Star, 2, s2);
    lg::Call(lg::SetDangerousAttachedFileWDblExtension, h, d, 1, t1);
    lg::Call(lg::SetDangerousAttachedFileWDblExtension, h, d, 2, t2);
    lg::Call(lg::SetExcludedDblExtensionList, h, P(&x.excludedDoubleExtensions.record));
    lg::Call(lg::SetDangerousIncorrectMIMETypes, h, c, 1, m1);
    lg::Call(lg::SetDangerousIncorrectMIMETypes, h, c, 2, m2);
    AplicarAlertas(h, m, s.alerts, 21);
    // Item 19 is sent in both cases, with a null pointer and length 0 when no copy is wanted, so
    // the call is never just left out.
    if (x.quarantineCopy)
        Send(h, 19, x.quarantineFolder, sizeof x.quarantineFolder);
    else
        Send(h, 19, nullptr, 0);
    Unions(h, s);
    SendWord(h, 25, m.Installed(63));
    const uint8_t zero = 0;
    Send(h, 2, &zero, 1);
    const unsigned char program[528] = {};
    Send(h, 24, program, sizeof program);
    lg::Call(lg::SetScanFilesWOExtension, h, s.listStar);
    // Each kind is also the index into mimeKinds, so the array needs entries 0 to 6. Kind 0 goes
    // last.
    for (int kind : {1, 2, 3, 4, 5, 6, 0})
        lg::Call(lg::SetScanMimeType, h, kind, x.mimeKinds[kind]);
    lg::Call(lg::SetScanCompressedFiles, h, s.compressed);
    lg::Call(lg::SetScanAllOLE, h, s.allOle);
    lg::Call(lg::SetScanInputs, h, s.inputs);
    lg::Call(lg::SetScanOutputs, h, s.outputs);
    lg::Call(lg::SetScanAllExtensions, h, s.allExtensions);
    lg::Call(lg::SetExtensionsToScan, h, P(&s.extensions.record));
    VirusActions(h, s);
    // The managed products keep the resident for the content filters and anti-spam even with
    // the virus scan switched off.
    const bool on = !managed || !m.mailSwitchedOff;
    // For a managed product one active check or anti-spam is enough; for the others only the
    // scan's own flag decides. With enabledNotOff 0, no attachment check and antiSpam 1, a managed
    // product still activates the resident, while `on` holds back the virus scan if the mail scan
    // is switched off.
    lg::Call(lg::ActivateResident, h,
             managed ? (x.enabledNotOff || d || c || e || m.antiSpam) : s.enabled);
    Types(h, s, {1, 7, 6, 5, 2, 4, 8}, on);
    lg::Call(lg::ActivateHeuristicAnalisis, h, s.heuristics && on, s.heuristicLevel);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, s.suspiciousAction, 4, 0);
    Types(h, s, {9}, on);
    lg::Call(lg::SetOnMalwareFoundPrimaryAction, h, 9, x.type9Action, 0, 0);
    lg::Call(lg::SetFyleType, h, 2, P(x.workFolder));
    LanzarSvcBoot(m);
    AntiSpam(h, m);
    if (managed) {
        AntiSpamFiles(h, m);
        SendWord(h, 40, m.setupProductId);
    }
    // The service call is made only with anti-spam off, and with its own mask: 0x100 here,
    // 0x800000 in the Exchange resident's applier.
    if (!m.antiSpam)
        GestionarServicios(false, 0x100);
    LanzarInterceptador(m, false, true);
}

void ExchangeApplier(DWORD h, ConfigModel& m) {
    const ScanModule& s = m.mail;
    const auto& x = m.mailx;
    lg::Call(lg::SetScanFilesWOExtension, h, s.listStar);
    lg::Call(lg::SetScanCompressedFiles, h, s.compressed);
    lg::Call(lg::SetScanAllOLE, h, s.allOle);
    lg::Call(lg::SetScanInputs, h, s.inputs);
    lg::Call(lg::SetScanOutputs, h, s.outputs);
    lg::Call(lg::SetScanAllExtensions, h, s.allExtensions);
    lg::Call(lg::SetExtensionsToScan, h, P(&s.extensions.record));
    VirusActions(h, s);
    Types(h, s, {1, 7, 6, 5, 2, 4, 8});
    AplicarAlertas(h, m, s.alerts, 21);
    lg::Call(lg::ActivateHeuristicAnalisis, h, s.heuristics, s.heuristicLevel);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, s.suspiciousAction, 3, 0);
    Types(h, s, {9});
    lg::Call(lg::SetOnMalwareFoundPrimaryAction, h, 9, x.type9Action, 0, 0);
    Unions(h, s);
    // Exchange sets only selector 1 of the attachment checks, and passes the model's flags as they
    // are, without tying them to the scan's enabled flag as the mail client does for unmanaged
    // products.
    lg::Call(lg::SetDangerousAttachedFileExtensions, h, m.dangerousAttachments,
             P(&x.dangerousExtensions.record), x.list2Star, 1, x.attachmentOption1);
    lg::Call(lg::SetDangerousAttachedFileWDblExtension, h, m.doubleExtensions, 1,
             x.doubleExtOption);
    lg::Call(lg::SetExcludedDblExtensionList, h, P(&x.excludedDoubleExtensions.record));
    lg::Call(lg::SetDangerousIncorrectMIMETypes, h, m.incorrectMime, 1, x.mimeOption);
    lg::Call(lg::SetFyleType, h, 2, P(x.workFolder));
    AntiSpam(h, m);
    AntiSpamFiles(h, m);
    if (!m.antiSpam)
        GestionarServicios(false, 0x800000);
    lg::Call(lg::ActivateResident, h,
             m.ManagedProduct()
                 ? (s.enabled || m.dangerousAttachments || m.doubleExtensions || m.antiSpam)
                 : m.mailSwitchedOff);
}

// The Exchange start scan: the message directions, the work folder and anti-spam.
void ExchangeStartApplier(DWORD h, ConfigModel& m) {
    lg::Call(lg::SetScanInputs, h, m.mail.inputs);
    lg::Call(lg::SetScanOutputs, h, m.mail.outputs);
    lg::Call(lg::SetFyleType, h, 2, P(m.mailx.workFolder));
    AntiSpam(h, m);
    AntiSpamFiles(h, m);
    // Anti-spam alone decides whether the start scan is active; the directions and the work folder
    // are sent either way.
    lg::Call(lg::ActivateResident, h, m.antiSpam);
}

// The Exchange on-demand scan: fixed settings with the mail record's action parameters.
void ExchangeDemandApplier(DWORD h, ConfigModel& m) {
    const ScanModule& s = m.mail;
    // These switches are constants, so the choices that the mail record holds for the resident do
    // not change an on-demand scan.
    lg::Call(lg::SetScanFilesWOExtension, h, 1);
    lg::Call(lg::SetScanCompressedFiles, h, 1);
    lg::Call(lg::SetScanAllOLE, h, 1);
    lg::Call(lg::SetScanAllExtensions, h, 1);
    lg::Call(lg::SetScanFilesWOExtension, h, 1);
    // The action kinds 2 and 3 are fixed; only their parameters and the folder come from the mail
    // record.
    lg::Call(lg::SetOnVirusFoundPrimaryAction, h, 2, s.primaryParameter, P(s.actionFolder));
    lg::Call(lg::SetOnVirusFoundSecondaryAction, h, 3, s.secondaryParameter, P(s.actionFolder));
    // Types 2 and 9, which the resident's applier also handles, are not switched on here.
    for (int t : {1, 7, 6, 5, 4, 8})
        lg::Call(lg::SetScanMalwareType, h, t, 1);
    lg::Call(lg::SetFyleType, h, 2, P(m.mailx.workFolder));
    lg::Call(lg::ActivateHeuristicAnalisis, h, 1, 2);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, 2, 3, 0);
    Unions(h, s);
    lg::Call(lg::ActivateResident, h, 1);
}

} // namespace guardsvc::applier
