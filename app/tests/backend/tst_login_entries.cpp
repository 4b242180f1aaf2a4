#include "platform/login_entries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The commands the desktop runs at login: desktop entries in a throw-away XDG_CONFIG_HOME, their
// Exec line quoted so that GLib (what GNOME's session starts autostart entries with) runs exactly
// the program and arguments written, whatever the path holds.
class TestLoginEntries : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    QString autostart() const { return m_home.filePath(QStringLiteral("config/autostart")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    }

    void init() { QDir(autostart()).removeRecursively(); }

    void execLineRoundTrips_data()
    {
        QTest::addColumn<QStringList>("argv");
        QTest::newRow("plain") << QStringList{QStringLiteral("/usr/bin/qel-cli"), QStringLiteral("restore-proxy")};
        QTest::newRow("space") << QStringList{QStringLiteral("/opt/My Apps/qel-cli"), QStringLiteral("restore-proxy")};
        QTest::newRow("shell characters")
            << QStringList{QStringLiteral("/tmp/a\"b`c$HOME\\d'e;f|g&h*i?j#k(l)m<n>o~p/qel"), QStringLiteral("--autostart")};
        QTest::newRow("field code") << QStringList{QStringLiteral("/tmp/100%u/qel"), QStringLiteral("%f")};
        QTest::newRow("tab, newline, Chinese") << QStringList{QStringLiteral("/tmp/\t新\n建/qel"), QStringLiteral("x")};
    }

    void execLineRoundTrips()
    {
        QFETCH(QStringList, argv);
        const QString line = DesktopExec::join(argv);
        QVERIFY2(!line.contains(u'\n') && !line.contains(u'\t'), qPrintable(line));
        QCOMPARE(DesktopExec::split(line), std::optional<QStringList>(argv));
    }

    void malformedExecLine()
    {
        QCOMPARE(DesktopExec::split(QStringLiteral("\"/usr/bin/qel")), std::nullopt);
        QCOMPARE(DesktopExec::split(QStringLiteral("qel  --autostart")),
                 std::optional<QStringList>(QStringList{QStringLiteral("qel"), QStringLiteral("--autostart")}));
    }

    // GLib reads the entry we wrote: a program at an awkward path gets exactly its argument.
    // (No "%" in the path here: GLib looks the program up before it undoes "%%", so it finds no
    // program there; the line itself is right, as the table above shows.)
    void sessionRunsTheEntryAsWritten()
    {
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        QVERIFY2(!gio.isEmpty(), "gio missing: run scripts/setup-deps");
        const QString dir = m_home.filePath(QStringLiteral("bin/it's a \"dir\" $HOME `x` \\ 新 ;&"));
        QVERIFY(QDir().mkpath(dir));
        const QString program = dir + QStringLiteral("/qel-cli");
        const QString record = m_home.filePath(QStringLiteral("argv.txt"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1'\n").arg(record).toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        auto entries = LoginEntries::create();
        QString why;
        QVERIFY2(entries->write(LoginEntries::Entry::RestoreProxy, program, QStringLiteral("restore-proxy"), &why), qPrintable(why));
        QCOMPARE(entries->location(LoginEntries::Entry::RestoreProxy), autostart() + QStringLiteral("/qel-restore-proxy.desktop"));
        QProcess p;
        p.start(gio, {QStringLiteral("launch"), entries->location(LoginEntries::Entry::RestoreProxy)});
        QVERIFY(p.waitForFinished(20000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(record).size() > 0, 10000);
        QFile got(record);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(got.readAll()), program + QStringLiteral("\nrestore-proxy\n"));
    }

    void writeReadRemove()
    {
        auto entries = LoginEntries::create();
        QVERIFY(!entries->commandLine(LoginEntries::Entry::Autostart));
        QVERIFY(!entries->autostartOn());
        QString why;
        QVERIFY(entries->write(LoginEntries::Entry::Autostart, QStringLiteral("/opt/Qel/qel"), QStringLiteral("--autostart"), &why));
        QCOMPARE(*entries->commandLine(LoginEntries::Entry::Autostart), QStringLiteral("\"/opt/Qel/qel\" \"--autostart\""));
        QVERIFY(entries->autostartOn());
        QVERIFY(QFile::exists(autostart() + QStringLiteral("/qel.desktop")));
        // Rewriting replaces the file whole; nothing else is left in the folder.
        QVERIFY(entries->write(LoginEntries::Entry::Autostart, QStringLiteral("/opt/Qel 2/qel"), QStringLiteral("--autostart"), &why));
        QCOMPARE(QDir(autostart()).entryList(QDir::Files), QStringList{QStringLiteral("qel.desktop")});
        QVERIFY(entries->remove(LoginEntries::Entry::Autostart, &why));
        QVERIFY(!entries->autostartOn());
        QVERIFY(entries->remove(LoginEntries::Entry::Autostart, &why)); // already gone
        QVERIFY(entries->setAutostart(false, &why));
    }

    void unwritableFolderIsAReason()
    {
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("config"))));
        QFile blocker(autostart());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString why;
        QVERIFY(!LoginEntries::create()->write(LoginEntries::Entry::RestoreProxy, QStringLiteral("/usr/bin/true"), QStringLiteral("x"), &why));
        QVERIFY2(why.contains(autostart()), qPrintable(why));
        QVERIFY(blocker.remove());
    }
};

QTEST_GUILESS_MAIN(TestLoginEntries)
#include "tst_login_entries.moc"
