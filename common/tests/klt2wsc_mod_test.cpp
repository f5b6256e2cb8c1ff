// Loader of the security-centre bridge over its stand-in.
#include "common/klt2wsc_mod.h"

#include "standin_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The loader appends the file name directly to this text, so the final backslash is required.
const char kFolder[] = "C:\\Program Files\\Bridge\\";

// The bridge's record (outside/Klt2WSC/Klt2WSC.h), as the protection controller fills it.
struct Record {
    // The tests use 2 to register a product and 1 to query it.
    DWORD action;
    SHORT code;
    const BYTE* guid;
    // These texts are writable because a query has the bridge fill them in; the caller owns the
    // buffers in both directions.
    char* company;
    char* version;
    char* product;
    int upToDate;
    int enabled;
    char* texts[4];
};

// The same bytes identify the product when it is registered, queried and unregistered, which is
// how the later calls find the first one's entry.
const BYTE kGuid[16] = {0x77, 0x44, 0x8F, 0x20, 0xF0, 0xD1, 0x1A, 0x41,
                        0x8D, 0x21, 0x03, 0x67, 0xEC, 0x0D, 0x3D, 0x43};

class Klt2WscLoaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        while (KLT2WSC_Usos() != 0)
            KLT2WSC_Finalizar();
    }
    testsupport::TempRoot root;
};

TEST_F(Klt2WscLoaderTest, ForwardersAnswerZeroWhileUnbound) {
    Klt2WscEntry entry = {1, const_cast<BYTE*>(kGuid)};
    Klt2WscList list = {1, &entry};
    EXPECT_EQ(KLT2WSC_EstaSoportadoWSC(), 0);
    EXPECT_EQ(KLT2WSC_Gestionar(&list), 0);
    EXPECT_EQ(KLT2WSC_Desregistrar(&list), 0);
    EXPECT_EQ(KLT2WSC_DesregistrarWMI(&list), 0);
    EXPECT_EQ(KLT2WSC_Gestionar(nullptr), 0);
    EXPECT_FALSE(KLT2WSC_Inicializado());
    KLT2WSC_Finalizar(); // nothing outstanding: nothing happens
    EXPECT_EQ(KLT2WSC_Usos(), 0u);
}

TEST_F(Klt2WscLoaderTest, LoadsOnceAndFinalizesTheBridgeAtTheLastRelease) {
    commontest::Standin bridge(root, kFolder, "Klt2WSC.Dll");
    bridge.Pin("Klt2WSC_TestControl");
    // A value other than 0 and 1 shows that the forwarder hands on the bridge's own answer.
    bridge.Set("supported", 7);

    ASSERT_TRUE(KLT2WSC_Inicializar(kFolder));
    ASSERT_TRUE(KLT2WSC_Inicializar(kFolder));
    EXPECT_EQ(bridge.Loads(), 2u); // the pin and one load of the loader
    EXPECT_EQ(bridge.Calls("Inicializar"), 1);
    EXPECT_TRUE(KLT2WSC_Inicializado());
    EXPECT_EQ(KLT2WSC_EstaSoportadoWSC(), 7);

    // Register, then query the registration back through the forwarders.
    char company[] = "Qimra", version[] = "9.1", product[] = "Shield";
    char empty[4][1] = {{0}, {0}, {0}, {0}};
    Record reg = {
        2, 1087, kGuid, company, version, product, 1, 1, {empty[0], empty[1], empty[2], empty[3]}};
    Klt2WscEntry entry = {1, &reg};
    Klt2WscList list = {1, &entry};
    EXPECT_EQ(KLT2WSC_Gestionar(&list), 1);
    // Room for the three names and the four texts, all zeroed, so a name found here after the
    // query was written by the bridge.
    char buffers[7][260] = {};
    Record query = {1,          14,         kGuid,
                    buffers[0], buffers[1], buffers[2],
                    0,          0,          {buffers[3], buffers[4], buffers[5], buffers[6]}};
    // list still points at entry, so changing the data pointer is enough to turn the registration
    // call into a query.
    entry.data = &query;
    EXPECT_EQ(KLT2WSC_Gestionar(&list), 1);
    EXPECT_STREQ(query.product, "Shield");
    EXPECT_EQ(query.enabled, 1);
    // Unregistering takes the bare GUID as the entry's data, where Gestionar takes a whole Record.
    Klt2WscEntry byGuid = {1, const_cast<BYTE*>(kGuid)};
    Klt2WscList unregister = {1, &byGuid};
    EXPECT_EQ(KLT2WSC_Desregistrar(&unregister), 2);
    entry.data = &query;
    EXPECT_EQ(KLT2WSC_Gestionar(&list), 0); // gone

    KLT2WSC_Finalizar();
    // The first release only lowers the use count from 2 to 1. The bridge's Finalizar and the
    // unload wait for the last one, after which only the pin's load remains.
    EXPECT_EQ(bridge.Calls("Finalizar"), 0);
    EXPECT_EQ(bridge.Loads(), 2u);
    KLT2WSC_Finalizar();
    EXPECT_EQ(bridge.Calls("Finalizar"), 1);
    EXPECT_EQ(bridge.Loads(), 1u);
    EXPECT_FALSE(KLT2WSC_Inicializado());
    EXPECT_EQ(KLT2WSC_EstaSoportadoWSC(), 0);
}

// Loading and the bridge's own start are separate results: Inicializar succeeds once the library
// is bound, while Inicializado reports whether the bridge accepted. A bridge that declined is
// never told to finalize, only unloaded.
TEST_F(Klt2WscLoaderTest, BridgeThatDeclinesStaysLoadedWithoutFinalizar) {
    commontest::Standin bridge(root, kFolder, "Klt2WSC.Dll");
    bridge.Pin("Klt2WSC_TestControl");
    bridge.Answer("Inicializar", 0);
    bridge.Set("supported", 3);

    ASSERT_TRUE(KLT2WSC_Inicializar(kFolder));
    EXPECT_FALSE(KLT2WSC_Inicializado());
    EXPECT_EQ(KLT2WSC_EstaSoportadoWSC(), 3); // loaded: forwarders reach the bridge
    KLT2WSC_Finalizar();
    EXPECT_EQ(bridge.Calls("Finalizar"), 0);
    EXPECT_EQ(bridge.Loads(), 1u);
}

TEST_F(Klt2WscLoaderTest, OptionalAndRequiredExports) {
    {
        // Without the optional DesregistrarWMI the bridge loads; its forwarder answers 0.
        commontest::Standin bridge(root, kFolder, "Klt2WSC.Dll", "DesregistrarWMI");
        bridge.Pin("Klt2WSC_TestControl");
        ASSERT_TRUE(KLT2WSC_Inicializar(kFolder));
        Klt2WscEntry byGuid = {2, const_cast<BYTE*>(kGuid)};
        Klt2WscList list = {1, &byGuid};
        EXPECT_EQ(KLT2WSC_DesregistrarWMI(&list), 0);
        EXPECT_EQ(KLT2WSC_Desregistrar(&list), 2);
        KLT2WSC_Finalizar();
        EXPECT_EQ(bridge.Loads(), 1u);
    }
    // Without the required Gestionar nothing stays loaded.
    const char other[] = "C:\\Program Files\\Lacking\\";
    commontest::Standin lacking(root, other, "Klt2WSC.Dll", "Gestionar");
    EXPECT_FALSE(KLT2WSC_Inicializar(other));
    EXPECT_FALSE(lacking.Mapped());
    EXPECT_EQ(KLT2WSC_Usos(), 0u);
    EXPECT_EQ(KLT2WSC_EstaSoportadoWSC(), 0);
}

TEST_F(Klt2WscLoaderTest, FolderTextIsJoinedWithoutSeparator) {
    commontest::Standin bridge(root, kFolder, "Klt2WSC.Dll");
    EXPECT_FALSE(KLT2WSC_Inicializar("C:\\Program Files\\Bridge")); // ...BridgeKlt2WSC.Dll
    // 300 characters exceed the 260 of MAX_PATH even before the file name is added.
    EXPECT_FALSE(KLT2WSC_Inicializar(std::string(300, 'a').c_str()));
    EXPECT_EQ(KLT2WSC_Usos(), 0u);
    EXPECT_FALSE(bridge.Mapped());
}

} // namespace
