#include "trayicon/qt/QtNotificationArea.h"

#include "ui/qt/Pictures.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

namespace trayicon {

namespace {

const char* const kWatcher = "org.kde.StatusNotifierWatcher";
const char* const kWatcherPath = "/StatusNotifierWatcher";
constexpr int kAnswerMs = 2000;
constexpr int kPollMs = 1000;

// Qt's choice of tray is the process's, as Qt keeps it.
std::optional<TQtNotificationArea::TTray> processChoice;
bool processFirstAsked = false;

QDBusMessage HostQuestion() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString(kWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Only a watcher that runs counts; none is started for the question.
    get.setAutoStartService(false);
    return get;
}

// Whether the watcher has a host that shows the items; nothing when it did
// not answer.
std::optional<bool> HostAnswer(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage)
        return !reply.arguments().isEmpty() && reply.arguments().first().value<QDBusVariant>().variant().toBool();
    const QString error = reply.errorName();
    if (error == "org.freedesktop.DBus.Error.NoReply" || error == "org.freedesktop.DBus.Error.Timeout")
        return std::nullopt;
    return false;
}

}  // namespace

TQtNotificationArea::TQtNotificationArea(net::EventLoop& loop)
    : loop_(loop), choice_(&processChoice), firstAsked_(&processFirstAsked) {
    const QString platform = QGuiApplication::platformName();
    x11_ = platform == "xcb";
    // Qt has no tray on the offscreen and minimal platforms.
    dbus_ = x11_ || platform.startsWith("wayland");
    if (!dbus_) return;
    busName_ = QDBusConnection::sessionBus().name().toStdString();
    Follow();
}

TQtNotificationArea::~TQtNotificationArea() {
    owner_.reset();
    reask_.reset();  // with the answers still to come
    if (choice_ == &ownChoice_)  // the test's own connection
        QDBusConnection::disconnectFromBus(QString::fromStdString(busName_));
}

void TQtNotificationArea::UseBus(const std::string& address) {
    owner_.reset();
    reask_.reset();
    choice_ = &ownChoice_;
    firstAsked_ = &ownFirstAsked_;
    host_.reset();
    x11_ = dbus_ = true;
    const QString name = QStringLiteral("vantrelo-tray-%1").arg(reinterpret_cast<quintptr>(this));
    busName_ = QDBusConnection::connectToBus(QString::fromStdString(address), name).name().toStdString();
    Follow();
}

// The host is followed by the watcher's owner on the bus and its signals;
// each change is asked again, without waiting for the answer.
void TQtNotificationArea::Follow() {
    QDBusConnection bus(QString::fromStdString(busName_));
    if (!bus.isConnected()) return;
    reask_ = std::make_unique<QTimer>();
    reask_->setSingleShot(true);
    reask_->setInterval(0);
    QObject::connect(reask_.get(), &QTimer::timeout, reask_.get(), [this] { Ask(); });
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus.connect(kWatcher, kWatcherPath, kWatcher, signal, reask_.get(), SLOT(start()));
    owner_ = std::make_unique<QDBusServiceWatcher>(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(owner_.get(), &QDBusServiceWatcher::serviceOwnerChanged, owner_.get(),
                     [this](const QString&, const QString&, const QString& now) {
                         if (!now.isEmpty()) return Ask();
                         ++question_;  // what the old one says no longer counts
                         host_ = false;
                         Changed();
                     });
    Ask();
}

void TQtNotificationArea::Ask() {
    QDBusConnection bus(QString::fromStdString(busName_));
    if (!bus.isConnected() || !reask_) return;
    const unsigned asked = ++question_;
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(HostQuestion()), reask_.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, reask_.get(),
                     [this, asked](QDBusPendingCallWatcher* answer) {
                         answer->deleteLater();
                         if (asked != question_) return;
                         std::optional<bool> host = HostAnswer(answer->reply());
                         if (!host) return;  // a watcher that does not answer leaves the last answer standing
                         host_ = host;
                         Changed();
                     });
}

// Qt's choice, made at the first question: the D-Bus tray while the watcher
// has a host, else the XEmbed tray on X11 and none on Wayland. It is made
// here by asking Qt the moment the host is known, and kept.
TQtNotificationArea::TTray TQtNotificationArea::Tray() {
    if (assumed_) return *assumed_;
    if (*choice_) return **choice_;
    if (!dbus_) return *(*choice_ = TTray::None);
    if (!host_ && !*firstAsked_) {
        // Qt waits for the same answer when it is asked; this is the one
        // question that waits, once, as the window is made.
        *firstAsked_ = true;
        QDBusConnection bus(QString::fromStdString(busName_));
        host_ = bus.isConnected() ? HostAnswer(bus.call(HostQuestion(), QDBus::Block, kAnswerMs)) : false;
    }
    // A watcher that does not answer: Qt is not asked until it does.
    if (!host_) return TTray::None;
    QSystemTrayIcon::isSystemTrayAvailable();
    return *(*choice_ = *host_ ? TTray::StatusNotifier : x11_ ? TTray::XEmbed : TTray::None);
}

bool TQtNotificationArea::Available() {
    switch (Tray()) {
        case TTray::StatusNotifier:
            return assumed_ || host_.value_or(false);
        case TTray::XEmbed:
            // Qt's XEmbed tray: asked of the X server, not of the bus.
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
    QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this] { Changed(); });
    poll_->start();
}

void TQtNotificationArea::Changed() {
    if (!watcher_) return;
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
    const bool available = Available();
    // The tray Qt took tells whether clicks come as double clicks.
    statusNotifier_ = Tray() == TTray::StatusNotifier;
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
