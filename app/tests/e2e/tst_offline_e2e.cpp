#include "platform/login_entries.h"
#include "support/local_stack.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// A power cut while connected, played with the real programs on the local stack: qel-cli connect
// (or the window, started at login with "自动连接" on) is killed with SIGKILL while the desktop
// points at the tunnel; the restore entry it left is then run as a desktop session runs it at
// login (gio launch, GLib's own reading of the entry), and the desktop's setting must be back
// exactly. GNOME's setting lives in a keyfile of the test's own, the entries in its own
// XDG_CONFIG_HOME.
class TestOfflineE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    QTemporaryDir m_runtime;

    QString desktopDir() const { return m_stack.dir() + QStringLiteral("/desktop"); }
    QString entryPath() const { return desktopDir() + QStringLiteral("/autostart/qel-restore-proxy.desktop"); }
    QString storePath() const { return m_stack.dir() + QStringLiteral("/profile/Qel/preferences.json"); }
    static QString bin(const char *name) { return qEnvironmentVariable("QEL_BUILD_BIN") + u'/' + QLatin1String(name); }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_stack.dir() + QStringLiteral("/profile"));
        e.insert(QStringLiteral("SSL_CERT_FILE"), m_stack.caBundle());
        e.insert(QStringLiteral("QEL_CONFIG"), m_stack.configPath());
        e.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), desktopDir());
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        e.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.tunnel.debug=true;qel.shell.info=true"));
        return e;
    }

    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };

    Run run(const QString &program, const QStringList &args, const QByteArray &input = {}) const
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(program, args);
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(60000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                QString::fromUtf8(p.readAllStandardError()).trimmed()};
    }
    Run cli(const QStringList &args, const QByteArray &input = {}) const { return run(bin("qel-cli"), args, input); }
    QString gs(const QStringList &args) const
    {
        const Run r = run(QStringLiteral("gsettings"), args);
        return r.code == 0 ? r.out : QStringLiteral("FAILED ") + r.err;
    }

    // Every key of GNOME's proxy setting with its value.
    QString desktopState() const
    {
        QStringList lines = gs({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")}).split(u'\n');
        lines.sort();
        return lines.join(u'\n');
    }
    QString get(const char *schema, const char *key) const
    {
        return gs({QStringLiteral("get"), QLatin1String(schema), QLatin1String(key)});
    }
    bool pointsAtTunnel() const
    {
        return get("org.gnome.system.proxy", "mode") == QLatin1String("'manual'")
               && get("org.gnome.system.proxy.http", "port") == QLatin1String("7890");
    }

    QJsonObject store() const
    {
        QFile f(storePath());
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
    bool savedSettingLeft() const
    {
        const QJsonValue v = store().value(QStringLiteral("QEL_SYSTEM_PROXY_SAVED"));
        return !v.isUndefined() && v.toString() != QLatin1String("{}");
    }

    // What the user had before: nothing, or a manual proxy of their own.
    void prepare(const QString &setup)
    {
        QVERIFY(!gs({QStringLiteral("reset-recursively"), QStringLiteral("org.gnome.system.proxy")}).startsWith(QStringLiteral("FAILED")));
        if (setup != QLatin1String("user's manual proxy"))
            return;
        const QList<QStringList> sets = {
            {QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"), QStringLiteral("'proxy.user.test'")},
            {QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), QStringLiteral("3128")},
            {QStringLiteral("org.gnome.system.proxy.socks"), QStringLiteral("host"), QStringLiteral("'socks.user.test'")},
            {QStringLiteral("org.gnome.system.proxy.socks"), QStringLiteral("port"), QStringLiteral("1080")},
            {QStringLiteral("org.gnome.system.proxy"), QStringLiteral("ignore-hosts"), QStringLiteral("['user.test', '10.9.0.0/16']")},
            {QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("'manual'")},
        };
        for (const QStringList &s : sets)
            QVERIFY(!gs(QStringList{QStringLiteral("set")} + s).startsWith(QStringLiteral("FAILED")));
    }

    // The restore entry as written: our qel-cli and restore-proxy, hidden, no terminal.
    void checkEntry()
    {
        QFile f(entryPath());
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(entryPath()));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(QStringLiteral("\nNoDisplay=true\n")) && text.contains(QStringLiteral("\nTerminal=false\n")),
                 qPrintable(text));
        const auto exec = LoginEntries::create()->commandLine(LoginEntries::Entry::RestoreProxy);
        QVERIFY(exec);
        QCOMPARE(DesktopExec::split(*exec), (QStringList{QFileInfo(bin("qel-cli")).absoluteFilePath(), QStringLiteral("restore-proxy")}));
    }

    // At login: the session starts the entry; it is done when the entry is gone.
    void loginRunsTheEntry()
    {
        const Run launched = run(QStringLiteral("gio"), {QStringLiteral("launch"), entryPath()});
        QVERIFY2(launched.code == 0, qPrintable(launched.err));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(entryPath()), 20000);
    }

    // A second run finds nothing to do and changes nothing.
    void secondRunChangesNothing(const QString &before)
    {
        const Run again = cli({QStringLiteral("restore-proxy")});
        QCOMPARE(again.code, 0);
        QCOMPARE(again.out, QStringLiteral("没有需要恢复的系统代理"));
        QCOMPARE(desktopState(), before);
        QVERIFY(!QFile::exists(entryPath()));
    }

    static void powerCut(QProcess &p)
    {
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
        qputenv("XDG_CONFIG_HOME", desktopDir().toUtf8());
        const Run login = cli({QStringLiteral("--accept-privacy"), QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n");
        QVERIFY2(login.code == 0, qPrintable(login.out + login.err));
        QCOMPARE(cli({QStringLiteral("select"), QStringLiteral("0")}).code, 0);
    }

    void init()
    {
        QVERIFY(!QFile::exists(entryPath()));
        QVERIFY(!savedSettingLeft());
    }

    void cliKilledIsPutBackAtLogin_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("none") << QStringLiteral("none");
        QTest::newRow("user's manual proxy") << QStringLiteral("user's manual proxy");
    }

    void cliKilledIsPutBackAtLogin()
    {
        QFETCH(QString, setup);
        prepare(setup);
        const QString before = desktopState();
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(bin("qel-cli"), {QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(p.readAllStandardOutput())).contains(QStringLiteral("已连接")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(pointsAtTunnel(), 10000);
        QVERIFY(QFile::exists(entryPath()));
        checkEntry();
        QVERIFY(savedSettingLeft());

        powerCut(p);
        QVERIFY(pointsAtTunnel()); // nobody put it back: the dead port
        loginRunsTheEntry();
        QCOMPARE(desktopState(), before);
        QVERIFY(!savedSettingLeft());
        secondRunChangesNothing(before);
    }

    // The window started at login with "自动连接" on: it stays in the tray, connects, and its
    // power cut is put right the same way.
    void windowKilledIsPutBackAtLogin()
    {
        prepare(QStringLiteral("user's manual proxy"));
        const QString before = desktopState();
        // "自动连接" on, as its switch stores it (no process has the store open now).
        QJsonObject values = store();
        values.insert(QStringLiteral("QEL_AUTO_CONNECT"), 1);
        {
            QFile f(storePath());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QJsonDocument(values).toJson());
        }
        QProcess qel;
        qel.setProcessEnvironment(env());
        qel.start(bin("qel"), {QStringLiteral("--autostart")});
        QVERIFY(qel.waitForStarted());
        QString err;
        auto read = [&] { return err += QString::fromUtf8(qel.readAllStandardError()); };
        QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("started at login: the window stays in the tray")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(pointsAtTunnel(), 60000);
        QVERIFY2(read().contains(QStringLiteral("state: connecting -> connected")), qPrintable(err.right(3000)));
        QVERIFY(QFile::exists(entryPath()));
        checkEntry();

        powerCut(qel);
        QVERIFY(pointsAtTunnel());
        loginRunsTheEntry();
        QCOMPARE(desktopState(), before);
        QVERIFY(!savedSettingLeft());
        secondRunChangesNothing(before);

        values = store();
        values.remove(QStringLiteral("QEL_AUTO_CONNECT"));
        QFile f(storePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(values).toJson());
    }

    // Another program points the desktop elsewhere while connected: said once, not fought, and
    // left in place at the disconnect, with the saved setting and the entry gone.
    void otherProgramsSettingIsLeftAlone()
    {
        prepare(QStringLiteral("none"));
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(bin("qel-cli"), {QStringLiteral("connect")});
        QVERIFY(p.waitForStarted());
        QString out, err;
        auto read = [&] {
            err += QString::fromUtf8(p.readAllStandardError());
            return out += QString::fromUtf8(p.readAllStandardOutput());
        };
        QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("已连接")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(pointsAtTunnel(), 10000);
        QTest::qWait(500);

        QVERIFY(!gs({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"), QStringLiteral("'other.proxy.test'")}).startsWith(QStringLiteral("FAILED")));
        QVERIFY(!gs({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), QStringLiteral("8080")}).startsWith(QStringLiteral("FAILED")));
        QElapsedTimer noticed;
        noticed.start();
        const QString theirs = desktopState();
        QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("系统代理已被其他程序修改")), 5000);
        qInfo() << "noticed" << noticed.elapsed() << "ms after the other program's change";
        QVERIFY2(err.contains(QStringLiteral("another program changed the desktop's proxy setting")), qPrintable(err.right(2000)));
        // Not fought: theirs stays, and the line comes once.
        QTest::qWait(2500);
        QCOMPARE(desktopState(), theirs);
        QCOMPARE(read().count(QStringLiteral("系统代理已被其他程序修改")), 1);

        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(desktopState(), theirs);
        QVERIFY(!savedSettingLeft());
        QVERIFY(!QFile::exists(entryPath()));
        prepare(QStringLiteral("none"));
    }
};

QTEST_GUILESS_MAIN(TestOfflineE2e)
#include "tst_offline_e2e.moc"
