// Actions and action lists.
#include "vcl/ActnList.h"

#include <algorithm>

namespace vcl {

TAction::~TAction() {
    SetActionList(nullptr);
}

// The action sits in at most one list: it leaves the old list's actions_ before it joins the new
// one. Null only detaches it.
void TAction::SetActionList(TActionList* list) {
    if (list == list_)
        return;
    if (list_) {
        auto& a = list_->actions_;
        a.erase(std::remove(a.begin(), a.end(), this), a.end());
    }
    list_ = list;
    if (list_)
        list_->actions_.push_back(this);
}

bool TAction::Execute() {
    // OnUpdate runs before the test, so it can still switch Enabled on or off for this very call.
    if (OnUpdate)
        OnUpdate(this);
    if (!Enabled || !OnExecute)
        return false;
    OnExecute(this);
    return true;
}

TActionList::~TActionList() {
    // The loop walks a copy because SetActionList erases from actions_.
    for (TAction* a : std::vector<TAction*>(actions_))
        a->SetActionList(nullptr);
}

TAction* TActionList::Actions(int index) const {
    return index >= 0 && index < ActionCount() ? actions_[static_cast<size_t>(index)] : nullptr;
}

bool TActionList::IsShortCut(TShortCut s) {
    if (!s)
        return false;
    // The first visible match decides, even if its Execute returns false.
    for (TAction* a : std::vector<TAction*>(actions_))
        if (a->ShortCut == s && a->Visible)
            return a->Execute();
    return false;
}

} // namespace vcl
