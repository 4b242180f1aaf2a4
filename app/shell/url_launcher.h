#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QJSEngine;
class QQmlEngine;

// The one way the client opens an outside address in the system's browser. Only absolute http
// and https addresses with a host are handed on; anything else (other schemes, relative or
// malformed addresses, text from a backend that is no address at all) is refused with an error
// toast, so nothing from outside reaches the desktop's handlers unchecked.
class UrlLauncher : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    // Opens an address that passed the check; true when the system took it.
    using Opener = std::function<bool(const QUrl &)>;

    static UrlLauncher *instance();
    static UrlLauncher *create(QQmlEngine *, QJSEngine *);

    // True when the address was accepted and the system opened it.
    Q_INVOKABLE bool openExternal(const QString &url);

    // The address as it would be opened, or an invalid QUrl when it is refused.
    static QUrl checkedUrl(const QString &url);

    // Tests swap the system's opener for a recorder; an empty opener restores the system's.
    void setOpener(Opener opener);

private:
    explicit UrlLauncher(QObject *parent = nullptr);
    Opener m_opener;
};
