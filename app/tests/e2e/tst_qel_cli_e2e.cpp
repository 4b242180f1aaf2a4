#include "support/local_stack.h"

#include <QDir>
#include <QProcess>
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
        return e;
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
                QStringList{QStringLiteral("--config"), m_stack.configPath()} + args);
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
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

    void connectsUntilInterrupted()
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                {QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(p.readAllStandardOutput())).contains(QStringLiteral("已连接")), 60000);
        QVERIFY(out.contains(QStringLiteral("连接...")));
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), 7890);
        QVERIFY(probe.waitForConnected(3000));
        probe.close();

        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(30000));
        out += QString::fromUtf8(p.readAllStandardOutput());
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(out.trimmed().endsWith(QStringLiteral("未连接")), qPrintable(out));
        // Both cores are gone with the process.
        probe.connectToHost(QStringLiteral("127.0.0.1"), 7890);
        QVERIFY(!probe.waitForConnected(500));
    }
};

QTEST_GUILESS_MAIN(TestQelCliE2e)
#include "tst_qel_cli_e2e.moc"
