#include "backend/secret_box.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// Debian's own interpreter, the one python3-dbus installs into (not whatever python3 is first on
// the PATH).
const QString kPython = QStringLiteral("/usr/bin/python3");
} // namespace

// The store key in a real desktop keyring. Each case runs in a private D-Bus session of its own
// (a dbus-daemon with no activatable services) with Debian's gnome-keyring unlocked in it, with no
// keyring at all, or with a keyring that owns its bus name and never answers; the programs run
// as real processes in that session. Everything started here is stopped by its PID.
class TestStoreKeyring : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;

    struct Run
    {
        bool finished = false;
        int code = -1;
        QString out;
        QString err;
    };

    static QString bin(const char *name)
    {
        return qEnvironmentVariable("QEL_BUILD_BIN") + u'/' + QLatin1String(name);
    }

    QString path(const QString &rel) const { return m_dir->filePath(rel); }
    QString profile() const { return path(QStringLiteral("data/Qel")); }
    QString keyFile() const { return profile() + QStringLiteral("/store.key"); }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("QEL_NO_KEYRING"));
        e.remove(QStringLiteral("QEL_CONFIG"));
        e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        e.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        e.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qel.store.debug=true"));
        return e;
    }

    Run run(const QString &program, const QStringList &args, const QProcessEnvironment &e,
            int timeoutMs = 60000)
    {
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(program, args);
        Run r;
        r.finished = p.waitForFinished(timeoutMs);
        if (!r.finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    Run probe(const QStringList &args) { return run(bin("store_probe"), args, env()); }

    bool nameOwned(const QString &name)
    {
        const Run r = run(QStringLiteral("dbus-send"),
                          {QStringLiteral("--bus=") + m_address, QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                           QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name},
                          QProcessEnvironment::systemEnvironment(), 10000);
        return r.code == 0 && r.out.contains(QStringLiteral("boolean true"));
    }

    // A session bus that starts nothing on demand: only what a case starts is on it.
    bool startBus()
    {
        QFile conf(path(QStringLiteral("bus.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen>\n"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                       "</busconfig>\n")
                       .arg(m_dir->path())
                       .toUtf8());
        conf.close();
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                     QStringLiteral("--config-file=") + conf.fileName()});
        if (!m_bus.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!m_bus.canReadLine() && t.elapsed() < 20000)
            m_bus.waitForReadyRead(500);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        return !m_address.isEmpty();
    }

    QString keyringLog() const { return path(QStringLiteral("keyring.log")); }

    // The keyring writes to a file of the case, not to a pipe: nothing has to drain it while a
    // case waits on a probe, and its own account of why it left the bus (a signal, a closed
    // connection) is there when a case finds it gone.
    bool startKeyring(const QString &program, const QStringList &args)
    {
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("G_MESSAGES_DEBUG"), QStringLiteral("all"));
        m_keyring.setProcessEnvironment(e);
        m_keyring.setStandardOutputFile(keyringLog(), QIODevice::Append);
        m_keyring.setStandardErrorFile(keyringLog(), QIODevice::Append);
        m_keyring.start(program, args);
        return m_keyring.waitForStarted(10000);
    }

    // Debian's gnome-keyring in the session, its login keyring unlocked with a password on stdin.
    bool startGnomeKeyring()
    {
        if (!startKeyring(QStringLiteral("gnome-keyring-daemon"),
                          {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                           QStringLiteral("--components=secrets")}))
            return false;
        m_keyring.write("keyring-test-password");
        m_keyring.closeWriteChannel();
        return waitForSecretsOwner();
    }

    bool startSilentKeyring()
    {
        if (!startKeyring(kPython, {QStringLiteral(QEL_SILENT_SECRET_SERVICE)}))
            return false;
        return waitForSecretsOwner();
    }

    bool waitForSecretsOwner()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (nameOwned(QStringLiteral("org.freedesktop.secrets")))
                return true;
            if (m_keyring.state() == QProcess::NotRunning)
                break;
            QTest::qWait(200);
        }
        qWarning().noquote() << "keyring did not come up:" << keyringState();
        return false;
    }

    // The D-Bus unique name and the PID of whoever owns `name` now ("-" for none).
    QString ownerOf(const QString &name)
    {
        auto ask = [&](const char *method) {
            const Run r = run(QStringLiteral("dbus-send"),
                              {QStringLiteral("--bus=") + m_address, QStringLiteral("--print-reply=literal"),
                               QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                               QStringLiteral("org.freedesktop.DBus.") + QLatin1String(method),
                               QStringLiteral("string:") + name},
                              QProcessEnvironment::systemEnvironment(), 10000);
            return r.code == 0 ? r.out.simplified() : QStringLiteral("-");
        };
        return ask("GetNameOwner") + QStringLiteral(" pid ") + ask("GetConnectionUnixProcessID");
    }

    // What became of the keyring process: its scheduler state while it lives (T is stopped), or
    // how it ended; who owns the Secret Service name; the keyring's own log.
    QString keyringState()
    {
        QString state;
        const qint64 pid = m_keyring.processId();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid > 0 && stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            state = QStringLiteral("keyring %1 state %2").arg(pid).arg(QString::fromLatin1(line.mid(line.lastIndexOf(')') + 2, 1)));
        }
        if (m_keyring.state() == QProcess::NotRunning || m_keyring.waitForFinished(0))
            state = QStringLiteral("keyring ended: %1 %2")
                        .arg(m_keyring.exitStatus() == QProcess::CrashExit ? QStringLiteral("signal") : QStringLiteral("exit code"))
                        .arg(m_keyring.exitCode());
        state += QStringLiteral("; org.freedesktop.secrets owner: ") + ownerOf(QStringLiteral("org.freedesktop.secrets"));
        // A failure's own text is cut short by QtTest; the log goes out whole as a warning.
        QFile log(keyringLog());
        if (log.open(QIODevice::ReadOnly))
            qWarning().noquote() << "keyring log:\n" + QString::fromUtf8(log.readAll().right(8000));
        return state;
    }

    // Stops the keyring where it is (a stalled keyring that answers late) until the guard goes:
    // whichever way a case leaves, the keyring is continued. The PID is checked first: a 0 would
    // stop the whole process group this test runs in. A keyring already reaped is not signalled:
    // its PID may belong to another program by then.
    struct Stall
    {
        QProcess *process = nullptr;
        ~Stall() { release(); }
        void release()
        {
            if (process && process->state() == QProcess::Running && process->processId() > 0)
                ::kill(pid_t(process->processId()), SIGCONT);
            process = nullptr;
        }
    };

    bool stallKeyring(Stall &stall)
    {
        const qint64 pid = m_keyring.processId();
        if (pid <= 0 || m_keyring.state() != QProcess::Running)
            return false;
        // The process the case stops must be the one the bus hands the Secret Service calls to.
        if (!ownerOf(QStringLiteral("org.freedesktop.secrets")).endsWith(QStringLiteral(" pid uint32 %1").arg(pid)))
            return false;
        if (::kill(pid_t(pid), SIGSTOP) != 0)
            return false;
        stall.process = &m_keyring;
        return true;
    }

    bool startSession(const QString &keyring)
    {
        if (!startBus())
            return false;
        if (keyring == QLatin1String("gnome-keyring"))
            return startGnomeKeyring();
        if (keyring == QLatin1String("silent"))
            return startSilentKeyring();
        return true;
    }

    static void stopByPid(QProcess &p)
    {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate(); // SIGTERM to this child's PID only
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

    QString keyFromKeyring()
    {
        return run(QStringLiteral("secret-tool"),
                   {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Qel"),
                    QStringLiteral("user"), QStringLiteral("preference-store-key")},
                   env(), 20000)
            .out.trimmed();
    }

    // The token as it sits in the store file, opened with the given key.
    QString tokenInFileOpenedWith(const QByteArray &key) const
    {
        QFile f(profile() + QStringLiteral("/preferences.json"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray sealed = QByteArray::fromBase64(QJsonDocument::fromJson(f.readAll())
                                                             .object()
                                                             .value(QStringLiteral("QEL_TOKEN"))
                                                             .toObject()
                                                             .value(QStringLiteral("protected"))
                                                             .toString()
                                                             .toLatin1());
        const auto plain = SecretBox(key).open(sealed);
        return plain ? QString::fromUtf8(*plain) : QString();
    }

private slots:
    // What the suite cannot run without: a failure, or a skip where QEL_ALLOW_SKIP=1.
    void initTestCase()
    {
        QStringList missing;
        for (const char *tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                missing << QLatin1String(tool);
        if (QProcess::execute(kPython, {QStringLiteral("-c"), QStringLiteral("import dbus")}) != 0)
            missing << QStringLiteral("python3-dbus");
        if (missing.isEmpty())
            return;
        const QString why = QStringLiteral("missing: ") + missing.join(u' ') +
                            QStringLiteral(" (scripts/setup-deps installs them)");
        if (qEnvironmentVariable("QEL_ALLOW_SKIP") == QLatin1String("1"))
            QSKIP(qPrintable(why));
        QFAIL(qPrintable(why));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(path(QStringLiteral("home"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("run"))));
        QFile::setPermissions(path(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void cleanup()
    {
        stopByPid(m_keyring);
        stopByPid(m_bus);
        m_address.clear();
        m_dir.reset();
    }

    void keyringKeepsTheKey()
    {
        QVERIFY(startSession(QStringLiteral("gnome-keyring")));
        const QString token = QStringLiteral("tok-keyring-7f3a91");
        Run r = probe({QStringLiteral("set"), QStringLiteral("QEL_TOKEN"), token});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("new store key kept in the keyring")), qPrintable(r.err));
        QVERIFY(!QFile::exists(keyFile()));

        // The key is in the keyring, and it is the one that seals the token in the file.
        const QByteArray key = QByteArray::fromBase64(keyFromKeyring().toLatin1());
        QCOMPARE(key.size(), 32);
        QCOMPARE(tokenInFileOpenedWith(key), token);

        // The next start reads it back from the keyring.
        r = probe({QStringLiteral("get"), QStringLiteral("QEL_TOKEN")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out.trimmed(), token);
        QVERIFY2(r.err.contains(QStringLiteral("store key read from the keyring")), qPrintable(r.err));
        QVERIFY(!QFile::exists(keyFile()));
    }

    void keyFileMovesIntoTheKeyring()
    {
        QVERIFY(startSession(QStringLiteral("gnome-keyring")));
        const QString token = QStringLiteral("tok-from-file-52c0");
        QProcessEnvironment noKeyring = env();
        noKeyring.insert(QStringLiteral("QEL_NO_KEYRING"), QStringLiteral("1"));
        Run r = run(bin("store_probe"), {QStringLiteral("set"), QStringLiteral("QEL_TOKEN"), token}, noKeyring);
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QFile f(keyFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray fileKey = QByteArray::fromBase64(f.readAll().trimmed());
        f.close();
        QCOMPARE(fileKey.size(), 32);

        // With a keyring the same key moves there and what it sealed stays readable.
        r = probe({QStringLiteral("get"), QStringLiteral("QEL_TOKEN")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out.trimmed(), token);
        QVERIFY(!QFile::exists(keyFile()));
        QCOMPARE(QByteArray::fromBase64(keyFromKeyring().toLatin1()), fileKey);
    }

    void fallsBackToTheKeyFile_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("reason");
        QTest::newRow("session bus, no keyring") << QString() << QStringLiteral("the keyring cannot be used");
        QTest::newRow("keyring never answers") << QStringLiteral("silent") << QStringLiteral("the keyring did not answer in time");
    }

    void fallsBackToTheKeyFile()
    {
        QFETCH(QString, keyring);
        QFETCH(QString, reason);
        QVERIFY(startSession(keyring));
        const QString token = QStringLiteral("tok-file-0b44");
        Run r = probe({QStringLiteral("set"), QStringLiteral("QEL_TOKEN"), token});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(reason) && r.err.contains(QStringLiteral("using the key file")), qPrintable(r.err));
        QVERIFY(QFile::exists(keyFile()));
        QCOMPARE(QFile::permissions(keyFile()) & 0x0077, QFileDevice::Permissions());

        r = probe({QStringLiteral("get"), QStringLiteral("QEL_TOKEN")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out.trimmed(), token);
    }

    // The keyring holds the key but stalls past its 3 s (an unlock prompt nobody answered yet),
    // then answers. Nothing sealed under its key is lost, no second key is made, and the run that
    // waited gets the credentials once the late answer comes.
    void lateKeyringKeepsTheSession()
    {
        QVERIFY(startSession(QStringLiteral("gnome-keyring")));
        const QString token = QStringLiteral("tok-late-keyring-3e19");
        Run r = probe({QStringLiteral("set"), QStringLiteral("QEL_TOKEN"), token});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));

        // A run while the keyring stalls writes another key: the token stays as it was.
        Stall stall;
        if (!stallKeyring(stall))
            QFAIL(qPrintable(QStringLiteral("the keyring cannot be stalled: ") + keyringState()));
        r = probe({QStringLiteral("set"), QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://late.test")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        if (!r.err.contains(QStringLiteral("the keyring did not answer in time")))
            QFAIL(qPrintable(r.err + QStringLiteral("\n") + keyringState()));
        QVERIFY2(!QFile::exists(keyFile()), "a new key was made while the keyring held one");

        // A run that starts while it stalls gets the token when the keyring answers.
        QProcess late;
        late.setProcessEnvironment(env());
        late.start(bin("store_probe"), {QStringLiteral("get-late"), QStringLiteral("QEL_TOKEN")});
        QVERIFY(late.waitForStarted());
        QString err;
        QElapsedTimer t;
        t.start();
        while (!err.contains(QStringLiteral("did not answer in time")) && t.elapsed() < 30000 &&
               late.state() == QProcess::Running) {
            late.waitForReadyRead(100);
            err += QString::fromUtf8(late.readAllStandardError());
        }
        stall.release();
        if (!err.contains(QStringLiteral("did not answer in time")))
            QFAIL(qPrintable(err + QStringLiteral("\n") + keyringState()));
        QVERIFY(late.waitForFinished(40000));
        err += QString::fromUtf8(late.readAllStandardError());
        const QStringList lines = QString::fromUtf8(late.readAllStandardOutput()).split(u'\n');
        QVERIFY2(lines.size() >= 2, qPrintable(err));
        QCOMPARE(lines.at(0), QString()); // not readable before the keyring answered
        QCOMPARE(lines.at(1), token);
        QVERIFY2(err.contains(QStringLiteral("credentials opened with the keyring's late answer")), qPrintable(err));

        // The next run, the keyring answering in time, finds the session as it was.
        r = probe({QStringLiteral("get"), QStringLiteral("QEL_TOKEN")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out.trimmed(), token);
        r = probe({QStringLiteral("get"), QStringLiteral("QEL_BEST_URL")});
        QCOMPARE(r.out.trimmed(), QStringLiteral("https://late.test"));
        QVERIFY(!QFile::exists(keyFile()));
    }

    // A keyring that cannot be used this run (its prompt dismissed, or gone), while a token sealed
    // under its key is in the store: a credential written now gets a key file of its own, and both
    // keys open what they sealed once the keyring is back.
    void keyFileBesideTheKeyringOpensWithBoth()
    {
        QVERIFY(startSession(QStringLiteral("gnome-keyring")));
        Run r = probe({QStringLiteral("set"), QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-keyring-a1")});
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        Stall stall;
        if (!stallKeyring(stall))
            QFAIL(qPrintable(QStringLiteral("the keyring cannot be stalled: ") + keyringState()));
        r = probe({QStringLiteral("set"), QStringLiteral("QEL_AUTH_DATA"), QStringLiteral("auth-file-b2")});
        stall.release();
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.err));
        QVERIFY2(QFile::exists(keyFile()), qPrintable(r.err));

        r = probe({QStringLiteral("get"), QStringLiteral("QEL_TOKEN")});
        QCOMPARE(r.out.trimmed(), QStringLiteral("tok-keyring-a1"));
        r = probe({QStringLiteral("get"), QStringLiteral("QEL_AUTH_DATA")});
        QCOMPARE(r.out.trimmed(), QStringLiteral("auth-file-b2"));
    }

    // The reported hang: `qel-cli status` in a desktop session, whatever the keyring does.
    void cliStatusAnswers_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::newRow("gnome-keyring unlocked") << QStringLiteral("gnome-keyring");
        QTest::newRow("no keyring") << QString();
        QTest::newRow("keyring never answers") << QStringLiteral("silent");
    }

    void cliStatusAnswers()
    {
        QFETCH(QString, keyring);
        QVERIFY(startSession(keyring));
        const Run r = run(bin("qel-cli"), {QStringLiteral("status")}, env());
        QVERIFY2(r.finished, "qel-cli status did not end");
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(QStringLiteral("未登录")), qPrintable(r.out + r.err));
    }

    // A signal while the keyring is being asked ends the program there and then.
    void signalEndsTheKeyringWait_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("signal");
        QTest::newRow("qel-cli status, SIGINT") << QStringLiteral("qel-cli") << int(SIGINT);
        QTest::newRow("qel-cli status, SIGTERM") << QStringLiteral("qel-cli") << int(SIGTERM);
        QTest::newRow("qel, SIGINT") << QStringLiteral("qel") << int(SIGINT);
        QTest::newRow("qel, SIGTERM") << QStringLiteral("qel") << int(SIGTERM);
    }

    void signalEndsTheKeyringWait()
    {
        QFETCH(QString, program);
        QFETCH(int, signal);
        QVERIFY(startSession(QStringLiteral("silent")));
        const bool cli = program == QLatin1String("qel-cli");
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(bin(cli ? "qel-cli" : "qel"), cli ? QStringList{QStringLiteral("status")} : QStringList{});
        QVERIFY(p.waitForStarted());
        QString err;
        QElapsedTimer t;
        t.start();
        while (!err.contains(QStringLiteral("asking the keyring")) && t.elapsed() < 60000 &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(100);
            err += QString::fromUtf8(p.readAllStandardError());
        }
        QVERIFY2(err.contains(QStringLiteral("asking the keyring")), qPrintable(err));
        ::kill(pid_t(p.processId()), signal);
        // A stall is the fault; the bound is generous.
        QVERIFY2(p.waitForFinished(5000), "no end within 5 s of the signal");
        err += QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        if (cli) {
            // Ended at the wait: no status was printed.
            QCOMPARE(p.exitCode(), 128 + signal);
            QVERIFY2(p.readAllStandardOutput().isEmpty(), qPrintable(err));
        } else {
            QCOMPARE(p.exitCode(), 0); // the window's own exit sequence ran
        }
    }
};

QTEST_GUILESS_MAIN(TestStoreKeyring)
#include "tst_store_keyring.moc"
