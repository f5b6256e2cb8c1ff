/*
 * Builds the SDDL texts for the scan's shared objects and reads the user and owner SIDs that go
 * with them. ItemsFileSddl and SharedObjectSddl take the caller's SID from CurrentUserSid, check
 * it with ValidSidText and splice it into the text; OwnedDescriptor turns such a text into a
 * descriptor.
 */
#include "security.h"

#include <cctype>
#include <cstring>

namespace demandscan {

bool OwnedDescriptor::FromText(const char* sddl) {
    if (sd_) {
        LocalFree(sd_);
        // Cleared at once, so that a failing conversion cannot leave the freed pointer for the
        // destructor to free again.
        sd_ = nullptr;
    }
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd_,
                                                                nullptr) != FALSE;
}

std::string TokenUserSid(HANDLE token) {
    // TOKEN_USER holds a pointer to the SID, which lies in this same buffer; hence the alignment,
    // and the conversion to text before returning.
    alignas(8) BYTE buffer[256];
    DWORD size = sizeof buffer;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        return {};
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
        return {};
    std::string out = text;
    LocalFree(text);
    return out;
}

std::string CurrentUserSid() {
    HANDLE token = nullptr;
    // A thread that impersonates nobody has no token of its own, so the process token is used
    // instead.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::string sid = TokenUserSid(token);
    CloseHandle(token);
    return sid;
}

bool ValidSidText(const char* sid) {
    if (!sid || std::strncmp(sid, "S-", 2) != 0)
        return false;
    // Digits and dashes only: the text is spliced into SDDL, where a ")" or ";" would change the
    // access list. Hexadecimal parts are refused too.
    for (const char* p = sid + 2; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '-')
            return false;
    PSID bin = nullptr;
    if (!ConvertStringSidToSidA(sid, &bin))
        return false;
    LocalFree(bin);
    return true;
}

bool ItemsFileSddl(const char* readerSid, std::string* out) {
    std::string writer = CurrentUserSid();
    if (!ValidSidText(writer.c_str()))
        return false;
    // "P" blocks inheritance, so the entries of the items folder do not reach the file.
    // LocalSystem as writer or reader adds no second entry.
    std::string text = "D:P(A;;FA;;;SY)";
    if (writer != "S-1-5-18")
        text += "(A;;FA;;;" + writer + ")";
    if (readerSid && *readerSid) {
        if (!ValidSidText(readerSid))
            return false;
        if (writer != readerSid && std::strcmp(readerSid, "S-1-5-18") != 0)
            text += std::string("(A;;FA;;;") + readerSid + ")";
    }
    *out = text;
    return true;
}

bool SharedObjectSddl(const char* extraSid, std::string* out) {
    std::string self = CurrentUserSid();
    if (!ValidSidText(self.c_str()))
        return false;
    std::string text = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + self + ")";
    // An invalid extra SID is left out and the call still succeeds, whereas ItemsFileSddl fails on
    // an invalid reader.
    if (extraSid && *extraSid && ValidSidText(extraSid))
        text += std::string("(A;;GA;;;") + extraSid + ")";
    *out = text;
    return true;
}

std::string FileOwnerSid(const char* path) {
    alignas(8) BYTE buffer[4096];
    DWORD needed = 0;
    if (!path ||
        !GetFileSecurityA(path, OWNER_SECURITY_INFORMATION, buffer, sizeof buffer, &needed))
        return {};
    // Points into buffer, so only the converted text is freed.
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || !owner)
        return {};
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(owner, &text))
        return {};
    std::string out = text;
    LocalFree(text);
    return out;
}

bool IsPrivilegedSid(const std::string& sid) {
    return sid == "S-1-5-18" || sid == "S-1-5-32-544";
}

} // namespace demandscan
