// TImageList over the layer's image lists, its disabled drawing and its change links.
#include "vcl/ImgList.h"

#include <algorithm>

namespace vcl {

// Keeps a list of equally sized images, tells listeners when it changes and draws the images
// enabled or greyed. The system's list is made by the first call that needs it, with the size and
// mask setting of that moment; until then Count is 0 and drawing does nothing. Calls that alter
// the images end in changed(), which notifies the links and then OnChange. A link and its list
// point at each other, and whichever is destroyed first clears the other's reference.
TChangeLink::~TChangeLink() {
    if (Sender)
        Sender->UnRegisterChanges(this);
}

TImageList::TImageList(TComponent* owner) : TComponent(owner) {}

TImageList::~TImageList() {
    // Links may outlive the list, and their destructors would otherwise call into it.
    for (TChangeLink* l : links_)
        l->Sender = nullptr;
    if (handle_)
        ImageList_Destroy(handle_);
}

HIMAGELIST TImageList::Handle() {
    // Room for four images at first, growing by four.
    if (!handle_)
        handle_ = ImageList_Create(width_, height_, ILC_COLOR24 | (Masked ? ILC_MASK : 0), 4, 4);
    return handle_;
}

void TImageList::SetSize(int width, int height) {
    if (width == width_ && height == height_)
        return;
    if (handle_)
        ImageList_Destroy(handle_);
    // The images have the old size and are dropped; Handle makes a new, empty list when next
    // asked.
    handle_ = nullptr;
    width_ = std::max(1, width);
    height_ = std::max(1, height);
    changed();
}

int TImageList::Count() const {
    return handle_ ? ImageList_GetImageCount(handle_) : 0;
}

void TImageList::changed() {
    // Runs over a copy, since a handler that registers or unregisters a link changes links_ in the
    // middle of the loop.
    for (TChangeLink* l : std::vector<TChangeLink*>(links_))
        if (l->OnChange)
            l->OnChange(this);
    if (OnChange)
        OnChange(this);
}

// Returns the index of the first image added, or -1 on failure. A bitmap several images wide adds
// them all: 64 wide in a list of width 16 gives four.
int TImageList::Add(const TBitmap* image, const TBitmap* mask) {
    if (!image || image->Empty())
        return -1;
    const int at = ImageList_Add(Handle(), image->Handle(), mask ? mask->Handle() : nullptr);
    if (at >= 0)
        changed();
    return at;
}

int TImageList::AddMasked(const TBitmap* image, TColor transparent) {
    if (!image || image->Empty())
        return -1;
    // The colour is resolved first because the system compares real pixel values, not colour
    // indexes.
    const int at = ImageList_AddMasked(Handle(), image->Handle(), ColorToRGB(transparent));
    if (at >= 0)
        changed();
    return at;
}

int TImageList::AddIcon(const TIcon* icon) {
    if (!icon || icon->Empty())
        return -1;
    // Index -1 appends instead of replacing.
    const int at = ImageList_ReplaceIcon(Handle(), -1, icon->Handle());
    if (at >= 0)
        changed();
    return at;
}

void TImageList::ReplaceIcon(int index, const TIcon* icon) {
    if (icon && !icon->Empty() && index >= 0 && index < Count() &&
        ImageList_ReplaceIcon(Handle(), index, icon->Handle()) >= 0)
        changed();
}

void TImageList::Delete(int index) {
    // An index below Count proves that handle_ exists, as Count is 0 without it.
    if (index >= 0 && index < Count() && ImageList_Remove(handle_, index))
        changed();
}

void TImageList::Clear() {
    if (handle_ && Count() > 0)
        ImageList_Remove(handle_, -1);
    changed();
}

bool TImageList::GetIcon(int index, TIcon* icon) const {
    if (!icon || index < 0 || index >= Count())
        return false;
    // The system makes a new icon here, and SetHandle passes its ownership to `icon`, so it stays
    // usable after the list changes.
    HICON made = ImageList_GetIcon(handle_, index, ILD_NORMAL);
    if (!made)
        return false;
    icon->SetHandle(made, width_, height_);
    return true;
}

void TImageList::Draw(TCanvas* canvas, int x, int y, int index, bool enabled) const {
    if (canvas)
        Draw(canvas->Handle, x, y, index, enabled);
}

void TImageList::Draw(HDC dc, int x, int y, int index, bool enabled) const {
    if (!dc || index < 0 || index >= Count())
        return;
    if (enabled)
        ImageList_Draw(handle_, index, dc, x, y, ILD_TRANSPARENT);
    else
        draw_disabled(dc, x, y, index);
}

// The image is drawn on black and on white: a pixel that comes out the same on both is the
// image's own; it counts as ink when it is darker than light grey.
void TImageList::draw_disabled(HDC dc, int x, int y, int index) const {
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bits = CreateCompatibleBitmap(dc, width_, height_);
    // Either one may have failed alone, so each is freed on its own.
    if (!mem || !bits) {
        if (mem)
            DeleteDC(mem);
        if (bits)
            DeleteObject(bits);
        return;
    }
    HGDIOBJ old = SelectObject(mem, bits);
    const RECT all{0, 0, width_, height_};
    std::vector<COLORREF> on_black(size_t(width_) * height_), on_white(on_black.size());
    // A transparent pixel shows the background and so differs between the passes: black in the
    // first, white in the second.
    for (auto* pass : {&on_black, &on_white}) {
        ::FillRect(
            mem, &all,
            static_cast<HBRUSH>(GetStockObject(pass == &on_black ? BLACK_BRUSH : WHITE_BRUSH)));
        ImageList_Draw(handle_, index, mem, 0, 0, ILD_TRANSPARENT);
        for (int py = 0; py < height_; ++py)
            for (int px = 0; px < width_; ++px)
                (*pass)[size_t(py) * width_ + px] = GetPixel(mem, px, py);
    }
    // The bitmap must leave the context before it can be deleted.
    SelectObject(mem, old);
    DeleteObject(bits);
    DeleteDC(mem);
    std::vector<bool> ink(on_black.size());
    for (size_t i = 0; i < ink.size(); ++i) {
        const COLORREF c = on_black[i];
        // Brightness from 0 to 255, with weights adding up to 100: red 200, green 100, blue 50
        // gives 124, which is ink, while a grey of 192 gives exactly 192 and isn't.
        const int light = (GetRValue(c) * 30 + GetGValue(c) * 59 + GetBValue(c) * 11) / 100;
        ink[i] = c == on_white[i] && light < 192;
    }
    const COLORREF highlight = GetSysColor(COLOR_BTNHIGHLIGHT),
                   shadow = GetSysColor(COLOR_BTNSHADOW);
    // The highlight goes first, one pixel down and right, and the shadow then covers it where they
    // overlap, which gives the engraved look.
    for (int pass = 0; pass < 2; ++pass)
        for (int py = 0; py < height_; ++py)
            for (int px = 0; px < width_; ++px)
                if (ink[size_t(py) * width_ + px])
                    SetPixel(dc, x + px + (pass ? 0 : 1), y + py + (pass ? 0 : 1),
                             pass ? shadow : highlight);
}

// A link belongs to one list at a time: registering it here takes it out of its former list, and
// registering it twice has no effect.
void TImageList::RegisterChanges(TChangeLink* link) {
    if (!link || std::find(links_.begin(), links_.end(), link) != links_.end())
        return;
    if (link->Sender && link->Sender != this)
        link->Sender->UnRegisterChanges(link);
    link->Sender = this;
    links_.push_back(link);
}

void TImageList::UnRegisterChanges(TChangeLink* link) {
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
    // Sender is cleared only if it names this list, so a link that belongs to another is left
    // alone.
    if (link && link->Sender == this)
        link->Sender = nullptr;
}

} // namespace vcl
