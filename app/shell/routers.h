#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <optional>

// The route table: maps a route ("/path?name=value&...") to the QML screen that serves it and
// the properties the screen is built with. A path that is not in the table, a route whose screen
// does not exist yet, and a route that lacks one of its parameters all open the not-found screen.
class Router : public QObject
{
    Q_OBJECT
public:
    struct Route
    {
        QString path;
        QString screen;        // QML file inside the Qel module, e.g. "screens/HomePage.qml"
        QStringList params;    // string parameters the screen is built with, all required
        bool slideFromLeft = false;
    };

    struct Match
    {
        QUrl page;
        QVariantMap properties;
        bool found = false;    // false: page is the not-found screen
        bool slideFromLeft = false;
    };

    explicit Router(QObject *parent = nullptr);

    void define(const Route &route);
    void setNotFound(const QString &screen);
    const QList<Route> &routes() const { return m_routes; }

    Match match(const QString &route) const;

    // Where a module file is loaded from at run time.
    static QUrl screenUrl(const QString &screen);
    // Lets tests pretend some screens exist; by default a screen exists when its file is in the
    // module's resources.
    void setScreenExists(std::function<bool(const QString &)> exists) { m_exists = std::move(exists); }

    // A string parameter travels as a JSON string literal, percent-encoded as a URI component.
    static QString encodeParam(const QString &value);
    // Strips a leading "?", splits at "&" and "=", turns "+" into a space and percent-decodes;
    // the values of each key in order.
    static QHash<QString, QStringList> parseQuery(QString query);
    // The string a parameter value stands for; none when it is not a JSON string literal.
    static std::optional<QString> decodeParam(const QString &jsonText);

private:
    QList<Route> m_routes;
    QString m_notFound;
    std::function<bool(const QString &)> m_exists;
};

namespace Routers {
// The client's routes, in table order, with NotFindPage for every other path.
void configureRoutes(Router &router);
} // namespace Routers
