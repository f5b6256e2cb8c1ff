// The PDF printer and the answered common dialogs: a printer DC's page size and resolution,
// pages drawn with GDI becoming a PDF file in the root's printer folder (no file for an
// aborted or abandoned document), and file and print dialogs answering what the environment
// or `winroot dialog answer` set, else cancel.
#include "core/root.h"
#include "support/machine_root.h"
#include "svcsupport.h"

#include "platform/win32.h"
#include "platform/win32/commdlg.h"
#include "platform/win32/printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The root is asked for on each call and not stored, so the answer follows the root in force at
// that moment.
std::string winlayer_root_printer() {
    return winlayer::machine_root() + "/printer";
}

// Binary mode keeps the PDF's bytes as they are. A file that can't be opened gives an empty
// string, so the check that follows fails instead of this call.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Directory order is unspecified, so names are sorted to make the lists comparable. A folder that
// doesn't exist yet counts as empty.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Prints a whole document and returns EndDoc's result, or -1 at the first step that fails, in
// which case the document is left open on the DC. At 600 dots per inch the box is one inch square,
// one inch from the left and top.
int print_pages(HDC dc, const char* name, int pages) {
    DOCINFOA doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = name;
    if (StartDocA(dc, &doc) <= 0)
        return -1;
    for (int p = 0; p < pages; ++p) {
        if (StartPage(dc) <= 0)
            return -1;
        const RECT box{600, 600, 1200, 1200};
        FillRect(dc, &box, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        TextOutA(dc, 600, 1400, "Pagina", 6);
        if (EndPage(dc) <= 0)
            return -1;
    }
    return EndDoc(dc);
}

TEST(Printing, PagesBecomeAPdfInThePrinterFolder) {
    testsupport::TempRoot root;
    HDC dc = CreateDCA(nullptr, PRINTER_NAME_DEFAULT, nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    // The pixel sizes follow from A4 at 600 dots per inch: 210 / 25.4 * 600 = 4960.6, rounded to
    // 4961, and 297 / 25.4 * 600 = 7015.7, rounded to 7016.
    const struct {
        int index, value;
    } caps[] = {{LOGPIXELSX, 600}, {LOGPIXELSY, 600},     {HORZRES, 4961},
                {VERTRES, 7016},   {PHYSICALWIDTH, 4961}, {HORZSIZE, 210},
                {VERTSIZE, 297},   {BITSPIXEL, 32},       {TECHNOLOGY, DT_RASPRINTER}};
    for (const auto& c : caps)
        EXPECT_EQ(GetDeviceCaps(dc, c.index), c.value) << c.index;
    EXPECT_EQ(StartPage(dc), SP_ERROR) << "no page outside a document";

    DOCINFOA doc{};
    doc.cbSize = sizeof doc;
    // The colon and the slash can't stay in a file name; each becomes an underscore, as the name
    // checked after EndDoc shows.
    doc.lpszDocName = "Informe: mayo/2026";
    ASSERT_GT(StartDocA(dc, &doc), 0);
    EXPECT_EQ(StartDocA(dc, &doc), SP_ERROR) << "one document at a time";
    for (int page = 0; page < 2; ++page) {
        ASSERT_GT(StartPage(dc), 0);
        const RECT box{600, 600, 1200, 1200};
        FillRect(dc, &box, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        EXPECT_EQ(GetPixel(dc, 900, 900) & 0xFFFFFF, 0u) << "drawn on the page";
        // This is the last pixel of a 4961x7016 page. Checking it on both pages also shows that
        // the second one starts on clean paper.
        EXPECT_EQ(GetPixel(dc, 4960, 7015) & 0xFFFFFF, 0xFFFFFFu) << "white paper to the corner";
        ASSERT_GT(EndPage(dc), 0);
    }
    for (const std::string& f : files_in(winlayer_root_printer()))
        EXPECT_NE(f.substr(f.size() - 4), ".pdf") << "nothing before EndDoc";
    ASSERT_GT(EndDoc(dc), 0);
    const std::vector<std::string> made = files_in(winlayer_root_printer());
    ASSERT_EQ(made, std::vector<std::string>{"Informe_ mayo_2026.pdf"});
    const std::string pdf = read_all(fs::path(winlayer_root_printer()) / made[0]);
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    // The character after the word is part of the search, so the "/Type /Pages" entry of the page
    // tree isn't counted as a page.
    EXPECT_EQ(count_of(pdf, "/Type /Page\n") + count_of(pdf, "/Type /Page "), 2u) << "two pages";
    // The media box is in points, 72 to the inch: 210 / 25.4 * 72 = 595.28 and 297 / 25.4 * 72 =
    // 841.89.
    EXPECT_GE(count_of(pdf, "/MediaBox [ 0 0 595.28 841.89 ]"), 1u) << "A4";
    EXPECT_EQ(count_of(pdf, "/Subtype /Image"), 2u) << "each page's drawing as an image";

    // The same name again, an abort, and a DC deleted mid-page leave one more file only.
    ASSERT_GT(print_pages(dc, "Informe: mayo/2026", 1), 0);
    ASSERT_GT(StartDocA(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    EXPECT_GT(AbortDoc(dc), 0);
    EXPECT_EQ(EndDoc(dc), SP_ERROR) << "nothing left to end";
    ASSERT_GT(StartDocA(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    // Deleting the DC with a page still open has to drop the document, just as AbortDoc does.
    EXPECT_TRUE(DeleteDC(dc));
    // The numbered name sorts first because a space comes before a full stop.
    EXPECT_EQ(files_in(winlayer_root_printer()),
              (std::vector<std::string>{"Informe_ mayo_2026 (2).pdf", "Informe_ mayo_2026.pdf"}))
        << "no temporary or partial file stays";

    // An output path asked for; another printer's name is refused.
    HDC again = CreateDCA("WINSPOOL", nullptr, nullptr, nullptr);
    ASSERT_NE(again, nullptr);
    // The output path is given in Windows form, and root.host turns it into the host folder, which
    // is created before printing.
    fs::create_directories(root.host("C:\\Salida"));
    doc.lpszOutput = "C:\\Salida\\copia.pdf";
    ASSERT_GT(StartDocA(again, &doc), 0);
    ASSERT_GT(EndDoc(again), 0) << "a document without pages is one empty page";
    EXPECT_EQ(read_all(root.host("C:\\Salida") + "/copia.pdf").substr(0, 5), "%PDF-");
    DeleteDC(again);
    EXPECT_EQ(CreateDCA(nullptr, "Impresora de red", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    char name[32] = {};
    DWORD size = 3;
    // Three bytes are too few, so the call fails and stores the size needed, terminator included.
    // The second call passes that size back and succeeds.
    EXPECT_FALSE(GetDefaultPrinterA(name, &size));
    EXPECT_EQ(size, sizeof PRINTER_NAME_DEFAULT);
    EXPECT_TRUE(GetDefaultPrinterA(name, &size));
    EXPECT_STREQ(name, PRINTER_NAME_DEFAULT);
}

class CommonDialogs : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so it is cleared on both sides: a value from
    // outside can't answer these dialogs, and none leaks into later tests.
    void SetUp() override { unsetenv("WINLAYER_DIALOG_ANSWER"); }
    void TearDown() override { unsetenv("WINLAYER_DIALOG_ANSWER"); }
    // A title buffer must hold at least 32 characters, since that size is passed on without being
    // asked for.
    static OPENFILENAMEA request(char* file, DWORD size, char* title = nullptr) {
        OPENFILENAMEA o{};
        o.lStructSize = sizeof o;
        o.lpstrFile = file;
        o.nMaxFile = size;
        o.lpstrFileTitle = title;
        o.nMaxFileTitle = title ? 32 : 0;
        o.lpstrDefExt = "txt";
        return o;
    }
    testsupport::TempRoot root;
};

TEST_F(CommonDialogs, FileDialogsAnswerThePathSetElseCancel) {
    char file[64] = "inicial.txt";
    OPENFILENAMEA o = request(file, sizeof file);
    EXPECT_FALSE(GetOpenFileNameA(&o)) << "nothing set: cancel";
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_STREQ(file, "inicial.txt") << "a cancel leaves the buffer";

    // Offsets count characters from the start of the path. In the first case the name starts at 9,
    // after "C:\Datos\", and the extension at 17, after the dot. In the last one the dot in the
    // folder's name must not pass for an extension, so the default is still added.
    const struct {
        const char* answer;
        const char* path;
        WORD offset, extension;
    } cases[] = {
        {"C:\\Datos\\informe", "C:\\Datos\\informe.txt", 9, 17}, // the default extension
        {"C:\\Datos\\lista.csv", "C:\\Datos\\lista.csv", 9, 15},
        {"D:\\x.y\\nombre", "D:\\x.y\\nombre.txt", 7, 14},
    };
    for (const auto& c : cases) {
        setenv("WINLAYER_DIALOG_ANSWER", c.answer, 1);
        char title[32] = {};
        o = request(file, sizeof file, title);
        ASSERT_TRUE(GetSaveFileNameA(&o)) << c.answer;
        EXPECT_STREQ(file, c.path);
        EXPECT_EQ(o.nFileOffset, c.offset) << c.answer;
        EXPECT_EQ(o.nFileExtension, c.extension) << c.answer;
        EXPECT_STREQ(title, c.path + c.offset);
    }
    // The variable still holds the last answer of the loop. With its extension that path has 17
    // characters, 18 with the terminator, and this number is left in the first two bytes of the
    // buffer.
    char small[8] = {};
    o = request(small, sizeof small);
    EXPECT_FALSE(GetOpenFileNameA(&o));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
    EXPECT_EQ(*reinterpret_cast<WORD*>(small), 18) << "the size the path needs";
    o = request(file, sizeof file);
    o.lStructSize = 12;
    EXPECT_FALSE(GetOpenFileNameA(&o));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
    // The word "cancel" behaves like no answer at all: the call fails, but with no extended error.
    setenv("WINLAYER_DIALOG_ANSWER", "cancel", 1);
    o = request(file, sizeof file);
    EXPECT_FALSE(GetOpenFileNameA(&o));
    EXPECT_EQ(CommDlgExtendedError(), 0u);

    // The machine's answer, set by winroot, when the process has none.
    unsetenv("WINLAYER_DIALOG_ANSWER");
    std::string out;
    ASSERT_EQ(svctest::winroot("dialog answer 'C:\\Maquina\\datos.ini'", out), 0) << out;
    o = request(file, sizeof file);
    ASSERT_TRUE(GetOpenFileNameA(&o));
    EXPECT_STREQ(file, "C:\\Maquina\\datos.ini");
    // Without a path the command is refused with exit code 2.
    EXPECT_EQ(svctest::winroot("dialog answer", out), 2);
}

TEST_F(CommonDialogs, PrintDialogAnswersWithThePrintersDc) {
    PRINTDLGA pd{};
    pd.lStructSize = sizeof pd;
    pd.Flags = PD_RETURNDC;
    EXPECT_FALSE(PrintDlgA(&pd)) << "nothing set: cancel";
    EXPECT_EQ(pd.hDC, nullptr);
    // PD_RETURNDEFAULT must succeed although no answer is set. The DC it returns belongs to the
    // caller, who deletes it.
    pd.Flags = PD_RETURNDC | PD_RETURNDEFAULT; // no dialog: the default printer at once
    ASSERT_TRUE(PrintDlgA(&pd));
    ASSERT_NE(pd.hDC, nullptr);
    DeleteDC(pd.hDC);
    setenv("WINLAYER_DIALOG_ANSWER", "ok", 1);
    pd.Flags = PD_RETURNDC;
    // The field still holds the handle just deleted, so it is cleared to make sure that the DC
    // checked next comes from this call.
    pd.hDC = nullptr;
    ASSERT_TRUE(PrintDlgA(&pd));
    EXPECT_EQ(pd.nCopies, 1);
    EXPECT_EQ(GetDeviceCaps(pd.hDC, LOGPIXELSY), 600);
    DeleteDC(pd.hDC);
    pd.lStructSize = 20;
    EXPECT_FALSE(PrintDlgA(&pd));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
}

} // namespace
