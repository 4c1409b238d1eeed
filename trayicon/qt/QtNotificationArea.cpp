#include "trayicon/qt/QtNotificationArea.h"

#include "ui/qt/Pictures.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace trayicon {

TQtNotificationArea::TQtNotificationArea(net::EventLoop& loop) : loop_(loop) {}

TQtNotificationArea::~TQtNotificationArea() = default;

bool TQtNotificationArea::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TQtNotificationArea::Same(const TNotifyIconData& data) const {
    return icon_ && data.hWnd == data_.hWnd && data.uID == data_.uID;
}

bool TQtNotificationArea::Add(const TNotifyIconData& data) {
    if (icon_) return false;  // one icon, as the program needs
    icon_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) { Activated(reason); });
    Apply(data);
    icon_->show();
    return Available();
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
            message = WM_LBUTTONUP;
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
