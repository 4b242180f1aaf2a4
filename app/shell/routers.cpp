/*
 * Resolves a route string into a screen URL and the properties to build it with, against a list
 * that is filled first and then only read. configureRoutes() loads that list and the fallback
 * screen, so it has to run before match() can find anything. A lookup cuts the route at its first
 * "?", finds the path, reads the declared parameters through parseQuery() and decodeParam(), and
 * last checks that the screen's file exists. encodeParam() is the inverse of those two steps, so a
 * change to one side needs the same change on the other.
 */
#include "routers.h"

#include "backend/logging.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {
// encodeURIComponent leaves these marks alone as well as letters, digits and "-_.~".
const QByteArray kUnescapedMarks("!*'()");
} // namespace

Router::Router(QObject *parent) : QObject(parent)
{
    // The ":/" path here and the "qrc:/" URL in screenUrl() name the same resource folder in the
    // two forms QFile and QUrl take; change both together, or the check looks at a different place
    // from the one loaded.
    m_exists = [](const QString &screen) {
        return QFile::exists(QStringLiteral(":/qt/qml/Qel/") + screen);
    };
}

void Router::define(const Route &route)
{
    // Paths are not checked for duplicates: match() stops at the first equal path, so a second
    // entry for it is never reached.
    m_routes.append(route);
}

void Router::setNotFound(const QString &screen)
{
    m_notFound = screen;
}

QUrl Router::screenUrl(const QString &screen)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Qel/") + screen);
}

// The text a b becomes ["a b"], then "a b" with its quotes, then %22a%20b%22. A plus sign in the
// text leaves as %2B, so the plus-to-space step in parseQuery() cannot alter it.
QString Router::encodeParam(const QString &value)
{
    // A one-element array is the way to get Qt to write a bare string literal.
    QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the array's two brackets: ["a"] is 5 bytes, and the 3 from index 1 are "a" with its
    // quotes.
    json = json.mid(1, json.size() - 2);
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(json), kUnescapedMarks));
}

QHash<QString, QStringList> Router::parseQuery(QString query)
{
    QHash<QString, QStringList> out;
    if (query.startsWith(QLatin1Char('?')))
        query.remove(0, 1);
    if (query.isEmpty())
        return out;
    const auto decode = [](QString s) {
        // Must come before the percent-decoding; the other way round, a %2B would first turn into
        // a plus and then into a space.
        s.replace(QLatin1Char('+'), QLatin1Char(' '));
        return QUrl::fromPercentEncoding(s.toUtf8());
    };
    for (const QString &pair : query.split(QLatin1Char('&'))) {
        if (pair.isEmpty())
            continue;
        // Only the first "=" separates, so a=b=c gives key a with value b=c. A piece without "="
        // is a key with a null value.
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = decode(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : decode(pair.mid(eq + 1));
        out[key].append(value);
    }
    return out;
}

std::optional<QString> Router::decodeParam(const QString &jsonText)
{
    QJsonParseError err{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray("[") + jsonText.toUtf8() + QByteArray("]"), &err);
    // The size test turns away empty text, which parses as [], and two literals joined by a comma;
    // numbers, objects and null fail the string test.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1
        || !doc.array().at(0).isString())
        return std::nullopt;
    return doc.array().at(0).toString();
}

Router::Match Router::match(const QString &route) const
{
    const qsizetype q = route.indexOf(QLatin1Char('?'));
    const QString path = q < 0 ? route : route.left(q);
    const QString query = q < 0 ? QString() : route.mid(q);

    // Prepared up front so that each failure returns a result with no properties and no left
    // slide, even when some parameters were already decoded into m.
    Match notFound;
    notFound.page = screenUrl(m_notFound);

    for (const Route &r : m_routes) {
        // The comparison is exact: case and a trailing slash count.
        if (r.path != path)
            continue;
        Match m;
        m.slideFromLeft = r.slideFromLeft;
        if (!r.params.isEmpty()) {
            const auto values = parseQuery(query);
            for (const QString &name : r.params) {
                // A repeated key counts with its first value only, and query keys the route does
                // not declare are dropped.
                const QStringList list = values.value(name);
                const auto decoded = list.isEmpty() ? std::nullopt : decodeParam(list.first());
                if (!decoded) {
                    qCDebug(lcShell).noquote() << "route" << path << "lacks parameter" << name;
                    return notFound;
                }
                m.properties.insert(name, *decoded);
            }
        }
        if (!m_exists(r.screen)) {
            // A screen of a later release: the route is known but has nothing to show yet.
            qCDebug(lcShell).noquote() << "route" << path << "has no screen yet";
            return notFound;
        }
        m.page = screenUrl(r.screen);
        m.found = true;
        return m;
    }
    qCDebug(lcShell).noquote() << "no route for" << path;
    return notFound;
}

namespace Routers {

// Adds to whatever the router already holds; entries defined earlier for the same path win over
// these.
void configureRoutes(Router &router)
{
    const QStringList url{QStringLiteral("url")};
    // Each parameter name serves both as the query key and as the property name handed to the
    // screen, so renaming one affects the route's callers and the QML file alike.
    const QList<Router::Route> table = {
        {QStringLiteral("/"), QStringLiteral("screens/HomePage.qml"), {}},
        {QStringLiteral("/login"), QStringLiteral("account/LoginPage.qml"), {}},
        {QStringLiteral("/register"), QStringLiteral("account/RegisterPage.qml"), {}},
        {QStringLiteral("/resetPass"), QStringLiteral("account/ResetPassPage.qml"), {}},
        {QStringLiteral("/userCenter"), QStringLiteral("account/UserCenter.qml"), {}},
        {QStringLiteral("/plan"), QStringLiteral("commerce/PlanPage.qml"), {}, true},
        {QStringLiteral("/web-view"), QStringLiteral("screens/MyWebViewWidget.qml"),
         {QStringLiteral("titleName"), QStringLiteral("url")}},
        {QStringLiteral("/feedback"), QStringLiteral("commerce/FeedbackPage.qml"), {}},
        {QStringLiteral("/myDevice"), QStringLiteral("commerce/MyDevicePage.qml"), {}},
        {QStringLiteral("/myOrder"), QStringLiteral("commerce/MyOrderPage.qml"), {}},
        {QStringLiteral("/myCoupon"), QStringLiteral("commerce/MyCouponPage.qml"), {}},
        {QStringLiteral("/signPage"), QStringLiteral("screens/SignPage.qml"), {}},
        {QStringLiteral("/aboutPage"), QStringLiteral("screens/AboutPage.qml"), {}},
        {QStringLiteral("/freeUsePage"), QStringLiteral("screens/FreeUsePage.qml"), url},
        {QStringLiteral("/helpPage"), QStringLiteral("screens/HelpPage.qml"), url},
        {QStringLiteral("/settingPage"), QStringLiteral("screens/SettingPage.qml"), {}},
        {QStringLiteral("/antiLost"), QStringLiteral("screens/AntiLostPage.qml"), {}},
        {QStringLiteral("/appListPage"), QStringLiteral("screens/AppListPage.qml"), {}},
        {QStringLiteral("/userRules"), QStringLiteral("screens/UserRulesPage.qml"), {}},
        {QStringLiteral("/connections"), QStringLiteral("screens/ConnectionsPage.qml"), {}},
    };
    for (const Router::Route &r : table)
        router.define(r);
    router.setNotFound(QStringLiteral("shell/NotFindPage.qml"));
}

} // namespace Routers
