#pragma once
// The notification area through QSystemTrayIcon. Mouse actions on the icon
// are posted to the record's window (PostMouseMessage): a single click as
// WM_LBUTTONUP, a double click as WM_LBUTTONDBLCLK, a context request as
// WM_RBUTTONUP. A StatusNotifierItem host (the D-Bus tray of KDE Plasma,
// or of GNOME with the AppIndicator extension) knows no double click: its
// primary activation is posted as the double click instead. Whatever runs
// the loop under Qt delivers them.
//
// Needs a QApplication for its whole life. Nothing of Qt shows here.

#include "net/EventLoop.h"
#include "trayicon/NotificationArea.h"

#include <memory>
#include <optional>

class QSystemTrayIcon;
class QTimer;

namespace trayicon {

class TQtNotificationArea final : public TNotificationArea {
public:
    explicit TQtNotificationArea(net::EventLoop& loop);
    ~TQtNotificationArea();
    TQtNotificationArea(const TQtNotificationArea&) = delete;
    TQtNotificationArea& operator=(const TQtNotificationArea&) = delete;

    bool Add(const TNotifyIconData& data) override;
    bool Modify(const TNotifyIconData& data) override;
    bool Delete(const TNotifyIconData& data) override;
    TPoint CursorPos() override;
    // Whether the desktop has a tray to hide into. Nothing announces a
    // panel that starts or quits, so once watched it is asked again every
    // second.
    bool Available() override;
    void WatchAvailability(net::RegId window, unsigned message) override;

    // The icon while one is added, else nullptr; for tests.
    QSystemTrayIcon* Icon() const { return icon_.get(); }

    // The trays Qt may take for a new icon.
    enum class TTray { None, XEmbed, StatusNotifier };
    // From now on the desktop is taken to offer this tray, and to have it
    // there, instead of being asked; for tests on platforms without one.
    void AssumeTray(TTray tray) { assumed_ = tray; }

private:
    bool Same(const TNotifyIconData& data) const;
    void Apply(const TNotifyIconData& data);
    void Activated(int reason);
    TTray Tray();
    void Poll();

    net::EventLoop& loop_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    TNotifyIconData data_;  // as last given
    bool statusNotifier_ = false;  // the icon's host reports no double clicks
    TTray tray_ = TTray::None;     // as last known
    bool available_ = false;       // as last reported
    net::RegId watcher_ = 0;
    unsigned watchMessage_ = 0;
    std::unique_ptr<QTimer> poll_;
    std::optional<TTray> assumed_;
};

}  // namespace trayicon
