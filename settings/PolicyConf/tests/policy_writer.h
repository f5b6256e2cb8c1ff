// The tests' policy writer: real-looking policies of every config type, written as the
// management agent writes them (owner SYSTEM, access list SYSTEM and Administrators full,
// everyone read).
#pragma once

#include <string>

namespace pctest {

// Default descriptor of PolicyConfTest::Write; the merge tests also take its access list for the
// install and Works folders.
inline constexpr const char kTrustedSddl[] = "O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";
// Differs from the trusted descriptor in one right: everyone may also write (FRFW in place of FR).
// The owner stays SYSTEM, so a test using it varies the access list and not the owner.
inline constexpr const char kUserWritableSddl[] =
    "O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;WD)";
// The counterpart for ownership: the owner is Everyone (WD), while the list gives everyone no more
// than read. The Administrators entry is left out too.
inline constexpr const char kUserOwnedSddl[] = "O:WDG:SYD:(A;;FA;;;SY)(A;;FR;;;WD)";

// The body goes in as it is, without escaping, so a caller must pass well-formed XML and write
// special characters as entities.
inline std::string Doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policy>" + body + "</Policy>\n";
}

// A fragment without declaration or root, meant to be placed inside another document, as OnDemand
// does. It fills the local, mail and network channels, writes switches both as "true" and as "1",
// and gives one mail server two targets, so that a reader meets a repeated element.
inline std::string Alerts() {
    return "<Alerts><LocalAlert><Active>true</Active><MessageAlert><Active>1</Active><Text>"
           "Virus found</Text></MessageAlert><IgnoreTrackingCookies>true</IgnoreTrackingCookies>"
           "</LocalAlert><MailAlert><Active>true</Active><Activations><AlertToSender>false"
           "</AlertToSender><AlertToTarget>false</AlertToTarget><AlertToAdmin>true</AlertToAdmin>"
           "</Activations><ServerList><Server><Protocol>SMTP</Protocol><Name>smtp.example</Name>"
           "<ActiveAuthentication>false</ActiveAuthentication><Mail><Text>body</Text><Subject>"
           "Alert</Subject><Target><Type>NORMAL</Type><Name>a@example</Name></Target><Target>"
           "<Type>NORMAL</Type><Name>b@example</Name></Target></Mail></Server></ServerList>"
           "</MailAlert><NetWorkAlert><Active>true</Active><AlertList><Alert><Target><Name>pc1"
           "</Name></Target></Alert></AlertList></NetWorkAlert></Alerts>";
}

// An on-demand scan job.
inline std::string OnDemand(const std::string& firstAction = "DISINFECT",
                            const std::string& extra = "") {
    // The first action replaces the one in the Actions block, and "extra" becomes the last content
    // of Scanner, so a test can add elements without copying the document. The lists mix spellings
    // on purpose of coverage: extensions with and without a dot (".exe", "dll"), in both cases
    // (".log", "TXT"), directories with and without a closing backslash, and folders given as a
    // full path, as a single letter and as a digit. A change to one of these values changes what
    // the expectations of a conversion must be.
    return Doc("<Scanner><ScanCompressedFiles>true</ScanCompressedFiles><Extensions><ScanAll>"
               "false</ScanAll><ScanNoExtFiles>true</ScanNoExtFiles><ExtList><Extension>.exe"
               "</Extension><Extension>dll</Extension></ExtList><Exclusions><Extension>.txt"
               "</Extension></Exclusions></Extensions><Actions><FirstAction><Action>" +
               firstAction +
               "</Action></FirstAction><SecondAction><Action>DELETE</Action></SecondAction>"
               "</Actions><Reports><Active>true</Active></Reports><Advanced><Heuristic><Active>"
               "true</Active><HeuristicAction>MOVE</HeuristicAction><SensitivityLevel>HIGH"
               "</SensitivityLevel></Heuristic><CPUChargeControl><Active>true</Active>"
               "</CPUChargeControl></Advanced>" +
               Alerts() +
               "<Malware><DetectSpySoftware>true</DetectSpySoftware><DeleteSpySoftware>true"
               "</DeleteSpySoftware><DetectDialers>true</DetectDialers><DetectJokes>false"
               "</DetectJokes><DetectHackingTools>true</DetectHackingTools><Phishing>"
               "<DetectPhishing>true</DetectPhishing><PhishingAction>IGNORE</PhishingAction>"
               "</Phishing><DetectHoax>false</DetectHoax><DetectSecurityRisks>true"
               "</DetectSecurityRisks></Malware><Exclusions><Active>true</Active><Extensions>"
               "<Extension>.log</Extension><Extension>TXT</Extension></Extensions><Files><Archive>"
               "c:\\a.zip</Archive></Files><Directories><Directory>c:\\temp</Directory>"
               "<Directory>d:\\x\\</Directory></Directories><Malware><Active>true</Active>"
               "<Exclusions><Name>EICAR</Name></Exclusions></Malware></Exclusions>"
               "<UsePermanentExclusions>true</UsePermanentExclusions><WhatToAnalyze><System>true"
               "</System><AllHDs>false</AllHDs><Mail>true</Mail><FolderToAnalyze><Folders><Folder>"
               "C:\\Data</Folder><Folder>c</Folder><Folder>7</Folder></Folders></FolderToAnalyze>"
               "</WhatToAnalyze><General><ScanOnClose>true</ScanOnClose><InteractiveMode>true"
               "</InteractiveMode></General>" +
               extra + "</Scanner>");
}

// Smaller than the on-demand job: it has a first action but no second, and a phishing action
// without the DetectPhishing switch, so a conversion also meets absent elements. ScanAll is true
// although an inclusion is listed.
inline std::string FileResident() {
    return Doc("<FileResident><Active>true</Active><ScanCompressed>false</ScanCompressed>"
               "<ScanMicrosoftNetwork>false</ScanMicrosoftNetwork><ScanNetwareNetwork>true"
               "</ScanNetwareNetwork><Extensions><ScanAll>true</ScanAll><ScanOfficeFiles>true"
               "</ScanOfficeFiles><Inclusions><Extension>com</Extension></Inclusions></Extensions>"
               "<Actions><FirstAction><Action>RENAME</Action></FirstAction></Actions><Malware>"
               "<Phishing><PhishingAction>DELETE</PhishingAction></Phishing></Malware>"
               "</FileResident>");
}

// One flag sets both Active and ActiveInstantMessagery; ActiveReadServer stays true either way.
// MailResident(false) therefore gives false, false, true for the three.
inline std::string MailResident(bool active) {
    // The first literal is wrapped in std::string because the conditional yields a plain character
    // pointer, and two pointers cannot be joined with +.
    return Doc(std::string("<MailResident><Active>") + (active ? "true" : "false") +
               "</Active><ActiveInstantMessagery>" + (active ? "true" : "false") +
               "</ActiveInstantMessagery><ActiveReadServer>true</ActiveReadServer><Actions>"
               "<FirstAction><Action>DISINFECT</Action></FirstAction></Actions><Extensions>"
               "<ExtList><Extension>eml</Extension></ExtList></Extensions></MailResident>");
}

// A content filter with dangerous extensions the administrator adds and removes.
inline std::string ContentFilter() {
    // The two user lists work in opposite directions: ".vbs" is added and "pif" is taken out, one
    // with a dot and one without. The white list holds a double extension, ".txt.exe", and the
    // MIME control is off while the filters around it are on.
    return Doc("<ContentShield><GlobalActive>true</GlobalActive><Active>true</Active><FilesFilter>"
               "<Active>true</Active><ScanDoubleExtensions><Active>true</Active><Action>DELETE"
               "</Action><WhiteList><ElementName>.txt.exe</ElementName></WhiteList>"
               "</ScanDoubleExtensions><MIMEControl><Active>false</Active></MIMEControl>"
               "<DangerousExtensions><Active>true</Active><Action>DELETE</Action><UserInclusions>"
               "<ElementName>.vbs</ElementName></UserInclusions><Exclusions><ElementName>pif"
               "</ElementName></Exclusions></DangerousExtensions></FilesFilter></ContentShield>");
}

// A mail resident whose extensions are the flagged list's inclusions.
inline std::string MailResidentInclusions() {
    // Unlike MailResident, the extension sits under Inclusions and not under ExtList, instant
    // messaging is off while the resident itself is on, and ActiveReadServer is absent.
    return Doc("<MailResident><Active>true</Active><ActiveInstantMessagery>false"
               "</ActiveInstantMessagery><Actions><FirstAction><Action>DISINFECT</Action>"
               "</FirstAction></Actions><Extensions><Inclusions><Extension>eml</Extension>"
               "</Inclusions></Extensions></MailResident>");
}

inline std::string WebResident(bool active) {
    // The switch is written as "1" or "0" here, where MailResident writes "true" or "false", so
    // the number form of a switch is covered for both states.
    return Doc(std::string("<HTTP><Active>") + (active ? "1" : "0") +
               "</Active><Advanced><Heuristic><HeuristicAction>BLOCK</HeuristicAction>"
               "</Heuristic></Advanced></HTTP>");
}

inline std::string Checkpoint(const std::string& checkups = "<Active>false</Active>") {
    // The argument replaces the whole content of ProtectionsCheckups; by default that is a single
    // switch set to false. The computers share one Computer element, their Name, MAC and Platform
    // following each other as siblings, so they can be told apart by order alone. The second MAC
    // has seven pairs where the first has six, and the third computer has a name but neither MAC
    // nor Platform. Keep these uneven entries when editing: they are the edge cases of the list.
    return Doc("<CPoint><GlobalActive>true</GlobalActive><Active>true</Active>"
               "<ProtectionsCheckups>" +
               checkups +
               "</ProtectionsCheckups><MalwareCheckups><Active>false</Active></MalwareCheckups>"
               "<AllowedComputers><Computer><Name>pc-one</Name><MAC>00-11-22-33-44-55</MAC>"
               "<Platform>2</Platform><Name>pc-two</Name><MAC>66-77-88-99-AA-BB-CC</MAC>"
               "<Platform>3</Platform><Name>pc-three</Name></Computer></AllowedComputers>"
               "<ESEP><Active>true</Active><ESEPRanges><IPRange><Beginning>10.0.0.1</Beginning>"
               "<End>10.0.0.255</End></IPRange><IPRange><Beginning>192.168.1.1</Beginning>"
               "<End>192.168.1.9</End></IPRange></ESEPRanges></ESEP><AllowEntryComunications>true"
               "</AllowEntryComunications><AssumeTrueWhenCheckupsNoPossible>false"
               "</AssumeTrueWhenCheckupsNoPossible><AlertsNetMS><Active>true</Active><Addresses>"
               "<ElementName>pc1</ElementName></Addresses></AlertsNetMS><AlertsLocal><Active>"
               "true</Active></AlertsLocal><AlertsSMTP><Active>false</Active><Server>mx.example"
               "</Server></AlertsSMTP></CPoint>");
}

// The folder is placed unescaped in AlternativePath, so it must not contain characters that XML
// reserves. The three exclusion lists hold one entry each, and each identifies its entry by a
// different element: a CRC, an MD5 or a malware name.
inline std::string Quarantine(const std::string& folder) {
    return Doc("<QuarantineProductsConfig><Particular><Config><AVName>VQC</AVName><Expiration>30"
               "</Expiration><SizeConfig><Size>512</Size><PercentSizeWarning>75"
               "</PercentSizeWarning></SizeConfig><RestoreConfig><AlternativePath>" +
               folder +
               "</AlternativePath></RestoreConfig></Config></Particular><Common><SOSConfig>"
               "<UserQimra>quser</UserQimra></SOSConfig><ExclusionsList><MorvikExclusionList>"
               "<Exclusion><ElementCRC>123</ElementCRC></Exclusion></MorvikExclusionList>"
               "<ZephynExclusionList><Exclusion><ElementMD5>d41d8cd98f00b204e9800998ecf8427e"
               "</ElementMD5></Exclusion></ZephynExclusionList><AVExclusionList><Exclusion>"
               "<MalwareName>W32/Test</MalwareName></Exclusion></AVExclusionList></ExclusionsList>"
               "</Common></QuarantineProductsConfig>");
}

// The three arguments are the values a test varies; the other switches are fixed, with IDS on and
// the virus part off in both NetVirus and AlertsLocal. Numbers are written without a range check,
// so a test can also pass values outside the usual ones. Firewall(false, 1, 2) carries the same
// three switches as the JOB_OSGlobal file of the merge tests.
inline std::string Firewall(bool local, int mode, int netKind) {
    return Doc(std::string("<JOB_FW><LocalConfig>") + (local ? "true" : "false") +
               "</LocalConfig><Active>true</Active><IDS><Active>true</Active></IDS><NetVirus>"
               "<Active>false</Active></NetVirus><Mode>" +
               std::to_string(mode) + "</Mode><NetKind>" + std::to_string(netKind) +
               "</NetKind><AlertsNetMS><Active>true</Active></AlertsNetMS><AlertsLocal><Active>"
               "true</Active><ActiveNetVirus>false</ActiveNetVirus></AlertsLocal><AlertsSMTP>"
               "<Active>true</Active><Server>mx.example</Server><Subject>fw</Subject>"
               "</AlertsSMTP></JOB_FW>");
}

// The caller supplies the children of General, which may be empty; the two elements around them
// are fixed.
inline std::string Common(const std::string& general) {
    return Doc("<JOB_COMMON><General>" + general + "</General></JOB_COMMON>");
}

// Builds the input of the merge and not a full policy: the root is "job" instead of "Policy", and
// the caller names the element below it. Module("Firewall", ...) thus gives a job holding one
// Firewall element with the body inside. The name is used for both the opening and the closing
// tag.
inline std::string Module(const std::string& root, const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<job><" + root + ">" + body + "</" + root + "></job>\n";
}

} // namespace pctest
