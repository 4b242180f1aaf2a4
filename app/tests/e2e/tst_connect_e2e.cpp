#include "backend/app_settings.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/plain_fetch.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/node_latency.h"
#include "tunnel/system_proxy_switch.h"
#include "tunnel/traffic_meter.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

// The connect button's road end to end: devserver, real trojan peers, our core. Runs in a
// private network namespace (the fixed ports 7890 and 9717).
class TestConnectE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    ProxyService *m_relay = nullptr;
    AppModel *m_app = nullptr;
    ServerModel *m_servers = nullptr;
    SharedPreferencesUtil *m_store = nullptr;

    // The devserver's web site under a name that no direct rule names (the what-is-my-IP
    // services of the dev profile share its address and always go direct).
    static QUrl tunnelTarget(const QString &path)
    {
        QUrl url(AppSettings::instance().webSite + path);
        const QString myIpHost = QUrl(AppSettings::instance().myIpPrimaryUrl).host();
        url.setHost(myIpHost == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"));
        return url;
    }

    // A page of the devserver fetched through the tunnel's SOCKS5 port.
    QString fetchThroughTunnel(const QString &path)
    {
        FetchOptions options;
        options.route = NetworkAccess::Route::Tunnel;
        try {
            const FetchResult r = awaitTask(plainFetch(tunnelTarget(path), options));
            return QString::fromUtf8(r.body);
        } catch (const std::exception &e) {
            return QStringLiteral("FAILED: ") + QString::fromUtf8(e.what());
        }
    }

    void selectNode(int index)
    {
        QVERIFY(m_servers->serverEntityList() && m_servers->serverEntityList()->size() > index);
        m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(index));
    }

    void serveEnvelope(const char *path, int code, const char *msg, int times = -1)
    {
        const QString body = QStringLiteral("{\"code\":%1,\"msg\":\"%2\",\"data\":null,\"success\":false}")
                                 .arg(code)
                                 .arg(QString::fromUtf8(msg));
        QVERIFY(admin({{"path", QString::fromLatin1(path)}, {"mode", "status"}, {"status", 200},
                       {"body", body}, {"contentType", "application/json"}, {"times", times}}));
    }

    static constexpr const char *kHostilePassword = "s3cret-of-the-node, tls-insecure = true";
    QJsonObject m_nodeZero; // the first node's values the hostile rows overwrite

    QString nodeNo(int index) const { return m_servers->serverEntityList()->at(index).nodeNo; }

    bool admin(const QJsonObject &fault);
    void clearFaults();

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        m_store = &SharedPreferencesUtil::getInstance();
        m_relay = new ProxyService(this);
        m_app = new AppModel(m_relay, this);
        m_servers = new ServerModel(this);
        awaitTask(m_relay->setProxy());
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(awaitTask(m_servers->getServerList()));
        QCOMPARE(m_servers->serverEntityList()->size(), 2);
        QFile passwordFile(m_stack.dir() + QStringLiteral("/stack/node-password"));
        QVERIFY(passwordFile.open(QIODevice::ReadOnly));
        const ServerEntity first = m_servers->serverEntityList()->at(0);
        m_nodeZero = {{"nodePwd", QString::fromUtf8(passwordFile.readAll()).trimmed()},
                      {"foreignNodeIp", first.foreignHost}};
    }

    void cleanup()
    {
        clearFaults();
        if (m_app->status())
            awaitTask(m_app->togglePowerButton());
        QVERIFY(!m_app->isCollecting());
    }

    void connectsAndCarriesTraffic_data()
    {
        QTest::addColumn<int>("node");
        QTest::addColumn<bool>("mainland");
        QTest::addColumn<int>("mode");
        QTest::newRow("TLS node, smart, overseas") << 0 << false << 0;
        QTest::newRow("TLS node, smart, mainland") << 0 << true << 0;
        QTest::newRow("TLS node, global, mainland") << 0 << true << 1;
        QTest::newRow("WebSocket node, smart, overseas") << 1 << false << 0;
        QTest::newRow("WebSocket node, global, overseas") << 1 << false << 1;
    }

    void connectsAndCarriesTraffic()
    {
        QFETCH(int, node);
        QFETCH(bool, mainland);
        QFETCH(int, mode);
        selectNode(node);
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), mainland));
        awaitTask(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), mode));
        LogCapture logs;
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QVERIFY(m_app->status());
        QVERIFY(m_app->shownStatus());
        QVERIFY(!m_app->isCollecting());
        QCOMPARE(qel::apiProxyPort(), 7890);
        const qint64 start = awaitTask(m_store->getInt(QStringLiteral("QEL_VPN_START_TIME"))).value_or(0);
        QVERIFY2(start >= before && start <= QDateTime::currentSecsSinceEpoch(), "start time is not in seconds");
        QVERIFY(!stack_session::portOpen(9717, 300)); // the relay gave way

        const QString text = m_app->config().toString();
        QCOMPARE(text.contains(QStringLiteral("ws = true")), node == 1);
        QCOMPARE(text.contains(QStringLiteral("IP-CIDR, 1.0.1.0/24;")), mainland && mode == 0);

        // (trojan: "requested connection to HOST:PORT", v2ray: "accepted tcp:HOST:PORT")
        const QRegularExpression target(QStringLiteral("(requested connection to |accepted tcp:)[^ ]*:%1\\b")
                                            .arg(tunnelTarget(QString()).port()));
        const qsizetype seenBefore = m_stack.peerLogs().count(target);
        const QString page = fetchThroughTunnel(QStringLiteral("/"));
        QVERIFY2(page.contains(QStringLiteral("hello")), qPrintable(page));
        // The peer saw the connection: it logs each target it connects to.
        QTRY_VERIFY2(m_stack.peerLogs().count(target) > seenBefore, qPrintable(m_stack.peerLogs().right(1500)));

        // No password of the node reaches the log.
        QFile passwordFile(m_stack.dir() + QStringLiteral("/stack/node-password"));
        QVERIFY(passwordFile.open(QIODevice::ReadOnly));
        const QString nodePassword = QString::fromUtf8(passwordFile.readAll()).trimmed();
        QVERIFY(!nodePassword.isEmpty());
        QVERIFY(logs.firstLeak({nodePassword}).isEmpty());
        QVERIFY(logs.contains(QStringLiteral("----------togglePowerButton end")));

        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QVERIFY(!m_app->status());
        QCOMPARE(qel::apiProxyPort(), 9717);
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(fetchThroughTunnel(QStringLiteral("/")).startsWith(QStringLiteral("FAILED")));
    }

    void resultCodes_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::newRow("no node selected") << "no-node" << 2;
        QTest::newRow("connect call fails twice") << "connect-500" << 4;
        QTest::newRow("backend refuses the node") << "refuse-500" << 31;
        QTest::newRow("backend code 10504") << "refuse-10504" << 32;
        QTest::newRow("backend code 10502") << "refuse-10502" << 33;
        QTest::newRow("backend code 403") << "refuse-403" << 34;
        QTest::newRow("five devices") << "devices-5" << 34;
        QTest::newRow("tunnel port taken") << "port-taken" << 9;
        QTest::newRow("store fails during the build") << "store-throws" << 9;
        QTest::newRow("node password that would add a setting") << "hostile-password" << 9;
        QTest::newRow("node address that would add a setting") << "hostile-address" << 9;
        QTest::newRow("page without html") << "net-test" << 10;
    }

    void resultCodes()
    {
        QFETCH(QString, setup);
        QFETCH(int, code);
        selectNode(0);
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        QTcpServer blocker;
        if (setup == QLatin1String("no-node"))
            awaitTask(m_store->setMap(QStringLiteral("QEL_SELECT_SERVER"), QVariantMap()));
        else if (setup == QLatin1String("connect-500"))
            QVERIFY(admin({{"path", "/node/connect"}, {"mode", "status"}, {"status", 500}, {"times", 2}}));
        else if (setup.startsWith(QLatin1String("refuse-")))
            serveEnvelope("/node/connect", setup.mid(7).toInt(), "节点维护中", 1);
        else if (setup == QLatin1String("devices-5"))
            awaitTask(m_store->setInt(QStringLiteral("QEL_NUM_DEVICES"), 5));
        else if (setup == QLatin1String("port-taken"))
            QVERIFY(blocker.listen(QHostAddress::LocalHost, 7890));
        else if (setup == QLatin1String("store-throws"))
            // A mode stored as text: reading it as a number fails inside the build.
            awaitTask(m_store->setString(QStringLiteral("QEL_GLOBAL_MODE"), QStringLiteral("global")));
        else if (setup == QLatin1String("hostile-password"))
            QVERIFY(stack_session::setNodeValues(m_stack, nodeNo(0), {{"nodePwd", kHostilePassword}}));
        else if (setup == QLatin1String("hostile-address"))
            QVERIFY(stack_session::setNodeValues(m_stack, nodeNo(0), {{"foreignNodeIp", "127.0.0.1, 4443, tls-insecure = true"}}));
        else if (setup == QLatin1String("net-test")) {
            awaitTask(m_store->setInt(QStringLiteral("QEL_NET_TEST"), 1));
            QVERIFY(admin({{"path", "/search"}, {"mode", "status"}, {"status", 200}, {"body", "OK"}}));
        }

        LogCapture logs;
        const int result = awaitTask(m_app->togglePowerButton());
        blocker.close();
        QCOMPARE(result, code);
        QVERIFY(!m_app->isCollecting());
        // Only a failed connectivity test leaves the tunnel up: the toggle itself completed.
        QCOMPARE(m_app->status(), code == 10);
        if (code != 10) {
            // Every way out that does not end connected leaves things as they were before it:
            // no tunnel core, the relay on its port, the backend reached through the relay.
            QCOMPARE(m_app->state(), AppModel::State::Disconnected);
            QVERIFY(!m_app->coreWorker());
            QVERIFY(!stack_session::portOpen(7890, 300));
            QVERIFY(stack_session::portOpen(9717));
            QCOMPARE(qel::apiProxyPort(), 9717);
        }
        QVERIFY2(logs.firstLeak({QStringLiteral("s3cret-of-the-node")}).isEmpty(), "the node password was logged");

        awaitTask(m_store->setInt(QStringLiteral("QEL_NUM_DEVICES"), 1));
        awaitTask(m_store->setInt(QStringLiteral("QEL_NET_TEST"), 0));
        awaitTask(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), 0));
        QVERIFY(stack_session::setNodeValues(m_stack, nodeNo(0), m_nodeZero));
    }

    // A new node or mode while connected: the controller takes the tunnel down and up as one
    // operation, passing through each state once, and no other toggle gets in between.
    void reconnectSwitchesAsOneOperation()
    {
        selectNode(0);
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        selectNode(1);
        QList<AppModel::State> states;
        auto link = connect(m_app, &AppModel::stateChanged, this,
                            [&states](AppModel::State, AppModel::State to) { states.append(to); });
        auto running = m_app->reconnect();
        QVERIFY(m_app->isCollecting());
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 1);
        QCOMPARE(awaitTask(std::move(running)), 0);
        disconnect(link);
        using S = AppModel::State;
        QCOMPARE(states, (QList<S>{S::Disconnecting, S::Disconnected, S::Connecting, S::Connected}));
        QVERIFY(m_app->config().toString().contains(QStringLiteral("ws = true"))); // node 1's port
        QVERIFY(stack_session::portOpen(7890));
        QCOMPARE(qel::apiProxyPort(), 7890);

        // Down: a reconnect is a connect.
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(awaitTask(m_app->reconnect()), 0);
        QVERIFY(m_app->status());
    }

    // The core's figures reach the controller while the tunnel is up: totals that match what
    // went through, a rate, and the snapshot another process reads; all gone with the tunnel.
    void trafficFiguresFollowTheTunnel()
    {
        selectNode(1); // over WebSocket: the longer road
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        TrafficMeter *traffic = m_app->traffic();
        QVERIFY(!traffic->running());
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QVERIFY(traffic->running());
        quint64 maxDownRate = 0;
        auto link = connect(traffic, &TrafficMeter::changed, this,
                            [&] { maxDownRate = std::max(maxDownRate, traffic->downRate()); });
        const quint64 downBefore = traffic->bytesDown();

        // The devserver's stand-in installer: 256 KiB, inside the TLS of its own HTTPS.
        constexpr quint64 kBody = 256 * 1024;
        FetchOptions options;
        options.route = NetworkAccess::Route::Tunnel;
        const FetchResult r = awaitTask(plainFetch(tunnelTarget(QStringLiteral("/appfile/Qel-Setup-1.0.0.exe")), options));
        QCOMPARE(quint64(r.body.size()), kBody);
        // Within a reading or two the totals hold the body, plus no more than the HTTPS around it.
        QTRY_VERIFY_WITH_TIMEOUT(traffic->bytesDown() - downBefore >= kBody, 5000);
        QVERIFY2(traffic->bytesDown() - downBefore < kBody + 32 * 1024, qPrintable(QString::number(traffic->bytesDown())));
        QVERIFY(traffic->bytesUp() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(maxDownRate > 0, 3000);
        disconnect(link);

        const auto snapshot = TrafficMeter::readSnapshot(traffic->snapshotPath());
        QVERIFY(snapshot);
        QVERIFY(snapshot->bytesDown - downBefore >= kBody);

        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QVERIFY(!traffic->running());
        QCOMPARE(traffic->bytesDown(), quint64(0));
        QVERIFY(!QFile::exists(traffic->snapshotPath()));
        QVERIFY(!TrafficMeter::readSnapshot(traffic->snapshotPath()));
    }

    // The desktop's proxy (GNOME's, in a throw-away keyfile) follows the tunnel while the
    // preference is on, and is left alone when it is off.
    void systemProxyFollowsTheTunnel_data()
    {
        QTest::addColumn<bool>("wanted");
        QTest::newRow("preference on") << true;
        QTest::newRow("preference off") << false;
    }

    void systemProxyFollowsTheTunnel()
    {
        QFETCH(bool, wanted);
        const QByteArray backend = qgetenv("GSETTINGS_BACKEND"), config = qgetenv("XDG_CONFIG_HOME");
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", (m_stack.dir() + QStringLiteral("/desktop")).toUtf8());
        auto mode = [] {
            QProcess p;
            p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")});
            p.waitForFinished(10000);
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        awaitTask(m_store->setBool(SystemProxySwitch::kPreferenceKey, wanted));
        selectNode(0);
        QCOMPARE(mode(), QStringLiteral("'none'"));

        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(mode(), wanted ? QStringLiteral("'manual'") : QStringLiteral("'none'"));
        QCOMPARE(m_app->systemProxy()->engaged(), wanted);
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(mode(), QStringLiteral("'none'"));
        // The rest of the setting comes back after the port has closed.
        awaitTask(m_app->systemProxy()->settled());
        QVERIFY(!m_app->systemProxy()->engaged());

        awaitTask(m_store->setBool(SystemProxySwitch::kPreferenceKey, true));
        qputenv("GSETTINGS_BACKEND", backend);
        qputenv("XDG_CONFIG_HOME", config);
    }

    // The stack's nodes are real TLS peers: both answer the handshake; one given an address
    // where nothing answers shows no answer, and the figures survive a list refresh.
    void nodeLatencyAgainstTheStack()
    {
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        QTcpServer silent; // accepts, never speaks TLS
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        awaitTask(m_servers->measureLatency());
        const QList<ServerEntity> nodes = *m_servers->serverEntityList();
        for (const ServerEntity &n : nodes)
            QVERIFY2(n.ping.isValid() && n.ping.toInt() >= 0 && n.ping.toInt() < 3000, qPrintable(n.toString()));

        QVERIFY(stack_session::setNodeValues(m_stack, nodeNo(1), {{"foreignNodeIp", "127.0.0.1"},
                                                                   {"foreignNodePort", QString::number(silent.serverPort())}}));
        QVERIFY(awaitTask(m_servers->getServerList()));
        QVERIFY(m_servers->serverEntityList()->at(1).ping.isValid()); // kept across the refresh
        QElapsedTimer clock;
        clock.start();
        awaitTask(m_servers->measureLatency());
        QVERIFY(clock.elapsed() < 4500);
        QVERIFY(m_servers->serverEntityList()->at(0).ping.toInt() >= 0);
        QCOMPARE(NodeLatency::label(m_servers->serverEntityList()->at(1).ping), QStringLiteral("超时"));
        QVERIFY(stack_session::setNodeValues(m_stack, nodeNo(1), {{"foreignNodeIp", nodes.at(1).foreignHost},
                                                                   {"foreignNodePort", nodes.at(1).foreignPort}}));
        QVERIFY(awaitTask(m_servers->getServerList()));
    }

    void devicesAreCountedWithoutBackendCall()
    {
        awaitTask(m_store->setInt(QStringLiteral("QEL_NUM_DEVICES"), 5));
        LogCapture logs;
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 34);
        QVERIFY(!logs.contains(QStringLiteral("/node/connect")));
        awaitTask(m_store->setInt(QStringLiteral("QEL_NUM_DEVICES"), 4));
        selectNode(0);
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
    }

    void secondToggleWhileBusy()
    {
        selectNode(0);
        auto first = m_app->togglePowerButton();
        QVERIFY(m_app->isCollecting());
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 1);
        QCOMPARE(awaitTask(std::move(first)), 0);
        QVERIFY(m_app->status());
    }

    void cleanupTestCase()
    {
        if (m_app)
            m_app->stopTunnelCore();
        if (m_relay)
            awaitTask(m_relay->stopProxy());
        // The workers log their last line when their core returns: before the test log closes.
        for (CoreWorker *worker : {m_app ? m_app->coreWorker() : nullptr, m_relay ? m_relay->coreWorker() : nullptr})
            if (worker)
                worker->wait(5000);
    }
};

bool TestConnectE2e::admin(const QJsonObject &fault)
{
    return stack_session::setFault(m_stack, fault);
}

void TestConnectE2e::clearFaults()
{
    stack_session::setFault(m_stack, {});
}

QTEST_GUILESS_MAIN(TestConnectE2e)
#include "tst_connect_e2e.moc"
