// The window's profile lock: which leftover locks are stale (taken over) and which mean another
// window runs (refused).
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    // A lock file as an earlier process would have left it.
    static void leaveLock(const QString &dir, qint64 pid, const QString &app)
    {
        QFile f(dir + QStringLiteral("/window.lock"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(pid) + '\n' + app.toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n');
    }

private slots:
    void leftoverLocks_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("claimed");
        // The PID of this very process, come round again after the earlier one ended.
        QTest::newRow("this process's own PID") << "self" << true;
        // A live process, but another program that got the PID.
        QTest::newRow("a live process that is no Qel") << "other" << true;
        QTest::newRow("a process that is gone") << "gone" << true;
    }

    void leftoverLocks()
    {
        QFETCH(QString, owner);
        QFETCH(bool, claimed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess sleeper;
        const QString self = QCoreApplication::applicationFilePath();
        if (owner == QLatin1String("self")) {
            leaveLock(dir.path(), QCoreApplication::applicationPid(), self);
        } else if (owner == QLatin1String("other")) {
            sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
            QVERIFY(sleeper.waitForStarted());
            leaveLock(dir.path(), sleeper.processId(), self);
        } else {
            QProcess gone;
            gone.start(QStringLiteral("true"), {});
            QVERIFY(gone.waitForStarted());
            const qint64 pid = gone.processId();
            QVERIFY(gone.waitForFinished());
            leaveLock(dir.path(), pid, self);
        }
        SingleInstance single(dir.path());
        QCOMPARE(single.claim(), claimed);
        if (sleeper.state() != QProcess::NotRunning) {
            sleeper.kill();
            sleeper.waitForFinished();
        }
    }

    // A window of this process holds the profile: a second claim is refused, and once the first
    // is gone the profile is free again.
    void aLockHeldHereIsNotStale()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            SingleInstance first(dir.path());
            QVERIFY(first.claim());
            SingleInstance second(dir.path());
            QVERIFY(!second.claim());
        }
        SingleInstance third(dir.path());
        QVERIFY(third.claim());
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
