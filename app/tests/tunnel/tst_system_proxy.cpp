#include "backend/shared_preferences_util.h"
#include "platform/login_entries.h"
#include "platform/system_proxy.h"
#include "tunnel/system_proxy_switch.h"

#include "support/await_task.h"
#include "support/log_capture.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The desktop's proxy setting with the real gsettings (keyfile backend) and kwriteconfig5, in a
// throw-away config folder: set while engaged, put back exactly, and left alone when not wanted.
class TestSystemProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Borrowed singleton, taken in initTestCase once the XDG variables and the application name
    // are set.
    SharedPreferencesUtil *m_store = nullptr;

    QString configDir() const { return m_home.filePath(QStringLiteral("config")); }
    QString kioslaverc() const { return configDir() + QStringLiteral("/kioslaverc"); }

    // Blocks for at most ten seconds and gives the trimmed output. A tool that cannot start, hangs
    // or exits with an error gives a text beginning with FAILED, so the comparison in the test
    // shows the cause.
    static QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return QStringLiteral("FAILED: ") + program + u' ' + args.join(u' ') + u' ' +
                   QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    static QString gs(const QStringList &args) { return run(QStringLiteral("gsettings"), args); }
    static QString get(const QString &schema, const QString &key)
    {
        return gs({QStringLiteral("get"), schema, key});
    }

    // Every proxy key GNOME has, with its value, and every key of kioslaverc by group.
    QString desktopState() const
    {
        QString state = gs({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
        QStringList lines = state.split(u'\n');
        // Sorted, so that two snapshots differ by content and not by the order in which the tool
        // lists the keys.
        lines.sort();
        QFile f(kioslaverc());
        if (f.open(QIODevice::ReadOnly)) {
            QString group;
            QStringList kde;
            for (const QByteArray &raw : f.readAll().split('\n')) {
                const QString line = QString::fromUtf8(raw).trimmed();
                // A group header is put in front of the keys that follow it, giving lines like
                // "[Proxy Settings]ProxyType=1", the form the tests search for. Blank lines and
                // groups without keys leave no trace in the snapshot.
                if (line.startsWith(u'['))
                    group = line;
                else if (!line.isEmpty())
                    kde << group + line;
            }
            kde.sort();
            lines << kde;
        } else {
            // A missing file differs from an empty one, so a restore that leaves a new kioslaverc
            // behind is noticed.
            lines << QStringLiteral("(no kioslaverc)");
        }
        return lines.join(u'\n');
    }

    QVariantMap saved() { return awaitTask(m_store->getMap(SystemProxySwitch::kSavedKey)); }
    QString entryPath() const { return configDir() + QStringLiteral("/autostart/qel-restore-proxy.desktop"); }

    // What a user may have had before: a row of the table below.
    void prepare(const QString &setup)
    {
        // gsettings takes values in GVariant text, which is why strings carry their own single
        // quotes, as in "'manual'", and port numbers do not.
        auto set = [](const char *schema, const char *key, const char *value) {
            QVERIFY(!gs({QStringLiteral("set"), QLatin1String(schema), QLatin1String(key), QLatin1String(value)})
                         .startsWith(QStringLiteral("FAILED")));
        };
        auto writeKde = [this](const QByteArray &text) {
            QFile f(kioslaverc());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        // A name that matches no branch writes nothing; the "nothing set" row relies on that with
        // its empty text. The GNOME and KDE branches touch different files, so a test may call
        // prepare() once for each desktop.
        if (setup == QLatin1String("gnome manual, other hosts")) {
            set("org.gnome.system.proxy", "mode", "'manual'");
            set("org.gnome.system.proxy.http", "host", "'proxy.corp.test'");
            set("org.gnome.system.proxy.http", "port", "3128");
            set("org.gnome.system.proxy.socks", "host", "'socks.corp.test'");
            set("org.gnome.system.proxy.socks", "port", "1080");
            set("org.gnome.system.proxy", "ignore-hosts", "['corp.test', '10.1.0.0/16']");
        } else if (setup == QLatin1String("gnome automatic")) {
            set("org.gnome.system.proxy", "mode", "'auto'");
            set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.test/wpad.dat'");
        } else if (setup == QLatin1String("kde file without proxy group")) {
            writeKde("[General]\nfoo=bar\n");
        } else if (setup == QLatin1String("kde manual, other hosts")) {
            // KDE writes host and port with a space between them, not a colon; the checks after
            // engage expect the same form.
            writeKde("[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.test 3128\n"
                     "socksProxy=socks://socks.corp.test 1080\nNoProxyFor=corp.test,10.1.0.0/16\n"
                     "ReversedException=false\n");
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(QDir().mkpath(configDir()));
        // The tools run as child processes and inherit this environment, so it must be complete
        // before the first gsettings call below.
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", configDir().toUtf8());
        // The keyfile backend keeps the settings in a file under XDG_CONFIG_HOME. The tests then
        // stay away from the real desktop, and deleting that folder resets GNOME's side.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        m_store = &SharedPreferencesUtil::getInstance();
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty(), "gsettings missing: run scripts/setup-deps");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("kwriteconfig5")).isEmpty(), "kwriteconfig5 missing: run scripts/setup-deps");
        // A fresh folder must show the default. Any other mode would mean that the tools read
        // settings from outside the throw-away folder.
        QCOMPARE(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), QStringLiteral("'none'"));
    }

    void init()
    {
        // Takes away GNOME's keyfile and kioslaverc together, so a row starts without the settings
        // of the one before.
        QDir(configDir()).removeRecursively();
        QVERIFY(QDir().mkpath(configDir()));
        // The store instance lives through the whole run, so its entry is emptied by hand. An
        // empty map stands for "nothing to put back".
        awaitTask(m_store->setMap(SystemProxySwitch::kSavedKey, QVariantMap()));
        awaitTask(m_store->setBool(SystemProxySwitch::kPreferenceKey, true));
    }

    void engageSetsAndReleaseRestoresExactly_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("kde");
        QTest::newRow("nothing set") << "" << false;
        QTest::newRow("gnome manual, other hosts") << "gnome manual, other hosts" << false;
        QTest::newRow("gnome automatic") << "gnome automatic" << false;
        // The kde column is true for the rows that create kioslaverc; without that file no KDE
        // part is expected in the saved entry.
        QTest::newRow("kde file without proxy group") << "kde file without proxy group" << true;
        QTest::newRow("kde manual, other hosts") << "kde manual, other hosts" << true;
    }

    void engageSetsAndReleaseRestoresExactly()
    {
        QFETCH(QString, setup);
        QFETCH(bool, kde);
        prepare(setup);
        const QString before = desktopState();
        // Kept apart from the full snapshot because the mode has to be back as soon as release()
        // returns, while the rest may follow later.
        const QString modeBefore = get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"));
        SystemProxySwitch sw(SystemProxy::create());

        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(sw.engaged());
        QCOMPARE(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), QStringLiteral("'manual'"));
        for (const char *schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
            QCOMPARE(get(QLatin1String(schema), QStringLiteral("host")), QStringLiteral("'127.0.0.1'"));
            QCOMPARE(get(QLatin1String(schema), QStringLiteral("port")), QStringLiteral("7890"));
        }
        const QString ignore = get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("ignore-hosts"));
        QVERIFY2(ignore.contains(QStringLiteral("'localhost'")) && ignore.contains(QStringLiteral("'127.0.0.0/8'")) &&
                     ignore.contains(QStringLiteral("'192.168.0.0/16'")), qPrintable(ignore));
        if (kde) {
            // desktopState() is used for reading KDE's side as well, since its lines carry the
            // group name along with the key.
            const QString text = desktopState();
            QVERIFY2(text.contains(QStringLiteral("[Proxy Settings]ProxyType=1")), qPrintable(text));
            QVERIFY(text.contains(QStringLiteral("[Proxy Settings]httpProxy=http://127.0.0.1 7890")));
            QVERIFY(text.contains(QStringLiteral("[Proxy Settings]socksProxy=socks://127.0.0.1 7890")));
            QVERIFY(text.contains(QStringLiteral("[Proxy Settings]NoProxyFor=localhost,127.0.0.0/8")));
        }
        // What was there is in the store before anything changed.
        QVERIFY(saved().contains(QStringLiteral("gnome")));
        QCOMPARE(saved().contains(QStringLiteral("kde")), kde);

        // A release returns once applications no longer use the port: the mode (KDE: the proxy
        // type) is back at once; all of it when the user had a manual proxy of their own, since
        // then the hosts matter too. The rest follows before the switch's next operation.
        awaitTask(sw.release());
        QCOMPARE(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), modeBefore);
        // Either desktop can make this true. In the row "kde manual, other hosts" GNOME's mode is
        // 'none', but ProxyType=1 in the snapshot counts. For "gnome automatic" it is false, and
        // just the mode is checked before settled().
        const bool manualBefore = modeBefore == QLatin1String("'manual'") || before.contains(QStringLiteral("ProxyType=1"));
        if (manualBefore)
            QCOMPARE(desktopState(), before);
        // For the KDE file without a proxy group both sides are false: the tunnel's ProxyType=1
        // must be gone by now.
        if (kde)
            QCOMPARE(desktopState().contains(QStringLiteral("ProxyType=1")), before.contains(QStringLiteral("ProxyType=1")));
        // The full comparison and the check for an emptied entry have to wait for this, because
        // release() may return with part of the work still to come.
        awaitTask(sw.settled());
        QVERIFY(!sw.engaged());
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());
        // A second release has nothing left to do.
        awaitTask(sw.release());
        awaitTask(sw.settled());
        QCOMPARE(desktopState(), before);
    }

    void preferenceOffLeavesSettingsAlone()
    {
        prepare(QStringLiteral("gnome manual, other hosts"));
        const QString before = desktopState();
        // Overrides the value set in init(), and has to come before engage(), which decides by it.
        awaitTask(m_store->setBool(SystemProxySwitch::kPreferenceKey, false));
        SystemProxySwitch sw(SystemProxy::create());
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(!sw.engaged());
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());
        // Releasing a switch that was not engaged must not write anything to the desktop either.
        awaitTask(sw.release());
        QCOMPARE(desktopState(), before);
    }

    // A run that ended without putting things back (killed) left its saved setting in the store.
    void leftoverIsRestoredAtTheNextStart()
    {
        // Both desktops get a setting, GNOME an automatic one and KDE a manual one, so the restore
        // is checked on two different kinds at once.
        prepare(QStringLiteral("gnome automatic"));
        prepare(QStringLiteral("kde manual, other hosts"));
        const QString before = desktopState();
        auto crashedRun = [&] {
            auto *sw = new SystemProxySwitch(SystemProxy::create());
            awaitTask(sw->engage(QStringLiteral("127.0.0.1"), 7890));
            QVERIFY(sw->engaged());
            delete sw; // no release: as if the process died here
            m_store->resetForTests(); // the next run reads the store from disk
            // Proves that the destructor put nothing back. Without this check the restore below
            // could pass with no leftover at all.
            QCOMPARE(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), QStringLiteral("'manual'"));
        };

        crashedRun();
        SystemProxySwitch next(SystemProxy::create());
        // This switch has engaged nothing itself, so what it restores can come from nowhere but
        // the store.
        awaitTask(next.restoreLeftover());
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());

        // Connecting again before the leftover was restored keeps the user's setting, not the
        // tunnel's own, as the one to put back.
        crashedRun();
        SystemProxySwitch again(SystemProxy::create());
        awaitTask(again.engage(QStringLiteral("127.0.0.1"), 7890));
        awaitTask(again.release());
        awaitTask(again.settled());
        QCOMPARE(desktopState(), before);

        // The exit path does the same on the spot.
        awaitTask(again.engage(QStringLiteral("127.0.0.1"), 7890));
        // Not awaited and not followed by settled(): everything must be back, and the entry
        // emptied, when the call returns.
        again.releaseNow();
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());
    }

    // GNOME and KDE both there, GNOME's setting cannot be read (one key's "get" fails): GNOME is
    // not pointed at the port, since nothing could put it back; KDE is, and is put back.
    void desktopWhoseCaptureFailedIsLeftAlone()
    {
        prepare(QStringLiteral("gnome manual, other hosts"));
        prepare(QStringLiteral("kde manual, other hosts"));
        const QString gnomeBefore = gs({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
        const QString before = desktopState();
        QTemporaryDir bin;
        QFile wrapper(bin.filePath(QStringLiteral("gsettings")));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        // The wrapper fails for "get <schema> ignore-hosts" and passes all other calls on. It
        // names the real program by the full path looked up before PATH changes, so it does not
        // end up calling itself.
        wrapper.write(QStringLiteral("#!/bin/sh\n"
                                     "if [ \"$1\" = get ] && [ \"$3\" = ignore-hosts ]; then exit 1; fi\n"
                                     "exec %1 \"$@\"\n")
                          .arg(QStandardPaths::findExecutable(QStringLiteral("gsettings")))
                          .toUtf8());
        // Closing writes out the buffered text; a file still open for writing cannot be executed.
        wrapper.close();
        wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        // The wrapper's folder goes in front and the old PATH stays behind it, so kwriteconfig5 is
        // still found.
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        SystemProxySwitch sw(SystemProxy::create());
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        // From here results are only collected. A failing check returns from the test at once,
        // which would leave the wrapper on PATH for the tests after it, so the checks wait until
        // PATH is restored. The wrapper lets list-recursively through, so the snapshots are
        // complete.
        const QString gnomeDuring = gs({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
        const QString during = desktopState();
        const QVariantMap savedDuring = saved();
        awaitTask(sw.release());
        awaitTask(sw.settled());
        qputenv("PATH", path);
        QCOMPARE(gnomeDuring, gnomeBefore);
        QVERIFY2(during.contains(QStringLiteral("[Proxy Settings]httpProxy=http://127.0.0.1 7890")), qPrintable(during));
        // No GNOME part may be saved: a partial one would be taken for a setting that can be put
        // back.
        QVERIFY(!savedDuring.contains(QStringLiteral("gnome")) && savedDuring.contains(QStringLiteral("kde")));
        QCOMPARE(desktopState(), before);
    }

    // The restore entry is there from before the change until the setting is back.
    void restoreEntryLivesWhileEngaged()
    {
        prepare(QStringLiteral("gnome manual, other hosts"));
        const QString before = desktopState();
        SystemProxySwitch sw(SystemProxy::create());
        QVERIFY(!QFile::exists(entryPath()));
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(sw.engaged());
        QVERIFY(QFile::exists(entryPath()));
        QCOMPARE(DesktopExec::split(*LoginEntries::create()->commandLine(LoginEntries::Entry::RestoreProxy)),
                 (QStringList{LoginEntries::sibling(QStringLiteral("qel-cli")), QStringLiteral("restore-proxy")}));
        // Where the desktop was pointed is kept with the setting, for the run at login.
        QCOMPARE(saved().value(QStringLiteral("tunnel")).toString(), QStringLiteral("127.0.0.1:7890"));
        awaitTask(sw.release());
        awaitTask(sw.settled());
        QCOMPARE(desktopState(), before);
        QVERIFY(!QFile::exists(entryPath()));

        // The exit path and the start-up put-back remove it as well.
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(QFile::exists(entryPath()));
        sw.releaseNow();
        QVERIFY(!QFile::exists(entryPath()));
        auto *crashed = new SystemProxySwitch(SystemProxy::create());
        awaitTask(crashed->engage(QStringLiteral("127.0.0.1"), 7890));
        delete crashed;
        m_store->resetForTests();
        QVERIFY(QFile::exists(entryPath()));
        SystemProxySwitch next(SystemProxy::create());
        awaitTask(next.restoreLeftover());
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(desktopState(), before);
    }

    // No restore entry, no change: the autostart folder cannot be made (a file in its place).
    void entryThatCannotBeWrittenLeavesTheDesktopAlone()
    {
        prepare(QStringLiteral("gnome automatic"));
        const QString before = desktopState();
        QFile blocker(configDir() + QStringLiteral("/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        LogCapture logs;
        SystemProxySwitch sw(SystemProxy::create());
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(!sw.engaged());
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());
        const QStringList why = logs.lines().filter(QStringLiteral("the restore entry could not be written"));
        QCOMPARE(why.size(), 1);
        QVERIFY2(why.first().contains(QStringLiteral("the tunnel works on 127.0.0.1:7890")), qPrintable(why.first()));
        QVERIFY(blocker.remove());
    }

    // Another program takes the setting over while engaged: noticed, said once, not fought, and
    // left as it is by the release (and by the exit path and the start-up put-back).
    void anotherProgramsChangeIsLeftAlone_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("release") << QStringLiteral("release");
        QTest::newRow("exit") << QStringLiteral("exit");
        QTest::newRow("next start") << QStringLiteral("next start");
    }

    void anotherProgramsChangeIsLeftAlone()
    {
        QFETCH(QString, end);
        prepare(QStringLiteral("gnome automatic"));
        auto sw = std::make_unique<SystemProxySwitch>(SystemProxy::create());
        QSignalSpy changed(sw.get(), &SystemProxySwitch::changedElsewhere);
        LogCapture logs;
        awaitTask(sw->engage(QStringLiteral("127.0.0.1"), 7890));
        QVERIFY(sw->engaged());
        QTest::qWait(1200);
        QCOMPARE(changed.size(), 0); // our own setting is no change
        gs({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"), QStringLiteral("'other.test'")});
        gs({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), QStringLiteral("3128")});
        const QString theirs = desktopState();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QVERIFY(logs.contains(QStringLiteral("another program changed the desktop's proxy setting")));
        QTest::qWait(2200);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(desktopState(), theirs);
        // A reconnection engages again: theirs still stays.
        awaitTask(sw->engage(QStringLiteral("127.0.0.1"), 7890));
        QCOMPARE(desktopState(), theirs);
        if (end == QLatin1String("release")) {
            awaitTask(sw->release());
            awaitTask(sw->settled());
        } else if (end == QLatin1String("exit")) {
            sw->releaseNow();
        } else {
            sw.reset(); // killed
            m_store->resetForTests();
            QVERIFY(QFile::exists(entryPath()));
            sw = std::make_unique<SystemProxySwitch>(SystemProxy::create());
            awaitTask(sw->restoreLeftover());
        }
        QCOMPARE(desktopState(), theirs);
        QVERIFY(!sw->engaged());
        QVERIFY(saved().isEmpty());
        QVERIFY(!QFile::exists(entryPath()));
    }

    // The exit path while a connect's engage is still under way (an exit right after the state
    // turned connected): whenever it comes, the desktop ends as it was, with nothing saved and no
    // entry left; the engage sets nothing after it.
    void exitDuringEngageLeavesNothingBehind_data()
    {
        QTest::addColumn<int>("afterMs");
        for (int ms : {0, 15, 40, 80, 150, 300})
            QTest::addRow("%d ms", ms) << ms;
    }

    void exitDuringEngageLeavesNothingBehind()
    {
        QFETCH(int, afterMs);
        prepare(QStringLiteral("gnome manual, other hosts"));
        const QString before = desktopState();
        SystemProxySwitch sw(SystemProxy::create());
        bool done = false;
        QCoro::connect(sw.engage(QStringLiteral("127.0.0.1"), 7890), &sw, [&] { done = true; });
        QTest::qWait(afterMs);
        sw.releaseNow();
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        awaitTask(sw.settled());
        QVERIFY(!sw.engaged());
        QCOMPARE(desktopState(), before);
        QVERIFY(saved().isEmpty());
        QVERIFY(!QFile::exists(entryPath()));
    }

    void withoutDesktopSettingsOnlyALogLine()
    {
        // Neither gsettings nor kwriteconfig on PATH, no kioslaverc.
        QTemporaryDir emptyBin;
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", emptyBin.path().toUtf8());
        LogCapture logs;
        SystemProxySwitch sw(SystemProxy::create());
        awaitTask(sw.engage(QStringLiteral("127.0.0.1"), 7890));
        // Restored before the checks, both because a failing one returns at once and because get()
        // below needs the real gsettings.
        qputenv("PATH", path);
        QVERIFY(!sw.engaged());
        QVERIFY(saved().isEmpty());
        QVERIFY(logs.contains(QStringLiteral("point applications at http://127.0.0.1:7890")));
        QCOMPARE(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), QStringLiteral("'none'"));
    }
};

QTEST_GUILESS_MAIN(TestSystemProxy)
#include "tst_system_proxy.moc"
