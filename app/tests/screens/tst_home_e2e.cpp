#include "account/user_model.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_widget.h"
#include "shell/app_tool.h"
#include "shell/application.h"
#include "shell/routers.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QtTest>

// The home view's connect flow against the local stack: the data-use notice on the first
// connect, the connect itself, the status texts, a click while busy, and the plan end.
class TestHomeE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    Router m_router;
    HomeModels m_models;
    AppModel *m_app = nullptr;
    ServerModel *m_servers = nullptr;
    UserModel *m_user = nullptr;
    ProxyService *m_relay = nullptr;

    static QStringList toastTexts()
    {
        QStringList out;
        ToastModel *t = AppTool::instance()->toasts();
        for (int i = 0; i < t->rowCount(); ++i)
            out << t->messageAt(i);
        return out;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        Routers::configureRoutes(m_router);
        Application::setRouter(&m_router);
        m_models.install(this);
        m_app = m_models.app;
        m_servers = m_models.servers;
        m_user = m_models.user;
        m_relay = m_models.relay;
        awaitTask(m_relay->setProxy());
        awaitTask(m_user->refreshData());
        QVERIFY(m_user->isLogin());
    }

    void cleanup()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_app->isCollecting(), 30000);
        if (m_app->status())
            awaitTask(m_app->togglePowerButton());
    }

    void firstConnectAsksThenConnects()
    {
        HomeWidget widget;
        // The node list is loaded by the flow when it is missing.
        QVERIFY(!m_servers->serverEntityList());
        awaitTask(widget.connectFlow());
        QVERIFY(m_servers->serverEntityList());
        QVERIFY(widget.noticeShown());
        QVERIFY(!m_app->status());

        // Dismissed: nothing happens, and the next click asks again.
        widget.dismissNotice();
        QVERIFY(!widget.noticeShown());
        QVERIFY(!m_app->isCollecting());
        awaitTask(widget.connectFlow());
        QVERIFY(widget.noticeShown());

        awaitTask(widget.agreeFlow());
        QVERIFY(widget.agreeState());
        QVERIFY(!widget.noticeShown());
        QVERIFY(m_app->status());
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("已连接"));
        QVERIFY(QRegularExpression(QStringLiteral("^00:00:0\\d$")).match(widget.elapsedText()).hasMatch());
        QVERIFY(widget.stopLook());

        // Connected and 100 hours in: hours are not capped.
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_VPN_START_TIME"),
                                                              QDateTime::currentSecsSinceEpoch() - 360000));
        widget.statusTick();
        QTRY_COMPARE(widget.elapsedText(), QStringLiteral("100:00:00"));
        // No start time: label and text stay as they were.
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_VPN_START_TIME"), 0));
        widget.statusTick();
        QTest::qWait(200);
        QCOMPARE(widget.elapsedText(), QStringLiteral("100:00:00"));

        // A click while the disconnect runs does nothing; the disconnect needs no agreement.
        widget.connectClicked();
        QTRY_VERIFY(m_app->isCollecting());
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("断连.. "));
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("断连..."));
        awaitTask(widget.connectFlow());
        QVERIFY(!widget.noticeShown());
        QTRY_VERIFY_WITH_TIMEOUT(!m_app->isCollecting(), 30000);
        QVERIFY(!m_app->status());
        QVERIFY(toastTexts().isEmpty());
    }

    void planEndWhileConnectedTakesTunnelDown()
    {
        HomeWidget widget;
        awaitTask(widget.agreeFlow());
        QVERIFY(m_app->status());
        UserEntity record = m_user->userInfo().value_or(UserEntity());
        record.setMealExpiredTime = QDateTime::currentDateTime().addDays(-1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        awaitTask(m_user->setUserInfo(record));
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        widget.checkTick();
        QVERIFY(toastTexts().contains(QStringLiteral("套餐已过有效期.")));
        QCOMPARE(push.count(), 1);
        QCOMPARE(push.at(0).at(0).toUrl(), m_router.match(QStringLiteral("/plan")).page);
        QTRY_VERIFY_WITH_TIMEOUT(!m_app->status() && !m_app->isCollecting(), 30000);
    }
};

QTEST_GUILESS_MAIN(TestHomeE2e)
#include "tst_home_e2e.moc"
