#include "trayicon/qt/QtNotificationArea.h"

#include "ui/qt/Pictures.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

namespace trayicon {

namespace {

const char* const kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kAnswerMs = 2000;
constexpr int kPollMs = 1000;

// Whether the StatusNotifierWatcher on the session bus has a host that
// shows the items; nothing when it did not answer in time.
std::optional<bool> HostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString(kWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Only a watcher that runs counts; none is started for the question.
    get.setAutoStartService(false);
    const QDBusMessage reply = bus.call(get, QDBus::Block, kAnswerMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return !reply.arguments().isEmpty() && reply.arguments().first().value<QDBusVariant>().variant().toBool();
    const QString error = reply.errorName();
    if (error == "org.freedesktop.DBus.Error.NoReply" || error == "org.freedesktop.DBus.Error.Timeout")
        return std::nullopt;
    return false;
}

}  // namespace

TQtNotificationArea::TQtNotificationArea(net::EventLoop& loop) : loop_(loop) {}

TQtNotificationArea::~TQtNotificationArea() = default;

// The choice Qt makes for a new icon: on X11 the D-Bus tray only while the
// watcher has a host, the XEmbed tray otherwise; on Wayland the D-Bus tray
// alone. The offscreen and minimal platforms have none. A watcher that does
// not answer leaves the last answer standing.
TQtNotificationArea::TTray TQtNotificationArea::Tray() {
    if (assumed_) return tray_ = *assumed_;
    const QString platform = QGuiApplication::platformName();
    const bool x11 = platform == "xcb";
    if (!x11 && !platform.startsWith("wayland")) return tray_ = TTray::None;
    if (std::optional<bool> host = HostRegistered())
        tray_ = *host ? TTray::StatusNotifier : x11 ? TTray::XEmbed : TTray::None;
    return tray_;
}

bool TQtNotificationArea::Available() {
    switch (Tray()) {
        case TTray::StatusNotifier:
            return true;
        case TTray::XEmbed:
            return assumed_ || QSystemTrayIcon::isSystemTrayAvailable();
        case TTray::None:
            break;
    }
    return false;
}

void TQtNotificationArea::WatchAvailability(net::RegId window, unsigned message) {
    watcher_ = window;
    watchMessage_ = message;
    poll_.reset();
    if (!window) return;
    available_ = Available();
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(kPollMs);
    QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this] { Poll(); });
    poll_->start();
}

void TQtNotificationArea::Poll() {
    const bool now = Available();
    if (now == available_) return;
    available_ = now;
    loop_.PostMessage(watcher_, watchMessage_, 0, 0);
}

bool TQtNotificationArea::Same(const TNotifyIconData& data) const {
    return icon_ && data.hWnd == data_.hWnd && data.uID == data_.uID;
}

bool TQtNotificationArea::Add(const TNotifyIconData& data) {
    if (icon_) return false;  // one icon, as the program needs
    // Asked just before Qt asks the same for the icon it makes.
    const bool available = Available();
    statusNotifier_ = tray_ == TTray::StatusNotifier;
    icon_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) { Activated(reason); });
    Apply(data);
    icon_->show();
    return available;
}

bool TQtNotificationArea::Modify(const TNotifyIconData& data) {
    if (!Same(data)) return false;
    Apply(data);
    return true;
}

bool TQtNotificationArea::Delete(const TNotifyIconData& data) {
    if (!Same(data)) return false;
    icon_->hide();
    icon_.reset();
    return true;
}

TPoint TQtNotificationArea::CursorPos() {
    QPoint at = QCursor::pos();
    return TPoint{at.x(), at.y()};
}

void TQtNotificationArea::Apply(const TNotifyIconData& data) {
    data_ = data;
    if (data.uFlags & NIF_ICON) icon_->setIcon(ui::qt::PictureIcon(data.hIcon));
    if (data.uFlags & NIF_TIP) icon_->setToolTip(QString::fromStdString(data.Tip()));
}

void TQtNotificationArea::Activated(int reason) {
    if (!(data_.uFlags & NIF_MESSAGE)) return;
    unsigned message = 0;
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            // A StatusNotifierItem host's Activate comes as Trigger, and no
            // double click ever follows: there it is what opens the program.
            message = statusNotifier_ ? WM_LBUTTONDBLCLK : WM_LBUTTONUP;
            break;
        case QSystemTrayIcon::DoubleClick:
            message = WM_LBUTTONDBLCLK;
            break;
        case QSystemTrayIcon::Context:
            message = WM_RBUTTONUP;
            break;
        default:
            return;
    }
    PostMouseMessage(loop_, data_, message);
}

}  // namespace trayicon
