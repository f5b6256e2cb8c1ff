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
    // The window reads the progress record (its item texts, the percentage at 4, the last
    // detection and the counters).
    record_.size = sizeof record_;
    record_.locationSize = 1796;
    Put(record_.store, profileName);
    Put(record_.folder, folder);
    window_ = mailbind::KLTEX_IniciarAnalisis(W(&record_.locationSize));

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
        Put(record_.subject, m->subject);
        _Ex_LiberarMensageStr(W(m));
        ++done;
        if (window_ && !cancelled_) {
            uint32_t percent = total ? (done * 100) / total : 100;
            percent = percent > 100 ? 100 : percent;
            std::memcpy(record_.pad4, &percent, 4);
            // The client's message counters go in front of the analyser's own (from 1905).
            std::memcpy(record_.pad1885, counters_, sizeof record_.pad1885);
            intptr_t answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&record_));
            while (answer == 2 && !cancelled_) { // paused
                Sleep(kPausePollMs);
                answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&record_));
            }
            if (answer == 1)
                CancelarAnalisis(false);
        }
    }
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    CEstadisticas().GuardarContadores(counters_);
    if (window_)
        mailbind::KLTEX_FinalizarAnalisis(window_, W(&record_));
}

} // namespace mailscan
