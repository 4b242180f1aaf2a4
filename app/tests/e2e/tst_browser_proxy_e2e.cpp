#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/system_proxy_switch.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"

#include <QHostInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// A browser that finds the proxy on its own: with the tunnel up and the desktop's proxy set by
// the app (GNOME's, in a throw-away keyfile), headless Chromium, given no proxy of its own,
// reaches a page through the tunnel port and the node; after the disconnect it goes direct.
// The page's host is a name the wrapper maps to 127.0.0.1 in this test's own /etc/hosts: a
// browser never sends loopback addresses or "localhost" to a proxy.
class TestBrowserProxyE2e : public QObject
{
    Q_OBJECT

    static constexpr const char *kTargetName = "qel-browser-target.test";

    LocalStack m_stack;
    QString m_chromium;
    ProxyService *m_relay = nullptr;
    AppModel *m_app = nullptr;
    ServerModel *m_servers = nullptr;
    SharedPreferencesUtil *m_store = nullptr;

    // A plain HTTP origin: answers every request with a page carrying this run's token and
    // keeps the request heads.
    QTcpServer m_origin;
    QString m_token;
    QStringList m_heads;

    void serveOrigin()
    {
        while (QTcpSocket *s = m_origin.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [this, s] {
                const QByteArray in = s->peek(65536);
                if (!in.contains("\r\n\r\n"))
                    return;
                s->readAll();
                m_heads << QString::fromLatin1(in.left(in.indexOf("\r\n\r\n")));
                const QByteArray body = "<html><body><p id=\"t\">" + m_token.toLatin1() + "</p></body></html>";
                s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }

    struct Visit {
        int exitCode = -1;
        QString dom, errors;
    };
    // One headless Chromium visit with a fresh profile; the event loop runs meanwhile, so the
    // origin above can answer.
    Visit visit(const QString &chromium, const QUrl &url, const QString &desktopConfig)
    {
        QTemporaryDir profile;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "auto_proxy"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), desktopConfig);
        env.insert(QStringLiteral("HOME"), profile.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(chromium, {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                           QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                           QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                           QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + profile.path() + QStringLiteral("/data"),
                           QStringLiteral("--dump-dom"), url.toString()});
        Visit v;
        if (!p.waitForStarted(10000))
            return v;
        QElapsedTimer clock;
        clock.start();
        while (p.state() != QProcess::NotRunning && clock.elapsed() < 90000)
            QTest::qWait(50);
        if (p.state() != QProcess::NotRunning) {
            p.kill(); // our own child, by its handle
            p.waitForFinished(5000);
            v.errors = QStringLiteral("timed out; ");
        }
        v.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        v.dom = QString::fromUtf8(p.readAllStandardOutput());
        v.errors += QString::fromUtf8(p.readAllStandardError()).right(1500);
        return v;
    }

    static QString gsettingsGet(const QString &schema, const QString &key)
    {
        QProcess p;
        p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private slots:
    void initTestCase()
    {
        // Without a browser the suite checks nothing: a failure like the other stack suites' for
        // a missing tool, or a skip where QEL_ALLOW_SKIP=1.
        m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (m_chromium.isEmpty()) {
            const char *why = "chromium is not installed (scripts/setup-deps installs it): the browser check "
                              "of the system proxy cannot run";
            if (qEnvironmentVariable("QEL_ALLOW_SKIP") == QLatin1String("1"))
                QSKIP(why);
            QFAIL(why);
        }
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        m_store = &SharedPreferencesUtil::getInstance();
        m_relay = new ProxyService(this);
        m_app = new AppModel(m_relay, this);
        m_servers = new ServerModel(this);
        awaitTask(m_relay->setProxy());
        QVERIFY(awaitTask(m_servers->getServerList()));
        QVERIFY(m_servers->serverEntityList()->size() > 0);
        m_token = QString::number(QRandomGenerator::global()->generate64(), 36);
        connect(&m_origin, &QTcpServer::newConnection, this, &TestBrowserProxyE2e::serveOrigin);
        QVERIFY(m_origin.listen(QHostAddress::LocalHost));
    }

    void browserFollowsTheSystemProxy()
    {
        const QString chromium = m_chromium;
        // The wrapper's name for the target; a browser would not proxy a loopback address.
        const QHostInfo target = QHostInfo::fromName(QString::fromLatin1(kTargetName));
        QVERIFY2(!target.addresses().isEmpty() && target.addresses().first() == QHostAddress(QHostAddress::LocalHost),
                 "the test's /etc/hosts does not map the target name to 127.0.0.1 (run it through ctest)");

        const QString desktop = m_stack.dir() + QStringLiteral("/browser-desktop");
        const QByteArray backend = qgetenv("GSETTINGS_BACKEND"), config = qgetenv("XDG_CONFIG_HOME");
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", desktop.toUtf8());
        auto restoreEnv = qScopeGuard([&] {
            qputenv("GSETTINGS_BACKEND", backend);
            qputenv("XDG_CONFIG_HOME", config);
        });
        const QString schema = QStringLiteral("org.gnome.system.proxy");
        QCOMPARE(gsettingsGet(schema, QStringLiteral("mode")), QStringLiteral("'none'"));

        awaitTask(m_store->setBool(SystemProxySwitch::kPreferenceKey, true));
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        awaitTask(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), 1));
        m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(0)); // the TLS node
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QVERIFY(m_app->status());
        QCOMPARE(gsettingsGet(schema, QStringLiteral("mode")), QStringLiteral("'manual'"));
        QCOMPARE(gsettingsGet(schema + QStringLiteral(".http"), QStringLiteral("port")), QStringLiteral("7890"));

        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(QString::fromLatin1(kTargetName));
        url.setPort(m_origin.serverPort());
        url.setPath(QStringLiteral("/through-the-tunnel"));
        // The node's trojan server logs each target it connects to.
        const QRegularExpression atPeer(QStringLiteral("requested connection to %1:%2\\b")
                                            .arg(QRegularExpression::escape(QString::fromLatin1(kTargetName)))
                                            .arg(m_origin.serverPort()));
        const qsizetype seenBefore = m_stack.peerLogs().count(atPeer);
        Visit v = visit(chromium, url, desktop);
        QVERIFY2(v.dom.contains(m_token), qPrintable(QStringLiteral("exit %1; page: %2; stderr: %3").arg(v.exitCode).arg(v.dom.left(300), v.errors)));
        QVERIFY(!m_heads.isEmpty());
        QVERIFY2(m_heads.first().startsWith(QStringLiteral("GET /through-the-tunnel HTTP/1.1\r\n")), qPrintable(m_heads.first()));
        QTRY_VERIFY2(m_stack.peerLogs().count(atPeer) > seenBefore, qPrintable(m_stack.peerLogs().right(1500)));

        // Disconnected: the setting is back to none and the same visit goes direct.
        QCOMPARE(awaitTask(m_app->togglePowerButton()), 0);
        QCOMPARE(gsettingsGet(schema, QStringLiteral("mode")), QStringLiteral("'none'"));
        const qsizetype seenConnected = m_stack.peerLogs().count(atPeer);
        m_heads.clear();
        url.setPath(QStringLiteral("/direct"));
        v = visit(chromium, url, desktop);
        QVERIFY2(v.dom.contains(m_token), qPrintable(v.errors));
        QVERIFY(!m_heads.isEmpty() && m_heads.first().startsWith(QStringLiteral("GET /direct HTTP/1.1\r\n")));
        QTest::qWait(500);
        QCOMPARE(m_stack.peerLogs().count(atPeer), seenConnected);
    }

    void cleanupTestCase()
    {
        if (m_app) {
            if (m_app->status())
                awaitTask(m_app->togglePowerButton());
            m_app->stopTunnelCore();
        }
        if (m_relay)
            awaitTask(m_relay->stopProxy());
        for (CoreWorker *worker : {m_app ? m_app->coreWorker() : nullptr, m_relay ? m_relay->coreWorker() : nullptr})
            if (worker)
                worker->wait(5000);
    }
};

QTEST_GUILESS_MAIN(TestBrowserProxyE2e)
#include "tst_browser_proxy_e2e.moc"
