// Stand-in for the outside alert window package QMVACTRL.dll: the alert window
// (QMVAShowAlert) and the message (QMVAShowMsg). The records carry pointers and stay inside one
// process: field order as the package reads them, natural layout.
//
// The stand-in draws nothing: each show call records the presentation, calls OnCreate, then
// replays the choice a test scripted with QMVACTRL_TestControl, all inside the show call.
#pragma once

#include <cstdint>

extern "C" {

// The window's form: its font and its own captions (Spanish until translated).
struct TQMVAForm {
    char FontName[32];
    uint32_t CaptionCount;
    char Captions[4][96];
    uint32_t Closed; // set by QMVAForm_Close
};

struct TQMVAAlert;
int32_t TQMVAAlert_GetSelectedRadioBtn(const TQMVAAlert* alert);
void QMVAForm_Close(TQMVAForm* form);

// The window object handed to the callbacks.
struct TQMVAAlert {
    TQMVAForm* Form;
    int32_t Result;         // what QMVAShowAlert returns
    int32_t SelectedOption; // index into the option list, -1 for none
    const struct QMVA_OPTION_LIST* Options;

    // Action code of the selected radio option, -1 when none is selected.
    int32_t GetSelectedRadioBtn() const { return TQMVAAlert_GetSelectedRadioBtn(this); }
    void Close() { QMVAForm_Close(Form); }
};

struct QMVA_OPTION {
    const char* Text;
    int32_t Action;
};
struct QMVA_OPTION_LIST {
    uint32_t Count;
    const QMVA_OPTION* Items;
};

typedef int32_t (*QMVA_BUTTON_CB)(TQMVAAlert* alert, int32_t code, void* user);
typedef int32_t (*QMVA_NOOP_CB)(void* a, void* b, void* c);
typedef int32_t (*QMVA_ALERT_CB)(TQMVAAlert* alert, void* user);
typedef int32_t (*QMVA_LINK_CB)(TQMVAAlert* alert, int32_t link, void* user);
typedef int32_t (*QMVA_MSG_RESULT_CB)(TQMVAAlert* msg, int32_t action, void* user);

struct _QMVA_ALERT_DATA {
    const char* Title;
    const char* Body;
    const char* Button1Caption;
    const char* Button2Caption;
    const char* HelpCaption;
    const QMVA_OPTION_LIST* Options;
    int32_t DefaultOption;
    int32_t IconIndex;
    uint8_t Priority;
    uint8_t HasAutoAction;
    uint8_t WindowFlag;
    uint8_t Reserved;
    uint32_t ContextValueB;
    uint32_t ContextValueA;
    const char* ProductCaption;
    void* Images;
    int32_t Result;
    int32_t AlertCode;
    int32_t AlertSubcode;
    int32_t Button1Action;
    int32_t Button2Action;
    uint32_t PacketValue68;
    uint32_t PacketValue72;
    uint32_t ButtonOption;
    QMVA_BUTTON_CB OnButton;
    QMVA_NOOP_CB OnReservedA;
    void* OnReservedB;
    QMVA_ALERT_CB OnHelp;
    QMVA_LINK_CB OnLink;
    QMVA_ALERT_CB OnAutoAction;
    QMVA_ALERT_CB OnCreate;
    void* UserData;
};

struct _QMVA_MSG_DATA {
    const char* Title;
    const char* Body;
    const QMVA_OPTION_LIST* Options;
    int32_t IconIndex;
    uint32_t ContextValueC;
    uint32_t ContextValueA;
    const char* ProductCaption;
    void* Images;
    QMVA_MSG_RESULT_CB OnResult;
    QMVA_ALERT_CB OnCreate;
    void* UserData;
};

// Returns the window's Result field when it closes.
int32_t QMVAShowAlert(_QMVA_ALERT_DATA* data);
// Returns the action code of the chosen option line, -1 when none was chosen.
int32_t QMVAShowMsg(_QMVA_MSG_DATA* data);

// Test control. Requests (answer written to `out`, terminated, cut to `capacity`; the return
// value is the bytes the full answer needs, -1 for an unknown request):
//   "script <steps>"  the choice replayed by the next show call; steps separated by spaces:
//                     select=<option index> button=<1|2> link=<n> help auto msg=<option index>
//   "last"            the last presentation, one "key=value" line each (see the stand-in);
//                     a line break inside a value is written as "\n"
//   "count"           the number of presentations so far
//   "clear"           forget presentations and script
int32_t QMVACTRL_TestControl(const char* request, char* out, uint32_t capacity);

} // extern "C"
