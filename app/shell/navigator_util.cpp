/*
 * Turns navigation requests into signals that QML carries out. A route string is matched by the
 * current router, and the resulting page and properties go out as a push request, or as a sheet
 * request for the home web page. No screen is created here, and the calls do not wait for one.
 */
#include "navigator_util.h"

#include "application.h"
#include "backend/logging.h"
#include "routers.h"

#include <QJSEngine>

NavigatorUtil *NavigatorUtil::instance()
{
    static NavigatorUtil *self = new NavigatorUtil();
    return self;
}

NavigatorUtil *NavigatorUtil::create(QQmlEngine *, QJSEngine *)
{
    NavigatorUtil *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

QString NavigatorUtil::webViewRoute(const QString &title, const QString &url)
{
    // Both values are encoded because they sit in a query string, where a raw & inside the url
    // would start another parameter.
    return QStringLiteral("/web-view?titleName=") + Router::encodeParam(title)
           + QStringLiteral("&url=") + Router::encodeParam(url);
}

void NavigatorUtil::goWebView(const QString &title, const QString &url)
{
    navigate(webViewRoute(title, url));
}

void NavigatorUtil::goHelp(const QString &url)
{
    navigate(QStringLiteral("/helpPage?url=") + Router::encodeParam(url));
}

void NavigatorUtil::goFreeUse(const QString &url)
{
    navigate(QStringLiteral("/freeUsePage?url=") + Router::encodeParam(url));
}

void NavigatorUtil::goHomeWeb(const QString &url)
{
    Router *router = Application::router();
    if (!router)
        return;
    // Reuses the web view route to get page and properties; the slide direction is dropped, as the
    // sheet signal has no place for it.
    const Router::Match m = router->match(webViewRoute(QStringLiteral("热门网址"), url));
    emit sheetRequested(m.page, m.properties);
}

void NavigatorUtil::navigate(const QString &route)
{
    // Looked up on each call, since the router can be replaced or destroyed in between.
    Router *router = Application::router();
    if (!router) {
        qCDebug(lcShell).noquote() << "no router, ignoring" << route;
        return;
    }
    const Router::Match m = router->match(route);
    emit pushRequested(m.page, m.properties, m.slideFromLeft);
}

void NavigatorUtil::setNavigator(QObject *navigator)
{
    Application::setNavigatorKey(navigator);
}
