#include "account/user_model.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_widget.h"
#include "shell/app_tool.h"
#include "shell/application.h"
#include "shell/routers.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "backend/app_settings.h"
#include "tunnel/app_model.h"
#include "screens/home_mode.h"
#include "screens/home_node.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QtTest>

namespace {

// When the controller's busy flag and status changed, in ms since the timer started.
struct ToggleTrace
{
    QElapsedTimer clock;
    QList<std::tuple<qint64, bool, bool>> events; // time, status, busy
    QMetaObject::Connection link;

    explicit ToggleTrace(AppModel *app)
    {
        clock.start();
        link = QObject::connect(app, &AppModel::changed, app, [this, app] {
            if (events.isEmpty() || std::get<1>(events.last()) != app->status()
                || std::get<2>(events.last()) != app->isCollecting())
                events.append({clock.elapsed(), app->status(), app->isCollecting()});
        });
    }
    ~ToggleTrace() { QObject::disconnect(link); }
    // The first moment after `after` with this status and busy flag; -1 when none.
    qint64 when(bool status, bool busy, qint64 after = -1) const
    {
        for (const auto &[t, s, b] : events)
            if (t > after && s == status && b == busy)
                return t;
        return -1;
    }
};

} // namespace

// The home view's connect flow against the local stack: the data-use notice on the first
// connect, the connect itself, the status texts, a click while busy, and the plan end.
class TestHomeE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    Router m_router;
    HomeModels m_models;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        Routers::configureRoutes(m_router);
        Application::setRouter(&m_router);
        m_models.install(this);
        awaitTask(m_models.relay->setProxy());
        awaitTask(m_models.user->refreshData());
        QVERIFY(m_models.user->isLogin());
    }

    void cleanup()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_models.app->isCollecting(), 30000);
        if (m_models.app->status())
            awaitTask(m_models.app->togglePowerButton());
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().isEmpty(), ToastModel::kLifetimeMs + 2000);
    }

    bool fault(const QJsonObject &f) { return stack_session::setFault(m_stack, f); }

    void firstConnectAsksThenConnects()
    {
        HomeWidget widget;
        // The node list is loaded by the flow when it is missing.
        QVERIFY(!m_models.servers->serverEntityList());
        awaitTask(widget.connectFlow());
        QVERIFY(m_models.servers->serverEntityList());
        QVERIFY(widget.noticeShown());
        QVERIFY(!m_models.app->status());

        // Dismissed: nothing happens, and the next click asks again.
        widget.dismissNotice();
        QVERIFY(!widget.noticeShown());
        QVERIFY(!m_models.app->isCollecting());
        awaitTask(widget.connectFlow());
        QVERIFY(widget.noticeShown());

        awaitTask(widget.agreeFlow());
        QVERIFY(widget.agreeState());
        QVERIFY(!widget.noticeShown());
        QVERIFY(m_models.app->status());
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("已连接"));
        QVERIFY(QRegularExpression(QStringLiteral("^00:00:0\\d$")).match(widget.elapsedText()).hasMatch());
        QVERIFY(widget.stopLook());
        // The rates line shows while connected.
        QVERIFY2(QRegularExpression(QStringLiteral("^↑ \\d+(\\.\\d)? [KMGT]?B/s  ↓ \\d+(\\.\\d)? [KMGT]?B/s$"))
                     .match(widget.trafficText()).hasMatch(), qPrintable(widget.trafficText()));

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
        QTRY_VERIFY(m_models.app->isCollecting());
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("断连.. "));
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("断连..."));
        awaitTask(widget.connectFlow());
        QVERIFY(!widget.noticeShown());
        QTRY_VERIFY_WITH_TIMEOUT(!m_models.app->isCollecting(), 30000);
        QVERIFY(!m_models.app->status());
        QVERIFY(toastTexts().isEmpty());
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("未连接"));
        QCOMPARE(widget.trafficText(), QString());
    }

    void planEndWhileConnectedTakesTunnelDown()
    {
        HomeWidget widget;
        awaitTask(widget.agreeFlow());
        QVERIFY(m_models.app->status());
        UserEntity record = m_models.user->userInfo().value_or(UserEntity());
        record.setMealExpiredTime = QDateTime::currentDateTime().addDays(-1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        awaitTask(m_models.user->setUserInfo(record));
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        widget.checkTick();
        QVERIFY(toastTexts().contains(QStringLiteral("套餐已过有效期.")));
        QCOMPARE(push.count(), 1);
        QCOMPARE(push.at(0).at(0).toUrl(), m_router.match(QStringLiteral("/plan")).page);
        QTRY_VERIFY_WITH_TIMEOUT(!m_models.app->status() && !m_models.app->isCollecting(), 30000);
    }

    // From the node sheet: a choice while disconnected connects; the selected node chosen again
    // while connected goes down and comes up; a plan refusal shows the same text as the connect
    // button does.
    void chooseNodeFromSheet()
    {
        QVERIFY(m_models.servers->serverEntityList() && m_models.servers->serverEntityList()->size() >= 2);
        HomeNode view;
        QTRY_VERIFY(view.restored());
        QVERIFY(!m_models.app->status());
        QVERIFY(awaitTask(view.chooseRowFlow(1)));
        QVERIFY(m_models.app->status());
        QCOMPARE(view.selectedIndex(), 1);
        QCOMPARE(m_models.servers->selectServerEntity()->id, m_models.servers->serverEntityList()->at(1).id);
        QCOMPARE(awaitTask(SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER")))
                     .value(QStringLiteral("id")).toLongLong(),
                 m_models.servers->serverEntityList()->at(1).id);
        QVERIFY(toastTexts().isEmpty());

        {
            // The controller switches: down and up again as one operation of its own.
            QList<AppModel::State> states;
            auto link = connect(m_models.app, &AppModel::stateChanged, this,
                                [&states](AppModel::State, AppModel::State to) { states.append(to); });
            QVERIFY(awaitTask(view.chooseRowFlow(1)));
            disconnect(link);
            using S = AppModel::State;
            QCOMPARE(states, (QList<S>{S::Disconnecting, S::Disconnected, S::Connecting, S::Connected}));
            QVERIFY(m_models.app->status());
        }
        QVERIFY(toastTexts().isEmpty());

        awaitTask(m_models.app->togglePowerButton());
        QVERIFY(!m_models.app->status());
        QVERIFY(fault({{"path", "/node/connect"}, {"mode", "refuse"}, {"code", 10504},
                       {"msg", "流量已用完"}, {"times", 1}}));
        QVERIFY(awaitTask(view.chooseRowFlow(0)));
        QVERIFY(!m_models.app->status());
        QCOMPARE(toastTexts(), QStringList{QStringLiteral("套餐流量已用完")});
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().isEmpty(), ToastModel::kLifetimeMs + 2000);
    }

    // The mode sheet while connected reconnects, and the new connection routes by the new mode.
    void modeSwitchWhileConnectedReconnects()
    {
        static const QRegularExpression mainlandDirect(QStringLiteral("^IP-CIDR, .*, Direct$"),
                                                       QRegularExpression::MultilineOption);
        // Smart mode inside the mainland: the mainland blocks go direct.
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_IS_CNIP"), true));
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_GLOBAL_MODE"), 0));
        QCOMPARE(awaitTask(m_models.app->togglePowerButton()), 0);
        QVERIFY(m_models.app->status());
        QVERIFY(m_models.app->config().toString().contains(mainlandDirect));

        HomeMode mode;
        awaitTask(mode.restore());
        QCOMPARE(mode.modeLabel(), QStringLiteral("智能模式"));
        ToggleTrace trace(m_models.app);
        awaitTask(mode.setGlobalModeBool(true));
        const qint64 down = trace.when(false, false);
        QVERIFY(down >= 0);
        QVERIFY(trace.when(true, false, down) > down);
        QVERIFY(m_models.app->status());
        QCOMPARE(mode.modeLabel(), QStringLiteral("全局模式"));
        QCOMPARE(awaitTask(SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_GLOBAL_MODE"))),
                 std::optional<qint64>(1));
        QVERIFY2(!m_models.app->config().toString().contains(mainlandDirect), qPrintable(m_models.app->config().toString().left(600)));
        QVERIFY(toastTexts().isEmpty());
    }

    // Signs the user out: keep it last.
    void nodeTapWithEmptyListAndNoBackend()
    {
        // A fresh node model: the row has nothing to show yet.
        ServerModel empty;
        SharedModels::instance().serverModel = &empty;
        HomeNode view;
        QVERIFY(view.nodeListForView().isEmpty());
        QVERIFY(fault({{"path", "/node/list"}, {"mode", "close"}}));
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        QSignalSpy sheet(&view, &HomeNode::openSheet);
        const bool opened = awaitTask(view.tapRowFlow());
        SharedModels::instance().serverModel = m_models.servers;
        QVERIFY(fault({}));

        QVERIFY(!opened);
        QCOMPARE(sheet.count(), 0);
        QCOMPARE(toastTexts(), QStringList{QStringLiteral("[网络错误]节点刷新失败")});
        QCOMPARE(push.count(), 1);
        QCOMPARE(push.at(0).at(0).toUrl(), m_router.match(QStringLiteral("/login")).page);
        QTRY_VERIFY(!m_models.user->isLogin());
    }
};

QTEST_GUILESS_MAIN(TestHomeE2e)
#include "tst_home_e2e.moc"
