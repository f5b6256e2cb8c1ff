// TImage: a bitmap shown by its parent's paint.
#pragma once

#include "vcl/Controls.h"

namespace vcl {

class TImage : public TGraphicControl {
public:
    explicit TImage(TComponent* owner) : TGraphicControl(owner) {}
    const char* ClassName() const override { return "TImage"; }
    TBitmap Picture;
    bool Stretch = false;
    bool Center = false;
    bool AutoSize = false;
    // The picture from a module's resources (the bounds follow it with AutoSize).
    bool LoadFromResourceName(HINSTANCE module, const char* name);

protected:
    void Paint() override;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

// A shape drawn by its parent's paint with its pen and brush (squares and circles centred).
class TShape : public TGraphicControl {
public:
    explicit TShape(TComponent* owner) : TGraphicControl(owner) {}
    const char* ClassName() const override { return "TShape"; }
    TShapeType Shape = stRectangle;
    TPen Pen;
    TBrush Brush;

protected:
    void Paint() override;
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A panel: a windowed face in its colour with a bevel and its caption centred.
class TPanel : public TCustomControl {
public:
    explicit TPanel(TComponent* owner) : TCustomControl(owner) {}
    const char* ClassName() const override { return "TPanel"; }
    TBevelCut BevelOuter = bvRaised;

protected:
    void Paint() override;
};

// A timer: OnTimer every Interval milliseconds while Enabled, on the thread that made it,
// through a hidden window of its own (class "TPUtilWindow").
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;
    const char* ClassName() const override { return "TTimer"; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    unsigned Interval() const { return interval_; }
    void SetInterval(unsigned ms);
    void SetOnTimer(TNotifyEvent handler);

private:
    friend LRESULT CALLBACK timer_window_proc(HWND, UINT, WPARAM, LPARAM);
    void update();
    HWND window_ = nullptr;
    bool enabled_ = true;
    unsigned interval_ = 1000;
    TNotifyEvent on_timer_;
};

} // namespace vcl
