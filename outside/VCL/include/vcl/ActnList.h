// Actions: a command with a caption and a shortcut, run by OnExecute; an action list groups
// a form's actions, and the form runs the action whose shortcut is pressed in it.
#pragma once

#include "vcl/Classes.h"
#include "vcl/Menus.h"

#include <vector>

namespace vcl {

class TActionList;

class TAction : public TComponent {
public:
    explicit TAction(TComponent* owner) : TComponent(owner) {}
    ~TAction() override;
    const char* ClassName() const override { return "TAction"; }
    std::string Caption;
    bool Enabled = true;
    bool Checked = false;
    bool Visible = true;
    TShortCut ShortCut = 0;
    TNotifyEvent OnExecute;
    TNotifyEvent OnUpdate; // asked before a shortcut runs it, to set Enabled
    TActionList* ActionList() const { return list_; }
    void SetActionList(TActionList* list);
    // OnExecute when enabled; true when it ran.
    virtual bool Execute();

private:
    TActionList* list_ = nullptr;
};

class TActionList : public TComponent {
public:
    explicit TActionList(TComponent* owner) : TComponent(owner) {}
    ~TActionList() override;
    const char* ClassName() const override { return "TActionList"; }
    int ActionCount() const { return static_cast<int>(actions_.size()); }
    TAction* Actions(int index) const;
    // Runs the enabled action with the shortcut; true when one ran.
    bool IsShortCut(TShortCut s);

private:
    friend class TAction;
    std::vector<TAction*> actions_;
};

} // namespace vcl
