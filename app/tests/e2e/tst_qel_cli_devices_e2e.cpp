/*
 * Runs the qel-cli binary as a child process and judges its device commands by exit code, stdout
 * and stderr. All runs share one profile folder under the stack's directory, so a login in one
 * process is still there for the next. Between runs the test binds further devices and sets server
 * faults through the stack's base URL. It is one long sequence: each step counts on the session
 * and the device list left by the steps before it.
 */
#include "support/device_binding.h"
#include "support/local_stack.h"

#include <QProcess>
#include <QtTest>

// qel-cli's device commands against the local stack: the list with this machine marked, and
// unbinding by index with the backend's refusal passed on.
class TestQelCliDevicesE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;

    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };

    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        // The data folder is moved under the stack's directory so a run never touches the user's
        // own profile. Inherited logging rules are dropped because they could add lines to the
        // stderr text the tests search.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_stack.dir() + QStringLiteral("/profile"));
        e.insert(QStringLiteral("SSL_CERT_FILE"), m_stack.caBundle());
        e.remove(QStringLiteral("QT_LOGGING_RULES"));
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                QStringList{QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy")} + args);
        p.write(input);
        // End of file on stdin, so a command that reads more than the given input does not sit
        // waiting for the time limit.
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    bool bind(const QString &id, const QString &name)
    {
        // The same account the test logs in with; devices bound to another one would not show up
        // in its list.
        return bindOtherDevice(m_stack.baseUrl(), m_stack.caBundle(), QStringLiteral("demo@qel.dev"),
                               QStringLiteral("demo1234"), id, name);
    }

    bool fault(const QJsonObject &f)
    {
        return devServerAdmin(m_stack.baseUrl(), m_stack.caBundle(), QStringLiteral("/__admin/faults"), f);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    }

    void listsAndUnbinds()
    {
        Run r = cli({QStringLiteral("devices")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("登录失效，请重新登录")));

        QCOMPARE(cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n").code, 0);
        QVERIFY(bind(QStringLiteral("other-1"), QStringLiteral("书房\t电脑\n二楼")));
        QVERIFY(bind(QStringLiteral("other-2"), QStringLiteral("DESKTOP-2")));

        r = cli({QStringLiteral("devices")});
        QCOMPARE(r.code, 0);
        // Skipping empty parts drops the piece after the last newline, so the size is the device
        // count: this machine plus two bound ones gives 3.
        QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("0\t")) && lines.at(0).endsWith(QStringLiteral("\t(本机)")),
                 qPrintable(r.out));
        // A name with a tab and a line break stays on its line and in its field.
        QCOMPARE(lines.at(1), QStringLiteral("1\t书房 电脑 二楼\tother-1"));
        QCOMPARE(lines.at(2), QStringLiteral("2\tDESKTOP-2\tother-2"));

        r = cli({QStringLiteral("unbind"), QStringLiteral("0")});
        QCOMPARE(r.code, 1); // this machine
        // With indexes 0 to 2 listed, 3 is out of range and x is no number: both exit with 2,
        // while the refusal for index 0 above exits with 1.
        QCOMPARE(cli({QStringLiteral("unbind"), QStringLiteral("3")}).code, 2);
        QCOMPARE(cli({QStringLiteral("unbind"), QStringLiteral("x")}).code, 2);

        r = cli({QStringLiteral("unbind"), QStringLiteral("1")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("解绑成功"));
        r = cli({QStringLiteral("devices")});
        lines = r.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // The list is renumbered after an unbind: other-2 moves from index 2 to 1, which the calls
        // below rely on.
        QCOMPARE(lines.at(1), QStringLiteral("1\tDESKTOP-2\tother-2"));

        // A refusal: its msg on stderr, a non-zero exit, nothing claimed on stdout.
        QVERIFY(fault({{"path", "/device/remove"}, {"mode", "refuse"}, {"code", 500}, {"msg", "设备正在使用"}, {"times", 1}}));
        r = cli({QStringLiteral("unbind"), QStringLiteral("1")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("设备正在使用")), qPrintable(r.err));
        QVERIFY(!r.out.contains(QStringLiteral("解绑成功")));
        QVERIFY(fault({{"path", "/device/remove"}, {"mode", "status"}, {"status", 502}}));
        // The refused device is still bound, so index 1 still names it. A plain HTTP 502 has to
        // end in the network error text.
        r = cli({QStringLiteral("unbind"), QStringLiteral("1")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("[网络错误]解绑失败")));
    }
};

QTEST_GUILESS_MAIN(TestQelCliDevicesE2e)
#include "tst_qel_cli_devices_e2e.moc"
