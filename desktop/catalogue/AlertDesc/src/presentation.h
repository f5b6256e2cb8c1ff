// What every builder ends in: an alert window or a message of the window package, the
// standard captions, the button mapping and the callbacks that report the user's choice.
#pragma once

#include "QMVACTRL.h"
#include "alerts/vam_context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace alertdesc {

// Result codes.
inline constexpr int32_t kResultStart = 0x65100;
inline constexpr int32_t kResultWindowStart = 0x65102;
inline constexpr int32_t kResultNothing = 0x65103;
inline constexpr int32_t kResultNoList = 0x65104;

// Option texts (translated) with their action codes, in display order.
class OptionList {
public:
    void Add(std::string text, int32_t action) {
        texts_.push_back(std::move(text));
        actions_.push_back(action);
    }
    void Clear() {
        texts_.clear();
        actions_.clear();
    }
    size_t size() const { return texts_.size(); }
    // A view for the window package, valid while the list is unchanged.
    const QMVA_OPTION_LIST* View();

private:
    std::vector<std::string> texts_;
    std::vector<int32_t> actions_;
    std::vector<QMVA_OPTION> items_;
    QMVA_OPTION_LIST view_{};
};

// Builder callback: (context, packet, button code, window object) -> 0.
typedef int32_t (*ResultCallback)(const VAM_ALERT_CONTEXT*, void*, int32_t, TQMVAAlert*);
int32_t AlertOptionCallback(const VAM_ALERT_CONTEXT*, void*, int32_t, TQMVAAlert*);
int32_t AlertAckCallback(const VAM_ALERT_CONTEXT*, void*, int32_t, TQMVAAlert*);
int32_t AlertButtonCallback(const VAM_ALERT_CONTEXT*, void*, int32_t, TQMVAAlert*);

// The record every builder fills for an alert window.
struct AlertData {
    const VAM_ALERT_CONTEXT* Context = nullptr;
    void* Packet = nullptr;
    std::string Title;
    std::string Body;
    std::string Button1Caption;
    std::string Button2Caption;
    uint32_t ButtonOption = 0;
    std::string HelpCaption;
    int32_t Button1Action = 0;
    int32_t Button2Action = 0;
    int32_t AutoAction = -1;
    std::vector<int32_t> LinkActions;
    OptionList Options;
    int32_t DefaultOption = 0;
    int32_t IconIndex = -1;
    int32_t AlertCode = 0;
    int32_t AlertSubcode = 2;
    uint8_t WindowFlag = 0;
    uint8_t Priority = 3;
    ResultCallback OnResult = nullptr;
};

// Standard captions 1-9 (translated); any other id gives an empty text.
std::string GetStandardCaption(int id);

int32_t ShowAlertWindow(AlertData& data);
int32_t ShowAlertMessage(const VAM_ALERT_CONTEXT* context, int32_t icon, const std::string& title,
                         void* packet, OptionList& options, const std::string& body);

// The window result a button code maps to (0x65100 for a code outside the table).
int32_t MapButtonCode(int32_t code);

// Reports an action through the context's callback (nothing when it has none).
void ReportAction(const VAM_ALERT_CONTEXT* context, void* packet, int32_t action);

// Adds "Configurar mensajes no graves" (38) when the context's flags allow it.
bool SettingsOptionAllowed(const VAM_ALERT_CONTEXT* context);

} // namespace alertdesc
