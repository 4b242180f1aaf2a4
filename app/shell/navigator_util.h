#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// One operation per destination. Each resolves its route through Application::router() and asks
// the inner navigator to push the screen (sliding in from the right; the plan screen from the
// left), then returns at once. Nothing replaces or clears the stack. Without a router every
// operation does nothing.
class NavigatorUtil : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static NavigatorUtil *instance();
    static NavigatorUtil *create(QQmlEngine *, QJSEngine *);

    Q_INVOKABLE void goLogin() { navigate(QStringLiteral("/login")); }
    Q_INVOKABLE void goRegister() { navigate(QStringLiteral("/register")); }
    Q_INVOKABLE void goResetPass() { navigate(QStringLiteral("/resetPass")); }
    Q_INVOKABLE void goUserCenter() { navigate(QStringLiteral("/userCenter")); }
    Q_INVOKABLE void goPlan() { navigate(QStringLiteral("/plan")); }
    Q_INVOKABLE void goWebView(const QString &title, const QString &url);
    Q_INVOKABLE void goFeedback() { navigate(QStringLiteral("/feedback")); }
    Q_INVOKABLE void goMyDevice() { navigate(QStringLiteral("/myDevice")); }
    Q_INVOKABLE void goMyOrder() { navigate(QStringLiteral("/myOrder")); }
    Q_INVOKABLE void goMyCoupon() { navigate(QStringLiteral("/myCoupon")); }
    Q_INVOKABLE void goAbout() { navigate(QStringLiteral("/aboutPage")); }
    Q_INVOKABLE void goHelp(const QString &url);
    Q_INVOKABLE void goFreeUse(const QString &url);
    Q_INVOKABLE void goSetting() { navigate(QStringLiteral("/settingPage")); }
    Q_INVOKABLE void goAntiLost() { navigate(QStringLiteral("/antiLost")); }
    Q_INVOKABLE void goUserRules() { navigate(QStringLiteral("/userRules")); }
    Q_INVOKABLE void goConnections() { navigate(QStringLiteral("/connections")); }
    // No route: the web screen titled "热门网址" in a sheet that rises from the bottom.
    Q_INVOKABLE void goHomeWeb(const QString &url);

    // Pushes whatever screen the route resolves to (the not-found screen for an unknown one).
    Q_INVOKABLE void navigate(const QString &route);

    // The inner application registers its navigator here (Application::navigatorKey).
    Q_INVOKABLE void setNavigator(QObject *navigator);

    static QString webViewRoute(const QString &title, const QString &url);

signals:
    // Received by the inner navigator, which pushes `page` built with `properties`.
    void pushRequested(const QUrl &page, const QVariantMap &properties, bool slideFromLeft);
    // Received by the inner application, which opens `page` in its bottom sheet.
    void sheetRequested(const QUrl &page, const QVariantMap &properties);

private:
    explicit NavigatorUtil(QObject *parent = nullptr) : QObject(parent) {}
};
