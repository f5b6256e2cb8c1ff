/*
 * Turns account rules into security descriptors and tells whether an object's owner or a calling
 * thread belongs to a privileged account. PrivilegedSddl writes the SDDL text, and ObjectSecurity
 * converts such text and owns the result. OwnerTrusted compares owners as SID text, while
 * CallerPrivileged also asks Windows about group membership. SidTexts filters the allowed list for
 * PrivilegedSddl and CallerPrivileged alike, so both accept the same entries. No state is kept
 * between calls.
 */
#include "object_security.h"

#include <vector>

namespace qnotify {
namespace {

// The ";" added at the end flushes the last text, and empty pieces are skipped: "S-1-5-18,
// S-1-5-19" gives two entries although both a comma and a space stand between them. Conversion
// serves as a check here; the text itself is kept because the callers need it as text.
std::vector<std::string> SidTexts(const std::string& allowed) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : allowed + ";") {
        if (c == ';' || c == ',' || c == ' ') {
            PSID sid = nullptr;
            if (!cur.empty() && ConvertStringSidToSidA(cur.c_str(), &sid)) {
                out.push_back(cur);
                LocalFree(sid);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// CheckTokenMembership counts a SID only when it is enabled in the token, so an administrator
// running unelevated, whose group is deny-only, is no member. A null token means the thread's
// impersonation token or, without one, the process's.
bool Member(HANDLE token, const char* sidText) {
    PSID sid = nullptr;
    BOOL member = FALSE;
    if (ConvertStringSidToSidA(sidText, &sid)) {
        if (!CheckTokenMembership(token, sid, &member))
            member = FALSE;
        LocalFree(sid);
    }
    return member != FALSE;
}

// The user SID text of `token` (empty on failure).
std::string UserOf(HANDLE token) {
    // A SID takes at most 68 bytes, so TOKEN_USER and the SID behind it fit. User.Sid points into
    // this buffer and must be converted before the function returns.
    BYTE buffer[256];
    DWORD need = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &need))
        return {};
    LPSTR text = nullptr;
    std::string out;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

HANDLE ProcessToken() {
    HANDLE t = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t);
    return t;
}

} // namespace

// sa_ merely points at the descriptor that sd_ owns, so this object must outlive the use of
// Attributes().
ObjectSecurity::ObjectSecurity(const std::string& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                              nullptr))
        sd_ = nullptr;
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
}

ObjectSecurity::~ObjectSecurity() {
    if (sd_)
        LocalFree(sd_);
}

// For a SYSTEM process with `others` "GR" and nothing allowed the result is
// "O:SYD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)". Without an owner part, Windows takes the owner
// from the creator's token.
std::string PrivilegedSddl(const std::string& others, const std::string& allowed) {
    std::string owner;
    if (HANDLE t = ProcessToken()) {
        std::string user = UserOf(t);
        if (user == "S-1-5-18")
            owner = "O:SY";
        else if (Member(nullptr, "S-1-5-32-544"))
            owner = "O:BA";
        CloseHandle(t);
    }
    std::string d = owner + "D:(A;;GA;;;SY)(A;;GA;;;BA)";
    for (const std::string& s : SidTexts(allowed))
        d += "(A;;GA;;;" + s + ")";
    if (!others.empty())
        d += "(A;;" + others + ";;;WD)";
    return d;
}

bool OwnerTrusted(HANDLE object) {
    std::vector<BYTE> sd(512);
    DWORD need = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, sd.data(),
                                 static_cast<DWORD>(sd.size()), &need)) {
        // A need within the buffer means that the query itself failed; a larger one, say 700
        // against 512, means a short buffer and one more try.
        if (need <= sd.size())
            return false;
        sd.resize(need);
        if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, sd.data(),
                                     static_cast<DWORD>(sd.size()), &need))
            return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) || !owner)
        return false;
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(owner, &text))
        return false;
    std::string o = text;
    LocalFree(text);
    if (o == "S-1-5-18" || o == "S-1-5-32-544")
        return true;
    bool own = false;
    if (HANDLE t = ProcessToken()) {
        own = UserOf(t) == o;
        CloseHandle(t);
    }
    return own;
}

bool CallerPrivileged(const std::string& allowed) {
    // Membership is asked with the thread's own token (null: impersonation or process).
    HANDLE t = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t))
        t = ProcessToken();
    if (!t)
        return false;
    bool ok = UserOf(t) == "S-1-5-18" || Member(nullptr, "S-1-5-32-544");
    for (const std::string& s : SidTexts(allowed))
        ok = ok || Member(nullptr, s.c_str());
    CloseHandle(t);
    return ok;
}

} // namespace qnotify
