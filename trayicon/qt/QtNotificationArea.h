#pragma once
// The notification area through QSystemTrayIcon. Mouse actions on the icon
// are posted to the record's window as the shell does: a single click as
// WM_LBUTTONUP, a double click as WM_LBUTTONDBLCLK, a context request as
// WM_RBUTTONUP. Whatever runs the loop under Qt delivers them.
//
// Needs a QApplication for its whole life. Nothing of Qt shows here.

#include "net/EventLoop.h"
#include "trayicon/NotificationArea.h"

#include <memory>

class QSystemTrayIcon;

namespace trayicon {

class TQtNotificationArea final : public TNotificationArea {
public:
    explicit TQtNotificationArea(net::EventLoop& loop);
    ~TQtNotificationArea();
    TQtNotificationArea(const TQtNotificationArea&) = delete;
    TQtNotificationArea& operator=(const TQtNotificationArea&) = delete;

    // Whether the desktop has a notification area to hide into.
    static bool Available();

    bool Add(const TNotifyIconData& data) override;
    bool Modify(const TNotifyIconData& data) override;
    bool Delete(const TNotifyIconData& data) override;
    TPoint CursorPos() override;

    // The icon while one is added, else nullptr; for tests.
    QSystemTrayIcon* Icon() const { return icon_.get(); }

private:
    bool Same(const TNotifyIconData& data) const;
    void Apply(const TNotifyIconData& data);
    void Activated(int reason);

    net::EventLoop& loop_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    TNotifyIconData data_;  // as last given
};

}  // namespace trayicon
