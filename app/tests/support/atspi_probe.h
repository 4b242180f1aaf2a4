#pragma once

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QtDBus>

// The window as another program on the desktop's accessibility bus reads it (a screen reader,
// or anything else that connects there): D-Bus calls to the AT-SPI objects the application
// serves. The application is this very process, so every call is asynchronous and the event
// loop runs while it waits.
namespace atspi {

class Bus
{
public:
    // Connects to the accessibility bus and finds this process among the registered
    // applications.
    bool open(QString *error)
    {
        const QDBusMessage address = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
        if (address.type() != QDBusMessage::ReplyMessage) {
            *error = QStringLiteral("no accessibility bus: ") + address.errorMessage();
            return false;
        }
        m_bus = QDBusConnection::connectToBus(address.arguments().value(0).toString(), QStringLiteral("atspi-probe"));
        if (!m_bus.isConnected()) {
            *error = QStringLiteral("cannot connect to the accessibility bus");
            return false;
        }
        const QVariant children = call(QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root"),
                                       QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"), {}, error);
        if (!error->isEmpty())
            return false;
        const QDBusArgument list = children.value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString name;
            QDBusObjectPath path;
            list.beginStructure();
            list >> name >> path;
            list.endStructure();
            const QVariant pid = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"),
                                      {name}, error);
            if (error->isEmpty() && pid.toLongLong() == QCoreApplication::applicationPid())
                m_app = name;
            error->clear();
        }
        list.endArray();
        if (m_app.isEmpty())
            *error = QStringLiteral("this application is not registered on the accessibility bus");
        return !m_app.isEmpty();
    }

    // The object path under which the application serves a node.
    static QString pathOf(QAccessibleInterface *node)
    {
        return QStringLiteral("/org/a11y/atspi/accessible/") + QString::number(QAccessible::uniqueId(node));
    }

    // org.a11y.atspi.Text.GetText over the whole text.
    QString text(QAccessibleInterface *node, QString *error)
    {
        return call(m_app, pathOf(node), QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1}, error)
            .toString();
    }

    // org.a11y.atspi.Text.GetTextAtOffset: the word (boundary 1, word start) at an offset.
    QString wordAt(QAccessibleInterface *node, int offset, QString *error)
    {
        return call(m_app, pathOf(node), QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetTextAtOffset"),
                    {offset, 1u}, error)
            .toString();
    }

    // A property of org.a11y.atspi.Accessible ("Name", "Description").
    QString property(QAccessibleInterface *node, const QString &name, QString *error)
    {
        return call(m_app, pathOf(node), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                    {QStringLiteral("org.a11y.atspi.Accessible"), name}, error)
            .value<QDBusVariant>()
            .variant()
            .toString();
    }

    QStringList interfaces(QAccessibleInterface *node, QString *error)
    {
        return call(m_app, pathOf(node), QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetInterfaces"), {},
                    error)
            .toStringList();
    }

    // org.a11y.atspi.Value's current value, as text.
    QString value(QAccessibleInterface *node, QString *error)
    {
        return call(m_app, pathOf(node), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                    {QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue")}, error)
            .value<QDBusVariant>()
            .variant()
            .toString();
    }

private:
    QVariant call(const QString &service, const QString &path, const QString &iface, const QString &method,
                  const QVariantList &args, QString *error)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, method);
        m.setArguments(args);
        QDBusPendingCall pending = m_bus.asyncCall(m, 5000);
        QElapsedTimer t;
        t.start();
        while (!pending.isFinished() && t.elapsed() < 6000)
            QTest::qWait(10);
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            *error = method + QStringLiteral(" on ") + path + QStringLiteral(": ") + reply.errorMessage();
            return {};
        }
        return reply.arguments().value(0);
    }

    QDBusConnection m_bus{QString()};
    QString m_app;
};

} // namespace atspi
