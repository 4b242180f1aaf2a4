#include "support/local_stack.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

// qel-cli against the local stack: sign in, list and choose nodes, connect until interrupted.
class TestQelCliE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_stack.dir() + QStringLiteral("/profile"));
        e.insert(QStringLiteral("SSL_CERT_FILE"), m_stack.caBundle());
        e.remove(QStringLiteral("QT_LOGGING_RULES"));
        // The desktop's proxy setting in a throw-away folder.
        e.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_stack.dir() + QStringLiteral("/desktop"));
        return e;
    }

    // The proxy mode GNOME has in that folder.
    QString desktopMode() const
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };

    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                QStringList{QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy")} + args);
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    // qel-cli as given (no --accept-privacy added) on the profile under `profile`.
    Run cliIn(const QString &profile, const QStringList &args, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("XDG_DATA_HOME"), profile);
        for (const QString &k : extra.keys())
            e.insert(k, extra.value(k));
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                QStringList{QStringLiteral("--config"), m_stack.configPath()} + args);
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    // QEL_PRIVATE_STATE as stored in a profile (the store keeps it in the clear).
    static QJsonValue storedPrivacyState(const QString &profile)
    {
        QFile f(profile + QStringLiteral("/Qel/preferences.json"));
        if (!f.open(QIODevice::ReadOnly))
            return QJsonValue::Undefined;
        return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("QEL_PRIVATE_STATE"));
    }

    // One call to the devserver's admin interface; the answer's JSON, empty on failure.
    QJsonObject admin(const QByteArray &method, const QString &path, const QJsonObject &body = {})
    {
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(m_stack.baseUrl() + path));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(m_stack.caBundle()));
        req.setSslConfiguration(ssl);
        std::unique_ptr<QNetworkReply> reply(
            nam.sendCustomRequest(req, method, body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson()));
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        if (!done.wait(10000) || reply->error() != QNetworkReply::NoError)
            return {};
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

    // The devserver has received a request for path (and, with a hang fault, holds it).
    bool waitForRequest(const QString &path, QProcess &p)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000 && p.state() == QProcess::Running) {
            const QJsonObject answer = admin("GET", QStringLiteral("/__admin/requests?path=") + path);
            if (!answer.value(QStringLiteral("requests")).toArray().isEmpty())
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    // The codes the devserver has issued for an address and type, oldest first.
    QStringList issuedCodes(const QString &email, int type)
    {
        QStringList codes;
        const QJsonArray list = admin("GET", QStringLiteral("/__admin/codes?email=") + email)
                                    .value(QStringLiteral("codes")).toArray();
        for (const QJsonValue &c : list)
            if (c.toObject().value(QStringLiteral("type")).toInt() == type)
                codes << c.toObject().value(QStringLiteral("code")).toString()
                             + c.toObject().value(QStringLiteral("issued")).toString();
        return codes;
    }

    // `command EMAIL` as a user runs it: waits for the code this run asked for (codes issued
    // before it do not count), then types that code, or `code` when given, and the password.
    Run codeFlow(const QString &command, const QString &email, int type, const QString &password,
                 const QString &code = {})
    {
        const QStringList before = issuedCodes(email, type);
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"), command, email});
        QString typed = code;
        QElapsedTimer t;
        t.start();
        while (typed.isEmpty() && p.state() != QProcess::NotRunning && t.elapsed() < 60000) {
            const QStringList now = issuedCodes(email, type);
            if (now.size() > before.size() && !before.contains(now.last()))
                typed = now.last().left(6);
            else
                QTest::qWait(200);
        }
        if (!typed.isEmpty()) {
            p.write((typed + u'\n' + password + u'\n').toUtf8());
            p.closeWriteChannel();
        }
        if (!p.waitForFinished(60000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    }

    void signsInAndChoosesANode()
    {
        Run r = cli({QStringLiteral("status")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith(QStringLiteral("未登录")));

        r = cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "wrong-password\n");
        QCOMPARE(r.code, 1);
        QVERIFY(!r.err.trimmed().isEmpty());

        r = cli({QStringLiteral("login"), QStringLiteral("not-an-email")}, "demo1234\n");
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("请输入正确邮箱")));

        r = cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n");
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains(QStringLiteral("已登录 demo@qel.dev")));
        // The password never shows up, on either stream.
        QVERIFY(!r.out.contains(QStringLiteral("demo1234")) && !r.err.contains(QStringLiteral("demo1234")));

        r = cli({QStringLiteral("nodes")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QStringLiteral("* 0")), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("繁忙")));
        // Each node with its handshake time: the stack's nodes answer.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\* 0  .*  \\d+ ms$"), QRegularExpression::MultilineOption).match(r.out).hasMatch(), qPrintable(r.out));

        QCOMPARE(cli({QStringLiteral("select"), QStringLiteral("7")}).code, 1);
        r = cli({QStringLiteral("select"), QStringLiteral("1")});
        QCOMPARE(r.code, 0);
        QCOMPARE(cli({QStringLiteral("mode"), QStringLiteral("sideways")}).code, 2);
        QCOMPARE(cli({QStringLiteral("mode"), QStringLiteral("global")}).code, 0);

        r = cli({QStringLiteral("config-text")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains(QStringLiteral("socks-port = 7890")));
        QVERIFY(r.out.contains(QStringLiteral("password = ***, ws = true")));
        QVERIFY(r.out.contains(QStringLiteral("FINAL, Fallback")));
    }

    // Nobody agreed on a fresh profile: a local command records nothing (so the window's first
    // start still shows its privacy screen), a command that needs the service is refused until
    // the user agrees, and the refusal says where the texts are. --accept-privacy agrees, once.
    void privacyAgreementIsAskedForNotAssumed()
    {
        const QString profile = m_stack.dir() + QStringLiteral("/fresh-profile");
        Run r = cliIn(profile, {QStringLiteral("status")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith(QStringLiteral("未登录")));
        QVERIFY(storedPrivacyState(profile) != QJsonValue(true));

        admin("DELETE", QStringLiteral("/__admin/requests"));
        r = cliIn(profile, {QStringLiteral("nodes")});
        QCOMPARE(r.code, 1);
        for (const char *needed : {"/protocol-service", "/protocol-private", "--accept-privacy"})
            QVERIFY2(r.err.contains(QLatin1String(needed)), qPrintable(r.err));
        QVERIFY(storedPrivacyState(profile) != QJsonValue(true));
        // Nothing went to the service.
        for (const char *path : {"/config/list", "/node/list", "/appfile/ipcn_c.txt"})
            QVERIFY(admin("GET", QStringLiteral("/__admin/requests?path=") + QLatin1String(path))
                        .value(QStringLiteral("requests")).toArray().isEmpty());

        r = cliIn(profile, {QStringLiteral("--accept-privacy"), QStringLiteral("region")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains(QStringLiteral("/protocol-private")), qPrintable(r.err));
        QCOMPARE(storedPrivacyState(profile), QJsonValue(true));
        r = cliIn(profile, {QStringLiteral("region")});
        QCOMPARE(r.code, 0);
        QVERIFY2(!r.err.contains(QStringLiteral("protocol-private")), qPrintable(r.err)); // asked once
        // A sign-out empties the store; the agreement given stays recorded.
        QCOMPARE(cliIn(profile, {QStringLiteral("logout")}).code, 0);
        QCOMPARE(storedPrivacyState(profile), QJsonValue(true));
    }

    // On a terminal the agreement is asked for once: "n" ends the command and records nothing,
    // "y" records it and the command goes on.
    void asksOnceOnATerminal()
    {
        const QString profile = m_stack.dir() + QStringLiteral("/terminal-profile");
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("XDG_DATA_HOME"), profile);
        const QString command = qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli --config ")
                                + m_stack.configPath() + QStringLiteral(" region");
        const auto typed = [&](const QByteArray &answer) {
            QProcess p;
            p.setProcessEnvironment(e);
            // script(1) gives the program a terminal of its own.
            p.start(QStringLiteral("script"), {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
            p.write(answer);
            p.closeWriteChannel();
            if (!p.waitForFinished(60000))
                p.kill();
            return Run{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString()};
        };
        Run r = typed("n\n");
        QVERIFY2(r.code == 1 && r.out.contains(QStringLiteral("同意并继续？[y/N]")), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("/protocol-private")));
        QVERIFY(storedPrivacyState(profile) != QJsonValue(true));
        r = typed("y\n");
        QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("海外")), qPrintable(r.out));
        QCOMPARE(storedPrivacyState(profile), QJsonValue(true));
        r = typed("");
        QVERIFY2(r.code == 0 && !r.out.contains(QStringLiteral("同意并继续")), qPrintable(r.out));
    }

    // Registration and reset go through the screens' own models: the code is asked for, then
    // read from standard input with the password, and nothing secret is printed.
    void registersAndResetsThePassword()
    {
        const QString email = QStringLiteral("cli-new@qel.dev");
        Run r = cli({QStringLiteral("register"), QStringLiteral("no-address")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("请输入正确邮箱")));

        r = codeFlow(QStringLiteral("register"), email, 1, QStringLiteral("firstpass1"));
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains(QStringLiteral("验证码发送成功")));
        QVERIFY(r.out.contains(QStringLiteral("已登录 ") + email));
        QVERIFY(!(r.out + r.err).contains(QStringLiteral("firstpass1")));
        QVERIFY(cli({QStringLiteral("status")}).out.startsWith(QStringLiteral("已登录 ") + email));

        // The address is taken now: the backend's refusal, not a success.
        r = codeFlow(QStringLiteral("register"), email, 1, QStringLiteral("otherpass1"));
        QCOMPARE(r.code, 1);
        QVERIFY(!r.err.trimmed().isEmpty());

        r = codeFlow(QStringLiteral("reset-password"), email, 2, QStringLiteral("secondpass2"), QStringLiteral("x1y2z3"));
        QCOMPARE(r.code, 1);
        QVERIFY2(!r.err.trimmed().isEmpty(), qPrintable(r.out));
        r = codeFlow(QStringLiteral("reset-password"), email, 2, QStringLiteral("short"));
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("请输入6个以上字符的有效密码")));

        QVERIFY(cli({QStringLiteral("status")}).out.startsWith(QStringLiteral("已登录 ") + email));
        r = codeFlow(QStringLiteral("reset-password"), email, 2, QStringLiteral("secondpass2"));
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(!(r.out + r.err).contains(QStringLiteral("secondpass2")));
        // The reset ended this machine's session of that account: signed out here too.
        QVERIFY(cli({QStringLiteral("status")}).out.startsWith(QStringLiteral("未登录")));
        QCOMPARE(cli({QStringLiteral("login"), email}, "firstpass1\n").code, 1);
        QCOMPARE(cli({QStringLiteral("login"), email}, "secondpass2\n").code, 0);
        // The other suites of this run expect the demo account.
        QCOMPARE(cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n").code, 0);
    }

    void connectsUntilInterrupted()
    {
        QProcess p;
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.tunnel.debug=true"));
        p.setProcessEnvironment(e);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"), QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(p.readAllStandardOutput())).contains(QStringLiteral("已连接")), 60000);
        QVERIFY2(out.contains(QStringLiteral("连接...")), qPrintable(out + QString::fromUtf8(p.readAllStandardError())));
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), 7890);
        QVERIFY(probe.waitForConnected(3000));
        probe.close();
        // Set right after the state changes to connected.
        QTRY_COMPARE_WITH_TIMEOUT(desktopMode(), QStringLiteral("'manual'"), 10000);

        // status in a second process shows the running tunnel's totals.
        Run s;
        QElapsedTimer waited;
        waited.start();
        while (!(s = cli({QStringLiteral("status")})).out.contains(QStringLiteral("流量: ↑ ")) && waited.elapsed() < 10000)
            QTest::qWait(500);
        QVERIFY2(QRegularExpression(QStringLiteral("流量: ↑ [0-9.]+ [KMGT]?B  ↓ [0-9.]+ [KMGT]?B  连接 \\d+"))
                     .match(s.out).hasMatch(), qPrintable(s.out));

        // One process runs the tunnel of a profile: a second connect (here qel-cli; the window's
        // button takes the same path) is refused and leaves the running one and the desktop's
        // setting alone.
        const Run second = cli({QStringLiteral("connect")});
        QCOMPARE(second.code, 1);
        QVERIFY2(second.err.contains(QStringLiteral("Qel 已在另一个窗口或 qel-cli 中连接，请先在那里断开")),
                 qPrintable(second.out + second.err));
        QCOMPARE(p.state(), QProcess::Running);
        probe.connectToHost(QStringLiteral("127.0.0.1"), 7890);
        QVERIFY(probe.waitForConnected(3000));
        probe.close();
        QCOMPARE(desktopMode(), QStringLiteral("'manual'"));
        // The refused connect left the running tunnel's traffic figures alone: the very next
        // status still reads them (it used to say 未连接 until the next snapshot).
        const Run after = cli({QStringLiteral("status")});
        QVERIFY2(after.out.contains(QStringLiteral("流量: ↑ ")), qPrintable(after.out));
        // Sign-out takes the tunnel down first; qel-cli cannot take down another process's, so
        // it refuses and forgets nothing.
        const Run logout = cli({QStringLiteral("logout")});
        QCOMPARE(logout.code, 1);
        QVERIFY2(logout.err.contains(QStringLiteral("请先在那里断开再退出登录")), qPrintable(logout.out + logout.err));
        QVERIFY(cli({QStringLiteral("status")}).out.startsWith(QStringLiteral("已登录 demo@qel.dev")));

        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(30000));
        out += QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(out.trimmed().endsWith(QStringLiteral("未连接")), qPrintable(out));
        // Outside mainland China no relay is started, and the core's own lines stay out.
        QVERIFY2(err.contains(QStringLiteral("relay not started")), qPrintable(err.right(3000)));
        QVERIFY2(!err.contains(QStringLiteral("fenwor[")), qPrintable(err.right(3000)));
        // The desktop's setting is put back once, by the disconnect, not again on the way out.
        QVERIFY2(err.contains(QStringLiteral("system proxy: restored the setting after the tunnel")), qPrintable(err.right(3000)));
        QVERIFY2(!err.contains(QStringLiteral("restored the setting at exit")), qPrintable(err.right(3000)));
        // Both cores are gone with the process.
        probe.connectToHost(QStringLiteral("127.0.0.1"), 7890);
        QVERIFY(!probe.waitForConnected(500));
        QVERIFY(cli({QStringLiteral("status")}).out.contains(QStringLiteral("流量: 未连接")));
        QCOMPARE(desktopMode(), QStringLiteral("'none'"));
    }

    // Killed while connected: the desktop still points at the dead port until the next run,
    // which puts the previous setting back before anything else.
    void killedWhileConnectedIsPutRightByTheNextRun()
    {
        QCOMPARE(desktopMode(), QStringLiteral("'none'"));
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"),
                 QStringLiteral("--verbose"), QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(p.readAllStandardOutput())).contains(QStringLiteral("已连接")), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(desktopMode(), QStringLiteral("'manual'"), 10000);
        // --verbose: the core's own lines as well.
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("fenwor[666] info: SOCKS5 listening on 127.0.0.1:7890")));
        p.kill();
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(desktopMode(), QStringLiteral("'manual'"));

        const Run r = cli({QStringLiteral("status")});
        QCOMPARE(r.code, 0);
        QCOMPARE(desktopMode(), QStringLiteral("'none'"));
        // The dead run's figures are not shown as a running tunnel.
        QVERIFY2(r.out.contains(QStringLiteral("流量: 未连接")), qPrintable(r.out));
    }

    // A signal while a command waits on the network, or in the middle of a connect, ends it at
    // once with 128 + the signal, both cores stopped.
    void signalEndsAWait_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("hungPath");
        QTest::addColumn<int>("signal");
        QTest::newRow("nodes, node list held, SIGINT") << QStringLiteral("nodes") << QStringLiteral("/node/list") << int(SIGINT);
        QTest::newRow("region, address lookup held, SIGTERM") << QStringLiteral("region") << QStringLiteral("/ip") << int(SIGTERM);
        QTest::newRow("connect, node answer held, SIGTERM") << QStringLiteral("connect") << QStringLiteral("/node/connect") << int(SIGTERM);
        QTest::newRow("connect, node answer held, SIGINT") << QStringLiteral("connect") << QStringLiteral("/node/connect") << int(SIGINT);
    }

    void signalEndsAWait()
    {
        QFETCH(QString, command);
        QFETCH(QString, hungPath);
        QFETCH(int, signal);
        admin("DELETE", QStringLiteral("/__admin/requests"));
        QVERIFY(!admin("POST", QStringLiteral("/__admin/faults"),
                       {{"path", hungPath}, {"mode", "hang"}, {"holdMs", 120000}})
                     .isEmpty());
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy"), command});
        QVERIFY(p.waitForStarted());
        const bool held = waitForRequest(hungPath, p);
        admin("DELETE", QStringLiteral("/__admin/faults"));
        QVERIFY2(held, qPrintable(QString::fromUtf8(p.readAllStandardError())));
        ::kill(pid_t(p.processId()), signal);
        // A stall is the fault; the bound is generous.
        QVERIFY2(p.waitForFinished(5000), "no end within 5 s of the signal");
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + signal);
        QTcpSocket probe;
        for (quint16 port : {quint16(7890), quint16(9717)}) {
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            QVERIFY2(!probe.waitForConnected(500), qPrintable(QString::number(port)));
            probe.abort();
        }
    }
};

QTEST_GUILESS_MAIN(TestQelCliE2e)
#include "tst_qel_cli_e2e.moc"
