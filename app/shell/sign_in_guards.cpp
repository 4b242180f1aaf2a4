/*
 * Runs an action when the installed services report a signed-in user and opens the login screen
 * otherwise. The C++ and QML entry points all end in the std::function overload, which holds the
 * test.
 */
#include "sign_in_guards.h"

#include "application.h"
#include "backend/logging.h"
#include "navigator_util.h"
#include "shell_services.h"

#include <QJSEngine>

SignInGuards *SignInGuards::instance()
{
    static SignInGuards *self = new SignInGuards();
    return self;
}

SignInGuards *SignInGuards::create(QQmlEngine *, QJSEngine *)
{
    SignInGuards *self = instance();
    // The object is a static shared with C++ callers, so the QML engine must not delete it.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void SignInGuards::checkHasLogin(const std::function<void()> &action)
{
    if (Application::services().isLogin()) {
        if (action)
            action();
    } else {
        NavigatorUtil::instance()->goLogin();
    }
}

void SignInGuards::checkHasLogin(QJSValue action)
{
    // Capturing by reference works because the callback runs before this call returns.
    checkHasLogin([&action] {
        if (action.isCallable()) {
            const QJSValue result = action.call();
            if (result.isError())
                qCWarning(lcShell).noquote() << "sign-in action failed:" << result.toString();
        }
    });
}

void SignInGuards::forUserCerter()
{
    checkHasLogin([] { NavigatorUtil::instance()->goUserCenter(); });
}

void SignInGuards::forPlan()
{
    checkHasLogin([] { NavigatorUtil::instance()->goPlan(); });
}
