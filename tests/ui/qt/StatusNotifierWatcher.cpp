// The smallest StatusNotifierWatcher a StatusNotifierItem registers with:
// it owns org.kde.StatusNotifierWatcher on the session bus, says a host
// shows the items, and writes one line to its output for each thing the
// tests wait on: "ready" once it owns the name, "item <service>" for each
// registration, "gone <service>" when a registered item leaves the bus.
// With --hold it owns the name but keeps every question whether a host is
// there unanswered ("asked" for each), until a RegisterStatusNotifierHost
// answers those held so far; later ones are held again.
// Runs until it is ended.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QList>
#include <QStringList>
#include <utility>
#include <cstdio>

namespace {

const QString kService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPath = QStringLiteral("/StatusNotifierWatcher");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Watcher final : public QDBusVirtualObject {
public:
    explicit Watcher(bool hold) : hold_(hold) {}

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierHostRegistered\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() == kProperties && m.member() == "Get" && m.arguments().size() == 2) {
            if (hold_ && m.arguments().at(1).toString() == "IsStatusNotifierHostRegistered") {
                m.setDelayedReply(true);
                held_ << m;
                Say("asked");
                return true;
            }
            QVariant v = Property(m.arguments().at(1).toString());
            if (!v.isValid()) return Fail(m, bus);
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
            return true;
        }
        if (m.interface() == kProperties && m.member() == "GetAll") {
            QVariantMap all;
            for (const char* name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                all.insert(name, Property(name));
            bus.send(m.createReply(all));
            return true;
        }
        if (m.interface() == kService && m.member() == "RegisterStatusNotifierItem" && m.arguments().size() == 1) {
            // Qt names its item by its connection's own name on the bus.
            const QString item = m.arguments().at(0).toString().isEmpty() || m.arguments().at(0).toString().startsWith('/')
                                     ? m.service()
                                     : m.arguments().at(0).toString();
            if (!items_.contains(item)) {
                items_ << item;
                auto* gone = new QDBusServiceWatcher(item, bus, QDBusServiceWatcher::WatchForUnregistration, this);
                QObject::connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& s) {
                    items_.removeAll(s);
                    Say("gone " + s);
                });
            }
            bus.send(m.createReply());
            QDBusMessage registered = QDBusMessage::createSignal(kPath, kService, "StatusNotifierItemRegistered");
            registered << item;
            bus.send(registered);
            Say("item " + item);
            return true;
        }
        if (m.interface() == kService && m.member() == "RegisterStatusNotifierHost") {
            for (const QDBusMessage& q : std::as_const(held_))
                bus.send(q.createReply(QVariant::fromValue(QDBusVariant(true))));
            held_.clear();
            bus.send(m.createReply());
            return true;
        }
        return false;  // introspection and the rest: Qt's own
    }

private:
    QVariant Property(const QString& name) const {
        if (name == "RegisteredStatusNotifierItems") return items_;
        if (name == "IsStatusNotifierHostRegistered") return true;
        if (name == "ProtocolVersion") return 0;
        return {};
    }
    static bool Fail(const QDBusMessage& m, const QDBusConnection& bus) {
        bus.send(m.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "no such property"));
        return true;
    }

    bool hold_;
    QList<QDBusMessage> held_;
    QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher(app.arguments().contains("--hold"));
    if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &watcher) || !bus.registerService(kService)) {
        std::fprintf(stderr, "no session bus, or the name is taken\n");
        return 1;
    }
    Say("ready");
    return app.exec();
}
