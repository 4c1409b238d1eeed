#include "trayicon/TrayIcon.h"

#include <algorithm>
#include <cstring>

namespace trayicon {

TTrayIcon::TTrayIcon(TNotificationArea* area, net::EventLoop& loop) : area_(area), loop_(loop) {
    window_ = loop_.RegisterTarget(this);
    ProcessMessages = [this] { loop_.ProcessPendingMessages(); };
    if (area_) area_->WatchAvailability(window_, WM_TRAYAVAILABLE);
}

TTrayIcon::~TTrayIcon() {
    if (active_) RemoveIcon();
    if (area_) area_->WatchAvailability(0, 0);
    // Anything still queued for the window is dropped by the loop from now on.
    loop_.UnregisterTarget(window_);
}

void TTrayIcon::SetActive(bool value) {
    if (value == active_) return;
    active_ = value;
    if (value)
        AddIcon();
    else
        RemoveIcon();
}

void TTrayIcon::SetShowDesigning(bool value) { (void)value; }

void TTrayIcon::SetIcon(const TIcon& value) {
    if (&value == &icon_) return;
    icon_ = value;
    ModifyIcon();
}

void TTrayIcon::SetToolTip(const std::string& value) {
    toolTip_ = value.substr(0, kMaxToolTip);
    ModifyIcon();
}

void TTrayIcon::FillNotifyData() {
    data_.cbSize = kNotifyIconDataSize;
    data_.hWnd = window_;
    data_.uID = 0;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.uCallbackMessage = WM_TRAYNOTIFY;
    data_.hIcon = icon_.Picture();
    std::memset(data_.szTip, 0, sizeof data_.szTip);
    std::memcpy(data_.szTip, toolTip_.data(), std::min(toolTip_.size(), sizeof data_.szTip - 1));
}

bool TTrayIcon::AddIcon() {
    FillNotifyData();
    bool ok = area_ && area_->Add(data_);
    // The icon is often switched on before its tooltip is set; once the
    // loop comes round, whatever text is current by then is applied.
    if (toolTip_.empty()) loop_.PostMessage(window_, WM_TRAYTIP, 0, 0);
    return ok;
}

bool TTrayIcon::ModifyIcon() {
    FillNotifyData();
    if (!active_) return true;
    return area_ && area_->Modify(data_);
}

bool TTrayIcon::RemoveIcon() { return area_ && area_->Delete(data_); }

void TTrayIcon::HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    TMessage m{msg, wparam, lparam, 0};
    TrayWndProc(m);
}

void TTrayIcon::TrayWndProc(TMessage& message) {
    if (message.Msg == WM_TRAYTIP) {
        SetToolTip(toolTip_);
    } else if (message.Msg == WM_TRAYAVAILABLE) {
        if (OnAvailableChange) OnAvailableChange(this);
    } else if (message.Msg == WM_TRAYNOTIFY) {
        switch (message.LParam) {
            case WM_LBUTTONUP:
                if (OnClick) OnClick(this);
                break;
            case WM_LBUTTONDBLCLK:
                if (OnDblClick) OnDblClick(this);
                break;
            case WM_RBUTTONUP:
                HandleRightClick();
                break;
            default:
                break;
        }
    } else {
        DefaultHandler(message);
    }
}

void TTrayIcon::HandleRightClick() {
    TPoint at = area_ ? area_->CursorPos() : TPoint{};
    if (popupMenu_) {
        // The menu closes properly only when the application has the focus.
        if (BringToForeground) BringToForeground();
        if (ProcessMessages) ProcessMessages();
        // The pass may have run a handler that took the menu away.
        if (popupMenu_) popupMenu_->Popup(at.X, at.Y);
    }
    if (OnRightClick) OnRightClick(this, TMouseButton::mbRight, 0, at.X, at.Y);
}

// No system window procedure stands behind the hidden window: every other
// message is simply answered with 0.
void TTrayIcon::DefaultHandler(TMessage& message) { message.Result = 0; }

}  // namespace trayicon
