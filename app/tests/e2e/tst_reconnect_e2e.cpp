#include "backend/app_settings.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/network_watch.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/status_text.h"
#include "tunnel/system_proxy_switch.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <csignal>

namespace {

// curl through the tunnel's port once a second, as a user's traffic; remembers when the last
// request got the page.
class CurlLoop : public QObject
{
public:
    CurlLoop(const LocalStack &stack) : m_stack(stack)
    {
        connect(&m_timer, &QTimer::timeout, this, &CurlLoop::fire);
        m_timer.start(1000);
        m_clock.start();
    }
    ~CurlLoop() override
    {
        m_timer.stop();
        for (QProcess *p : findChildren<QProcess *>()) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    // Milliseconds on this loop's clock of the last success; -1 none.
    qint64 lastSuccess() const { return m_lastOk; }
    qint64 now() const { return m_clock.elapsed(); }
    int failures() const { return m_failed; }

private:
    void fire()
    {
        // Not the what-is-my-IP services' host: that one always goes direct.
        QUrl target(AppSettings::instance().webSite + QStringLiteral("/"));
        const QString myIpHost = QUrl(AppSettings::instance().myIpPrimaryUrl).host();
        target.setHost(myIpHost == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"));
        auto *curl = new QProcess(this);
        connect(curl, &QProcess::finished, this, [this, curl](int code) {
            if (code == 0 && curl->readAllStandardOutput().contains("hello"))
                m_lastOk = m_clock.elapsed();
            else
                ++m_failed;
            curl->deleteLater();
        });
        curl->start(QStringLiteral("curl"),
                    {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("15"),
                     QStringLiteral("--socks5-hostname"), QStringLiteral("127.0.0.1:7890"),
                     QStringLiteral("--cacert"), m_stack.caBundle(), target.toString()});
    }

    const LocalStack &m_stack;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastOk = -1;
    int m_failed = 0;
};

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

} // namespace

// A connection that heals itself, against the local stack: the TLS node's server dies, the
// backend refuses, the link goes down and up; each case in a network namespace of its own.
class TestReconnectE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    ProxyService *m_relay = nullptr;
    AppModel *m_app = nullptr;
    ServerModel *m_servers = nullptr;
    SharedPreferencesUtil *m_store = nullptr;
    QList<AppModel::State> m_states;

    // The window's models, connected with the TLS node (overseas, smart mode).
    void connectWindowModel()
    {
        makeModels();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_servers->serverEntityList()->size(), 2);
        m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(0));
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        QVERIFY(!m_app->config().toString().contains(QStringLiteral("ws = true")));
        QVERIFY(stack_session::curlThroughTunnel(m_stack).contains(QStringLiteral("hello")));
        m_states.clear();
    }

    QString selectedNodeNo()
    {
        return awaitTask(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).value(QStringLiteral("nodeNo")).toString();
    }

    QString shownLabel() const
    {
        if (m_app->state() == AppModel::State::Reconnecting)
            return StatusText::reconnecting(m_app->offline());
        return StatusText::label(m_app->shownStatus(), m_app->isCollecting(), false);
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        QVERIFY(m_stack.nodePort() != 0);
        m_store = &SharedPreferencesUtil::getInstance();
    }

    // The TLS node's server dies while curl fetches every second: the window shows the
    // reconnection within 15 s, moves to the WebSocket node (stored as the selection, one
    // toast's worth of signal), and curl gets through again with no click. The first server
    // coming back changes nothing. Every transition's reason is in the log at info level.
    void killedNodeFailsOver()
    {
        LogCapture logs;
        connectWindowModel();
        QSignalSpy failedOver(m_app, &AppModel::failedOver);
        CurlLoop curl(m_stack);
        QTRY_VERIFY_WITH_TIMEOUT(curl.lastSuccess() >= 0, 5000);
        const QString wsName = m_servers->serverEntityList()->at(1).name;
        const QString wsNodeNo = m_servers->serverEntityList()->at(1).nodeNo;

        const qint64 startedAt = awaitTask(m_store->getInt(QStringLiteral("QEL_VPN_START_TIME"))).value_or(0);
        QVERIFY(startedAt > 0);
        QVERIFY(m_stack.stopNode());
        const qint64 killedAt = curl.now();
        QTRY_VERIFY_WITH_TIMEOUT(m_states.contains(AppModel::State::Reconnecting), 15000);
        QVERIFY(m_app->status()); // the tunnel counts as up: the desktop proxy stays on it
        QCOMPARE(shownLabel(), QStringLiteral("正在重新连接…"));
        QTRY_COMPARE_WITH_TIMEOUT(m_app->state(), AppModel::State::Connected, 30000);
        QVERIFY(m_app->config().toString().contains(QStringLiteral("ws = true")));
        QTRY_VERIFY_WITH_TIMEOUT(curl.lastSuccess() > killedAt, 10000);
        // The timer stood still while it healed: the start time moved on by that time.
        // (Written once the reconnection has finished its last step, just after the state.)
        const auto startTime = [this] {
            return awaitTask(m_store->getInt(QStringLiteral("QEL_VPN_START_TIME"))).value_or(0);
        };
        QTRY_VERIFY_WITH_TIMEOUT(startTime() > startedAt, 5000);
        QVERIFY(startTime() <= QDateTime::currentSecsSinceEpoch());
        qInfo() << "through the tunnel again" << curl.lastSuccess() - killedAt << "ms after the kill";
        QVERIFY2(curl.lastSuccess() - killedAt < 20000, qPrintable(QString::number(curl.lastSuccess() - killedAt)));
        QCOMPARE(failedOver.size(), 1);
        QCOMPARE(failedOver.at(0).at(0).toString(), wsName);
        QCOMPARE(selectedNodeNo(), wsNodeNo);
        QCOMPARE(qel::apiProxyPort(), 7890);
        QVERIFY(!stack_session::portOpen(9717, 300)); // the relay gave way again

        // Back again: the tunnel stays where it is and stays up.
        QVERIFY(m_stack.startNode());
        const qsizetype statesBefore = m_states.size();
        const qint64 backAt = curl.now();
        QTest::qWait(12000);
        QCOMPARE(m_states.size(), statesBefore);
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        QCOMPARE(selectedNodeNo(), wsNodeNo);
        QVERIFY(curl.lastSuccess() > backAt);
        QCOMPARE(failedOver.size(), 1);

        for (const char *line : {"state: connected -> reconnecting (", "state: reconnecting -> connected (",
                                 "reconnecting: moving from node"})
            QVERIFY2(logs.contains(QString::fromLatin1(line), QtInfoMsg), line);
    }

    // A node that takes the TCP connection and never answers TLS is as dead as a closed one.
    void silentNodeCountsAsFailed()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QVERIFY(stack_session::setNodeValues(m_stack, QStringLiteral("LOCAL-TLS"),
                                             {{"foreignNodeIp", "127.0.0.1"},
                                              {"foreignNodePort", QString::number(silent.serverPort())}}));
        connectWindowModelUnchecked();
        QSignalSpy failedOver(m_app, &AppModel::failedOver);
        CurlLoop curl(m_stack);
        QTRY_VERIFY_WITH_TIMEOUT(m_states.contains(AppModel::State::Reconnecting), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_app->state(), AppModel::State::Connected, 40000);
        QVERIFY(m_app->config().toString().contains(QStringLiteral("ws = true")));
        QCOMPARE(failedOver.size(), 1);
        const qint64 at = curl.now();
        QTRY_VERIFY_WITH_TIMEOUT(curl.lastSuccess() > at, 10000);
    }

    // The backend refuses the node during a reconnection (plan expired): the tunnel goes down
    // with the backend's message, the relay carries the backend again, and nothing is retried.
    void backendRefusalEndsDisconnected()
    {
        LogCapture logs;
        connectWindowModel();
        QSignalSpy ended(m_app, &AppModel::healEnded);
        QVERIFY(stack_session::setFault(m_stack, {{"path", "/node/connect"}, {"mode", "refuse"}, {"code", 10502},
                                                   {"msg", "套餐已过期"}}));
        CurlLoop curl(m_stack);
        QVERIFY(m_stack.stopNode());
        QTRY_COMPARE_WITH_TIMEOUT(m_app->state(), AppModel::State::Disconnected, 30000);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ConnectResult::message(ended.at(0).at(0).toInt()), QStringLiteral("套餐已过期"));
        QCOMPARE(shownLabel(), QStringLiteral("未连接"));
        QCOMPARE(qel::apiProxyPort(), 9717);
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(!stack_session::portOpen(7890, 300));
        const int attempts = logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size();
        QCOMPARE(attempts, 1);
        QTest::qWait(4000);
        QCOMPARE(logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size(), attempts);
        QCOMPARE(m_states.last(), AppModel::State::Disconnected);
        QVERIFY(!m_app->isCollecting());
    }

    // The link goes down (a veth pair, the namespace's only way out besides loopback): the
    // client shows it is offline and burns no attempt; back up, it is connected within 5 s.
    void linkDownAndUp()
    {
        QVERIFY(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("qelv0"),
                                           QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                                           QStringLiteral("name"), QStringLiteral("qelv1")}));
        QVERIFY(run(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.231.0.1/24"),
                                           QStringLiteral("dev"), QStringLiteral("qelv0")}));
        for (const char *dev : {"qelv0", "qelv1"})
            QVERIFY(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QString::fromLatin1(dev),
                                               QStringLiteral("up")}));
        QTRY_VERIFY_WITH_TIMEOUT(NetworkWatch::outsideInterfaceUp(), 5000);
        LogCapture logs;
        connectWindowModel();

        QVERIFY(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qelv0"),
                                           QStringLiteral("down")}));
        QTRY_VERIFY_WITH_TIMEOUT(m_app->offline(), 5000);
        QCOMPARE(m_app->state(), AppModel::State::Reconnecting);
        QVERIFY(shownLabel().startsWith(QStringLiteral("未连接")));
        QTest::qWait(4000);
        QVERIFY(m_app->offline());
        QVERIFY(logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).isEmpty());

        QVERIFY(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qelv0"),
                                           QStringLiteral("up")}));
        QElapsedTimer back;
        back.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_app->state(), AppModel::State::Connected, 5000);
        QVERIFY(!m_app->offline());
        QCOMPARE(logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size(), 1);
        QVERIFY(stack_session::curlThroughTunnel(m_stack).contains(QStringLiteral("hello")));
    }

    // No node answers, so the reconnection goes on; the user's disconnect ends it at once and
    // takes the tunnel down as a disconnect always does, and no attempt follows.
    void userDisconnectWins()
    {
        LogCapture logs;
        connectWindowModel();
        QVERIFY(stack_session::setNodeValues(m_stack, QStringLiteral("LOCAL-WS"),
                                             {{"foreignNodePort", QString::number(m_stack.nodePort())}}));
        CurlLoop curl(m_stack);
        QVERIFY(m_stack.stopNode());
        QTRY_VERIFY_WITH_TIMEOUT(logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size() >= 3, 30000);
        QCOMPARE(m_app->state(), AppModel::State::Reconnecting);
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(m_app->state(), AppModel::State::Disconnected);
        // The rest of the setting comes back after the port has closed.
        awaitTask(m_app->systemProxy()->settled());
        QVERIFY(!m_app->systemProxy()->engaged());
        QVERIFY(!stack_session::portOpen(7890, 300));
        QVERIFY(stack_session::portOpen(9717));
        QCOMPARE(qel::apiProxyPort(), 9717);
        const int attempts = logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size();
        QTest::qWait(5000);
        QCOMPARE(logs.lines().filter(QStringLiteral("reconnecting: attempt with node")).size(), attempts);
        QCOMPARE(m_app->state(), AppModel::State::Disconnected);
        // Connecting again is an ordinary connect (the first node's server is back).
        QVERIFY(m_stack.startNode());
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(m_app->state(), AppModel::State::Connected);
    }

    // The switch off: the kill case leaves the tunnel as it always was, connected and failing.
    void switchOffKeepsTheOldBehaviour()
    {
        awaitTask(m_store->setInt(AppModel::kAutoReconnectKey, 0));
        connectWindowModel();
        CurlLoop curl(m_stack);
        QVERIFY(m_stack.stopNode());
        const qint64 killedAt = curl.now();
        QTest::qWait(20000);
        QVERIFY(m_states.isEmpty());
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        QVERIFY(curl.failures() >= 10);
        QVERIFY(curl.lastSuccess() < killedAt);
        QVERIFY(!m_app->config().toString().contains(QStringLiteral("ws = true")));
    }

    // qel-cli connect heals the same way and prints each transition on its own line.
    void cliKilledNodeFailsOver()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_stack.dir() + QStringLiteral("/desktop"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"), QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out;
        auto read = [&] { return out += QString::fromUtf8(p.readAllStandardOutput()); };
        QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("已连接")), 60000);
        QVERIFY(stack_session::curlThroughTunnel(m_stack).contains(QStringLiteral("hello")));
        CurlLoop curl(m_stack);
        QTRY_VERIFY_WITH_TIMEOUT(curl.lastSuccess() >= 0, 5000);

        QVERIFY(m_stack.stopNode());
        const qint64 killedAt = curl.now();
        QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("正在重新连接…")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(curl.lastSuccess() > killedAt, 20000);
        qInfo() << "through the tunnel again" << curl.lastSuccess() - killedAt << "ms after the kill";
        QTRY_VERIFY_WITH_TIMEOUT(read().count(QStringLiteral("已连接")) == 2, 5000);
        QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString &l : lines)
            l = l.trimmed();
        QVERIFY2(lines == (QStringList{QStringLiteral("未连接"), QStringLiteral("连接..."), QStringLiteral("已连接"),
                                       QStringLiteral("正在重新连接…"),
                                       StatusText::failedOver(QStringLiteral("本地 WebSocket 节点")),
                                       QStringLiteral("已连接")}),
                 qPrintable(out));

        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(read().trimmed().endsWith(QStringLiteral("未连接")));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("state: connected -> reconnecting (")), qPrintable(err.right(3000)));
    }

    void cleanupTestCase()
    {
        if (m_app)
            m_app->stopTunnelCore();
        if (m_relay)
            awaitTask(m_relay->stopProxy());
        for (CoreWorker *worker : {m_app ? m_app->coreWorker() : nullptr, m_relay ? m_relay->coreWorker() : nullptr})
            if (worker)
                worker->wait(5000);
    }

private:
    void makeModels();
    void connectWindowModelUnchecked();
};

// The window's models with the relay up and the node list fetched; every state change recorded.
void TestReconnectE2e::makeModels()
{
    m_relay = new ProxyService(this);
    m_app = new AppModel(m_relay, this);
    m_servers = new ServerModel(this);
    connect(m_app, &AppModel::stateChanged, this, [this](AppModel::State, AppModel::State to) { m_states.append(to); });
    awaitTask(m_relay->setProxy());
    QVERIFY(stack_session::portOpen(9717));
    QVERIFY(awaitTask(m_servers->getServerList()));
}

// Connected with whatever the first node's values are (the core does not check the node).
void TestReconnectE2e::connectWindowModelUnchecked()
{
    makeModels();
    if (QTest::currentTestFailed())
        return;
    m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(0));
    awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
    QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
    m_states.clear();
}

QTEST_GUILESS_MAIN(TestReconnectE2e)
#include "tst_reconnect_e2e.moc"
