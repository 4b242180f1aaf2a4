#include "account/user_model.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_startup.h"
#include "shell/my_app.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/server_model.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

bool shown(QQuickItem *item)
{
    return item && item->isVisible() && item->opacity() == 1.0;
}

} // namespace

// The account screens in the qel window as the executable starts it, against the local stack,
// driven by clicks: signing out from the user centre while the tunnel is up, and while a connect
// is still on its way.
class TestAccountWindowE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;

    // The item of that name on screen (pages below the top one keep theirs, hidden), else any.
    QQuickItem *item(const QString &name) const
    {
        QQuickItem *any = nullptr;
        std::function<QQuickItem *(QQuickItem *)> find = [&](QQuickItem *i) -> QQuickItem * {
            if (i->objectName() == name) {
                if (i->isVisible())
                    return i;
                if (!any)
                    any = i;
            }
            if (!i->isVisible())
                return nullptr;
            for (QQuickItem *child : i->childItems())
                if (QQuickItem *found = find(child))
                    return found;
            return nullptr;
        };
        QQuickItem *found = find(m_window->contentItem());
        return found ? found : (any ? any : findItemNamed(m_window->contentItem(), name));
    }

    // Waits for an item to be on screen and settled, then clicks it.
    bool clickWhenShown(const QString &name, int timeoutMs = 10000)
    {
        QQuickItem *it = nullptr;
        QElapsedTimer t;
        t.start();
        while (!(shown(it = item(name)) && it->isEnabled())) {
            if (t.elapsed() > timeoutMs) {
                qWarning() << "never shown:" << name;
                return false;
            }
            QTest::qWait(50);
        }
        QTest::qWait(350); // push and popup transitions
        clickItem(it);
        return true;
    }

    // Types into a field as a user does: a click into it, everything selected, then key by key.
    bool typeInto(const QString &name, const QString &text)
    {
        QQuickItem *field = item(name);
        if (!shown(field))
            return false;
        clickItem(field);
        if (!field->hasActiveFocus())
            return false;
        QTest::keySequence(m_window, QKeySequence::SelectAll);
        QTest::keyClick(m_window, Qt::Key_Backspace);
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
        return textOf(field) == text;
    }

    // The login screen filled in and sent by clicks, agreeing to the privacy sheet when it comes.
    bool signInByClicks(const QString &email, const QString &password)
    {
        QElapsedTimer t;
        t.start();
        while (!shown(item(QStringLiteral("loginButton"))) || !item(QStringLiteral("loginPage"))) {
            if (t.elapsed() > 10000)
                return false;
            QTest::qWait(50);
        }
        QTest::qWait(350);
        if (!typeInto(QStringLiteral("emailField"), email) || !typeInto(QStringLiteral("passwordField"), password))
            return false;
        if (!clickWhenShown(QStringLiteral("loginButton")))
            return false;
        QTest::qWait(400);
        if (shown(item(QStringLiteral("agreeContinueButton"))))
            return clickWhenShown(QStringLiteral("agreeContinueButton"));
        return true;
    }

    static std::optional<QString> storedToken()
    {
        return awaitTask(SharedPreferencesUtil::getInstance().getString(QStringLiteral("QEL_TOKEN")));
    }

    // The demo account signed in again through the models, with the first node selected.
    void signInAgain()
    {
        QString error;
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        const SharedModels &models = SharedModels::instance();
        awaitTask(models.userModel->refreshData());
        QVERIFY(awaitTask(models.serverModel->getServerList()));
        models.serverModel->setSelectServerEntity(models.serverModel->serverEntityList()->first());
        models.serverModel->setSelectServerIndex(0);
        QTRY_VERIFY(!awaitTask(SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER"))).isEmpty());
        QVERIFY(models.userModel->isLogin());
    }

    // Back to the home screen, whatever is pushed above it.
    void goHome()
    {
        for (int i = 0; i < 4 && (item(QStringLiteral("userCenterPage")) || item(QStringLiteral("myDevicePage"))); ++i) {
            QTest::qWait(350);
            clickItem(item(QStringLiteral("backButton")));
            QTest::qWait(400);
        }
    }

private slots:
    void initTestCase()
    {
        quick_probe::installWarningCollector();
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startUi(*m_engine));
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }

    void cleanupTestCase()
    {
        quick_probe::removeWarningCollector();
        // The account and device pages loaded and ran without a QML warning.
        const QStringList ours = quick_probe::warnings().filter(QRegularExpression(QStringLiteral("/(account|commerce)/")));
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(QLatin1Char('\n'))));
        stack_session::setFault(m_stack, {});
        MyApp::instance()->setQuitOnExit(false);
        awaitTask(MyApp::instance()->exitSequence());
        QVERIFY(!stack_session::portOpen(7890, 300));
    }

    // Connected, the user centre's "退出" and "确定": the tunnel goes down first (port 7890
    // closed), then the store forgets the session and the centre shows the signed-out module.
    void signOutWhileConnected()
    {
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("homeArea")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(textOf(item(QStringLiteral("nodeLabel"))) != QStringLiteral("选择连接节点")
                                     && !textOf(item(QStringLiteral("nodeLabel"))).isEmpty(),
                                 20000);
        AppModel *app = SharedModels::instance().appModel;
        UserModel *user = SharedModels::instance().userModel;
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QVERIFY(clickWhenShown(QStringLiteral("agreeButton"))); // the first connect's notice
        QTRY_VERIFY_WITH_TIMEOUT(app->status(), 30000);
        QVERIFY(stack_session::portOpen(7890));

        QVERIFY(clickWhenShown(QStringLiteral("mineButton")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("emailText"))), 10000);
        QCOMPARE(textOf(item(QStringLiteral("emailText"))), QStringLiteral("demo@qel.dev"));

        // The order in which the tunnel went down and the session went away.
        QStringList order;
        auto c1 = connect(app, &AppModel::changed, this, [&] {
            if (!app->status() && !order.contains("tunnel down"))
                order << "tunnel down";
        });
        auto c2 = connect(user, &UserModel::changed, this, [&] {
            if (!user->isLogin() && !order.contains("signed out"))
                order << "signed out";
        });
        QVERIFY(clickWhenShown(QStringLiteral("logoutButton")));
        QTRY_VERIFY(shown(item(QStringLiteral("signOutDialogOk"))));
        QVERIFY(clickWhenShown(QStringLiteral("signOutDialogOk")));

        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("signedOutText"))), 20000);
        disconnect(c1);
        disconnect(c2);
        QCOMPARE(order, QStringList({"tunnel down", "signed out"}));
        QVERIFY(!app->status());
        QVERIFY(!stack_session::portOpen(7890, 300));
        QTRY_COMPARE(storedToken(), std::nullopt);
        QCOMPARE(awaitTask(SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_USER_INFO"))), QVariantMap());
        QVERIFY(!shown(item(QStringLiteral("emailText"))));
    }

    // A connect still waiting for its node when the user signs out: the sign-out becomes the
    // next step, the connect gives way (undone before or after its core came up, whichever point
    // it reaches first), and the session goes away only once no tunnel runs.
    void signOutDuringConnect()
    {
        goHome();
        signInAgain();
        AppModel *app = SharedModels::instance().appModel;
        QVERIFY(stack_session::setFault(m_stack, {{"path", "/node/connect"}, {"mode", "hang"},
                                                  {"holdMs", 4000}, {"answerAfterHold", true}, {"times", 1}}));
        QTRY_VERIFY(item(QStringLiteral("homeArea")) && !item(QStringLiteral("userCenterPage")));
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(app->isCollecting(), 10000);

        // Whether the session ever went while the tunnel was still up or on its way.
        UserModel *user = SharedModels::instance().userModel;
        bool signedOutWhileTunnelBusy = false;
        auto c = connect(user, &UserModel::changed, this, [&] {
            if (!user->isLogin() && (app->status() || app->isCollecting()))
                signedOutWhileTunnelBusy = true;
        });
        QVERIFY(clickWhenShown(QStringLiteral("mineButton")));
        QVERIFY(clickWhenShown(QStringLiteral("logoutButton")));
        QVERIFY(clickWhenShown(QStringLiteral("signOutDialogOk")));
        QVERIFY(app->isCollecting()); // still waiting for the node
        QVERIFY(storedToken().has_value());

        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("signedOutText"))), 40000);
        disconnect(c);
        QVERIFY(!signedOutWhileTunnelBusy);
        QVERIFY(!app->status());
        QVERIFY(!app->isCollecting());
        QVERIFY(!stack_session::portOpen(7890, 300));
        QTRY_COMPARE(storedToken(), std::nullopt);
    }

    // Signed out, the home row offers a node choice again (it named the old node before), and
    // the connect button opens the login screen; a wrong password is refused with the backend's
    // text, the right one signs in and closes the screen, and the button then connects.
    void signedOutConnectOpensLoginThenConnects()
    {
        goHome();
        QTRY_VERIFY(item(QStringLiteral("homeArea")) && !item(QStringLiteral("userCenterPage")));
        QTRY_COMPARE(textOf(item(QStringLiteral("nodeLabel"))), QStringLiteral("选择连接节点"));
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QVERIFY(signInByClicks(QStringLiteral("demo@qel.dev"), QStringLiteral("wrong-password")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("账号或密码错误")), 15000);
        QVERIFY(item(QStringLiteral("loginPage")));
        QVERIFY(!SharedModels::instance().userModel->isLogin());

        QVERIFY(signInByClicks(QStringLiteral("demo@qel.dev"), QStringLiteral("demo1234")));
        QTRY_VERIFY_WITH_TIMEOUT(SharedModels::instance().userModel->isLogin(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("loginPage")), 10000);

        AppModel *app = SharedModels::instance().appModel;
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(app->status(), 30000);
        QVERIFY(stack_session::portOpen(7890));
        QTRY_VERIFY(textOf(item(QStringLiteral("nodeLabel"))) != QStringLiteral("选择连接节点"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("statusLabel"))), QStringLiteral("已连接"), 5000);
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!app->status(), 15000);
        QVERIFY(!stack_session::portOpen(7890, 300));
    }

    // A newcomer registers from the login screen: the code is asked for by the send button, the
    // form is sent after the privacy sheet, and the new account is signed in with the code used.
    void registerThenSignedIn()
    {
        QVERIFY(clickWhenShown(QStringLiteral("mineButton")));
        QVERIFY(clickWhenShown(QStringLiteral("logoutButton")));
        QVERIFY(clickWhenShown(QStringLiteral("signOutDialogOk")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("signedOutText"))), 20000);
        goHome();
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QVERIFY(clickWhenShown(QStringLiteral("goRegisterLink")));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("registerPage")) && !item(QStringLiteral("loginPage")), 10000);
        QTest::qWait(350);

        const QString email = QStringLiteral("window-new@qel.dev");
        QVERIFY(typeInto(QStringLiteral("emailField"), email));
        const int before = stack_session::issuedCodes(m_stack, email).size();
        QVERIFY(clickWhenShown(QStringLiteral("sendCodeButton")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("验证码发送成功")), 15000);
        const QJsonArray codes = stack_session::issuedCodes(m_stack, email);
        QCOMPARE(codes.size(), before + 1);
        const QString code = codes.last().toObject().value(QStringLiteral("code")).toString();
        QVERIFY(typeInto(QStringLiteral("codeField"), code));
        QVERIFY(typeInto(QStringLiteral("passwordField"), QStringLiteral("newcomer1")));
        QVERIFY(clickWhenShown(QStringLiteral("registerButton")));
        QVERIFY(clickWhenShown(QStringLiteral("agreeContinueButton")));

        UserModel *user = SharedModels::instance().userModel;
        QTRY_VERIFY_WITH_TIMEOUT(user->isLogin() && user->userInfo() && user->userInfo()->email == email, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("registerPage")), 10000);
        QVERIFY(stack_session::issuedCodes(m_stack, email).last().toObject().value(QStringLiteral("used")).toBool());
    }

    // An account bound on 5 machines signs in by the login screen and lands on the device list
    // with the warning; unbinding one brings the count to 4, back closes the list and the login
    // screen under it, and the home screen's button then connects.
    void fiveDevicesUnbindOneThenConnect()
    {
        goHome();
        for (int i = 1; i <= 4; ++i)
            QVERIFY(bindOtherDevice(m_stack.baseUrl(), AppSettings::instance().extraCaFile,
                                    QStringLiteral("demo@qel.dev"), QStringLiteral("demo1234"),
                                    QStringLiteral("e2e-%1").arg(i), QStringLiteral("机器 %1").arg(i)));
        QVERIFY(clickWhenShown(QStringLiteral("mineButton")));
        QVERIFY(clickWhenShown(QStringLiteral("logoutButton")));
        QVERIFY(clickWhenShown(QStringLiteral("signOutDialogOk")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("signedOutText"))), 20000);
        goHome();
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QVERIFY(signInByClicks(QStringLiteral("demo@qel.dev"), QStringLiteral("demo1234")));

        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("unbindButton4"))), 20000);
        QCOMPARE(textOf(item(QStringLiteral("deviceHeader"))),
                 QStringLiteral("只能同时在4个设备上登录，您登录的\n设备过多，请解绑个别设备"));
        QVERIFY(textOf(findItemNamed(item(QStringLiteral("deviceRow0")), QStringLiteral("deviceName")))
                    .endsWith(QStringLiteral("  (本机)")));
        QTRY_VERIFY(!item(QStringLiteral("loadingOverlay")));
        QVERIFY(clickWhenShown(QStringLiteral("unbindButton2")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("解绑成功")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("deviceHeader"))), QStringLiteral("可同时在4个设备上登录"), 15000);
        QVERIFY(!item(QStringLiteral("unbindButton4")));
        QCOMPARE(awaitTask(SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_NUM_DEVICES"))), 4);

        // Back closes the list and the login screen it was opened from: the user is signed in.
        QVERIFY(clickWhenShown(QStringLiteral("backButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("myDevicePage")) && !item(QStringLiteral("loginPage")), 5000);
        QVERIFY(SharedModels::instance().userModel->isLogin());
        AppModel *app = SharedModels::instance().appModel;
        QVERIFY(clickWhenShown(QStringLiteral("connectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(app->status(), 30000);
        QVERIFY(stack_session::portOpen(7890));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("statusLabel"))), QStringLiteral("已连接"), 5000);
    }
};

QTEST_MAIN(TestAccountWindowE2e)
#include "tst_account_window_e2e.moc"
