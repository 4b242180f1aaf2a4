#pragma once

#include <QJSValue>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QJSEngine;
class QQmlEngine;

// The three sign-in checks. They test only the signed-in state (ShellServices::isLogin, which the
// session model backs) and otherwise open the login screen.
class SignInGuards : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static SignInGuards *instance();
    static SignInGuards *create(QQmlEngine *, QJSEngine *);

    // Signed in: runs the action; otherwise the login screen.
    static void checkHasLogin(const std::function<void()> &action);
    Q_INVOKABLE void checkHasLogin(QJSValue action);
    // Signed in: the user centre / the plan screen; otherwise the login screen.
    Q_INVOKABLE void forUserCerter();
    Q_INVOKABLE void forPlan();

private:
    explicit SignInGuards(QObject *parent = nullptr) : QObject(parent) {}
};
