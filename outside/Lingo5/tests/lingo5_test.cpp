// Lingo5.dll stand-in under the mail extension's names: translations of a language file,
// unknown texts unchanged, a buffer too small, a language switch.
#include "Lingo5.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Loads the built library from a temporary machine root and drives it through its exported names,
// as a client process would. One handle goes through the whole sequence: a failed open,
// translations, an unknown text, buffers that are too small or missing, a language switch and
// finally use after release. The order matters, because the language switch empties the dictionary
// that the earlier checks rely on.
TEST(Lingo5Trz, TranslatesKnownTextsAndKeepsTheRest) {
    testsupport::TempRoot root;
    std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/Lingo5.dll",
                               root.host("C:\\Program Files\\Test\\Lingo5.dll"));
    // Binary mode writes the line ends exactly as given. The temporary stream is destroyed at the
    // end of the statement, so the file is closed before the library reads it.
    std::ofstream(root.host("C:\\Program Files\\Test\\mail.lng"), std::ios::binary)
        << "[1]\nHola\tHello\nEl archivo %s es sospechoso\tThe file %s is suspicious\n";
    HMODULE lib = LoadLibraryExA("C:\\Program Files\\Test\\Lingo5.dll", nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(lib, nullptr);
    // Taking the pointer type from the header's declaration keeps the test's signature in step
    // with it.
    auto init = reinterpret_cast<decltype(&_TRZ_InicializarSistemaTraduccion)>(
        GetProcAddress(lib, "_TRZ_InicializarSistemaTraduccion"));
    auto translate =
        reinterpret_cast<decltype(&_TRZ_TraducirVC)>(GetProcAddress(lib, "_TRZ_TraducirVC"));
    auto language = reinterpret_cast<decltype(&_TRZ_CambiarIdiomaTraduccion)>(
        GetProcAddress(lib, "_TRZ_CambiarIdiomaTraduccion"));
    auto release = reinterpret_cast<decltype(&_TRZ_LiberarSistemaTraduccion)>(
        GetProcAddress(lib, "_TRZ_LiberarSistemaTraduccion"));
    ASSERT_TRUE(init && translate && language && release &&
                GetProcAddress(lib, "_TRZ_TraducirForm"));
    EXPECT_EQ(init("C:\\Program Files\\Test\\missing.lng", 1, 2, 0, 0), 0);
    int32_t h = init("C:\\Program Files\\Test\\mail.lng", 1, 2, 0, 0);
    ASSERT_NE(h, 0);
    char out[64] = {};
    EXPECT_STREQ(translate(h, "Hola", out, sizeof out), "Hello");
    EXPECT_STREQ(translate(h, "El archivo %s es sospechoso", out, sizeof out),
                 "The file %s is suspicious");
    const char* unknown = "Texto sin traducir";
    EXPECT_STREQ(translate(h, unknown, out, sizeof out), unknown);
    char tiny[3] = {};
    const char* source = "Hola";
    // Compares pointers, not characters: the library must hand back the very source pointer when
    // the translation does not fit.
    EXPECT_EQ(translate(h, source, tiny, sizeof tiny), source) << "too small: the source text";
    EXPECT_EQ(translate(h, source, nullptr, 0), source);
    // The file has no [0] section, yet the switch must succeed and leave an empty dictionary.
    EXPECT_NE(language(h, 0), 0);
    EXPECT_STREQ(translate(h, "Hola", out, sizeof out), "Hola") << "Spanish is the source";
    release(h);
    EXPECT_STREQ(translate(h, "Hola", out, sizeof out), "Hola") << "a released handle";
    FreeLibrary(lib);
}

} // namespace
