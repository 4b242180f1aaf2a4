// Brings the real window (started like the qel executable) against the local stack into one of
// the account states for screenshots under Xvfb (see take_account_screenshots.sh): the user
// centre "signedout", "level0", "level1", "level2", "norecord", the dialogs "signindialog" and
// "signoutdialog", and the device list "devices" (five devices). Prints READY once the state is
// on screen and stays up until it is terminated. Run it in a private network namespace.
#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "shell/app_startup.h"
#include "shell/navigator_util.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QApplication>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

QQuickWindow *g_window = nullptr;

QQuickItem *item(const QString &name)
{
    return findItemNamed(g_window->contentItem(), name);
}

bool shown(const QString &name)
{
    QQuickItem *i = item(name);
    return i && i->isVisible() && i->opacity() == 1.0;
}

bool waitFor(const char *what, const std::function<bool()> &condition, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (condition())
            return true;
        QTest::qWait(100);
    }
    std::fprintf(stderr, "showcase: no %s\n", what);
    return false;
}

// The navigator has finished its push and the top page stands in place.
bool settled()
{
    QQuickItem *nav = item(QStringLiteral("navigator"));
    if (!nav || nav->property("busy").toBool())
        return false;
    auto *top = nav->property("currentItem").value<QQuickItem *>();
    return top && top->x() == 0;
}

// The demo user's record as the backend now has it, taken into the shared model.
bool refreshRecord()
{
    try {
        const UserEntity record = awaitTask(UserService().getUserInfo());
        awaitTask(SharedModels::instance().userModel->setUserInfo(record));
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "showcase: %s\n", e.what());
        return false;
    }
}

int run(const LocalStack &stack, const QString &mode)
{
    UserModel *user = SharedModels::instance().userModel;
    if (mode == QLatin1String("level0") || mode == QLatin1String("level1") || mode == QLatin1String("level2")
        || mode == QLatin1String("signoutdialog")) {
        const int level = mode == QLatin1String("level0") ? 0 : mode == QLatin1String("level1") ? 1 : 2;
        if (!devServerAdmin(stack.baseUrl(), AppSettings::instance().extraCaFile,
                            QStringLiteral("/__admin/users/demo@qel.dev"),
                            {{"level", level}, {"setMealExpiredTime", "2027-06-30 23:59:59"}})
            || !refreshRecord())
            return 4;
    } else if (mode == QLatin1String("norecord")) {
        // Set below, once the home screen's own record refresh is over.
    } else if (mode == QLatin1String("signedout") || mode == QLatin1String("signindialog")) {
        user->logout();
        if (!waitFor("signed-out state", [user] { return !user->isLogin(); }))
            return 4;
    } else if (mode == QLatin1String("devices")) {
        for (int i = 1; i <= 4; ++i) {
            if (!bindOtherDevice(stack.baseUrl(), AppSettings::instance().extraCaFile, QStringLiteral("demo@qel.dev"),
                                 QStringLiteral("demo1234"), QStringLiteral("showcase-%1").arg(i),
                                 i == 2 ? QStringLiteral("<b>办公室</b>电脑") : QStringLiteral("DESKTOP-%1").arg(i)))
                return 4;
        }
        NavigatorUtil::instance()->goMyDevice();
        if (!waitFor("device list", [] { return shown(QStringLiteral("unbindButton4")) && settled()
                                                && !item(QStringLiteral("loadingOverlay")); }))
            return 5;
        QTest::qWait(600);
        return 0;
    }

    // A signed-out user reaches the centre only by route (the home button asks to sign in).
    NavigatorUtil::instance()->goUserCenter();
    if (!waitFor("user centre", [] { return shown(QStringLiteral("functionGrid")) && settled(); }))
        return 6;
    QTest::qWait(500);
    if (mode == QLatin1String("norecord")) {
        // A stored token with an empty stored record: what a refresh makes of a missing one.
        QTest::qWait(1500);
        awaitTask(SharedPreferencesUtil::getInstance().setMap(QStringLiteral("QEL_USER_INFO"), QVariantMap()));
        awaitTask(user->refreshData());
        if (!user->isLogin() || user->userInfo()->email != QString())
            return 7;
    } else if (mode == QLatin1String("signindialog")) {
        clickItem(item(QStringLiteral("entry_myOrder")));
        if (!waitFor("sign-in dialog", [] { return shown(QStringLiteral("signInDialogOk")); }))
            return 7;
    } else if (mode == QLatin1String("signoutdialog")) {
        clickItem(item(QStringLiteral("logoutButton")));
        if (!waitFor("sign-out dialog", [] { return shown(QStringLiteral("signOutDialogOk")); }))
            return 7;
    }
    QTest::qWait(600);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("level1");
    LocalStack stack;
    QString error;
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));

    QQmlApplicationEngine engine;
    if (!startUi(engine))
        return 1;
    g_window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!waitFor("home view", [] { return item(QStringLiteral("homeArea")) && SharedModels::instance().userModel
                                              && SharedModels::instance().userModel->isLogin(); }))
        return 3;
    QTest::qWait(800);
    if (const int failed = run(stack, mode))
        return failed;
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
