// The on-demand scan of a folder: every message through the analysis, with the progress window.
#include "mailstorescan/client.h"

#include "KLTEXCOM.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/statistics.h"

#include <cstring>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

#pragma pack(push, 1)
// The record the progress window reads (1796 bytes).
struct WindowRecord {
    uint32_t size;
    char profile[512];
    char folder[512];
    char subject[512];
    char file[256];
};
// A progress message: the percentage and the infected byte in front of the record.
struct WindowProgress {
    uint32_t percentage;
    uint8_t infected;
    WindowRecord record;
};
#pragma pack(pop)
static_assert(sizeof(WindowRecord) == 1796);

template <size_t N> void Put(char (&field)[N], const char* text) {
    size_t n = text ? strnlen(text, N - 1) : 0;
    std::memcpy(field, text ? text : "", n);
    std::memset(field + n, 0, N - n);
}

constexpr DWORD kPausePollMs = 75;

} // namespace

void CCliente::CancelarAnalisis(bool closeWindow) {
    cancelled_ = true;
    if (analyzer_)
        analyzer_->CancelarAnalisis();
    if (closeWindow && window_)
        mailbind::KLTEX_CerrarVentanaAnalisis(window_);
}

void CCliente::AnalizarCarpeta(const char* folder, const char* profileName) {
    if (!analyzer_ || !folder)
        return;
    std::memset(counters_, 0, sizeof counters_);
    static thread_local WindowProgress progress;
    std::memset(&progress, 0, sizeof progress);
    progress.record.size = sizeof(WindowRecord);
    Put(progress.record.profile, profileName);
    Put(progress.record.folder, folder);
    window_ = mailbind::KLTEX_IniciarAnalisis(W(&progress.record));

    // Messages to scan, for the percentage.
    uint32_t total = 0;
    KltexWalk walk;
    KltexMessageRef* ref = nullptr;
    for (int step = 1; _Ex_ObtenerMensajesEnCarpeta(W(folder), step, W(&walk), W(&ref)) == 0;
         step = 2) {
        KltexMessage* m = nullptr;
        if (_Ex_GenerarMensageStr(W(ref), W(&m)) == 0)
            _Ex_LiberarMensageStr(W(m));
        ++total;
    }
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);

    uint32_t done = 0;
    for (int step = 1;
         !cancelled_ && _Ex_ObtenerMensajesEnCarpeta(W(folder), step, W(&walk), W(&ref)) == 0;
         step = 2) {
        KltexMessage* m = nullptr;
        if (_Ex_GenerarMensageStr(W(ref), W(&m)) != 0 || !m)
            continue;
        Put(record_.store, profileName);
        Put(record_.folder, folder);
        changed_ = false;
        AnalizarMensaje(m);
        if (changed_) {
            ++counters_[2];
            _Ex_GuardarFicheroMensaje(W(m));
        }
        Put(progress.record.subject, m->subject);
        _Ex_LiberarMensageStr(W(m));
        ++done;
        if (window_ && !cancelled_) {
            uint32_t percent = total ? (done * 100) / total : 100;
            progress.percentage = percent > 100 ? 100 : percent;
            progress.infected = record_.infected;
            intptr_t answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&progress));
            while (answer == 2 && !cancelled_) { // paused
                Sleep(kPausePollMs);
                answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&progress));
            }
            if (answer == 1)
                CancelarAnalisis(false);
        }
    }
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    CEstadisticas().GuardarContadores(counters_);
    if (window_)
        mailbind::KLTEX_FinalizarAnalisis(window_, W(&progress.record));
}

} // namespace mailscan
