// The controller's other tasks that live in modules of their own.
#include "controller.h"
#include "periodic.h"

namespace guardsvc {

void CAntivirus::IniciarAnalisisPeriodicos() {
    periodic::IniciarAnalisisPeriodicos();
}

void CAntivirus::FinalizarAnalisisPeriodicos() {
    periodic::FinalizarAnalisisPeriodicos();
}

} // namespace guardsvc
