#pragma once
// A non-visual component that keeps one icon with a tooltip in the
// notification area and turns mouse clicks on it into events.
//
// Its hidden window is a message target on the loop: the back end's click
// reports (WM_TRAYNOTIFY), its notice that the area came or went
// (WM_TRAYAVAILABLE) and the component's own tooltip refresh (WM_TRAYTIP)
// arrive there and are handled in turn.

#include "net/EventLoop.h"
#include "trayicon/Icon.h"
#include "trayicon/NotificationArea.h"

#include <cstdint>
#include <functional>
#include <string>

namespace trayicon {

class TTrayIcon;

constexpr unsigned WM_TRAYNOTIFY = WM_USER + 1;  // the back end's callback
constexpr unsigned WM_TRAYTIP = WM_USER + 2;     // apply the tooltip again
// From the back end: the notification area came or went.
constexpr unsigned WM_TRAYAVAILABLE = WM_USER + 16;
constexpr size_t kMaxToolTip = 62;

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
enum TShiftStateItem : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;

using TNotifyEvent = std::function<void(TTrayIcon* Sender)>;
using TMouseEvent = std::function<void(TTrayIcon* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;

// The menu a right click pops up; not owned by the component.
class TPopupMenu {
public:
    virtual void Popup(int X, int Y) = 0;

protected:
    ~TPopupMenu() = default;
};

// A message of the hidden window.
struct TMessage {
    unsigned Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

class TTrayIcon final : private net::MessageTarget {
public:
    // area: not owned; nullptr where the desktop has none, and then every
    // call of it counts as failed.
    explicit TTrayIcon(TNotificationArea* area, net::EventLoop& loop);
    ~TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    // --- properties ---
    // True adds the icon, false removes it; a failed call is ignored.
    bool Active() const { return active_; }
    void SetActive(bool value);
    // Only the form designer shows the icon for this; the program always
    // runs outside it, so setting it does nothing.
    bool ShowDesigning() const { return showDesigning_; }
    void SetShowDesigning(bool value);
    // Copies the picture of value into the own icon.
    const TIcon& Icon() const { return icon_; }
    void SetIcon(const TIcon& value);
    // Kept to its first 62 characters; seen at once while the icon is
    // shown, otherwise at the next add.
    const std::string& ToolTip() const { return toolTip_; }
    void SetToolTip(const std::string& value);
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* value) { popupMenu_ = value; }

    // Whether the desktop has a notification area now; false without one.
    bool Available() const { return area_ && area_->Available(); }

    // --- events ---
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnRightClick;
    // The notification area came or went (Available tells which); raised
    // from the loop.
    TNotifyEvent OnAvailableChange;

    // --- hooks into the application, used before a popup menu opens ---
    // Brings the application's own window to the foreground; unset: skipped.
    std::function<void()> BringToForeground;
    // Processes the application's pending messages; a loop pass by default.
    std::function<void()> ProcessMessages;

    // The hidden window: the hWnd of the notification record.
    net::RegId WindowHandle() const { return window_; }

private:
    void FillNotifyData();
    bool AddIcon();
    bool ModifyIcon();
    bool RemoveIcon();
    void TrayWndProc(TMessage& message);
    void HandleRightClick();
    void DefaultHandler(TMessage& message);
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;

    TNotificationArea* area_;
    net::EventLoop& loop_;
    TNotifyIconData data_;
    TIcon icon_;
    std::string toolTip_;
    net::RegId window_ = 0;
    bool active_ = false;
    bool showDesigning_ = false;
    TPopupMenu* popupMenu_ = nullptr;
};

}  // namespace trayicon
