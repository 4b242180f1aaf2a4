/*
 * Runs the home view, its mode selector and its node row in one process, with no backend, and
 * checks labels, toasts, log lines, page pushes and stored keys. The test functions share one
 * preference store, one toast list and one set of models, all set up once at the start, so what
 * one function leaves behind is seen by the next. Those that depend on stored keys write or clear
 * them first, and toasts are waited out after each function. Work that returns a task is awaited
 * before its result is checked; effects that may land later are polled.
 */
#include "account/user_model.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_widget.h"
#include "shell/app_tool.h"
#include "shell/application.h"
#include "shell/routers.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "screens/home_mode.h"
#include "screens/home_node.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_entity.h"
#include "tunnel/server_model.h"

#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The home view's behaviour without a network: every path here stays on the machine (signed out,
// or working on the store and the models only). The connected paths run in the end-to-end suite.
class TestHomeWidget : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Handed to the application by address, so it has to live as long as the test object does.
    Router m_router;
    HomeModels m_models;

    static ToastModel *toasts() { return AppTool::instance()->toasts(); }
    static void waitToastsGone()
    {
        // Waits for the toasts to expire by themselves, with two seconds of slack beyond their
        // lifetime. A failure here returns from this helper only, not from its caller.
        QTRY_COMPARE_WITH_TIMEOUT(toasts()->rowCount(), 0, ToastModel::kLifetimeMs + 2000);
    }
    // Fills in just the fields these tests look at; the node number is derived from the id, so id
    // 8 gives "n8".
    static ServerEntity node(qint64 id, const QString &name, const QString &label)
    {
        ServerEntity n;
        n.id = id;
        n.name = name;
        n.nodeNo = QStringLiteral("n%1").arg(id);
        n.congestionStateLabel = label;
        return n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Set before the models are installed and the store is first used here, so data placed
        // under this variable goes to the temporary directory and not to the user's own.
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        Routers::configureRoutes(m_router);
        Application::setRouter(&m_router);
        m_models.install(this);
        awaitTask(SharedPreferencesUtil::getInstance().clear());
    }

    // Qt Test calls this after each test function and after each data row. The tests compare the
    // complete toast list, so a toast left from one row would fail the next.
    void cleanup() { waitToastsGone(); }

    void signedOutConnectOpensLoginOnly()
    {
        QVERIFY(!m_models.user->isLogin());
        HomeWidget widget;
        // A spy records only what is emitted after it is built, so it has to exist before the flow
        // starts.
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        awaitTask(widget.connectFlow());
        QCOMPARE(push.count(), 1);
        // The expected page is looked up in the same route table, so the check holds even if the
        // login route is given another page.
        QCOMPARE(push.at(0).at(0).toUrl(), m_router.match(QStringLiteral("/login")).page);
        QVERIFY(!widget.noticeShown());
        QCOMPARE(toasts()->rowCount(), 0);
        QVERIFY(!m_models.app->isCollecting());
    }

    void codeReactions_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("toast"); // empty: none
        QTest::addColumn<QString>("logLine");
        QTest::newRow("0 done") << 0 << QString() << QString();
        // Code 1 is logged but shows nothing to the user, so its toast column stays empty while
        // its log column does not.
        QTest::newRow("1 busy") << 1 << QString() << QStringLiteral("==已经有一个处理任务");
        QTest::newRow("2 no node") << 2 << QStringLiteral("你还没有选择节点") << QStringLiteral("==你还没有选择节点");
        QTest::newRow("4") << 4 << QStringLiteral("节点连接失败") << QStringLiteral("==节点连接失败");
        QTest::newRow("9") << 9 << QStringLiteral("节点代理连接失败") << QStringLiteral("==节点代理连接失败");
        QTest::newRow("10") << 10 << QStringLiteral("代理节点网络不畅") << QStringLiteral("==代理节点网络不畅");
        QTest::newRow("31") << 31 << QStringLiteral("节点不可用") << QStringLiteral("==节点不可用");
        QTest::newRow("32") << 32 << QStringLiteral("套餐流量已用完") << QStringLiteral("==套餐流量已用完");
        QTest::newRow("33") << 33 << QStringLiteral("套餐已过期") << QStringLiteral("==套餐已过期");
        // A code outside the table must yield an empty message and no toast. As with code 0, the
        // empty log column means the log is not checked.
        QTest::newRow("unknown 77") << 77 << QString() << QString();
    }

    // Takes one code through the reaction and the message table. For code 2 there must be exactly
    // one toast, equal to the text of the table and marked as an error, plus the log line and no
    // page push.
    void codeReactions()
    {
        QFETCH(int, code);
        QFETCH(QString, toast);
        QFETCH(QString, logLine);
        LogCapture log;
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        HomeWidget::reactToCode(code);
        QCOMPARE(toastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
        // The selectors and qel-cli read the same table: a plan refusal reads the same everywhere.
        QCOMPARE(ConnectResult::message(code), toast);
        if (!toast.isEmpty())
            QVERIFY(toasts()->isErrorAt(0));
        if (!logLine.isEmpty())
            QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QCOMPARE(push.count(), 0);
    }

    void code34SignsOutAndOpensLogin()
    {
        // Signs in first, otherwise the sign-out at the end would hold without anything having
        // happened.
        awaitTask(m_models.user->setToken(QStringLiteral("t-34")));
        QVERIFY(m_models.user->isLogin());
        LogCapture log;
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        HomeWidget::reactToCode(ConnectResult::LoginInvalid);
        QCOMPARE(toastTexts(), QStringList{QStringLiteral("登录失效，请重新登录")});
        QVERIFY(log.contains(QStringLiteral("==登录失效")));
        QCOMPARE(push.count(), 1);
        QCOMPARE(push.at(0).at(0).toUrl(), m_router.match(QStringLiteral("/login")).page);
        // The reaction hands back no task to await, so the sign-out is polled, whereas the toast
        // and the push must already be there when the call returns.
        QTRY_VERIFY(!m_models.user->isLogin());
    }

    void startResetsTestSwitchAndStoresSmartMode()
    {
        auto &store = SharedPreferencesUtil::getInstance();
        awaitTask(store.clear());
        awaitTask(store.setInt(QStringLiteral("QEL_NET_TEST"), 1));
        HomeWidget widget;
        awaitTask(widget.startSteps());
        // Comparing with an optional holding 0 tells a stored zero from a missing key, which would
        // come back empty.
        QCOMPARE(awaitTask(store.getInt(QStringLiteral("QEL_NET_TEST"))), std::optional<qint64>(0));
        QCOMPARE(awaitTask(store.getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::optional<qint64>(0));
        QCOMPARE(widget.modeLabel(), QStringLiteral("智能模式"));

        // The first start left 0 under this key, so it is overwritten before a second widget reads
        // it.
        awaitTask(store.setInt(QStringLiteral("QEL_GLOBAL_MODE"), 1));
        HomeWidget global;
        awaitTask(global.startSteps());
        QCOMPARE(global.modeLabel(), QStringLiteral("全局模式"));
    }

    void statusTickWhileDisconnected()
    {
        HomeWidget widget;
        // A start time is present in the store, so the zero clock below shows that the tick does
        // not count from it while disconnected.
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_VPN_START_TIME"), 1000));
        widget.statusTick();
        QTRY_COMPARE(widget.statusLabel(), QStringLiteral("未连接"));
        QCOMPARE(widget.elapsedText(), QStringLiteral("00:00:00"));
    }

    void modeSheetFlow()
    {
        auto &store = SharedPreferencesUtil::getInstance();
        awaitTask(store.clear());
        HomeMode mode;
        awaitTask(mode.restore());
        QCOMPARE(mode.modeLabel(), QStringLiteral("智能模式"));
        QVERIFY(!mode.isGlobal());
        QCOMPARE(awaitTask(store.getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::optional<qint64>(0));

        // Disconnected: the choice is only stored.
        awaitTask(mode.setGlobalModeBool(true));
        QCOMPARE(mode.modeLabel(), QStringLiteral("全局模式"));
        QCOMPARE(awaitTask(store.getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::optional<qint64>(1));
        QVERIFY(!m_models.app->isCollecting());
        QCOMPARE(toasts()->rowCount(), 0);

        // Neither 0 nor 1: the label must fall back to the smart mode.
        awaitTask(store.setInt(QStringLiteral("QEL_GLOBAL_MODE"), 7));
        HomeMode odd;
        awaitTask(odd.restore());
        QCOMPARE(odd.modeLabel(), QStringLiteral("智能模式"));
    }

    void nodeRestoreAndChange()
    {
        awaitTask(SharedPreferencesUtil::getInstance().clear());
        m_models.servers->setServerEntityList({node(5, QStringLiteral("东京"), QStringLiteral("繁忙")),
                                        node(8, QStringLiteral("新加坡"), QStringLiteral("空闲"))});
        // A separately built entity with the same fields as the second row; the view has to find
        // it in the list, hence index 1.
        m_models.servers->setSelectServerEntity(node(8, QStringLiteral("新加坡"), QStringLiteral("空闲")));
        HomeNode view;
        QTRY_VERIFY(view.restored());
        QTRY_COMPARE(view.selectedIndex(), 1);
        QCOMPARE(view.selectedNodeForView().value(QStringLiteral("name")).toString(), QStringLiteral("新加坡"));
        QCOMPARE(view.nodeListForView().size(), 2);
        // Tests for the key itself, so even an empty password entry in the map handed to the view
        // would fail.
        QVERIFY(!view.nodeListForView().at(0).toMap().contains(QStringLiteral("nodePwd")));

        QVERIFY(awaitTask(view.changeNode(0)));
        QCOMPARE(view.selectedIndex(), 0);
        QCOMPARE(m_models.servers->selectServerEntity()->id, 5);
        // The model changes at once but the store may follow later; the macro evaluates the whole
        // expression again on each try, so every try reads the store anew.
        QTRY_COMPARE(awaitTask(SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER")))
                         .value(QStringLiteral("id")).toLongLong(), 5);

        // Index 9 is beyond the two rows: the change reports false, shows a toast and leaves row 0
        // selected.
        QVERIFY(!awaitTask(view.changeNode(9)));
        QCOMPARE(toastTexts(), QStringList{QStringLiteral("[网络错误]节点连接失败")});
        QCOMPARE(view.selectedIndex(), 0);
    }

    // 自动选择 read from the store shows in the row with the node it last took; choosing a
    // node of the list turns it off.
    void autoSelectRow()
    {
        auto &store = SharedPreferencesUtil::getInstance();
        awaitTask(store.clear());
        // Written before the view is built, because the view picks the flag up while restoring.
        awaitTask(store.setInt(ServerModel::kAutoSelectKey, 1));
        m_models.servers->setServerEntityList({node(5, QStringLiteral("东京"), QStringLiteral("繁忙")),
                                               node(8, QStringLiteral("新加坡"), QStringLiteral("空闲"))});
        m_models.servers->setSelectServerEntity(node(8, QStringLiteral("新加坡"), QStringLiteral("空闲")));
        HomeNode view;
        QTRY_VERIFY(view.restored());
        QTRY_COMPARE(view.rowLabel(), QStringLiteral("自动选择 · 新加坡"));
        QVERIFY(view.autoSelect());

        QVERIFY(awaitTask(view.changeNode(0)));
        QCOMPARE(view.rowLabel(), QStringLiteral("东京"));
        QVERIFY(!view.autoSelect());
        // Read without polling: once the awaited change is done, the flag must already be stored
        // as 0.
        QCOMPARE(awaitTask(store.getInt(ServerModel::kAutoSelectKey)), std::optional<qint64>(0));
        QVERIFY(!awaitTask(ServerModel::chooseFastestIfAuto())); // off: the connect keeps the choice
    }
};

// Supplies main() and runs the private slots in the order they are declared. The include after it
// is needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHomeWidget)
#include "tst_home_widget.moc"
