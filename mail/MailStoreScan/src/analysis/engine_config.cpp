// The analysis engine's options for mail, in the order the engine expects them.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"
#include "utf8.h"

#include <atomic>
#include <cstring>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Set when the anti-spam rules were started in this process.
std::atomic<bool> gMailshellReady{false};

// Extension items (NUL-separated, empty item ends) with a leading "." each, two NULs at the
// end, in a 2048-byte buffer.
std::string FormatearListaExtensiones(const std::string& list) {
    // Turns "exe", ".com" into ".exe", NUL, ".com", NUL and two closing NULs, 12 bytes in all. An
    // empty list gives just the two NULs.
    std::string out;
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find('\0', i);
        // The last item may lack its NUL and then runs to the end of the list.
        if (end == std::string::npos)
            end = list.size();
        if (end == i)
            break;
        std::string item = list.substr(i, end - i);
        if (item[0] != '.')
            item.insert(item.begin(), '.');
        // The 3 covers the item's own NUL and the two closing ones. An item that does not fit is
        // dropped whole, along with those after it.
        if (out.size() + item.size() + 3 > 2048)
            break;
        out += item;
        out += '\0';
        i = end + 1;
    }
    out += '\0';
    out += '\0';
    return out;
}

} // namespace

// Writes settings_ and the texts in the setup to the engine. ConfigurarAnalisis and SetProductKind
// must have run first, because their values are read here.
void CAnalizador::ConfigureASSystem(const EngineSetup& s) {
    const intptr_t c = W(context_);
    // 1. Anti-spam rules.
    if (settings_.detect.antiSpam && !s.mailshellRules.empty()) {
        std::string utf8;
        bool converted = ConvertirAUtf8(s.mailshellRules, s.codePage, utf8);
        codePage_ = s.codePage;
        bool ok = MFS_SetConfigInt(c, 16, 1) == 0;
        // The && chain stops at the first refused option. Converted rules are passed with their
        // NUL counted; if conversion fails, the original bytes go in at their plain length.
        ok = ok &&
             (converted ? MFS_SetConfigString(c, 10, W(utf8.c_str()), intptr_t(utf8.size() + 1))
                        : MFS_SetConfigString(c, 10, W(s.mailshellRules.c_str()),
                                              intptr_t(s.mailshellRules.size()))) == 0;
        ok = ok && MFS_SetConfigInt(c, 14, 1) == 0;
        ok = ok && MFS_SetConfigInt(c, 20, 35000) == 0;
        ok = ok && MFS_SetConfigInt(c, 13, 1) == 0;
        // The flag is shared by the whole process and keeps its value when this branch is not
        // taken. A failed start also switches antiSpam off in settings_, so later readers of the
        // settings see it as off.
        gMailshellReady = ok;
        if (!ok)
            settings_.detect.antiSpam = false;
    } else if (MFS_SetConfigInt(c, 15, 1) == 1) {
        MFS_GetLastError(c);
    }
    // 2. Hoax and phishing.
    MFS_SetConfigInt(c, 5, settings_.detect.hoax ? 1 : 0);
    MFS_SetConfigInt(c, 7, settings_.detect.phishing ? 1 : 0);
    // 3. Excluded malware, a fixed 1024-byte text.
    std::string excluded(1024, '\0');
    // At most 1023 bytes are copied, so the last byte stays NUL; longer text is cut.
    std::memcpy(excluded.data(), s.excludedMalware.data(),
                s.excludedMalware.size() < 1023 ? s.excludedMalware.size() : 1023);
    AVS_SetConfigString(c, 2, W(excluded.data()), 1024);
    // 4. Confidential data.
    MFS_SetConfigString(c, 17, 0, 0);
    if (!s.confidentialPatterns.empty()) {
        // The number of patterns is sent before the patterns themselves, which follow one per
        // call.
        MFS_SetConfigInt(c, 17, intptr_t(s.confidentialPatterns.size()));
        for (const ConfidentialPattern& p : s.confidentialPatterns) {
            size_t n = p.text.size();
            // Offsets are fixed around the text, and the bytes not written stay zero. For a 4-byte
            // text: id at 0, the value 11 at 3, text at 5 to 8, NUL at 9, word at 10, block at 13
            // to 28 and two zero bytes, 31 in all.
            std::string item(n + 27, '\0');
            std::memcpy(item.data(), &p.id, 2);
            item[3] = 11;
            std::memcpy(item.data() + 5, p.text.data(), n);
            std::memcpy(item.data() + 6 + n, &p.word, 2);
            std::memcpy(item.data() + 9 + n, p.block, 16);
            MFS_SetConfigString(c, 14, W(item.data()), intptr_t(item.size()));
        }
    }
    // 5. Malware classes.
    AVS_SetConfigInt(c, 37, settings_.detect.jokes ? 1 : 0);
    AVS_SetConfigInt(c, 39, settings_.detect.hacking ? 1 : 0);
    AVS_SetConfigInt(c, 38, settings_.detect.dialers ? 1 : 0);
    AVS_SetConfigInt(c, 40, settings_.detect.spyware ? 1 : 0);
    AVS_SetConfigInt(c, 41, settings_.detect.risks ? 1 : 0);
    AVS_SetConfigInt(c, 42, settings_.detect.virus ? 1 : 0);
    // 6. Office documents as compressed files.
    FSS_SetConfigInt(c, 1, settings_.officeCompressed ? 1 : 0);
    // 7. Heuristics.
    if (settings_.heuristics) {
        for (int id : {1015, 14, 1016, 18, 17, 20})
            AVS_SetConfigInt(c, id, 1);
        int level = settings_.heuristicLevel;
        // The scale is turned round: level 0 gives 3, level 2 gives 1, and any other level gives
        // 2.
        AVS_SetConfigInt(c, 9, level == 0 ? 3 : level == 2 ? 1 : 2);
        if (productKind_ == 2 || productKind_ == 4) {
            AVS_SetConfigInt(c, 1003, 1);
            for (const std::string& e : s.heuristicExceptions) {
                // An exception is cut to 40 characters, and its length is passed without the NUL.
                std::string text = e.substr(0, 40);
                AVS_SetConfigString(c, 5, W(text.c_str()), intptr_t(text.size()));
            }
        }
    } else {
        // The same six options as in the branch above; an id added to one list belongs in the
        // other.
        for (int id : {14, 1015, 18, 1016, 17, 20})
            AVS_SetConfigInt(c, id, 0);
    }
    // 8. Archive limits.
    FSS_SetConfigInt(c, 9, 1);
    FSS_SetConfigInt(c, 6, 1);
    // 9. MIME inconsistencies.
    ADS_SetConfigInt(c, 14, s.mimeInconsistencies ? 1 : 0);
    // 10. Double extensions.
    if (s.doubleExtensionWhiteList) {
        std::string list = FormatearListaExtensiones(s.whiteList);
        // The formatted list is at most 2048 bytes, so this pads with NULs and cuts nothing.
        list.resize(2048, '\0');
        ADS_SetConfigString(c, 2, W(list.data()), 2048);
        if (!s.registeredExtensions.empty())
            ADS_SetConfigString(c, 11, W(s.registeredExtensions.data()),
                                intptr_t(s.registeredExtensions.size()));
    } else {
        // With the feature off, both lists are written as null with length 0, so a list from an
        // earlier setup is not simply left unmentioned.
        ADS_SetConfigString(c, 2, 0, 0);
        ADS_SetConfigString(c, 11, 0, 0);
    }
    // 11. Extension black list.
    if (s.extensionBlackList) {
        std::string list = FormatearListaExtensiones(s.blackList);
        list.resize(2048, '\0');
        ADS_SetConfigString(c, 3, W(list.data()), 2048);
    } else {
        ADS_SetConfigString(c, 3, 0, 0);
    }
    // The notification side gets the same ids and texts as the engine; the id fills both of the
    // first two fields.
    std::vector<ConfidentialItem> items;
    for (const ConfidentialPattern& p : s.confidentialPatterns)
        items.push_back(ConfidentialItem{p.id, p.id, p.text});
    notification_.SetConfidentialItems(items);
    confidentialCount_ = items.size();
}

// True once a ConfigureASSystem call in this process got all the anti-spam options accepted, until
// a later attempt fails.
bool MailshellListo() {
    return gMailshellReady;
}

} // namespace mailscan
