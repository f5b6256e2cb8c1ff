// Image lists: images of one size over the layer's comctl32 list, drawn enabled or disabled
// (the image's dark pixels in the shadow colour over a highlight copy one pixel down and
// right, the transparent pixels left alone), and the change links that tell the controls
// showing them of every change.
#pragma once

#include "vcl/Classes.h"
#include "vcl/Graphics.h"

#include "platform/win32.h"
#include "platform/win32/commctrl.h"

#include <vector>

namespace vcl {

class TImageList;

// A control's link to an image list: OnChange runs after each change of the list. The link
// leaves the list when it is freed.
class TChangeLink : public TObject {
public:
    ~TChangeLink() override;
    const char* ClassName() const override { return "TChangeLink"; }
    TImageList* Sender = nullptr; // set by RegisterChanges
    TNotifyEvent OnChange;
};

class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* owner);
    ~TImageList() override;
    const char* ClassName() const override { return "TImageList"; }

    int Width() const { return width_; }
    int Height() const { return height_; }
    // A new size empties the list.
    void SetSize(int width, int height);
    bool Masked = true; // set before the first image
    int Count() const;

    // Images side by side in `image` (as many as its width holds); the first new index or -1.
    // `mask`: white pixels are transparent.
    int Add(const TBitmap* image, const TBitmap* mask);
    int AddMasked(const TBitmap* image, TColor transparent);
    int AddIcon(const TIcon* icon);
    void ReplaceIcon(int index, const TIcon* icon);
    void Delete(int index);
    void Clear();
    // A copy of image `index` into `icon` (false out of range).
    bool GetIcon(int index, TIcon* icon) const;
    void Draw(TCanvas* canvas, int x, int y, int index, bool enabled = true) const;
    void Draw(HDC dc, int x, int y, int index, bool enabled = true) const;
    HIMAGELIST Handle(); // made on first use

    void RegisterChanges(TChangeLink* link);
    void UnRegisterChanges(TChangeLink* link);
    TNotifyEvent OnChange;

private:
    void changed();
    void draw_disabled(HDC dc, int x, int y, int index) const;
    HIMAGELIST handle_ = nullptr;
    int width_ = 16, height_ = 16;
    std::vector<TChangeLink*> links_;
};

} // namespace vcl
