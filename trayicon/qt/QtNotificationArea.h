#pragma once
// The notification area through QSystemTrayIcon. Mouse actions on the icon
// are posted to the record's window (PostMouseMessage): a single click as
// WM_LBUTTONUP, a double click as WM_LBUTTONDBLCLK, a context request as
// WM_RBUTTONUP. A StatusNotifierItem host (the D-Bus tray of KDE Plasma,
// or of GNOME with the AppIndicator extension) knows no double click: its
// primary activation is posted as the double click instead. Whatever runs
// the loop under Qt delivers them.
//
// Qt takes its tray once per process, at the first isSystemTrayAvailable()
// or the first icon: the D-Bus tray if the watcher has a host then, else on
// X11 the XEmbed tray. That choice is kept here too, and only that tray is
// reported. The D-Bus host is followed by signals and replies that come
// when they come: nothing waits on the bus while the loop runs.
//
// Needs a QApplication for its whole life. Nothing of Qt shows here.

#include "net/EventLoop.h"
#include "trayicon/NotificationArea.h"

#include <memory>
#include <optional>
#include <string>

class QDBusServiceWatcher;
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
    // Whether the tray Qt took is there to hide into. Nothing announces an
    // XEmbed panel that starts or quits, so once watched that one is asked
    // again every second; the D-Bus host is followed as it comes and goes.
    bool Available() override;
    void WatchAvailability(net::RegId window, unsigned message) override;

    // The icon while one is added, else nullptr; for tests.
    QSystemTrayIcon* Icon() const { return icon_.get(); }

    // The trays Qt may take for a new icon.
    enum class TTray { None, XEmbed, StatusNotifier };
    // From now on the desktop is taken to offer this tray, and to have it
    // there, instead of being asked; for tests on platforms without one.
    void AssumeTray(TTray tray) { assumed_ = tray; }
    // From now on the D-Bus tray is followed on the bus at this address, as
    // on X11, with a choice of Qt's of the area's own, as in a process of its
    // own; for tests. Before the first question.
    void UseBus(const std::string& address);
    // Whether the watcher was last known to have a host; for tests.
    bool HostKnown() const { return host_.has_value(); }
    bool Host() const { return host_.value_or(false); }

private:
    bool Same(const TNotifyIconData& data) const;
    void Apply(const TNotifyIconData& data);
    void Activated(int reason);
    TTray Tray();
    void Follow();
    void Ask();
    void Changed();

    net::EventLoop& loop_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    TNotifyIconData data_;  // as last given
    bool statusNotifier_ = false;  // the icon's host reports no double clicks
    bool available_ = false;       // as last reported
    net::RegId watcher_ = 0;
    unsigned watchMessage_ = 0;
    std::unique_ptr<QTimer> poll_;
    std::optional<TTray> assumed_;

    std::string busName_;                 // the connection followed on
    bool x11_ = false;                    // the platform may have the XEmbed tray
    bool dbus_ = false;                   // the platform may have the D-Bus tray
    std::optional<TTray> ownChoice_;      // Qt's choice, when the area keeps its own
    std::optional<TTray>* choice_;        // Qt's choice, once made
    bool* firstAsked_;                    // the one question that waits is spent
    bool ownFirstAsked_ = false;
    std::optional<bool> host_;            // the watcher has a host, as last answered
    unsigned question_ = 0;               // the latest asked; older answers are stale
    std::unique_ptr<QDBusServiceWatcher> owner_;
    std::unique_ptr<QTimer> reask_;       // D-Bus signals reach slots only: its start()
};

}  // namespace trayicon
