// How the window package shows an alert or a message. The stand-in records and replays a
// scripted choice; a drawn mode implements the same interface.
#pragma once

#include "QMVACTRL.h"

namespace qmvactrl {

class Presenter {
public:
    virtual ~Presenter() = default;
    virtual int32_t ShowAlert(_QMVA_ALERT_DATA* data) = 0;
    virtual int32_t ShowMessage(_QMVA_MSG_DATA* data) = 0;
};

// The process's presenter (the recording one).
Presenter& CurrentPresenter();

} // namespace qmvactrl
