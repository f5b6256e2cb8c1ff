// White-label conversion.
#include "white_label.h"

#include "icon_group.h"

#include "common/binding_tables.h"
#include "common/file_trust.h"
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <strings.h>
#include <vector>

namespace policyconf {

namespace {

// Applies a white-label policy in stages, each one a condition for the next. ConfigureWhiteLabel
// stores the customer identifiers, then decodes, unpacks and installs the resource files, then
// extracts the main icon from the installed resource library, and last writes the branded names to
// an ini file and the registry. The icon step reads the library from the install folder, so the
// files have to be in place before it. Paths are built by plain concatenation, so installDir must
// end in a backslash.
constexpr char kResourceLibrary[] = "QMWLRes.dll";
constexpr WORD kMainIconGroup = 0x7101;
// The dot is part of each entry because AllowedResourceName compares from the last dot on, without
// regard to case: "Logo.PNG" yields ".PNG" and matches ".png".
constexpr const char* kImageExtensions[] = {".ico", ".bmp", ".png", ".jpg", ".jpeg", ".gif"};

// A missing node and a node without text both give an empty string, which ConfigureWhiteLabel
// takes as "not set". The 259-character cut makes this unfit for file contents, so the Content
// element is read without it.
std::string Text(policyxml::XmlDocument& doc, const char* path, const policyxml::XmlNode* ctx) {
    policyxml::XmlNode n = doc.SelectNode(path, ctx);
    const char* t = n.IsNull() ? nullptr : n.Text();
    std::string s = t ? t : "";
    if (s.size() > 259)
        s.resize(259);
    return s;
}

// The second value is tried only when the first was stored. Once the open has succeeded,
// ChpGuardarYLiberar runs whether or not the values were accepted, so the open is always paired; a
// failed open returns before it.
bool ChpWhiteLabelValues(const std::string& installDir, const std::string& redirector,
                         const std::string& customId) {
    if (ChpAbrir(installDir.c_str()) != 0)
        return false;
    bool ok = ChpSetString(1020, redirector.c_str()) == 0;
    ok = ok && ChpSetString(1016, customId.c_str()) == 0;
    ChpGuardarYLiberar();
    return ok;
}

// Asks twice: the first call, with no buffer, only reports the needed size, and the second fills a
// buffer of that size. An empty result means the access list could not be read, and the caller
// then applies none.
std::vector<unsigned char> FileDacl(const std::string& path) {
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<unsigned char> sd(needed);
    if (needed &&
        !GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
        sd.clear();
    return sd;
}

// True only when every byte was written, flushed and the handle closed. CREATE_ALWAYS empties a
// leftover file of the same name, and an empty input gives an empty file and true.
bool WriteAll(const std::string& path, const std::vector<unsigned char>& bytes) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        // A write may take fewer bytes than asked, so the loop continues from done; a write of
        // zero bytes ends it, as it would otherwise never finish.
        if (!WriteFile(f, bytes.data() + done, DWORD(bytes.size() - done), &put, nullptr) || !put)
            break;
        done += put;
    }
    // Flushed here because the caller renames this file over the real one next, and the content
    // should be on disk by then.
    const bool ok = done == bytes.size() && FlushFileBuffers(f);
    // CloseHandle stands first so that the handle is closed even when ok is already false.
    return CloseHandle(f) && ok;
}

// The registry values of the branded names, in their order; keys that do not exist fail.
bool WriteBrandedNames(const std::string& aboutUrl, const std::string& names1,
                       const std::string& longName, const std::string& mediumName,
                       const std::string& shortName) {
    struct Value {
        const char* key;
        const char* name;
        const std::string* text;
    };
    // Held in a named string because the table below keeps its c_str() pointer, which must stay
    // valid until the loop ends.
    const std::string uninstall =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KVEP Endpoint";
    const Value values[] = {
        {"SOFTWARE\\Qimra Software\\Setup", "LProductName", &longName},
        {"SOFTWARE\\Qimra Security\\Setup", "LProductName", &longName},
        {kProductKeyPath, "Product", &mediumName},
        {"SOFTWARE\\Qimra Software\\Setup", "MProductName", &mediumName},
        {"SOFTWARE\\Qimra Security\\Setup", "MProductName", &mediumName},
        {"SOFTWARE\\Qimra Software\\Setup", "ProductName", &mediumName},
        {"SOFTWARE\\Qimra Security\\Setup", "ProductName", &mediumName},
        {"SOFTWARE\\Qimra Software\\Setup", "SProductName", &shortName},
        {"SOFTWARE\\Qimra Security\\Setup", "SProductName", &shortName},
        {uninstall.c_str(), "DisplayName", &mediumName},
        {uninstall.c_str(), "Publisher", &names1},
        {uninstall.c_str(), "URLInfoAbout", &aboutUrl},
    };
    // One failure does not end the loop: the remaining values are still written, and the result
    // stays false.
    bool ok = true;
    for (const Value& v : values) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, v.key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
            ok = false; // existing keys only
            continue;
        }
        // The call stands left of && so that it also runs after an earlier failure. The size
        // counts the terminating null, as REG_SZ data needs: a name of 4 characters is stored as 5
        // bytes.
        ok = RegSetValueExA(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text->c_str()),
                            DWORD(v.text->size() + 1)) == ERROR_SUCCESS &&
             ok;
        RegCloseKey(key);
    }
    return ok;
}

// Loads all four names before it writes anything, so an exception from the label loader returns
// false with the ini file and the registry untouched.
bool CambiarDatosMarcaBlancaRegistro(const std::string& installDir, const std::string& aboutUrl) {
    traza(kTraceLevelBeginEnd, "Begin of %s (%s)", "CambiarDatosMarcaBlancaRegistro",
          aboutUrl.c_str());
    DWORD language = 1;
    // The fallback is set again after a failed read, so it does not depend on what the call left
    // in the variable.
    if (!RegReadDwordHKLM(kProductKeyPath, "Language", &language))
        language = 1;
    std::string names[4]; // ids 1, 6, 5, 4: maker, short, medium, long
    try {
        CLoaderBrandLabelDll brand(installDir.c_str());
        const DWORD ids[4] = {1, 6, 5, 4};
        for (int i = 0; i < 4; ++i) {
            char* t = brand.BrandLabel_LoadStringBuffer(ids[i], WORD(language));
            // A label that is not found leaves its name empty, and the empty text is still written
            // later. The text is copied before its buffer goes back to the loader.
            if (t) {
                names[i] = std::string(t).substr(0, 259);
                brand.BrandLabel_FreeStringBuffer(t);
            }
        }
    } catch (...) {
        return false;
    }
    traza(kTraceLevelDetail, "Nombre corto: %s", names[1].c_str());
    traza(kTraceLevelDetail, "Nombre medio: %s", names[2].c_str());
    traza(kTraceLevelDetail, "Nombre largo: %s", names[3].c_str());
    traza(kTraceLevelDetail, "Nombre fabricante: %s", names[0].c_str());
    // The full path matters: given a bare file name, this call would use the Windows folder.
    WritePrivateProfileStringA("Product", "Product", names[3].c_str(),
                               (installDir + "KltInfo.ini").c_str());
    // The array order (maker, short, medium, long) differs from the parameter order (maker, long,
    // medium, short), hence the indexes 0, 3, 2, 1.
    const bool ok = WriteBrandedNames(aboutUrl, names[0], names[3], names[2], names[1]);
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "CambiarDatosMarcaBlancaRegistro", ok);
    return ok;
}

} // namespace

// WriteUnzippedResource appends the name to the install folder as it is, so this check is what
// keeps the target directly inside that folder.
bool AllowedResourceName(const std::string& name) {
    // A trailing dot or space is refused because Windows drops it when opening a file, so "a.png."
    // would reach "a.png". The colon rules out drives and alternate streams.
    if (name.empty() || name.size() > 100 ||
        name.find_first_of("\\/:*?\"<>|") != std::string::npos ||
        name.find("..") != std::string::npos || name.front() == '.' || name.back() == '.' ||
        name.back() == ' ')
        return false;
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
    // control characters.
    for (unsigned char c : name)
        if (c < 0x20)
            return false;
    // Windows treats a device name with an extension as the device, so only the part before the
    // first dot counts: "com1.x.png" gives "COM1" and is refused, while "com10.png" gives five
    // characters and passes.
    std::string base = name.substr(0, name.find('.'));
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
        (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         std::isdigit(static_cast<unsigned char>(base[3]))))
        return false;
    // Tested before the extensions because ".dll" is not among them; this is the one library name
    // that passes.
    if (strcasecmp(name.c_str(), kResourceLibrary) == 0)
        return true;
    // The last dot decides: "logo.exe.png" counts as ".png", "logo.png.exe" as ".exe" and is
    // refused.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string ext = name.substr(dot);
    return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                       [&](const char* e) { return strcasecmp(ext.c_str(), e) == 0; });
}

// The entry is unpacked in memory first, so a bad name or archive fails before the disk is
// touched. After that the order is temporary file, trust check, backup of the old file, swap,
// removal of the backup.
bool WriteUnzippedResource(const std::string& installDir, const std::string& archive,
                           const std::string& name) {
    if (!AllowedResourceName(name) || archive.empty())
        return false;
    std::vector<unsigned char> content;
    try {
        CLoaderUnzipDll unzip(installDir.c_str());
        void* h = unzip.UZIPInitialize(0, archive.data(), DWORD(archive.size()));
        if (!h)
            return false;
        DWORD size = 0;
        // A failed step only clears ok and skips the later ones, so the handle still reaches
        // UZIPFinalize before the function returns.
        bool ok = unzip.UZIPDoAction(h) == 0 && unzip.UZIPGetSizeBuffer(h, 2, &size) == 0;
        if (ok) {
            content.resize(size);
            ok = unzip.UZIPGetBuffer(h, 2, content.data(), size) == 0;
        }
        unzip.UZIPFinalize(h);
        if (!ok)
            return false;
    } catch (...) {
        return false;
    }
    const std::string target = installDir + name;
    // Both helper names lie in the target's own folder, so the moves below are renames on one
    // volume rather than copies.
    const std::string temp = target + ".tmp";
    const std::string backup = target + ".bak";
    if (!WriteAll(temp, content)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    // A replaced white-label library must be one the trust store knows.
    if (strcasecmp(name.c_str(), kResourceLibrary) == 0 &&
        !VerifyFileTrustFromDir(installDir.c_str(), temp.c_str())) {
        traza(kTraceLevelDetail, "%s: untrusted resource library refused", "WriteUnzippedResource");
        DeleteFileA(temp.c_str());
        return false;
    }
    // Remembered now, because after the move to the backup name the target no longer shows whether
    // there was an old file to restore.
    const bool hadOld = GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::vector<unsigned char> dacl;
    if (hadOld) {
        dacl = FileDacl(target);
        if (!MoveFileExA(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileA(temp.c_str());
            return false;
        }
    }
    // Set before the rename, so the file already carries the old access list when it appears under
    // its final name.
    if (!dacl.empty())
        SetFileSecurityA(temp.c_str(), DACL_SECURITY_INFORMATION, dacl.data());
    // On failure the old file is moved back from its backup name, which is why the backup is
    // deleted only after this move succeeds.
    if (!MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp.c_str());
        if (hadOld)
            MoveFileExA(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
        return false;
    }
    if (hadOld)
        DeleteFileA(backup.c_str());
    return true;
}

bool ConfigureWhiteLabel(policyxml::XmlDocument& doc, const std::string& root,
                         const SecretOps& secrets, const std::string& installDir) {
    traza(kTraceLevelDetail, "Begin of %s", "XML_ConfigurarWhiteLabel");
    if (!doc.Exists(root.c_str()))
        return false;
    policyxml::XmlNode start = doc.SelectNode(root.c_str());
    const std::string idText = Text(doc, "ProductInfo//CustomID", &start);
    // -1 stands for "not set", so a policy that writes -1 is treated like one without an
    // identifier. The number is turned back into text for storing, which normalises it: "0042" is
    // stored as "42".
    const int customId = idText.empty() ? -1 : std::atoi(idText.c_str());
    const std::string redirector = Text(doc, "ProductInfo//URLRedirector", &start);
    const std::string aboutUrl = Text(doc, "ProductInfo//URLInfoAbout", &start);
    bool result = false;
    // The conditions run left to right, so nothing is stored unless both the identifier and the
    // redirector are present. A failure here also skips the files, the icon and the names.
    if (customId == -1 || redirector.empty() ||
        !ChpWhiteLabelValues(installDir, redirector, std::to_string(customId))) {
        traza(kTraceLevelDetail, "Datos  no guardados en Qimra.chp");
    } else {
        policyxml::XmlNode files = doc.SelectNode("ResourceFiles", &start);
        const int count = files.ChildCount(nullptr);
        bool firstWritten = false;
        // Runs from the last child to the first, so with three children the order is 2, 1, 0. Only
        // child 0 sets firstWritten; another entry that fails is passed over, and with no children
        // the result stays false.
        for (int i = count - 1; i >= 0; --i) {
            policyxml::XmlDocument child;
            if (!child.LoadFromNode(files.ChildAt(i, nullptr)))
                continue;
            const std::string name = Text(child, "Name", nullptr);
            // Read directly rather than through Text, whose 259-character limit would cut the
            // encoded file.
            const std::string content = [&] {
                policyxml::XmlNode n = child.SelectNode("Content");
                const char* t = n.IsNull() ? nullptr : n.Text();
                return std::string(t ? t : "");
            }();
            std::string archive;
            bool written = false;
            if (!secrets.decode(content, archive))
                traza(kTraceLevelDetail, "Error al decodificar de base64");
            else
                written = WriteUnzippedResource(installDir, archive, name);
            if (i == 0)
                firstWritten = written;
        }
        // The resource library's main icon; a library without it writes no icon file.
        if (firstWritten && ExtractIconGroup(kMainIconGroup, installDir + kResourceLibrary,
                                             installDir + "MAINICO.ico"))
            result = CambiarDatosMarcaBlancaRegistro(installDir, aboutUrl);
    }
    traza(kTraceLevelBeginEnd, "End of %s with result %d", "XML_ConfigurarWhiteLabel", result);
    return result;
}

} // namespace policyconf
