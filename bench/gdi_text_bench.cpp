// Text measures of the desktop layer: GetTextExtentPoint32A over every prefix of a 60-character
// line (how callers lay out lines), against bare Pango measuring the same prefixes (the ratio
// is the layer's cost over its engine); and a full repaint of a small form.
#include "gdi/gdifont.h"
#include "support/machine_root.h"

#include "FormDemo.h"
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

const std::string kLine = "Se ha detectado una amenaza en C:\\Documentos\\informe final.doc";

struct TextDc {
    TextDc() {
        dc = CreateCompatibleDC(nullptr);
        LOGFONTA lf{};
        lf.lfHeight = -11;
        std::strcpy(lf.lfFaceName, "Tahoma");
        font = CreateFontIndirectA(&lf);
        SelectObject(dc, font);
    }
    ~TextDc() {
        DeleteDC(dc);
        DeleteObject(font);
    }
    HDC dc;
    HFONT font;
};

void BM_PrefixExtentsLayer(benchmark::State& state) {
    TextDc t;
    const std::string line = kLine.substr(0, 60);
    for (auto _ : state)
        for (size_t n = 1; n <= line.size(); ++n) {
            SIZE sz;
            GetTextExtentPoint32A(t.dc, line.c_str(), static_cast<int>(n), &sz);
            benchmark::DoNotOptimize(sz);
        }
    state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_PrefixExtentsLayer);

void BM_PrefixExtentsBarePango(benchmark::State& state) {
    TextDc t; // the same fonts loaded
    const std::string line = kLine.substr(0, 60);
    for (auto _ : state)
        for (size_t n = 1; n <= line.size(); ++n)
            benchmark::DoNotOptimize(winlayer::bare_pango_width(line.substr(0, n), 11));
    state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_PrefixExtentsBarePango);

LRESULT CALLBACK form_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg != WM_PAINT)
        return DefWindowProcA(h, msg, w, l);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    SetBkMode(dc, TRANSPARENT);
    RECT label{16, 16, 300, 40};
    DrawTextA(dc, "Se ha detectado una amenaza", -1, &label, DT_SINGLELINE | DT_VCENTER);
    RECT body{16, 48, 300, 120};
    DrawTextA(dc, kLine.c_str(), -1, &body, DT_WORDBREAK);
    RECT button{200, 130, 290, 155};
    FillRect(dc, &button, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1)));
    DrawEdge(dc, &button, EDGE_RAISED, BF_RECT);
    DrawTextA(dc, "&Aceptar", -1, &button, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    EndPaint(h, &ps);
    return 0;
}

void BM_FormRepaint(benchmark::State& state) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = form_proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
    wc.lpszClassName = "BenchForm";
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, "BenchForm", "Formulario", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                             320, 200, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        InvalidateRect(w, nullptr, TRUE);
        UpdateWindow(w);
    }
    DestroyWindow(w);
}
BENCHMARK(BM_FormRepaint)->UseRealTime();

// The demo form of the class library (outside/VCL/demo), shown off-screen, painted again whole:
// frame, face, both labels, the picture and the button.
void BM_DemoFormRepaint(benchmark::State& state) {
    // One root for every run: the library's application window lives as long as the process.
    static auto* root = new testsupport::TempRoot;
    (void)root;
    vcldemo::TFormDemo* form = nullptr;
    vcl::Application()->CreateForm(form);
    form->Show();
    HWND w = form->Handle();
    HWND button = FindWindowExA(w, nullptr, "Button", nullptr);
    if (!w || !button) {
        state.SkipWithError("the demo form has no window");
        return;
    }
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&m);
    for (auto _ : state) {
        InvalidateRect(w, nullptr, TRUE);
        InvalidateRect(button, nullptr, TRUE);
        UpdateWindow(w);
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) // the button's own paint
            DispatchMessageA(&m);
    }
    delete form;
}
BENCHMARK(BM_DemoFormRepaint)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
