#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/live_connections.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/user_rules.h"
#include "screens/user_rules_page.h"
#include "shell/shared_models.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <QtTest>

#include <memory>

namespace {

// A TCP target on 127.0.0.1 that holds every connection open.
class HoldingTarget : public QTcpServer
{
public:
    HoldingTarget()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                s->setParent(this);
        });
    }
};

// Forwards to a node after a pause, so the node answers its handshake that much later.
class SlowForwarder : public QTcpServer
{
public:
    SlowForwarder(QString host, quint16 port, int delayMs) : m_host(std::move(host)), m_port(port), m_delay(delayMs)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = nextPendingConnection()) {
                in->setParent(this);
                QTimer::singleShot(m_delay, in, [this, in] {
                    auto *out = new QTcpSocket(in);
                    connect(in, &QTcpSocket::readyRead, out, [in, out] {
                        if (out->state() == QAbstractSocket::ConnectedState)
                            out->write(in->readAll());
                    });
                    connect(out, &QTcpSocket::connected, out, [in, out] { out->write(in->readAll()); });
                    connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                    connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
                    connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
                    out->connectToHost(m_host, m_port);
                });
            }
        });
    }

private:
    QString m_host;
    quint16 m_port;
    int m_delay;
};

// The forwarder on a thread of its own: the test's blocking curl must not stall it.
class SlowNode : public QThread
{
public:
    SlowNode(QString host, quint16 port, int delayMs) : m_host(std::move(host)), m_port(port), m_delay(delayMs)
    {
        start();
        m_ready.acquire();
    }
    ~SlowNode() override
    {
        quit();
        wait();
    }
    quint16 serverPort() const { return m_listening; }

protected:
    void run() override
    {
        SlowForwarder forwarder(m_host, m_port, m_delay);
        m_listening = forwarder.serverPort();
        m_ready.release();
        exec();
    }

private:
    QString m_host;
    quint16 m_port;
    int m_delay;
    std::atomic<quint16> m_listening{0};
    QSemaphore m_ready;
};

} // namespace

// The user's rules, the live connection list and 自动选择 against the local stack: the real
// devserver, the Debian trojan and v2ray servers, our core. Each case in a network namespace
// of its own (the fixed ports 7890 and 9717), with the name "direct-rule.test" on 127.0.0.1.
class TestRulesE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    ProxyService *m_relay = nullptr;
    AppModel *m_app = nullptr;
    ServerModel *m_servers = nullptr;
    SharedPreferencesUtil *m_store = nullptr;

    void makeModels()
    {
        m_relay = new ProxyService(this);
        m_app = new AppModel(m_relay, this);
        m_servers = new ServerModel(this);
        SharedModels::instance().appModel = m_app;
        SharedModels::instance().serverModel = m_servers;
        awaitTask(m_relay->setProxy());
        QVERIFY(stack_session::portOpen(9717));
        QVERIFY(awaitTask(m_servers->getServerList()));
        QCOMPARE(m_servers->serverEntityList()->size(), 2);
    }

    // A connection through the tunnel's SOCKS5 port that stays open (the proxy resolves names).
    std::unique_ptr<QTcpSocket> openThroughTunnel(const QString &host, quint16 port)
    {
        auto s = std::make_unique<QTcpSocket>();
        s->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 7890));
        s->connectToHost(host, port);
        if (!s->waitForConnected(10000))
            qWarning() << "through the tunnel to" << host << port << "failed:" << s->errorString();
        return s;
    }

    // The live list with the entry for host:port; none when it does not show within 5 s.
    std::optional<LiveConnection> listed(const QString &host, int port)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            const LiveConnections live = LiveConnections::parse(LiveConnections::readCore(TUNNEL_RUNTIME_ID));
            for (const LiveConnection &c : live.list)
                if (c.host == host && c.port == port)
                    return c;
            QTest::qWait(100);
        }
        return std::nullopt;
    }

    QString selectedNodeNo()
    {
        return awaitTask(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).value(QStringLiteral("nodeNo")).toString();
    }

    // qel-cli on this profile; its standard output, *code its exit status. The event loop runs
    // meanwhile: "connections" asks this process.
    QString cli(const QStringList &args, int *code)
    {
        m_store->flush(); // what this process wrote is on disk for the other one
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        p.setProcessEnvironment(env);
        p.setProgram(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"));
        p.setArguments(QStringList{QStringLiteral("--config"), m_stack.configPath()} + args);
        QSignalSpy done(&p, &QProcess::finished);
        p.start();
        if (!done.wait(30000)) {
            p.kill();
            p.waitForFinished();
        }
        *code = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
    }

private slots:
    void init()
    {
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        m_store = &SharedPreferencesUtil::getInstance();
    }

    // Smart mode inside mainland China, with loopback counted as a mainland block: a "代理"
    // rule for it takes the connection through the node, a "直连" rule for a name keeps that
    // one off the node, and the live list (here and in qel-cli) shows both with their rule.
    void rulesDecideAndTheListShowsThem()
    {
        makeModels();
        if (QTest::currentTestFailed())
            return;
        HoldingTarget target;
        QVERIFY(target.isListening());
        m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(0)); // the TLS node
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), true));
        awaitTask(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), 0));
        awaitTask(m_store->setString(QStringLiteral("QEL_IPCN"), QStringLiteral("1.0.1.0/24;127.0.0.0/8")));
        // The node's addresses for a client inside mainland China: the stack's TLS node.
        const ServerEntity node = m_servers->serverEntityList()->at(0);
        QVERIFY(stack_session::setNodeValues(m_stack, node.nodeNo,
                                             {{"nodeIp", node.foreignHost}, {"nodePort", node.foreignPort},
                                              {"sni", node.foreignSni}}));
        // Connected first: the rules come in while the tunnel runs, through the screen's model.
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        const QString withoutRules = m_app->config().toString();
        UserRulesPageModel page;
        awaitTask(page.load());
        // First match wins, names resolved for the address rules behind them: the name's rule
        // goes first, or the block's would take the name's connection too.
        QVERIFY(awaitTask(page.saveFlow(-1, QStringLiteral("Direct-Rule.test"), false, true)));
        QVERIFY(awaitTask(page.saveFlow(-1, QStringLiteral("127.0.0.0/8"), false, false)));
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        const QString text = m_app->config().toString();
        QVERIFY(text != withoutRules);
        QVERIFY(text.contains(QStringLiteral("IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n"
                                             "DOMAIN-SUFFIX, direct-rule.test, Direct\n"
                                             "IP-CIDR, 127.0.0.0/8, Fallback\n"
                                             "IP-CIDR, 1.0.1.0/24;127.0.0.0/8, Direct\n")));
        int code = -1;
        QCOMPARE(cli({QStringLiteral("rules")}, &code),
                 QStringLiteral("0\t域名\tdirect-rule.test\t直连\n1\t地址段\t127.0.0.0/8\t代理\n"));
        QCOMPARE(code, 0);

        const QString port = QString::number(target.serverPort());
        // (The peers' logs, one after the other: counted, not cut at an offset.)
        const QString seen = QStringLiteral("requested connection to 127.0.0.1:") + port;
        const qsizetype seenBefore = m_stack.peerLogs().count(seen);
        auto viaNode = openThroughTunnel(QStringLiteral("127.0.0.1"), target.serverPort());
        auto direct = openThroughTunnel(QStringLiteral("direct-rule.test"), target.serverPort());
        QVERIFY(viaNode->state() == QAbstractSocket::ConnectedState);
        QVERIFY(direct->state() == QAbstractSocket::ConnectedState);
        QTRY_COMPARE(target.findChildren<QTcpSocket *>().size(), 2);

        // The node's server saw the address block's connection and nothing of the name's.
        QTRY_VERIFY2_WITH_TIMEOUT(m_stack.peerLogs().count(seen) > seenBefore,
                                  qPrintable(m_stack.peerLogs().right(1500)), 5000);
        {
            const QString logs = m_stack.peerLogs();
            const qsizetype at = logs.indexOf(QStringLiteral("direct-rule.test"));
            QVERIFY2(at < 0, qPrintable(logs.mid(std::max<qsizetype>(0, at - 600), 900)));
        }

        const std::optional<LiveConnection> a = listed(QStringLiteral("127.0.0.1"), target.serverPort());
        QVERIFY(a);
        QCOMPARE(a->rule, QStringLiteral("IP-CIDR"));
        QCOMPARE(a->route, QStringLiteral("proxy"));
        QCOMPARE(a->via, QStringLiteral("Fallback"));
        QCOMPARE(a->ruleIndex, 4); // the user's rule, not the mainland list after it
        const std::optional<LiveConnection> n = listed(QStringLiteral("direct-rule.test"), target.serverPort());
        QVERIFY(n);
        QCOMPARE(n->ruleText(), QStringLiteral("DOMAIN-SUFFIX direct-rule.test"));
        QCOMPARE(n->route, QStringLiteral("direct"));

        // qel-cli asks this process, which runs the tunnel.
        const QString lines = cli({QStringLiteral("connections")}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(lines.contains(QStringLiteral("direct-rule.test:") + port + QStringLiteral("\tDOMAIN-SUFFIX direct-rule.test\t直连")),
                 qPrintable(lines));
        QVERIFY2(lines.contains(QStringLiteral("127.0.0.1:") + port + QStringLiteral("\tIP-CIDR\t代理 (Fallback)")), qPrintable(lines));
        QFile passwordFile(m_stack.dir() + QStringLiteral("/stack/node-password"));
        QVERIFY(passwordFile.open(QIODevice::ReadOnly));
        QVERIFY(!lines.contains(QString::fromUtf8(passwordFile.readAll()).trimmed())); // nothing of the node's

        // A refused value: a clear message, and nothing changes (store, text).
        QVERIFY(!page.save(-1, QStringLiteral("x.test, Direct"), false, true));
        QVERIFY(page.error().startsWith(QStringLiteral("规则不能包含")));
        QCOMPARE(page.rules().size(), 2);
        const QString storedBefore = awaitTask(m_store->getString(UserRules::kKey)).value_or(QString());
        m_store->flush();
        QFile storeFile(m_store->filePath());
        QVERIFY(storeFile.open(QIODevice::ReadOnly));
        const QByteArray fileBefore = storeFile.readAll();
        storeFile.close();
        const QString refused = cli({QStringLiteral("rules"), QStringLiteral("add"), QStringLiteral("x.test, Direct\nFINAL"),
                                     QStringLiteral("proxy")},
                                    &code);
        QCOMPARE(code, 1);
        QVERIFY2(refused.contains(QStringLiteral("规则不能包含")), qPrintable(refused));
        QCOMPARE(awaitTask(m_store->getString(UserRules::kKey)).value_or(QString()), storedBefore);
        QVERIFY(storeFile.open(QIODevice::ReadOnly));
        QCOMPARE(storeFile.readAll(), fileBefore);
        storeFile.close();
        QCOMPARE(awaitTask(m_app->reconnect()), 0);
        QCOMPARE(m_app->config().toString(), text);

        // Removing both gives back the text without them: today's text again.
        QVERIFY(awaitTask(page.removeFlow(1)));
        QVERIFY(awaitTask(page.removeFlow(0)));
        QCOMPARE(m_app->state(), AppModel::State::Connected);
        QCOMPARE(m_app->config().toString(), withoutRules);
        awaitTask(m_app->togglePowerButton());
        // Down: qel-cli finds no list.
        QVERIFY(cli({QStringLiteral("connections")}, &code).contains(QStringLiteral("未连接")));
        QCOMPARE(code, 1);
    }

    // 自动选择: the node that answers its handshake sooner is taken, whichever it is; when it
    // dies, the reconnection moves to the other one.
    void autoSelectTakesTheFasterAndFailsOver()
    {
        makeModels();
        if (QTest::currentTestFailed())
            return;
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        awaitTask(m_servers->setAutoSelect(true));
        const ServerEntity tls = m_servers->serverEntityList()->at(0);
        const ServerEntity ws = m_servers->serverEntityList()->at(1);
        // Selected by hand before: 自动选择 decides anyway.
        m_servers->setSelectServerEntity(ws);

        {
            SlowNode slowTls(tls.foreignHost, tls.foreignPort.toUShort(), 800);
            QVERIFY(stack_session::setNodeValues(m_stack, tls.nodeNo,
                                                 {{"foreignNodeIp", "127.0.0.1"},
                                                  {"foreignNodePort", QString::number(slowTls.serverPort())}}));
            LogCapture logs;
            QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
            QCOMPARE(selectedNodeNo(), ws.nodeNo);
            QVERIFY(m_app->config().toString().contains(QStringLiteral("ws = true")));
            QVERIFY(logs.contains(QStringLiteral("auto select: node ") + ws.nodeNo, QtInfoMsg));
            QVERIFY(stack_session::curlThroughTunnel(m_stack).contains(QStringLiteral("hello")));
            QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        }

        // Now the WebSocket node is the slow one: the TLS node is taken.
        {
            SlowNode slowWs(ws.foreignHost, ws.foreignPort.toUShort(), 800);
            QVERIFY(stack_session::setNodeValues(m_stack, tls.nodeNo,
                                                 {{"foreignNodeIp", tls.foreignHost}, {"foreignNodePort", tls.foreignPort}}));
            QVERIFY(stack_session::setNodeValues(m_stack, ws.nodeNo,
                                                 {{"foreignNodeIp", "127.0.0.1"},
                                                  {"foreignNodePort", QString::number(slowWs.serverPort())}}));
            QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
            QCOMPARE(selectedNodeNo(), tls.nodeNo);
            QVERIFY(!m_app->config().toString().contains(QStringLiteral("ws = true")));
            QVERIFY(stack_session::curlThroughTunnel(m_stack).contains(QStringLiteral("hello")));
        }
        // (The WebSocket node answers at its own address again for what follows: the carrier goes
        // over WebSocket by the node's port number, which the forwarder's port is not, so only the
        // handshake times can be taken through it.)
        QVERIFY(stack_session::setNodeValues(m_stack, ws.nodeNo,
                                             {{"foreignNodeIp", ws.foreignHost}, {"foreignNodePort", ws.foreignPort}}));

        // It dies: with 自动重连 on (the default) the tunnel moves to the next fastest.
        QSignalSpy failedOver(m_app, &AppModel::failedOver);
        QVERIFY(m_stack.stopNode());
        // A user's traffic: its failed dials through the dead node are what the watch sees.
        QTRY_VERIFY_WITH_TIMEOUT((stack_session::curlThroughTunnel(m_stack), m_app->state() == AppModel::State::Reconnecting),
                                 40000);
        QTRY_COMPARE_WITH_TIMEOUT(m_app->state(), AppModel::State::Connected, 40000);
        QCOMPARE(failedOver.size(), 1);
        QCOMPARE(selectedNodeNo(), ws.nodeNo);
        const QString page = stack_session::curlThroughTunnel(m_stack);
        QVERIFY2(page.contains(QStringLiteral("hello")), qPrintable(page));
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
    }
};

QTEST_GUILESS_MAIN(TestRulesE2e)
#include "tst_rules_e2e.moc"
