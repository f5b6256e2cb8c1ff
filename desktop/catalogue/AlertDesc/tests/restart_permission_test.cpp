// Restart permission: on a server edition, a user outside the Administrators group gets the
// single-button forms; an administrator, or any user of a workstation, gets "Sí" (4) and "No".
// The thread runs as a logged-on user of the temporary root while the alert is composed.
#include "catalogue_fixture.h"

#include "advapi/accounts.h"
#include "support/install.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

using namespace alertdesc_test;

namespace {

void ServerEdition(bool server) {
    testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "ProductType", server ? 3 : 1);
}

// Runs `body` as a freshly logged-on user of the root (administrator or not).
template <class F> void AsUser(const char* name, bool admin, F body) {
    std::string sid = winlayer::add_account(name, admin);
    HANDLE token = winlayer::new_token_handle(winlayer::make_logon_token(sid, 1), TOKEN_ALL_ACCESS);
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    body();
    RevertToSelf();
    CloseHandle(token);
}

struct Form {
    std::string button1, button2;
};

// The restart-offering form of each family that has one.
std::vector<Form> RestartForms(Catalogue& cat) {
    std::vector<Form> forms;
    auto add = [&](Packet p) {
        cat.Launch(p);
        Presentation last = cat.Last();
        forms.push_back({One(last, "button1"), One(last, "button2")});
    };
    Packet virus(7819, 1);
    virus.text(116, "EICAR").u32(384, 3).u32(396, 1);
    add(virus);
    Packet spyware(7819, 1);
    spyware.u32(376, 3).u32(384, 1).u32(396, 1);
    add(spyware);
    Packet generic(7839, 0, 500);
    generic.u32(116, 12);
    add(generic);
    Packet network(7819, 4);
    network.u32(396, 1);
    add(network);
    return forms;
}

} // namespace

TEST(AlertDescRestartPermission, ServerNonAdministratorGetsOneButton) {
    struct Row {
        const char* user;
        bool admin, server;
        bool restart;
    } rows[] = {
        {"guestuser", false, true, false},
        {"boss", true, true, true},
        {"worker", false, false, true},
    };
    for (const Row& r : rows) {
        CatalogueOptions o;
        Catalogue cat(o);
        ServerEdition(r.server);
        AsUser(r.user, r.admin, [&] {
            std::vector<Form> forms = RestartForms(cat);
            const char* single[] = {"Aceptar|0", "Cerrar|0", "Aceptar|0", "Cerrar|0"};
            for (size_t i = 0; i < forms.size(); ++i) {
                if (r.restart) {
                    EXPECT_EQ(forms[i].button1, A("Sí|4")) << r.user << " form " << i;
                    EXPECT_EQ(forms[i].button2, "No|0") << r.user << " form " << i;
                } else {
                    EXPECT_EQ(forms[i].button1, single[i]) << r.user << " form " << i;
                    EXPECT_EQ(forms[i].button2, "|0") << r.user << " form " << i;
                }
            }
        });
    }
}
