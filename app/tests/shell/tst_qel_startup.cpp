/*
 * Starts the built qel program as a child process and judges it from outside, by its exit status,
 * its printed output and the lines it logs to standard error. Each launch takes its environment
 * from env(), so the tests share one temporary profile unless a test sets its own. Since a second
 * start on a profile hands over to the running one, a test has to end its processes before the
 * next test begins. The tests that keep a window up wait a few seconds, then send SIGTERM and
 * expect an orderly exit.
 */
#include <QDir>
#include <QElapsedTimer>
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

    // QEL_BUILD_BIN names the directory that holds the executable. When it is unset the path
    // becomes "/qel".
    QString qelPath() const
    {
        return qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel");
    }

    QProcessEnvironment env() const
    {
        // Starting from the system environment keeps things like library paths for the child.
        // QEL_CONFIG is taken out so that a value set on the machine can't choose the settings
        // file for a test.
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
        // False here means either that the process never started or that it was still running
        // after 20 seconds.
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains(QEL_VERSION));

        // The same QProcess can be started again once it has finished, and it keeps the
        // environment set above, so --help runs under the same display conditions.
        p.start(qelPath(), {QStringLiteral("--help")});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains("--config"));
    }

    // The two rows pair two ways of naming the file with two kinds of bad content: text that
    // doesn't parse, and valid JSON whose wsPath is a boolean. Both have to end with status 2.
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
        // Closing flushes the content to disk before the child opens the file.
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
        // The message must name the file. In the environment row this also shows that QEL_CONFIG
        // was really read.
        QVERIFY2(err.contains(path), qPrintable(err));
    }

    void staysUpUntilSignalled()
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(qelPath(), {});
        QVERIFY(p.waitForStarted());
        // Running into the timeout is the wanted result: the process is still up after 3 seconds.
        // If it ended sooner, its error output becomes the failure message.
        QVERIFY2(!p.waitForFinished(3000), p.readAllStandardError().constData());
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(10000));
        // A process killed by the signal's default action would be reported as CrashExit, so
        // NormalExit with code 0 shows that qel handled SIGTERM and left by itself.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    // qel --autostart: the window waits in the tray, unless the privacy screen must come first;
    // a second start at login leaves the running one as it is.
    void autostartStaysInTheTray()
    {
        QProcessEnvironment e = env();
        // The checks below read info lines of the qel.shell category, so that level is switched on
        // explicitly.
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.shell.info=true"));
        const QString profile = m_dir.filePath(QStringLiteral("autostart-data"));
        // A profile of its own, untouched by the other tests, so the first launch finds no stored
        // preferences.
        e.insert(QStringLiteral("XDG_DATA_HOME"), profile);
        // Gathers standard error in slices of up to 200 ms until ms has passed or the process
        // ends. With 4000 a process that stays up is still running on return and the caller must
        // stop it; with 20000 the second start returns as soon as it exits.
        auto startAndRead = [&](QProcess &p, int ms) {
            p.setProcessEnvironment(e);
            p.start(qelPath(), {QStringLiteral("--autostart")});
            QString err;
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < ms && p.state() != QProcess::NotRunning) {
                p.waitForReadyRead(200);
                err += QString::fromUtf8(p.readAllStandardError());
            }
            return err;
        };
        // The checks return from this lambda only: a failure is recorded while the calling test
        // runs on.
        auto stop = [](QProcess &p) {
            ::kill(pid_t(p.processId()), SIGTERM);
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), 0);
        };
        {
            // A first start: no agreement yet.
            QProcess p;
            const QString err = startAndRead(p, 4000);
            QVERIFY2(err.contains(QStringLiteral("started at login: the window stays in the tray")), qPrintable(err));
            QVERIFY2(err.contains(QStringLiteral("without the privacy agreement: the window is shown")), qPrintable(err));
            stop(p);
        }
        QVERIFY(QDir().mkpath(profile + QStringLiteral("/Qel")));
        QFile store(profile + QStringLiteral("/Qel/preferences.json"));
        // WriteOnly truncates, so this replaces a file the first launch may have left. It is
        // written between two launches, while no process is using the profile.
        QVERIFY(store.open(QIODevice::WriteOnly));
        store.write(R"({"QEL_PRIVATE_STATE": true})");
        store.close();
        QProcess p;
        const QString err = startAndRead(p, 4000);
        QVERIFY2(err.contains(QStringLiteral("started at login: the window stays in the tray")), qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("the window is shown")), qPrintable(err));
        QProcess second;
        // p is still running on the same profile here, which is what makes this a second start.
        const QString secondErr = startAndRead(second, 20000);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondErr.contains(QStringLiteral("already running on this profile")), qPrintable(secondErr));
        QVERIFY2(!secondErr.contains(QStringLiteral("brought to the front")), qPrintable(secondErr));
        // startAndRead already took the first four seconds of output, so what is read now was
        // logged around or after the second start. The 500 ms give a late line time to arrive.
        p.waitForReadyRead(500);
        QVERIFY(!QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("window brought to the front")));
        stop(p);
    }

    // One window per profile: a second start asks the first to come to the front and ends with
    // status 0; the first one brings its window up and stays.
    void secondStartRaisesTheFirst()
    {
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.shell.info=true"));
        QProcess first;
        first.setProcessEnvironment(e);
        first.start(qelPath(), {});
        QVERIFY(first.waitForStarted());
        QVERIFY2(!first.waitForFinished(3000), first.readAllStandardError().constData());

        QProcess second;
        second.setProcessEnvironment(e);
        second.start(qelPath(), {});
        QVERIFY(second.waitForStarted());
        // The result is kept instead of checked at once, so that a second process that hangs is
        // terminated before the check below leaves the test.
        const bool ended = second.waitForFinished(20000);
        const QString secondErr = QString::fromUtf8(second.readAllStandardError());
        if (!ended) {
            second.terminate();
            second.waitForFinished(10000);
        }
        QVERIFY2(ended, qPrintable(secondErr));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondErr.contains(QStringLiteral("its window was brought to the front")), qPrintable(secondErr));

        QString firstErr;
        QElapsedTimer t;
        t.start();
        // The first process may log its line after the second has already ended, so this polls for
        // up to 10 seconds. The checks on the text wait until the first one has exited and its
        // remaining output has been added.
        while (!firstErr.contains(QStringLiteral("window brought to the front")) && t.elapsed() < 10000) {
            first.waitForReadyRead(200);
            firstErr += QString::fromUtf8(first.readAllStandardError());
        }
        QCOMPARE(first.state(), QProcess::Running);
        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(10000));
        firstErr += QString::fromUtf8(first.readAllStandardError());
        QVERIFY2(firstErr.contains(QStringLiteral("another start on this profile asked for the window")), qPrintable(firstErr));
        QVERIFY2(firstErr.contains(QStringLiteral("window brought to the front: visible")), qPrintable(firstErr));
        QCOMPARE(first.exitCode(), 0);

        // With the first one gone, a start is the window again.
        QProcess third;
        third.setProcessEnvironment(e);
        third.start(qelPath(), {});
        QVERIFY(third.waitForStarted());
        QVERIFY2(!third.waitForFinished(3000), third.readAllStandardError().constData());
        ::kill(pid_t(third.processId()), SIGTERM);
        QVERIFY(third.waitForFinished(10000));
    }
};

// The test process needs only a core application, without a GUI; the windows belong to the child
// processes.
QTEST_GUILESS_MAIN(TestQelStartup)
#include "tst_qel_startup.moc"
