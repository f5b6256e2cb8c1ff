// The progress bar, the status bar, the page control and its sheets.
#include "vcl/ComCtrls.h"

#include <algorithm>

namespace vcl {

namespace {

// The brush belongs to this call and must be deleted here, or each repaint would leave a GDI
// object behind.
void fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

} // namespace

// ---- TProgressBar

TProgressBar::TProgressBar(TComponent* owner) : TCustomControl(owner) {
    SetBounds(0, 0, 150, 16);
}

void TProgressBar::SetPosition(int position) {
    // Min and Max are put in order first because std::clamp needs its low bound not above its high
    // one.
    position = std::clamp(position, std::min(Min, Max), std::max(Min, Max));
    if (position == position_)
        return;
    position_ = position;
    Invalidate();
}

void TProgressBar::Paint() {
    RECT r{0, 0, Width(), Height()};
    fill(Canvas.Handle, r, GetSysColor(COLOR_BTNFACE));
    RECT edge = r;
    DrawEdge(Canvas.Handle, &edge, BDR_SUNKENOUTER, BF_RECT);
    const int range = Max - Min;
    // An empty or reversed range draws no bar, which also keeps zero out of the division below.
    if (range <= 0)
        return;
    const int inner = std::max(0, Width() - 2);
    // The 64-bit product can't overflow as an int one could. With Min 0, Max 100, position 50 and
    // width 150, inner is 148 and done 74, so the bar runs from 1 to 75.
    const int done = static_cast<int>(int64_t(position_ - Min) * inner / range);
    const RECT bar{1, 1, 1 + done, Height() - 1};
    fill(Canvas.Handle, bar, GetSysColor(COLOR_HIGHLIGHT));
}

// ---- TStatusBar

TStatusBar::TStatusBar(TComponent* owner) : TCustomControl(owner) {
    SetBounds(0, 0, 100, 19);
    SetAlign(alBottom);
}

void TStatusBar::SetSimpleText(const std::string& text) {
    simple_ = text;
    Invalidate();
}

void TStatusBar::Paint() {
    RECT r{0, 0, Width(), Height()};
    fill(Canvas.Handle, r, GetSysColor(COLOR_BTNFACE));
    const auto cell = [&](RECT c, const std::string& text) {
        RECT edge = c;
        DrawEdge(Canvas.Handle, &edge, BDR_SUNKENOUTER, BF_RECT);
        c.left += 3;
        Canvas.TextRect(c, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    };
    // Without panels the simple text is shown even if SimplePanel is off.
    if (SimplePanel || Panels.empty()) {
        cell(RECT{0, 2, Width(), Height()}, simple_);
        return;
    }
    int x = 0;
    for (size_t i = 0; i < Panels.size(); ++i) {
        // The last panel takes the rest of the bar.
        const int right = i + 1 == Panels.size() ? Width() : std::min(Width(), x + Panels[i].Width);
        cell(RECT{x, 2, right, Height()}, Panels[i].Text);
        // Two pixels part the cells: two panels of width 50 in a bar of 200 cover 0 to 50 and 52
        // to 200.
        x = right + 2;
    }
}

// ---- TTabSheet and TPageControl

TTabSheet::TTabSheet(TComponent* owner) : TCustomControl(owner) {
    // A sheet starts hidden; select shows it once it becomes the active page.
    TControl::SetVisible(false);
}

TTabSheet::~TTabSheet() {
    detach(false); // a page that goes changes the active page without telling
}

// Takes the sheet out of pages_ before a successor is sought, so FindNextPage can't return the
// leaving one. The flag decides whether OnChange hears of the switch.
void TTabSheet::detach(bool tell) {
    TPageControl* old = page_control_;
    if (!old)
        return;
    auto& p = old->pages_;
    p.erase(std::remove(p.begin(), p.end(), this), p.end());
    page_control_ = nullptr;
    if (old->active_ == this) {
        // Cleared first so that select doesn't touch the leaving sheet, which may be in its
        // destructor. If no visible tab is left, select gets null, finds it equal to active_ and
        // returns without an event.
        old->active_ = nullptr;
        old->select(old->FindNextPage(nullptr, true), tell);
    }
    old->Invalidate();
}

void TTabSheet::SetPageControl(TPageControl* pc) {
    if (pc == page_control_)
        return;
    detach(true);
    page_control_ = pc;
    SetParent(pc);
    if (!pc)
        return;
    // The sheet must be in pages_ with page_control_ set before SetActivePage, since select
    // refuses pages of another control. The first sheet becomes active at once; layout then sizes
    // the ones that stay hidden too.
    pc->pages_.push_back(this);
    if (!pc->active_)
        pc->SetActivePage(this);
    pc->layout();
    pc->Invalidate();
}

void TTabSheet::SetTabVisible(bool visible) {
    tab_visible_ = visible;
    if (page_control_)
        page_control_->Invalidate();
}

int TTabSheet::PageIndex() const {
    if (!page_control_)
        return -1;
    auto& p = page_control_->pages_;
    auto it = std::find(p.begin(), p.end(), this);
    return it == p.end() ? -1 : static_cast<int>(it - p.begin());
}

TPageControl::TPageControl(TComponent* owner) : TCustomControl(owner) {}

TPageControl::~TPageControl() {
    // The sheets may outlive the control. With the pointer cleared, their later detach returns at
    // once instead of reaching into a control that is gone.
    for (TTabSheet* p : pages_)
        p->page_control_ = nullptr;
    pages_.clear();
    active_ = nullptr;
}

TTabSheet* TPageControl::Pages(int index) const {
    return index >= 0 && index < PageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

int TPageControl::ActivePageIndex() const {
    return active_ ? active_->PageIndex() : -1;
}

// An index out of range yields null from Pages, which hides the active page and leaves none
// active.
void TPageControl::SetActivePageIndex(int index) {
    SetActivePage(Pages(index));
}

void TPageControl::SetActivePage(TTabSheet* page) {
    select(page, true);
}

// Hides the old page, sizes the new one and only then shows it, so it appears in its final place.
// OnChange comes last and sees the new active page.
void TPageControl::select(TTabSheet* page, bool tell) {
    if (page && page->page_control_ != this)
        return;
    if (page == active_)
        return;
    if (active_)
        active_->SetVisible(false);
    active_ = page;
    if (active_) {
        layout();
        active_->SetVisible(true);
    }
    Invalidate();
    if (tell && OnChange)
        OnChange(this);
}

TTabSheet* TPageControl::FindNextPage(TTabSheet* from, bool forward) const {
    const int n = PageCount();
    if (!n)
        return nullptr;
    // Without a starting page the search begins just outside the list, so the first one tried is 0
    // going forward or n - 1 going back.
    const int start = from ? from->PageIndex() : (forward ? -1 : n);
    for (int k = 1; k <= n; ++k) {
        // The added n is for negative remainders: with n 3, start 0 and going back, -1 becomes 2.
        // At k == n the starting page itself is tried, so a lone visible tab finds itself.
        const int i = ((forward ? start + k : start - k) % n + n) % n;
        if (pages_[static_cast<size_t>(i)]->TabVisible())
            return pages_[static_cast<size_t>(i)];
    }
    return nullptr;
}

void TPageControl::SelectNextPage(bool forward) {
    if (TTabSheet* next = FindNextPage(active_, forward))
        SetActivePage(next);
}

RECT TPageControl::ClientRect() {
    // The lower limits keep the rectangle from turning inside out when the control is smaller than
    // its tabs and border.
    return RECT{2, TabHeight + 2, std::max(2, Width() - 2), std::max(TabHeight + 2, Height() - 2)};
}

void TPageControl::layout() {
    const RECT r = ClientRect();
    for (TTabSheet* p : pages_)
        p->SetBounds(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Paint and the click test both use this, so they agree on where a tab lies. Hidden tabs take no
// room and get an empty rectangle. Captions 40 and 30 wide give tabs from 2 to 54 and 54 to 96.
RECT TPageControl::TabRect(int index) {
    TTabSheet* page = Pages(index);
    if (!page || !page->TabVisible())
        return RECT{0, 0, 0, 0};
    TCanvas measure;
    measure.Font = Font;
    int x = 2;
    for (int i = 0; i < PageCount(); ++i) {
        TTabSheet* p = pages_[static_cast<size_t>(i)];
        if (!p->TabVisible())
            continue;
        const int w = measure.TextWidth(p->Caption()) + 12;
        if (i == index)
            return RECT{x, 2, x + w, TabHeight + 2};
        x += w;
    }
    return RECT{0, 0, 0, 0};
}

void TPageControl::Paint() {
    const RECT all{0, 0, Width(), Height()};
    fill(Canvas.Handle, all, ColorToRGB(Color));
    RECT frame{0, TabHeight, Width(), Height()};
    DrawEdge(Canvas.Handle, &frame, EDGE_RAISED, BF_RECT);
    for (int i = 0; i < PageCount(); ++i) {
        RECT tab = TabRect(i);
        if (tab.right <= tab.left)
            continue;
        const bool active = pages_[static_cast<size_t>(i)] == active_;
        // The active tab is drawn two pixels higher; the click test keeps to the plain TabRect.
        if (active)
            tab.top -= 2;
        RECT edge = tab;
        DrawEdge(Canvas.Handle, &edge, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
        Canvas.TextRect(tab, pages_[static_cast<size_t>(i)]->Caption(),
                        DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
}

void TPageControl::WndProc(TMessage& m) {
    if (m.Msg == WM_LBUTTONDOWN) {
        // The casts to short keep the sign, as coordinates can be negative while the mouse is
        // captured.
        const int x = static_cast<short>(m.LParam & 0xFFFF),
                  y = static_cast<short>((m.LParam >> 16) & 0xFFFF);
        for (int i = 0; i < PageCount(); ++i) {
            const RECT t = TabRect(i);
            if (x >= t.left && x < t.right && y >= t.top && y < t.bottom) {
                // The message still goes on to the base class, so OnMouseDown runs with the new
                // page already active.
                SetActivePage(Pages(i));
                break;
            }
        }
    }
    if (m.Msg == WM_SIZE) {
        TCustomControl::WndProc(m);
        // Comes after the base class, whose Realign may move the sheets by their anchors; layout
        // has the last word on their bounds.
        layout();
        return;
    }
    TCustomControl::WndProc(m);
}

} // namespace vcl
