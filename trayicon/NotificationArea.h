#pragma once
// What the component needs from the desktop's notification area: add,
// change and remove one icon described by a notification record, and the
// cursor position. A back end reports a mouse action on the icon by posting
// the record's callback message to the record's window, with the mouse
// message as LParam (PostMouseMessage).

#include "net/EventLoop.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace trayicon {

// Flags of the record: which of its fields are valid.
constexpr uint32_t NIF_MESSAGE = 1;
constexpr uint32_t NIF_ICON = 2;
constexpr uint32_t NIF_TIP = 4;

// Messages of the component's hidden window.
constexpr unsigned WM_USER = 1024;
// Mouse messages a back end reports.
constexpr unsigned WM_MOUSEMOVE = 512;
constexpr unsigned WM_LBUTTONDOWN = 513;
constexpr unsigned WM_LBUTTONUP = 514;
constexpr unsigned WM_LBUTTONDBLCLK = 515;
constexpr unsigned WM_RBUTTONDOWN = 516;
constexpr unsigned WM_RBUTTONUP = 517;

// The record's size, kept in it as its version mark.
constexpr uint32_t kNotifyIconDataSize = 88;
constexpr size_t kTipSize = 64;

// One icon as the component describes it. The back end keeps the last one
// it was given: hWnd and uID identify the icon, and name the window its
// callback messages go to.
struct TNotifyIconData {
    uint32_t cbSize = 0;
    net::RegId hWnd = 0;
    uint32_t uID = 0;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = 0;
    std::string hIcon;  // the icon's picture
    char szTip[kTipSize] = {};  // zero-terminated

    std::string Tip() const { return std::string(szTip, strnlen(szTip, kTipSize)); }
};

struct TPoint {
    int X = 0;
    int Y = 0;
};

class TNotificationArea {
public:
    // Each returns whether the desktop accepted the call.
    virtual bool Add(const TNotifyIconData& data) = 0;
    virtual bool Modify(const TNotifyIconData& data) = 0;
    virtual bool Delete(const TNotifyIconData& data) = 0;
    // The mouse cursor in screen coordinates.
    virtual TPoint CursorPos() = 0;

    // Whether the desktop has a notification area at present. A back end
    // whose area can come and go while the program runs posts message to
    // window on the loop each time that changes; window 0 stops that. An
    // area that is always there needs neither.
    virtual bool Available() { return true; }
    virtual void WatchAvailability(net::RegId window, unsigned message) {
        (void)window;
        (void)message;
    }

protected:
    ~TNotificationArea() = default;
};

// How a back end reports a mouse action on an icon it was given. Posted,
// never called, so the component's handlers run from the loop and not
// inside the back end; a message for a component that is gone is dropped.
inline void PostMouseMessage(net::EventLoop& loop, const TNotifyIconData& icon, unsigned mouseMessage) {
    loop.PostMessage(icon.hWnd, icon.uCallbackMessage, icon.uID, static_cast<intptr_t>(mouseMessage));
}

}  // namespace trayicon
