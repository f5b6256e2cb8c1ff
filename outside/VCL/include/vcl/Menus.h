// Menus: menu items in a tree (caption, check, enabled, image, shortcut, OnClick) and the
// pop-up menu that shows them at a screen point through the layer's TrackPopupMenu.
#pragma once

#include "vcl/Classes.h"

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vcl {

class TImageList;

// A key with its shift keys, as menus and actions hold it: the virtual-key code in the low
// byte, 0x2000 Shift, 0x4000 Ctrl, 0x8000 Alt (Ctrl+Tab is 16393, Ctrl+Shift+Tab 24585).
using TShortCut = uint16_t;
constexpr TShortCut scShift = 0x2000, scCtrl = 0x4000, scAlt = 0x8000;
TShortCut ShortCut(WORD key, unsigned shift); // shift: ssShift | ssCtrl | ssAlt bits
std::string ShortCutToText(TShortCut s);      // "Ctrl+Shift+Tab"; empty for 0

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* owner) : TComponent(owner) {}
    ~TMenuItem() override; // frees its own items, leaves its parent
    const char* ClassName() const override { return "TMenuItem"; }

    std::string Caption; // "-" is a separator; '&' marks the mnemonic
    bool Checked = false;
    bool Enabled = true;
    bool Visible = true;
    bool Default = false;
    bool RadioItem = false;
    int ImageIndex = -1;
    TShortCut ShortCut = 0;
    std::string Hint;
    TNotifyEvent OnClick;

    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int index) const; // nullptr out of range
    TMenuItem* Parent() const { return parent_; }
    int IndexOf(const TMenuItem* item) const;
    int MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }
    void Add(TMenuItem* item); // taken from its old parent
    void Insert(int index, TMenuItem* item);
    void Remove(TMenuItem* item); // out of the list, not freed
    void Delete(int index);       // out of the list, not freed
    void Clear();                 // frees the items
    bool IsSeparator() const { return Caption == "-"; }
    // The enabled, visible item of this tree with the shortcut, or nullptr.
    TMenuItem* FindShortCut(TShortCut s);
    virtual void Click();

private:
    TMenuItem* parent_ = nullptr;
    std::vector<TMenuItem*> items_;
};

enum TPopupAlignment { paLeft, paRight, paCenter };

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* owner);
    const char* ClassName() const override { return "TPopupMenu"; }

    TMenuItem* Items() const { return items_; } // the root, owned by the menu
    TImageList* Images = nullptr;               // not owned
    bool AutoPopup = true;
    TPopupAlignment Alignment = paLeft;
    TComponent* PopupComponent = nullptr; // the control it was shown for
    TNotifyEvent OnPopup;

    // OnPopup, then the menu at a screen point until a choice (whose OnClick runs) or a cancel.
    virtual void Popup(int x, int y);
    // Runs the item with the shortcut; true when there was one.
    bool IsShortCut(TShortCut s);

private:
    HMENU build(TMenuItem* from, std::vector<TMenuItem*>& ids, std::vector<HBITMAP>& bitmaps);
    TMenuItem* items_;
};

} // namespace vcl
