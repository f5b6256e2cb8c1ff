// BrandLabel.dll and BrandLabel64.dll loaded as their callers load them, over the test
// resource library: where QMWLRes comes from, bitmaps and icons over the pixel objects,
// colour changes pixel by pixel, branded texts, in a 32-bit and a 64-bit process.
#include "core/root.h"

#include "support/machine_root.h"
#include "support/install.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace {

// Ends with a backslash because file names are appended to it directly, as in kInstall + name and
// in PlaceResources.
const char kInstall[] = "C:\\QM Install\\";
// Spells out Wow6432Node, and the tests that use it pass 64 to reg_sz.
// InstallFolderOnBothMachineKinds passes 32 and leaves that part out.
const char kKey[] = "HKLM\\SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic";

// Filled by Load through GetProcAddress. The pointers belong to one loaded module, so after
// FreeLibrary none may be called until Load has run again.
struct Api {
    HBITMAP (*load_bitmap)(DWORD);
    HBITMAP (*load_bitmap_lang)(DWORD, WORD);
    HICON (*load_icon)(DWORD);
    HICON (*load_icon_default)();
    void (*change_color)(HDC, RECT&, DWORD, DWORD);
    bool (*load_string)(std::string*, DWORD, WORD);
    char* (*load_string_buffer)(DWORD, WORD);
    bool (*free_string_buffer)(char*);
};

// The parameter is the library's file name. gtest builds a new fixture object for each test and
// parameter, so no module, path or temporary root carries over from one test to the next.
class BrandLabelExports : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string name = GetParam();
        // Set before the library is copied and loaded, so that loading and every later call run
        // under the bitness that matches the file.
        winlayer::set_process_bitness_for_tests(name == "BrandLabel64.dll" ? 64 : 32);
        // Only the library itself is placed here. Each test decides whether and where QMWLRes.dll
        // exists, since that is what some of them check.
        Copy(testsupport::build_bin_dir() + "/" + name, std::string(kInstall) + name);
        library = std::string(kInstall) + name;
    }
    void TearDown() override {
        // Null when the test has already unloaded the library itself, so the module is not freed
        // twice.
        if (module)
            FreeLibrary(module);
        // Reset only after the unload, so the module leaves under the same bitness it was loaded
        // with.
        winlayer::set_process_bitness_for_tests(0);
    }
    // Takes a host path as source and a Windows path as target, which root.host maps to a host
    // path. Missing folders are created and an existing file is replaced, so a test may place the
    // same file twice.
    void Copy(const std::string& from, const std::string& to) {
        std::filesystem::path host = root.host(to);
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::copy_file(from, host, std::filesystem::copy_options::overwrite_existing);
    }
    // The folder must end with a backslash. The same resource library serves both parameters; only
    // the library under test differs by bitness.
    void PlaceResources(const std::string& folder) {
        Copy(testsupport::tests_bin_dir() + "/qmwlres/QMWLRes.dll", folder + "QMWLRes.dll");
    }
    void Load() {
        // The altered search path makes the loader look for dependent libraries in the library's
        // own folder first. It is meant for a full path, which is why SetUp stores one.
        module = LoadLibraryExA(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        // EXPECT rather than ASSERT lets one run report every export that cannot be found, each by
        // its name.
        auto get = [&](const char* n) {
            FARPROC p = GetProcAddress(module, n);
            EXPECT_NE(p, nullptr) << n;
            return p;
        };
        // Taking the type from the field keeps each cast in step with Api. Nothing checks the
        // signature against the library, so a change to an export has to be made in Api by hand.
        api.load_bitmap = reinterpret_cast<decltype(api.load_bitmap)>(get("BrandLabel_LoadBitmap"));
        api.load_bitmap_lang =
            reinterpret_cast<decltype(api.load_bitmap_lang)>(get("BrandLabel_LoadBitmapLang"));
        api.load_icon = reinterpret_cast<decltype(api.load_icon)>(get("BrandLabel_LoadIcon"));
        api.load_icon_default =
            reinterpret_cast<decltype(api.load_icon_default)>(get("BrandLabel_LoadIconDefault"));
        api.change_color =
            reinterpret_cast<decltype(api.change_color)>(get("BrandLabel_ChangeColor"));
        api.load_string = reinterpret_cast<decltype(api.load_string)>(get("BrandLabel_LoadString"));
        api.load_string_buffer =
            reinterpret_cast<decltype(api.load_string_buffer)>(get("BrandLabel_LoadStringBuffer"));
        api.free_string_buffer =
            reinterpret_cast<decltype(api.free_string_buffer)>(get("BrandLabel_FreeStringBuffer"));
    }
    // The bitmap's pixels, top row first, as COLORREF values; the bitmap is deleted.
    std::vector<std::vector<COLORREF>> Pixels(HBITMAP bitmap) {
        std::vector<std::vector<COLORREF>> rows;
        BITMAP info{};
        // If the call fails, info keeps its zeros, the loops below do not run, and the empty
        // result fails the caller's comparison.
        EXPECT_GT(GetObjectA(bitmap, sizeof info, &info), 0);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        // GetPixel counts rows from the top however the bits are stored, so bottom-up and top-down
        // bitmaps can be compared with the same kind of table.
        for (LONG y = 0; y < info.bmHeight; ++y) {
            rows.emplace_back();
            for (LONG x = 0; x < info.bmWidth; ++x)
                rows.back().push_back(GetPixel(dc, x, y));
        }
        // GDI does not delete a bitmap that is still selected into a device context, so the old
        // object goes back first.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
        return rows;
    }

    testsupport::TempRoot root;
    std::string library;
    HMODULE module = nullptr;
    Api api{};
};

using Rows = std::vector<std::vector<COLORREF>>;

TEST_P(BrandLabelExports, ResourcesComeFromTheInstallFolderOnly) {
    // In the current folder only: not taken.
    PlaceResources("C:\\Work\\");
    // With this folder current, a lookup by bare name could find the copy placed there, so the
    // failures below show that the current folder is not used.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Work"));
    testsupport::reg_sz(kKey, "Dir", "\"C:\\QM Install\"", 64);
    Load();
    // A marker value tells a string left untouched from one that was emptied; the failing call
    // must leave it alone.
    std::string text = "unchanged";
    EXPECT_FALSE(api.load_string(&text, 1, 1));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(api.load_string_buffer(1, 1), nullptr);
    EXPECT_EQ(api.load_bitmap(100), nullptr);
    EXPECT_EQ(api.load_icon_default(), nullptr);
    // Unloading here makes the second half start from a new load instead of from whatever the
    // first one looked up.
    FreeLibrary(module);
    module = nullptr;

    // In the install folder, named by a quoted "Dir" without its trailing backslash: taken.
    PlaceResources(kInstall);
    Load();
    EXPECT_TRUE(api.load_string(&text, 1, 1));
    EXPECT_EQ(text, "Brand Name");
}

// The install folder as the installer writes it, in the product key's 32-bit view: on a
// 64-bit machine that is the Wow6432Node key, on a 32-bit machine the key itself.
TEST_P(BrandLabelExports, InstallFolderOnBothMachineKinds) {
    PlaceResources(kInstall);
    for (const char* machine : {"x86", "AMD64"}) {
        SCOPED_TRACE(machine);
        testsupport::reg_sz(
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
            "PROCESSOR_ARCHITECTURE", machine);
        testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic", "Dir", kInstall,
                            32);
        Load();
        std::string text;
        EXPECT_TRUE(api.load_string(&text, 1, 1));
        EXPECT_EQ(text, "Brand Name");
        HBITMAP mark = api.load_bitmap(29248);
        EXPECT_NE(mark, nullptr);
        // The caller owns the bitmap it gets and deletes it; here only its existence matters, so
        // Pixels is not used.
        DeleteObject(mark);
        FreeLibrary(module);
        module = nullptr;
    }
}

TEST_P(BrandLabelExports, BrandedTexts) {
    PlaceResources(kInstall);
    testsupport::reg_sz(kKey, "Dir", "C:\\QM Install\\", 64);
    Load();
    std::string text;
    EXPECT_TRUE(api.load_string(&text, 2, 1));
    EXPECT_EQ(text, "Caf\xE9 & more");          // UTF-8 in the document, code page 1252 here
    EXPECT_TRUE(api.load_string(&text, 1, 10)); // catalan: the es block
    EXPECT_EQ(text, "Marca");
    EXPECT_TRUE(api.load_string(&text, 99, 1)); // read, nothing qualified
    EXPECT_EQ(text, "");
    // Entry 1 exists for this language, so the refusal comes from the null target alone.
    EXPECT_FALSE(api.load_string(nullptr, 1, 1));
    text = "kept";
    // Language 27 is one past the last index, 26. The call fails and keeps the text, whereas the
    // unknown entry 99 above succeeds with an empty one.
    EXPECT_FALSE(api.load_string(&text, 1, 27));
    EXPECT_EQ(text, "kept");
    // The mask is worked out in the test, 65536 & 0xFFFF being 0, so the library receives language
    // 0.
    char* buffer = api.load_string_buffer(1, WORD(65536 & 0xFFFF)); // only the low word: es
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "Marca");
    EXPECT_TRUE(api.free_string_buffer(buffer));
    // An entry that does not qualify still gives a buffer, holding an empty string, and it has to
    // be released like any other.
    buffer = api.load_string_buffer(99, 1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(api.free_string_buffer(buffer));
    EXPECT_FALSE(api.free_string_buffer(nullptr));
}

TEST_P(BrandLabelExports, BitmapsAndIcons) {
    PlaceResources(kInstall);
    testsupport::reg_sz(kKey, "Dir", "C:\\QM Install", 64);
    Load();
    const COLORREF red = RGB(255, 0, 0), green = RGB(0, 255, 0), blue = RGB(0, 0, 255),
                   white = RGB(255, 255, 255), black = 0, yellow = RGB(255, 255, 0);
    EXPECT_EQ(Pixels(api.load_bitmap(100)), (Rows{{blue, white}, {red, green}}));
    // 65636 has 100 in its low word, and the same picture is expected: the high word of the number
    // is ignored.
    EXPECT_EQ(Pixels(api.load_bitmap(100 + 65536)), (Rows{{blue, white}, {red, green}}));
    // Language 3 has a picture of its own for number 100, while language 5 below gets the same one
    // as the call without a language.
    EXPECT_EQ(Pixels(api.load_bitmap_lang(100, 3)), (Rows{{yellow, yellow}, {yellow, yellow}}));
    EXPECT_EQ(Pixels(api.load_bitmap_lang(100, 5)), (Rows{{blue, white}, {red, green}}));
    EXPECT_EQ(api.load_bitmap_lang(300, 0), nullptr);
    // A four-colour table: the bits start at bfOffBits, right after the four entries.
    EXPECT_EQ(Pixels(api.load_bitmap(110)),
              (Rows{{blue, green, red, black}, {black, red, green, blue}}));
    // Sixteen entries and no bits offset: the bits follow the sixteen entries.
    EXPECT_EQ(Pixels(api.load_bitmap(111)), (Rows{{RGB(255, 0, 0), RGB(15, 0, 240)}}));
    // BI_BITFIELDS 5-6-5.
    EXPECT_EQ(Pixels(api.load_bitmap(120)), (Rows{{red, blue}}));
    EXPECT_EQ(Pixels(api.load_bitmap(200)), (Rows{{red}, {green}})); // top-down
    EXPECT_EQ(api.load_bitmap(130), nullptr);                        // bits beyond the resource
    EXPECT_EQ(api.load_bitmap(131), nullptr);                        // header beyond the resource
    EXPECT_EQ(api.load_bitmap(101), nullptr);
    // The Explorer menu's check mark and its variant for Japanese systems: 16 x 16, a stroke
    // through the centre on white.
    for (auto [id, stroke] :
         {std::pair{29248u, RGB(0, 160, 0)}, std::pair{29249u, RGB(192, 0, 0)}}) {
        Rows mark = Pixels(api.load_bitmap(id));
        // ASSERT stops the test before mark[0] and mark[8] would be read from a result that is too
        // short.
        ASSERT_EQ(mark.size(), 16u) << id;
        ASSERT_EQ(mark[0].size(), 16u) << id;
        EXPECT_EQ(mark[0][0], white) << id;
        EXPECT_EQ(mark[8][8], stroke) << id;
    }

    HICON icon = api.load_icon(150);
    ASSERT_NE(icon, nullptr);
    WL_PIXELS pixels{};
    EXPECT_TRUE(WlGetImagePixels(icon, &pixels));
    EXPECT_GT(pixels.width, 0);
    EXPECT_NE(api.load_icon_default(), nullptr);
    // Icon numbers follow the bitmap rule: only the low word, 0x7101, selects the resource.
    EXPECT_NE(api.load_icon(0x7101 + 65536), nullptr);
    EXPECT_EQ(api.load_icon(151), nullptr);
}

TEST_P(BrandLabelExports, ChangeColorOverTheHalfOpenRectangle) {
    Load(); // needs no resources
    // Three distinct colours, so that a pixel that was changed, one that matched but lay outside,
    // and one that never matched can be told apart.
    const COLORREF from = RGB(10, 20, 30), to = RGB(200, 100, 50), other = RGB(1, 2, 3);
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 5, 5);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // A chequerboard: where x + y is even the pixel has the colour to be replaced, otherwise the
    // other one.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            SetPixel(dc, x, y, (x + y) % 2 ? other : from);
    // The first has its left and top beyond its right and bottom, the second has left equal to
    // right. Neither contains a pixel when the right and bottom edges are excluded.
    RECT inverted{3, 3, 1, 1}, empty{2, 2, 2, 4};
    api.change_color(dc, inverted, from, to);
    api.change_color(dc, empty, from, to);
    RECT area{1, 1, 4, 4};
    api.change_color(dc, area, from, to);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            COLORREF was = (x + y) % 2 ? other : from;
            // For 1, 1, 4, 4 the inside is x and y from 1 to 3, where five pixels match. Pixel
            // (3,3) turns to the new colour, while (4,4), which matches too, stays as it was.
            bool inside = x >= 1 && x < 4 && y >= 1 && y < 4;
            EXPECT_EQ(GetPixel(dc, x, y), inside && was == from ? to : was) << x << "," << y;
        }
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

// gtest allows only letters, digits and underscores in a test name, so the file names with their
// dot are turned into Bits32 and Bits64.
INSTANTIATE_TEST_SUITE_P(Builds, BrandLabelExports,
                         ::testing::Values("BrandLabel.dll", "BrandLabel64.dll"),
                         [](const auto& info) {
                             return std::string(info.param).find("64") != std::string::npos
                                        ? std::string("Bits64")
                                        : std::string("Bits32");
                         });

} // namespace
