/*
 * Finds a picture by building a resource path from its name and pixel size; only when no size is
 * embedded is the name itself tried as a file path.
 */
#include "ui/qt/Pictures.h"

#include <QFile>

namespace ui::qt {

namespace {

constexpr int kSizes[] = {16, 32, 48, 64};

QString Resource(const std::string& name, int size) {
    return QStringLiteral(":/pictures/%1-%2.png").arg(QString::fromStdString(name)).arg(size);
}

}  // namespace

QIcon PictureIcon(const std::string& name) {
    QIcon icon;
    if (name.empty()) return icon;
    for (int size : kSizes) {
        QString path = Resource(name, size);
        if (QFile::exists(path)) icon.addFile(path, QSize(size, size));
    }
    if (icon.isNull() && QFile::exists(QString::fromStdString(name))) icon.addFile(QString::fromStdString(name));
    return icon;
}

QPixmap PicturePixmap(const std::string& name, int size) {
    QString path = Resource(name, size);
    if (QFile::exists(path)) return QPixmap(path);
    // QIcon scales a larger picture down but not a smaller one up, so the result can be smaller
    // than asked.
    return PictureIcon(name).pixmap(size, size);
}

}  // namespace ui::qt
