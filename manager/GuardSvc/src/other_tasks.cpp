// The controller's other tasks that live in modules of their own.
#include "controller.h"
#include "periodic.h"
#include "quarantine_host.h"

namespace guardsvc {

void CAntivirus::IniciarServidorCuarentena() {
    quarantine::IniciarServidorCuarentena(productCode_);
}

void CAntivirus::FinalizarServidorCuarentena() {
    quarantine::FinalizarServidorCuarentena();
}

void CAntivirus::IniciarAnalisisPeriodicos() {
    periodic::IniciarAnalisisPeriodicos();
}

void CAntivirus::FinalizarAnalisisPeriodicos() {
    periodic::FinalizarAnalisisPeriodicos();
}

} // namespace guardsvc
