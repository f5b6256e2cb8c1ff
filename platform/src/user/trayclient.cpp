// Shell_NotifyIconA/W: the icon goes to the session's tray host (see tray.h).
#include "core/textconv.h"
#include "trayicon.h"
#include "wintable.h"

#include <algorithm>
#include <cstddef>

namespace winlayer {
namespace {

// Turns a NOTIFYICONDATA of either character width into one flat request and sends it to the tray
// host's window. notify_icon checks the structure's size first, since that decides which fields
// may be read, then gathers texts as UTF-8 and the icon as pixels, encodes them and waits for the
// host's answer. The two exported functions differ only in the structure type and the `wide` flag
// they pass.
template <class Data> bool size_ok(DWORD size, bool wide) {
    const DWORD ours[] = {
        static_cast<DWORD>(offsetof(Data, dwState)), static_cast<DWORD>(offsetof(Data, guidItem)),
        static_cast<DWORD>(offsetof(Data, hBalloonIcon)), static_cast<DWORD>(sizeof(Data))};
    const DWORD theirs_a[] = {NOTIFYICONDATAA_V1_SIZE32, NOTIFYICONDATAA_V2_SIZE32,
                              NOTIFYICONDATAA_V3_SIZE32, 508};
    const DWORD theirs_w[] = {NOTIFYICONDATAW_V1_SIZE32, NOTIFYICONDATAW_V2_SIZE32,
                              NOTIFYICONDATAW_V3_SIZE32, 956};
    for (int i = 0; i < 4; ++i)
        if (size == ours[i] || size == (wide ? theirs_w[i] : theirs_a[i]))
            return true;
    return false;
}

// Stops at `n` when the fixed array is full and has no terminator.
std::string text_of(const CHAR* s, size_t n) {
    size_t len = 0;
    while (len < n && s[len])
        ++len;
    return acp_to_utf8(std::string_view(s, len));
}
std::string text_of(const WCHAR* s, size_t n) {
    size_t len = 0;
    while (len < n && s[len])
        ++len;
    return utf16_to_utf8(s, static_cast<ptrdiff_t>(len));
}

template <class Data> BOOL notify_icon(DWORD message, Data* d, bool wide) {
    try {
        if (!d || !size_ok<Data>(d->cbSize, wide) || message > NIM_SETVERSION) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The oldest layout ends before dwState and has a 64-character tip, so the state, version
        // and balloon fields are left at their defaults for it.
        bool v1 = d->cbSize <= offsetof(Data, dwState) ||
                  d->cbSize == (wide ? NOTIFYICONDATAW_V1_SIZE32 : NOTIFYICONDATAA_V1_SIZE32);
        TrayRequest r;
        r.message = message;
        r.hwnd = hwnd_value(d->hWnd);
        r.id = d->uID;
        r.flags = d->uFlags;
        r.callback = d->uCallbackMessage;
        if (d->uFlags & NIF_TIP)
            r.tip = text_of(d->szTip, v1 ? 64 : 128);
        if (!v1) {
            r.state = d->dwState;
            // uVersion shares its storage with the balloon's uTimeout; a timeout such as 10000
            // must not pass for a version and goes out as 0.
            r.version = d->uVersion == 3 || d->uVersion == 4 ? d->uVersion : 0;
            if (d->uFlags & NIF_INFO) {
                r.info = text_of(d->szInfo, 256);
                r.info_title = text_of(d->szInfoTitle, 64);
            }
        }
        WL_PIXELS px{};
        // An icon whose pixels can't be had does not fail the call: width and height stay 0 and
        // the encoder leaves the icon part out.
        if ((d->uFlags & NIF_ICON) && d->hIcon && WlGetImagePixels(d->hIcon, &px) && px.pixels &&
            px.width > 0 && px.height > 0) {
            // At most kTrayIconSide square, nearest pixel: the host draws it at 16x16.
            const LONG w = std::min<LONG>(px.width, kTrayIconSide);
            const LONG h = std::min<LONG>(px.height, kTrayIconSide);
            r.icon_width = static_cast<uint32_t>(w);
            r.icon_height = static_cast<uint32_t>(h);
            r.icon.resize(size_t(w) * h);
            // Each side is scaled by itself: for a 128x32 icon w is 64 and h is 32, so x = 5 reads
            // source column 5 * 128 / 64 = 10 while the rows stay as they are.
            for (LONG y = 0; y < h; ++y)
                for (LONG x = 0; x < w; ++x)
                    r.icon[size_t(y) * w + x] =
                        px.pixels[size_t(y * px.height / h) * px.width + size_t(x * px.width / w)];
        }
        HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
        if (!tray) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        std::string bytes = encode_tray_request(r);
        // `cds` only points into `bytes`, which therefore has to live until the send below
        // returns.
        COPYDATASTRUCT cds{kTrayCopyData, static_cast<DWORD>(bytes.size()), bytes.data()};
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutA(tray, WM_COPYDATA, reinterpret_cast<WPARAM>(d->hWnd),
                                 reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 4000, &answer))
            return FALSE;
        return answer ? TRUE : FALSE;
    } catch (...) {
        // No C++ exception may leave through the exported API, so a failed allocation or
        // conversion ends as an error code.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
    return notify_icon(message, data, false);
}

WL_API BOOL WINAPI Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    return notify_icon(message, data, true);
}
