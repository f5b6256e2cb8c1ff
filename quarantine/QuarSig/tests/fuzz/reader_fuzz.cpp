// Fuzz target of the signature-file reader: the input is a file's bytes. They are decoded as
// the library reads a file (plain, or hex deciphered by a stand-in cipher), the text goes
// through the linked-in parser and the exclusions edit, and an edited document must come back
// unchanged through the enciphered form.
#include "exclusions.h"
#include "sig_codec.h"
#include "sig_document.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whole 16-byte blocks, as the cipher library asks for, left as they are.
class BlockCipher : public quarsig::MemoryCipher {
public:
    DWORD BlockSize(DWORD length) override { return length == 0 ? 16 : (length + 15) / 16 * 16; }
    bool Apply(BYTE*, DWORD length, bool) override { return length != 0 && length % 16 == 0; }
};

quarsig::ParserApi LinkedParser() {
    quarsig::ParserApi api;
    api.ParseFile = PolicyParse_ParseFile;
    api.GetFileDate = PolicyParse_GetFileDate;
    api.GetExclusionList = PolicyParse_GetExclusionList;
    api.Finalize = PolicyParse_Finalize;
    api.GetLocalConfiguration = PolicyParse_GetLocalConfiguration;
    api.ParseMappedFile = PolicyParse_ParseMappedFile;
    api.GetMappedFileDate = PolicyParse_GetMappedFileDate;
    api.ReleaseExclusionList = PolicyParse_ReleaseExclusionList;
    return api;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    BlockCipher cipher;
    std::string text;
    bool plain = false;
    quarsig::DecodeSigBytes(bytes, true, cipher, text, plain);
    if (quarsig::DecodeSigBytes(bytes, false, cipher, text, plain) != 0)
        return 0;
    const quarsig::ParserApi api = LinkedParser();
    SYSTEMTIME date{};
    api.GetMappedFileDate(1, text.c_str(), DWORD(text.size() + 1), &date);
    for (int kind = 1; kind <= 3; ++kind) {
        std::vector<std::string> current;
        quarsig::ReadCurrentList(api, text, kind, current);
        QuarSigExclusionEntry slots[3] = {};
        std::memcpy(slots[0].text, "fuzz&<1>", 8);
        std::memset(slots[1].text, 'x', sizeof slots[1].text); // no zero: cut at 99
        if (!current.empty())
            std::memcpy(slots[2].text, current[0].data(), current[0].size());
        QUARSIG_EXCLUSION_LIST caller{slots, 3};
        const std::vector<std::string> fresh = quarsig::SelectNewExclusions(current, caller);
        std::string xml;
        if (quarsig::AddExclusionsToText(text, kind, fresh, "2026-12-17 08:00:00", xml) != 0)
            continue;
        api.ParseMappedFile(1, xml.c_str(), DWORD(xml.size() + 1));
        std::string hex, back;
        if (!quarsig::EncipherToHex(xml, cipher, hex))
            std::abort();
        hex.push_back('\0');
        bool backPlain = true;
        if (quarsig::DecodeSigBytes(hex, false, cipher, back, backPlain) != 0 || backPlain ||
            back != xml.substr(0, xml.rfind('>') + 1))
            std::abort();
    }
    PolicyParse_Finalize();
    return 0;
}
