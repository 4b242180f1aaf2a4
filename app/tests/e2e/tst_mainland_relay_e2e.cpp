#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>

// Inside mainland China the client reaches its backend through the relay (instance 668 on
// port 9717), and the relay check brings back a relay that stopped carrying traffic.
class TestMainlandRelayE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    ProxyService *m_relay = nullptr;
    MyIpModel *m_myIp = nullptr;

    QString relayPeerLog() const
    {
        const QString endpoint = awaitTask(SharedPreferencesUtil::getInstance().getString(
                                               QStringLiteral("QEL_SEVER_NODE_PROXY")))
                                     .value_or(QString());
        QFile f(m_stack.dir() + QStringLiteral("/stack/logs/trojan-") + endpoint.section(QLatin1Char(':'), 1) +
                QStringLiteral(".log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, true, &error), qPrintable(error));
        m_relay = new ProxyService(this);
        m_myIp = new MyIpModel(this);
        // As at launch: the relay starts without waiting for region detection.
        awaitTask(m_relay->setProxy());
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(awaitTask(m_myIp->getIPInfo()));
        QVERIFY(qel::inChina());
    }

    void backendTrafficGoesThroughTheRelay()
    {
        const QString host = QUrl(qel::baseUrl()).host();
        QVERIFY2(AppSettings::instance().relayDomains.contains(host), qPrintable(host));
        // The log keeps growing across tests, so only a rise above this count proves that the
        // request below went through the peer.
        const int before = relayPeerLog().count(QStringLiteral("requested connection to ") + host);
        const QVariant answer = awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")));
        QVERIFY(HttpUtil::instance().viaProxy());
        QVERIFY(HttpUtil::isSuccess(answer));
        // The relay's trojan peer carried it, with the destination by name.
        QTRY_VERIFY2(relayPeerLog().count(QStringLiteral("requested connection to ") + host) > before,
                     qPrintable(relayPeerLog().right(1500)));

    }

    void checkPassesWhileTheRelayWorks()
    {
        LogCapture logs;
        // The result of the check is not used here; the captured log line tells that it passed, so
        // the capture has to exist before the call.
        awaitTask(m_relay->testProxy(m_myIp));
        QVERIFY2(logs.contains(QStringLiteral("====节点网络通畅")), qPrintable(logs.lines().join(QLatin1Char('\n')).right(2000)));
        QVERIFY(stack_session::portOpen(9717));
    }

    void checkRestartsAStoppedRelay()
    {
        // Stops the core directly by its runtime id instead of through stopProxy(), so the relay
        // dies without its ProxyService being asked.
        CoreBridge::stopCore(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID);
        QVERIFY(!stack_session::portOpen(9717, 300));
        LogCapture logs;
        awaitTask(m_relay->testProxy(m_myIp));
        QVERIFY(logs.contains(QStringLiteral("e=")));
        QVERIFY(stack_session::portOpen(9717));
        // And it carries the backend's traffic again.
        QVERIFY(HttpUtil::isSuccess(awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")))));
    }

    // A connect that fails (the tunnel's port is taken) gives everything back: the backend is
    // reached through the relay again at once, not through the dead tunnel port.
    void failedConnectKeepsTheBackendOnTheRelay()
    {
        QString error;
        // The server list is fetched for a signed-in user, and initTestCase does not sign in.
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        ServerModel servers;
        QVERIFY(awaitTask(servers.getServerList()));
        servers.setSelectServerEntity(servers.serverEntityList()->at(0));
        AppModel app(m_relay);
        QTcpServer blocker;
        // Holds the tunnel's port before the toggle and until the test ends, so the connect cannot
        // get it.
        QVERIFY(blocker.listen(QHostAddress::LocalHost, 7890));

        QCOMPARE(awaitTask(app.togglePowerButton()), 9);
        QCOMPARE(app.state(), AppModel::State::Disconnected);
        QCOMPARE(qel::apiProxyPort(), 9717);
        QVERIFY(stack_session::portOpen(9717));
        // Polled, so a worker that ends shortly after the toggle has returned still passes.
        QTRY_VERIFY(!app.coreWorker());

        const QString host = QUrl(qel::baseUrl()).host();
        const int before = relayPeerLog().count(QStringLiteral("requested connection to ") + host);
        // Checked before any new request, so the way back to the relay must already be set when
        // the toggle returns.
        QVERIFY(HttpUtil::instance().viaProxy());
        QVERIFY(awaitTask(servers.getServerList()));
        QTRY_VERIFY2(relayPeerLog().count(QStringLiteral("requested connection to ") + host) > before,
                     qPrintable(relayPeerLog().right(1500)));
    }

    void blockedDownloadHostLeavesTheRelayOnBuiltInEndpoints_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("connection closed") << "close";
        QTest::newRow("server error") << "status";
        QTest::newRow("list cut off") << "truncate";
    }
    void blockedDownloadHostLeavesTheRelayOnBuiltInEndpoints()
    {
        auto &store = SharedPreferencesUtil::getInstance();
        // The relay must be down and both stored endpoints blank before setProxy() runs; otherwise
        // it could start from remembered values and the row would prove nothing about the built-in
        // ones.
        awaitTask(m_relay->stopProxy());
        QVERIFY(!stack_session::portOpen(9717, 300));
        awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODE_PROXY"), QString()));
        awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODES_PROXY_B"), QString()));
        QFETCH(QString, mode);
        QVERIFY(stack_session::setFault(m_stack, {{"path", "/appfile/severnode.txt"}, {"mode", mode},
                                                  {"status", 503}}));
        awaitTask(m_relay->setProxy());
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(HttpUtil::isSuccess(awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")))));
        // Nothing was stored for the built-in endpoints.
        QCOMPARE(awaitTask(store.getString(QStringLiteral("QEL_SEVER_NODE_PROXY"))), QString());

        // A relay check that finds the relay down brings it back on the same endpoints, although
        // the list cannot be fetched.
        awaitTask(m_relay->stopProxy());
        // A closed port here means that the open one below is the work of testProxy().
        QVERIFY(!stack_session::portOpen(9717, 300));
        awaitTask(m_relay->testProxy(m_myIp));
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(stack_session::setFault(m_stack, {}));
    }

    // Endpoints stored by an earlier run that no longer answer (a stack started again, a relay
    // moved): the relay tries the other one, then a fresh relay list, and carries the backend's
    // calls from its first start on.
    void staleStoredEndpoints_data()
    {
        QTest::addColumn<bool>("aDead");
        QTest::addColumn<bool>("bDead");
        QTest::newRow("A gone") << true << false;
        QTest::newRow("B gone") << false << true;
        QTest::newRow("both gone") << true << true;
    }
    void staleStoredEndpoints()
    {
        QFETCH(bool, aDead);
        QFETCH(bool, bDead);
        auto &store = SharedPreferencesUtil::getInstance();
        awaitTask(m_relay->stopProxy());
        QVERIFY(!stack_session::portOpen(9717, 300));
        // The stack's relay, and a port where nothing listens any more.
        const QString live = m_myIp->serverNode().section(QLatin1Char('|'), 0, 0).trimmed();
        QVERIFY(live.contains(QLatin1Char(':')));
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        const QString dead = QStringLiteral("127.0.0.1:") + QString::number(gone.serverPort());
        gone.close();
        ProxyService relay; // a new run: nothing is known to answer yet
        for (int start = 0; start < 4; ++start) { // both random picks, whichever comes
            awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODE_PROXY"), aDead ? dead : live));
            awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODES_PROXY_B"), bDead ? dead : live));
            LogCapture logs;
            awaitTask(relay.setProxy());
            QVERIFY(awaitTask(relay.waitUntilListening(3000)));
            QVERIFY2(HttpUtil::isSuccess(awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")))),
                     qPrintable(logs.lines().join(QLatin1Char('\n')).right(2000)));
            QVERIFY(!logs.contains(QStringLiteral("no relay endpoint answers")));
            // With one live endpoint stored nothing is downloaded; with none the fresh list is stored.
            QCOMPARE(logs.contains(QStringLiteral("trying the relay list")), aDead && bDead);
            if (aDead && bDead)
                QCOMPARE(awaitTask(store.getString(QStringLiteral("QEL_SEVER_NODE_PROXY"))).value_or(QString()), live);
            awaitTask(relay.stopProxy());
            QTRY_VERIFY(!stack_session::portOpen(9717, 100));
        }
        awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODE_PROXY"), live));
        awaitTask(store.setString(QStringLiteral("QEL_SEVER_NODES_PROXY_B"), live));
        awaitTask(m_relay->setProxy());
        QVERIFY(stack_session::portOpen(9717));
    }

    // qel-cli beside a program whose relay runs on the profile (here this test's, as the
    // window's would): it uses that relay instead of starting one that cannot listen.
    void cliUsesTheRelayThatRuns()
    {
        QVERIFY(stack_session::portOpen(9717));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.tunnel.debug=true"));
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"), QStringLiteral("nodes")});
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitCode() == 0, qPrintable(out + err.right(3000)));
        QVERIFY(out.contains(QStringLiteral("本地 TLS 节点")));
        QVERIFY2(err.contains(QStringLiteral("listens on 9717; using it")), qPrintable(err.right(3000)));
        QVERIFY(!err.contains(QStringLiteral("cannot listen")) && !err.contains(QStringLiteral("fenwor[")));
        // Ours still runs.
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(HttpUtil::isSuccess(awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")))));
    }

    void cleanupTestCase()
    {
        // Null when initTestCase failed before creating the service; this slot runs even then.
        if (m_relay)
            awaitTask(m_relay->stopProxy());
    }
};

QTEST_GUILESS_MAIN(TestMainlandRelayE2e)
#include "tst_mainland_relay_e2e.moc"
