/*
 * Turns an AlertData record, or a title, body and option list, into the plain record the window
 * package takes, and shows it with QMVAShowAlert or QMVAShowMsg. The records hold borrowed
 * pointers to the caller's strings and to locals of the show functions, so they are valid only
 * until the show call returns. While a window is up, the package calls the OnAlert and OnMessage
 * handlers with the UserData pointer, from which they recover context and packet. User choices
 * then go out through ReportAction, directly or by way of the builder's ResultCallback, which also
 * closes the window.
 */
#include "presentation.h"

#include "catalogue_state.h"
#include "texts.h"

#include "alerts/translation.h"

#include <cstdio>
#include <cstring>

namespace alertdesc {
namespace {

// Handed to the alert handlers as their void* user argument. It owns nothing: links points into
// the AlertData being shown, so that record must outlive the window.
struct AlertUser {
    const VAM_ALERT_CONTEXT* context;
    void* packet;
    int32_t autoAction;
    const std::vector<int32_t>* links;
    ResultCallback onResult;
};

struct MessageUser {
    const VAM_ALERT_CONTEXT* context;
    void* packet;
};

void CloseForm(TQMVAAlert* window) {
    if (window)
        window->Close();
}

int32_t TranslateForm(TQMVAAlert* window) {
    if (!window || !window->Form)
        return 0;
    alerts::TraducirFormulario(window->Form);
    TQMVAForm* form = window->Form;
    // Runs after the translation, on language 4 only, and replaces just this one font name. Both
    // calls are bounded by the size of FontName, and snprintf terminates what it writes.
    if (CurrentLanguage() == 4 &&
        strncmp(form->FontName, "MS Sans Serif", sizeof form->FontName) == 0)
        snprintf(form->FontName, sizeof form->FontName, "%s", "Tahoma");
    return 0;
}

// Code 0 gives way to the selected radio option, if there is one; -1 means no selection and leaves
// 0. With code 0 and option 39 selected, the window result becomes 0x10002 and the builder
// callback receives 39.
int32_t OnAlertButton(TQMVAAlert* window, int32_t code, void* user) {
    auto* u = static_cast<AlertUser*>(user);
    if (code == 0 && window) {
        int32_t selected = window->GetSelectedRadioBtn();
        if (selected != -1)
            code = selected;
    }
    // Stored before the callback runs, because the builder callbacks close the window. The
    // callback gets the raw code, not this mapped value.
    if (window)
        window->Result = MapButtonCode(code);
    if (u && u->onResult)
        u->onResult(u->context, u->packet, code, window);
    return 0;
}

int32_t OnAlertNoop(void*, void*, void*) {
    return 0;
}

int32_t OnAlertHelp(TQMVAAlert*, void* user) {
    auto* u = static_cast<AlertUser*>(user);
    if (u)
        ReportAction(u->context, u->packet, 1);
    return 0;
}

int32_t OnAlertLink(TQMVAAlert*, int32_t link, void* user) {
    auto* u = static_cast<AlertUser*>(user);
    // The link number is a zero-based index into LinkActions. With {37}, link 0 reports 37 and
    // link 1 reports nothing.
    if (u && u->links && link >= 0 && size_t(link) < u->links->size())
        ReportAction(u->context, u->packet, (*u->links)[size_t(link)]);
    return 0;
}

int32_t OnAlertAutoAction(TQMVAAlert*, void* user) {
    auto* u = static_cast<AlertUser*>(user);
    // Only -1 means there is no automatic action; 0 is a real one and is reported.
    if (u && u->autoAction != -1)
        ReportAction(u->context, u->packet, u->autoAction);
    return 0;
}

int32_t OnAlertCreate(TQMVAAlert* window, void*) {
    return TranslateForm(window);
}

int32_t OnMessageResult(TQMVAAlert*, int32_t action, void* user) {
    auto* u = static_cast<MessageUser*>(user);
    if (u && action != -1)
        ReportAction(u->context, u->packet, action);
    return 0;
}

int32_t OnMessageCreate(TQMVAAlert* window, void*) {
    return TranslateForm(window);
}

uint32_t PacketNumber(void* packet, size_t offset) {
    // The window package takes these two numbers unchanged; the dispatcher has bounded the
    // packet by its size field before any builder runs.
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    // The packet's size is a little-endian 16-bit number at offset 10. A size of 72 still admits
    // the number at offset 68 (68 + 4 = 72), while the one at offset 72 reads as 0.
    size_t size = size_t(p[10]) | size_t(p[11]) << 8;
    if (offset + 4 > size)
        return 0;
    // Put together byte by byte, so neither alignment nor host byte order matters: 01 02 00 00
    // gives 513. Each byte is widened to unsigned first, which keeps a high top byte out of the
    // sign bit of an int.
    return uint32_t(p[offset]) | uint32_t(p[offset + 1]) << 8 | uint32_t(p[offset + 2]) << 16 |
           uint32_t(p[offset + 3]) << 24;
}

} // namespace

// Rebuilt from the two parallel vectors on each call. The items point into texts_, so a later Add
// or Clear can leave them dangling.
const QMVA_OPTION_LIST* OptionList::View() {
    items_.clear();
    for (size_t i = 0; i < texts_.size(); ++i)
        items_.push_back(QMVA_OPTION{texts_[i].c_str(), actions_[i]});
    // Taken after the loop, since push_back may move the items while they are being added.
    view_ = QMVA_OPTION_LIST{uint32_t(items_.size()), items_.data()};
    return &view_;
}

void ReportAction(const VAM_ALERT_CONTEXT* context, void* packet, int32_t action) {
    if (context && context->OnAction)
        context->OnAction(packet, action, context->ExtraValue);
}

// Ignores the button code and asks the window for its selected option, which has to happen before
// the window is closed.
int32_t AlertOptionCallback(const VAM_ALERT_CONTEXT* c, void* p, int32_t, TQMVAAlert* window) {
    ReportAction(c, p, window ? window->GetSelectedRadioBtn() : 0);
    CloseForm(window);
    return 0;
}

int32_t AlertAckCallback(const VAM_ALERT_CONTEXT* c, void* p, int32_t, TQMVAAlert* window) {
    ReportAction(c, p, 0);
    CloseForm(window);
    return 0;
}

// Reports the code as OnAlertButton passed it on, so a selected option has already replaced a 0
// here.
int32_t AlertButtonCallback(const VAM_ALERT_CONTEXT* c, void* p, int32_t code, TQMVAAlert* window) {
    ReportAction(c, p, code);
    CloseForm(window);
    return 0;
}

std::string GetStandardCaption(int id) {
    static const char* const captions[] = {"Sí",
                                           "No",
                                           "Cerrar",
                                           "Aceptar",
                                           "Ayuda",
                                           "Enciclopedia de virus",
                                           "Configurar mensajes no graves",
                                           "¿Deseas reiniciar tu equipo ahora?",
                                           "Descripción:"};
    if (id < 1 || id > 9)
        return {};
    // Ids start at 1, so id 4 picks captions[3], "Aceptar". The Spanish text itself is the key for
    // the translation.
    return T(captions[id - 1]);
}

// Affects only the window's Result. Actions such as 4 or 71 are not in the table and give
// kResultStart, yet the builder callback still receives them unchanged.
int32_t MapButtonCode(int32_t code) {
    switch (code) {
    case 39:
    case 45:
        return 0x10002;
    case 40:
        return 0x10007;
    case 41:
        return 0x10005;
    case 42:
        return 0x10003;
    case 46:
        return 0x10006;
    case 62:
        return 0x20001;
    case 63:
        return 0x20002;
    case 64:
        return 0x20003;
    case 65:
        return 0x20004;
    case 66:
        return 0x20005;
    default:
        return kResultStart;
    }
}

// The context must not be null. The not-administrator flag rules the option out for every product;
// the main-window flag rules it out unless ProductKind is 1.
bool SettingsOptionAllowed(const VAM_ALERT_CONTEXT* c) {
    return !(c->Flags & alerts::kFlagNotAdministrator) &&
           (c->ProductKind == 1 || !(c->Flags & alerts::kFlagMainWindow));
}

int32_t ShowAlertWindow(AlertData& d) {
    AlertUser user{d.Context, d.Packet, d.AutoAction, &d.LinkActions, d.OnResult};
    std::string product = d.Context && d.Context->ProductName ? d.Context->ProductName : "";
    // Zeroed first, so a field not assigned below reaches the window package as 0 or null.
    _QMVA_ALERT_DATA q{};
    q.Title = d.Title.c_str();
    q.Body = d.Body.c_str();
    q.Button1Caption = d.Button1Caption.c_str();
    q.Button2Caption = d.Button2Caption.c_str();
    q.HelpCaption = d.HelpCaption.c_str();
    q.Options = d.Options.View();
    q.DefaultOption = d.DefaultOption;
    q.IconIndex = d.IconIndex;
    q.Priority = d.Priority;
    q.HasAutoAction = d.AutoAction != -1 ? 1 : 0;
    q.WindowFlag = d.WindowFlag;
    q.ContextValueB = d.Context ? d.Context->ValueB : 0;
    q.ContextValueA = d.Context ? d.Context->ValueA : 0;
    q.ProductCaption = product.c_str();
    q.Images = d.Context ? d.Context->Images : nullptr;
    q.Result = kResultWindowStart;
    q.AlertCode = d.AlertCode;
    q.AlertSubcode = d.AlertSubcode;
    q.Button1Action = d.Button1Action;
    q.Button2Action = d.Button2Action;
    q.PacketValue68 = d.Packet ? PacketNumber(d.Packet, 68) : 0;
    q.PacketValue72 = d.Packet ? PacketNumber(d.Packet, 72) : 0;
    q.ButtonOption = d.ButtonOption;
    q.OnButton = OnAlertButton;
    q.OnReservedA = OnAlertNoop;
    q.OnHelp = OnAlertHelp;
    q.OnLink = OnAlertLink;
    q.OnAutoAction = OnAlertAutoAction;
    q.OnCreate = OnAlertCreate;
    q.UserData = &user;
    return QMVAShowAlert(&q);
}

int32_t ShowAlertMessage(const VAM_ALERT_CONTEXT* context, int32_t icon, const std::string& title,
                         void* packet, OptionList& options, const std::string& body) {
    // Lives on this stack frame, like product and q, so OnMessageResult may use it only while
    // QMVAShowMsg is running.
    MessageUser user{context, packet};
    std::string product = context && context->ProductName ? context->ProductName : "";
    _QMVA_MSG_DATA q{};
    q.Title = title.c_str();
    q.Body = body.c_str();
    q.Options = options.View();
    q.IconIndex = icon;
    q.ContextValueC = context ? context->ValueC : 0;
    q.ContextValueA = context ? context->ValueA : 0;
    q.ProductCaption = product.c_str();
    q.Images = context ? context->Images : nullptr;
    q.OnResult = OnMessageResult;
    q.OnCreate = OnMessageCreate;
    q.UserData = &user;
    return QMVAShowMsg(&q);
}

} // namespace alertdesc
