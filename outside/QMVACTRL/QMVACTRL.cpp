// Exports of the window package stand-in.
#include "QMVACTRL.h"
#include "presenter.h"

extern "C" {

int32_t QMVAShowAlert(_QMVA_ALERT_DATA* data) {
    if (!data)
        return 0;
    return qmvactrl::CurrentPresenter().ShowAlert(data);
}

int32_t QMVAShowMsg(_QMVA_MSG_DATA* data) {
    // Not 0 as for the alert: the result here is an action code, and -1 means none was chosen.
    if (!data)
        return -1;
    return qmvactrl::CurrentPresenter().ShowMessage(data);
}

int32_t TQMVAAlert_GetSelectedRadioBtn(const TQMVAAlert* alert) {
    // With three options, indexes 0 to 2 pass and 3 gives -1.
    if (!alert || !alert->Options || alert->SelectedOption < 0 ||
        uint32_t(alert->SelectedOption) >= alert->Options->Count)
        return -1;
    return alert->Options->Items[alert->SelectedOption].Action;
}

// Only marks the form; nothing is freed.
void QMVAForm_Close(TQMVAForm* form) {
    if (form)
        form->Closed = 1;
}

} // extern "C"
