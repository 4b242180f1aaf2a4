#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// Runs the real qel executable: argument handling, a refused settings file, and a clean exit on
// SIGTERM while the window is up.
class TestQelStartup : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString qelPath() const
    {
        return qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel");
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.remove(QStringLiteral("QEL_CONFIG"));
        return e;
    }

private slots:
    void versionAndHelp_data()
    {
        QTest::addColumn<bool>("display");
        QTest::newRow("offscreen platform") << true;
        // No platform chosen and no display to open: printing must not need one.
        QTest::newRow("no display") << false;
    }
    void versionAndHelp()
    {
        QFETCH(bool, display);
        QProcessEnvironment e = env();
        if (!display) {
            for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                e.remove(QLatin1String(name));
        }
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(qelPath(), {QStringLiteral("--version")});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains(QEL_VERSION));

        p.start(qelPath(), {QStringLiteral("--help")});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains("--config"));
    }

    void brokenConfigExitsTwo_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("viaEnvironment");
        QTest::newRow("cli, not json") << QByteArray("{oops") << false;
        QTest::newRow("env, wrong type") << QByteArray("{\"wsPath\": true}") << true;
    }

    void brokenConfigExitsTwo()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, viaEnvironment);
        const QString path = m_dir.filePath(QStringLiteral("broken.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();

        QProcess p;
        QProcessEnvironment e = env();
        QStringList args;
        if (viaEnvironment)
            e.insert(QStringLiteral("QEL_CONFIG"), path);
        else
            args << QStringLiteral("--config") << path;
        p.setProcessEnvironment(e);
        p.start(qelPath(), args);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
        QVERIFY2(err.contains(path), qPrintable(err));
    }

    void staysUpUntilSignalled()
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qelPath(), {});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(3000), p.readAllStandardError().constData());
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestQelStartup)
#include "tst_qel_startup.moc"
