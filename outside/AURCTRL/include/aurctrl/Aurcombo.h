// A flat drop-down list: the chosen item's text in a box with an arrow; a click, F4 or
// Alt+Down drops the list (a pop-up window of the package's own), Up and Down step through the
// items, Enter or a click on an item chooses, Escape or a click elsewhere closes.
#pragma once

#include "aurctrl/Aurclasses.h"

namespace aurctrl {

enum TComboBoxStyle { csDropDown, csDropDownList };

using TCloseUpEvent = std::function<void(TObject* sender, bool chosen)>;

class TAurDropList;

class TAurComboBox : public TAurCustomControl {
public:
    explicit TAurComboBox(vcl::TComponent* owner);
    ~TAurComboBox() override;
    const char* ClassName() const override { return "TAurComboBox"; }

    // Only picking from the items is offered: csDropDown draws and acts as csDropDownList.
    TComboBoxStyle Style = csDropDownList;
    vcl::TStringList Items;
    int DropDownCount = 8;
    int ItemIndex() const;    // -1 when nothing (or an index past the items) is chosen
    void SetItemIndex(int i); // by program: no OnChange
    std::string Text() const; // the chosen item's text
    void Clear();             // no items, nothing chosen

    // OnDropDown comes before the list opens (a handler may still change the items).
    vcl::TNotifyEvent OnChange, OnDropDown;
    // After the list closed: chosen when an item was picked (also the one already chosen).
    TCloseUpEvent OnCloseUp;
    bool DroppedDown() const;
    void SetDroppedDown(bool dropped);
    // The open list's window (nullptr while closed), for tests and hit tests.
    HWND DropListHandle() const;

protected:
    void Paint() override;
    void KeyDown(WORD& key, TShiftState shift) override;
    void MouseDown(vcl::TMouseButton b, int x, int y) override;
    void DblClick(int x, int y) override;
    void FocusChanged() override;

private:
    friend class TAurDropList;
    void choose(int index); // the user's choice: OnChange when it changed, then closes
    void close_up(bool chosen);
    TAurDropList* list_ = nullptr;
    int index_ = -1;
};

} // namespace aurctrl
