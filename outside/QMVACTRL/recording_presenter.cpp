// The recording presenter: keeps the last presentation as "key=value" lines and replays the
// choice a test scripted, calling back only inside the show call, OnCreate first.
#include "presenter.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace qmvactrl {
namespace {

// Plays the part of the window: it takes scripted steps, replays them as callbacks during the next
// show call and keeps a text record of what was shown. A test sends "script" through
// QMVACTRL_TestControl, lets the program show an alert or message, then asks for "last" or
// "count". Both sides reach the same process-wide object. One mutex guards the script, the last
// record and the count, and it is not held while callbacks run.
struct Step {
    std::string kind;
    int32_t value = 0;
};

class RecordingPresenter : public Presenter {
public:
    int32_t ShowAlert(_QMVA_ALERT_DATA* d) override;
    int32_t ShowMessage(_QMVA_MSG_DATA* d) override;
    int32_t Control(const std::string& request, std::string* answer);

private:
    // Swapping with an empty vector takes the steps and leaves none behind, so a script serves one
    // show call. The lock ends here, before any callback, so a callback may use the test control
    // without deadlock.
    std::vector<Step> TakeScript() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Step> s;
        s.swap(script_);
        return s;
    }
    // Only the newest record is kept. The count rises under the same lock, so "last" and "count"
    // agree.
    void Keep(const std::string& record) {
        std::lock_guard<std::mutex> g(lock_);
        last_ = record;
        ++count_;
    }

    std::mutex lock_;
    std::vector<Step> script_;
    std::string last_;
    int count_ = 0;
};

// A value on one line: a line break is written as the two characters "\\n".
std::string Text(const char* s) {
    std::string out;
    // A null pointer reads as empty text, so an absent caption still gives its "key=" line.
    for (const char* p = s ? s : ""; *p; ++p) {
        if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

void Options(std::ostringstream& o, const QMVA_OPTION_LIST* list) {
    if (!list)
        return;
    for (uint32_t i = 0; i < list->Count; ++i)
        o << "option=" << Text(list->Items[i].Text) << "|" << list->Items[i].Action << "\n";
}

TQMVAForm NewForm() {
    TQMVAForm f{};
    snprintf(f.FontName, sizeof f.FontName, "%s", "MS Sans Serif");
    // The form's own captions, in the package's source language.
    const char* captions[] = {"Detalles", "Ocultar detalles"};
    // Must equal the number of entries in captions, because the loop below indexes that array by
    // it.
    f.CaptionCount = 2;
    for (uint32_t i = 0; i < f.CaptionCount; ++i)
        snprintf(f.Captions[i], sizeof f.Captions[i], "%s", captions[i]);
    return f;
}

// Runs after the callbacks, so it shows any change they made to the form through the alert's
// pointer.
void FormLines(std::ostringstream& o, const TQMVAForm& f) {
    o << "font=" << f.FontName << "\n";
    for (uint32_t i = 0; i < f.CaptionCount; ++i)
        o << "caption=" << f.Captions[i] << "\n";
    o << "closed=" << f.Closed << "\n";
}

int32_t RecordingPresenter::ShowAlert(_QMVA_ALERT_DATA* d) {
    std::vector<Step> script = TakeScript();
    TQMVAForm form = NewForm();
    // The result starts as the caller's value, and -1 means no option is selected yet.
    TQMVAAlert alert{&form, d->Result, -1, d->Options};
    // A DefaultOption of 0 means no default. The loop does not stop at a match, so with actions 5,
    // 7, 5 and default 5 the selection ends at index 2.
    if (d->Options && d->DefaultOption)
        for (uint32_t i = 0; i < d->Options->Count; ++i)
            if (d->Options->Items[i].Action == d->DefaultOption)
                alert.SelectedOption = int32_t(i);
    if (d->OnCreate)
        d->OnCreate(&alert, d->UserData);
    // Steps run in script order, so "select=1 button" lets the button handler see option 1. A
    // button value other than 2 sends the first button's action, which covers a plain "button". A
    // step whose handler is null does nothing.
    for (const Step& s : script) {
        if (s.kind == "select")
            alert.SelectedOption = s.value;
        else if (s.kind == "button" && d->OnButton)
            d->OnButton(&alert, s.value == 2 ? d->Button2Action : d->Button1Action, d->UserData);
        else if (s.kind == "link" && d->OnLink)
            d->OnLink(&alert, s.value, d->UserData);
        else if (s.kind == "help" && d->OnHelp)
            d->OnHelp(&alert, d->UserData);
        else if (s.kind == "auto" && d->OnAutoAction && d->HasAutoAction)
            d->OnAutoAction(&alert, d->UserData);
    }
    std::ostringstream o;
    o << "kind=alert\ntitle=" << Text(d->Title) << "\nbody=" << Text(d->Body) << "\n";
    Options(o, d->Options);
    o << "default=" << d->DefaultOption << "\nbutton1=" << Text(d->Button1Caption) << "|"
      << d->Button1Action << "\nbutton2=" << Text(d->Button2Caption) << "|" << d->Button2Action
      << "\nhelp=" << Text(d->HelpCaption) << "\nicon=" << d->IconIndex << "\ncode=" << d->AlertCode
      << "\nsubcode=" << d->AlertSubcode << "\nwindowflag=" << int(d->WindowFlag)
      << "\npriority=" << int(d->Priority) << "\nbuttonoption=" << d->ButtonOption
      << "\nautoaction=" << int(d->HasAutoAction) << "\nproduct=" << Text(d->ProductCaption)
      << "\nvalues=" << d->ContextValueA << "," << d->ContextValueB << "," << d->PacketValue68
      << "," << d->PacketValue72 << "\n";
    FormLines(o, form);
    o << "result=" << alert.Result << "\n";
    Keep(o.str());
    // Whatever the callbacks left in the alert; if none changed it, the value the caller passed
    // in.
    return alert.Result;
}

int32_t RecordingPresenter::ShowMessage(_QMVA_MSG_DATA* d) {
    std::vector<Step> script = TakeScript();
    TQMVAForm form = NewForm();
    TQMVAAlert msg{&form, 0, -1, d->Options};
    if (d->OnCreate)
        d->OnCreate(&msg, d->UserData);
    // Stays -1 when the script has no "msg" step.
    int32_t chosen = -1;
    for (const Step& s : script) {
        if (s.kind != "msg")
            continue;
        // Turns an option index into that option's action. With actions 10 and 20, "msg=1" gives
        // 20 and "msg=2" gives -1. The sign is tested before the unsigned cast, which would turn a
        // negative index into a huge one.
        chosen = d->Options && s.value >= 0 && uint32_t(s.value) < d->Options->Count
                     ? d->Options->Items[s.value].Action
                     : -1;
        // Called for each "msg" step, while the function returns the choice of the last one.
        if (d->OnResult)
            d->OnResult(&msg, chosen, d->UserData);
    }
    std::ostringstream o;
    o << "kind=message\ntitle=" << Text(d->Title) << "\nbody=" << Text(d->Body) << "\n";
    Options(o, d->Options);
    o << "icon=" << d->IconIndex << "\nproduct=" << Text(d->ProductCaption)
      << "\nvalues=" << d->ContextValueA << "," << d->ContextValueC << "\n";
    FormLines(o, form);
    Keep(o.str());
    return chosen;
}

// The first word is the verb. A success returns the answer's length plus one for the terminator,
// so 1 means an empty answer; an unknown verb returns -1.
int32_t RecordingPresenter::Control(const std::string& request, std::string* answer) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    std::lock_guard<std::mutex> g(lock_);
    if (verb == "script") {
        script_.clear();
        std::string step;
        while (in >> step) {
            Step s;
            // Without '=', eq is npos: substr keeps the whole word and the value stays 0.
            // "button=2" splits into "button" and 2.
            size_t eq = step.find('=');
            s.kind = step.substr(0, eq);
            if (eq != std::string::npos)
                s.value = int32_t(strtol(step.c_str() + eq + 1, nullptr, 10));
            script_.push_back(s);
        }
        answer->clear();
        return 1;
    }
    if (verb == "last") {
        *answer = last_;
        return int32_t(answer->size() + 1);
    }
    if (verb == "count") {
        *answer = std::to_string(count_);
        return int32_t(answer->size() + 1);
    }
    if (verb == "clear") {
        script_.clear();
        last_.clear();
        count_ = 0;
        answer->clear();
        return 1;
    }
    return -1;
}

RecordingPresenter& Recorder() {
    static RecordingPresenter p;
    return p;
}

} // namespace

Presenter& CurrentPresenter() {
    return Recorder();
}

} // namespace qmvactrl

// Returns the full size needed, terminator included, even when the copy is cut. A 20-character
// answer with capacity 8 copies 7 characters and returns 21, so a caller can tell and ask again
// with a larger buffer. An unknown verb leaves the buffer untouched.
extern "C" int32_t QMVACTRL_TestControl(const char* request, char* out, uint32_t capacity) {
    std::string answer;
    int32_t rc = qmvactrl::Recorder().Control(request ? request : "", &answer);
    if (rc < 0)
        return rc;
    if (out && capacity) {
        size_t n = answer.size() < capacity - 1 ? answer.size() : capacity - 1;
        memcpy(out, answer.data(), n);
        out[n] = 0;
    }
    return int32_t(answer.size() + 1);
}
