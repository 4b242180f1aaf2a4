#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/my_app.h"
#include "shell/shared_models.h"
#include "shell/app_startup.h"
#include "tunnel/app_model.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"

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

} // namespace

// The qel window as the executable starts it, signed in as the demo user against the local
// stack, driven only by mouse clicks: connect through the data-use notice, traffic through the
// tunnel's SOCKS5 port, disconnect.
class TestHomeWindowE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;

    QQuickItem *item(const QString &name) const { return findItemNamed(m_window->contentItem(), name); }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        // The privacy screen was agreed to in an earlier run.
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startUi(*m_engine));
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }

    void cleanupTestCase()
    {
        // The exit sequence stops both cores; the test's own event loop goes on.
        MyApp::instance()->setQuitOnExit(false);
        awaitTask(MyApp::instance()->exitSequence());
        QVERIFY(!stack_session::portOpen(7890, 300));
    }

    void clickConnectThenDisconnect()
    {
        // The start screen hands over to the home route; the node row shows the chosen node.
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("homeArea")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(textOf(item(QStringLiteral("nodeLabel"))).contains(QStringLiteral("节点"))
                                     && textOf(item(QStringLiteral("nodeLabel"))) != QStringLiteral("选择连接节点"),
                                 20000);
        QQuickItem *status = item(QStringLiteral("statusLabel"));
        QVERIFY(status);
        QCOMPARE(textOf(status), QStringLiteral("未连接"));
        QQuickItem *button = item(QStringLiteral("connectButton"));
        QVERIFY(button);
        QTest::qWait(400); // the home route's push transition

        // First connect of the run: the data-use notice, nothing connects yet.
        clickItem(button);
        QQuickItem *agree = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((agree = item(QStringLiteral("agreeButton"))) && agree->isVisible()
                                     && agree->opacity() == 1.0,
                                 10000);
        QTest::qWait(400); // the sheet's enter transition
        QCOMPARE(SharedModels::instance().appModel->status(), false);
        clickItem(agree);

        QTRY_COMPARE_WITH_TIMEOUT(textOf(status), QStringLiteral("已连接"), 30000);
        QVERIFY(button->property("source").toString().endsWith(QLatin1String("stopvpn.png")));
        QTRY_VERIFY_WITH_TIMEOUT(textOf(item(QStringLiteral("elapsedText"))).startsWith(QLatin1String("00:00:0")),
                                 3000);

        QString url;
        const QString page = stack_session::curlThroughTunnel(m_stack, &url);
        QVERIFY2(page.contains(QStringLiteral("hello")), qPrintable(url + QLatin1Char(' ') + page));
        // It went through the node's trojan peer, which logs every target it connects to.
        const QRegularExpression seen(QStringLiteral("(requested connection to |accepted tcp:)[^ ]*:%1\\b")
                                          .arg(QUrl(url).port()));
        QTRY_VERIFY2(m_stack.peerLogs().contains(seen), qPrintable(m_stack.peerLogs().right(1500)));

        // The second click disconnects without asking again.
        clickItem(button);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(status), QStringLiteral("未连接"), 30000);
        QVERIFY(!item(QStringLiteral("agreeButton")) || !item(QStringLiteral("agreeButton"))->isVisible());
        QVERIFY(button->property("source").toString().endsWith(QLatin1String("startvpn.png")));
        QVERIFY(!stack_session::portOpen(7890, 300));
    }
};

QTEST_MAIN(TestHomeWindowE2e)
#include "tst_home_window_e2e.moc"
