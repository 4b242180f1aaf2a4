#include "backend/shared_preferences_util.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "support/await_task.h"

#include <csignal>
#include <thread>

namespace {

struct FakeRecord
{
    QString name;
    int n;
    QString toJson() const
    {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("n"), n}})
                .toJson(QJsonDocument::Compact));
    }
};

template <typename T>
T run(QCoro::Task<T> &&t)
{
    return awaitTask(std::move(t));
}

} // namespace

class TestSharedPreferences : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    SharedPreferencesUtil *m_store = nullptr;

    // The file as it is once every write started so far has reached it.
    QByteArray fileBytes() const
    {
        m_store->flush();
        QFile f(m_store->filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Drops the in-memory state so the next call reads the file again, like a restart.
    void reopen() { m_store->resetForTests(); }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        m_store = &SharedPreferencesUtil::getInstance();
        QVERIFY(m_store->filePath().startsWith(m_home.path()));
    }

    void init()
    {
        // The last test's writes land first, so they cannot come back after the removal.
        m_store->flush();
        QFile::remove(m_store->filePath());
        reopen();
    }

    void absentKeys()
    {
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), std::nullopt);
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::nullopt);
        QCOMPARE(run(m_store->getBool(QStringLiteral("QEL_IS_CNIP"))), std::nullopt);
        QVERIFY(run(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).isEmpty());
        QVERIFY(run(m_store->getList(QStringLiteral("QEL_SERVER_NODE"))).isEmpty());
    }

    void kindsRoundTripAcrossRestart()
    {
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://a.test"))));
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_CN_DOMAINS"), QString())));
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_VPN_START_TIME"), 1765790000)));
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_BIG"), Q_INT64_C(9007199254740993))));
        QVERIFY(run(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false)));
        QVERIFY(run(m_store->setMap(QStringLiteral("QEL_USER_INFO"),
                                    QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")},
                                                {QStringLiteral("level"), 2}})));
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), QStringLiteral("https://a.test"));
        // An empty text is a value, not absence.
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_CN_DOMAINS"))), QString());
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_VPN_START_TIME"))), 1765790000);
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_BIG"))), Q_INT64_C(9007199254740993));
        QCOMPARE(run(m_store->getBool(QStringLiteral("QEL_IS_CNIP"))), false);
        const QVariantMap user = run(m_store->getMap(QStringLiteral("QEL_USER_INFO")));
        QCOMPARE(user.value(QStringLiteral("email")).toString(), QStringLiteral("a@b.c"));
        QCOMPARE(user.value(QStringLiteral("level")).toInt(), 2);
    }

    void listOfRecordsHoldsJsonTexts()
    {
        QVERIFY(run(m_store->setRecords(QStringLiteral("QEL_SERVER_NODE"),
                                        QList<FakeRecord>{{QStringLiteral("tokyo \"1\""), 1},
                                                          {QStringLiteral("东京"), 2}})));
        const QVariantList list = run(m_store->getList(QStringLiteral("QEL_SERVER_NODE")));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).typeId(), QMetaType::QString);
        const QJsonObject second = QJsonDocument::fromJson(list.at(1).toString().toUtf8()).object();
        QCOMPARE(second.value(QStringLiteral("name")).toString(), QStringLiteral("东京"));
        QCOMPARE(second.value(QStringLiteral("n")).toInt(), 2);
        // The stored text is itself a JSON array of strings.
        const QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        const QJsonDocument stored =
            QJsonDocument::fromJson(file.value(QStringLiteral("QEL_SERVER_NODE")).toString().toUtf8());
        QVERIFY(stored.isArray());
        QVERIFY(stored.array().at(0).isString());
    }

    void wrongShapesRaise()
    {
        run(m_store->setMap(QStringLiteral("QEL_LIST"), QVariantList{1, 2}));
        run(m_store->setMap(QStringLiteral("QEL_MAP"), QVariantMap{{QStringLiteral("a"), 1}}));
        run(m_store->setString(QStringLiteral("QEL_TEXT"), QStringLiteral("not json")));
        run(m_store->setInt(QStringLiteral("QEL_NUM"), 5));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getMap(QStringLiteral("QEL_LIST"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getList(QStringLiteral("QEL_MAP"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getMap(QStringLiteral("QEL_TEXT"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getString(QStringLiteral("QEL_NUM"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getBool(QStringLiteral("QEL_NUM"))));
        QVERIFY(!run(m_store->setMap(QStringLiteral("QEL_X"), QVariant(5))));
        // A failed read loses nothing.
        QCOMPARE(run(m_store->getList(QStringLiteral("QEL_LIST"))).size(), 2);
    }

    void clearRemovesEverything()
    {
        run(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), 1));
        run(m_store->setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t")));
        run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://x.test")));
        run(m_store->setMap(QStringLiteral("QEL_SELECT_SERVER"), QVariantMap{{QStringLiteral("id"), 3}}));
        QVERIFY(run(m_store->clear()));
        reopen();
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::nullopt);
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_AUTO_CONNECT"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), std::nullopt);
        QVERIFY(run(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).isEmpty());
    }

    void writesApplyInStartOrderWithoutWaiting()
    {
        // The store is not open yet: these wait for the open and must still land in order.
        for (int i = 0; i < 50; ++i) {
            m_store->setInt(QStringLiteral("QEL_N"), i);
            m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("token-%1").arg(i));
        }
        auto read = m_store->getInt(QStringLiteral("QEL_N"));
        m_store->setInt(QStringLiteral("QEL_N"), 1000);
        QCOMPARE(run(std::move(read)), 49);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), QStringLiteral("token-49"));
        reopen();
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_N"))), 1000);
    }

    void credentialsAreNotInTheFileInClear()
    {
        const QString token = QStringLiteral("tok_5f2b9c1e7d3a4b6c8e0f1a2b3c4d5e6f");
        const QString auth = QStringLiteral("auth-data-value-2d7e91");
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), token));
        run(m_store->setString(QStringLiteral("QEL_AUTH_DATA"), auth));
        const QByteArray bytes = fileBytes();
        QVERIFY(!bytes.isEmpty());
        QVERIFY(!bytes.contains(token.toUtf8()));
        QVERIFY(!bytes.contains(auth.toUtf8()));
        QVERIFY(!bytes.contains(token.toUtf8().toBase64()));
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), token);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_AUTH_DATA"))), auth);
        const QString keyFile = QFileInfo(m_store->filePath()).dir().filePath(QStringLiteral("store.key"));
        QCOMPARE(QFile::permissions(keyFile) & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(m_store->filePath()) & 0x0077, QFileDevice::Permissions());
    }

    void tamperedCredentialReadsAbsent()
    {
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("abc")));
        run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://kept.test")));
        QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        file.insert(QStringLiteral("QEL_TOKEN"), QJsonObject{{QStringLiteral("protected"), QStringLiteral("AAAA")}});
        QFile f(m_store->filePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(file).toJson());
        f.close();
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), QStringLiteral("https://kept.test"));
    }

    void corruptFileIsSetAside()
    {
        QDir().mkpath(QFileInfo(m_store->filePath()).path());
        const QByteArray garbage("{\"QEL_BEST_URL\": \"https://half");
        QFile f(m_store->filePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(garbage);
        f.close();
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), std::nullopt);
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_NET_TEST"), 1)));
        const QDir dir = QFileInfo(m_store->filePath()).dir();
        const QStringList aside = dir.entryList({QStringLiteral("preferences.json.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
        QVERIFY(QJsonDocument::fromJson(fileBytes()).isObject());
        QFile::remove(dir.filePath(aside.first()));
    }

    void writesLeaveTheCallingThreadCoalesced()
    {
        // A routing list's worth of text makes every file write expensive.
        const QString list(200 * 1024, QLatin1Char('z'));
        run(m_store->setString(QStringLiteral("QEL_IPCN"), list));
        QVERIFY(m_store->flush());
        const quint64 before = m_store->diskWritesForTests();
        const int writes = 300;
        for (int i = 0; i < writes; ++i)
            QVERIFY(run(m_store->setInt(QStringLiteral("QEL_N"), i)));
        // Each write completed for its caller; the file is written by the worker, in far fewer
        // goes than there were writes.
        QVERIFY(m_store->writerThreadForTests() != std::thread::id());
        QVERIFY(m_store->writerThreadForTests() != std::this_thread::get_id());
        QVERIFY(m_store->flush());
        const quint64 fileWrites = m_store->diskWritesForTests() - before;
        QVERIFY2(fileWrites >= 1 && fileWrites < quint64(writes) / 2,
                 qPrintable(QStringLiteral("%1 file writes for %2 store writes").arg(fileWrites).arg(writes)));
        // The last values, whole, after a restart.
        reopen();
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_N"))), writes - 1);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_IPCN"))), list);
    }

    void pendingWritesReachTheDiskOnEveryExit_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("return from main") << "exit";
        QTest::newRow("SIGTERM") << "term";
        QTest::newRow("SIGINT") << "int";
    }
    void pendingWritesReachTheDiskOnEveryExit()
    {
        QFETCH(QString, mode);
        const QString helper = qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/store_writer_helper");
        QProcess p;
        p.start(helper, {mode == QLatin1String("exit") ? mode : QStringLiteral("term")});
        QVERIFY(p.waitForStarted());
        if (mode != QLatin1String("exit")) {
            QVERIFY(p.waitForReadyRead(20000));
            QCOMPARE(p.readLine().trimmed(), QByteArray("ready"));
            ::kill(pid_t(p.processId()), mode == QLatin1String("term") ? SIGTERM : SIGINT);
        }
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        const QString last = file.value(QStringLiteral("QEL_LAST")).toString();
        QCOMPARE(last.size(), 4 * 1024 * 1024 + 4);
        QVERIFY(last.endsWith(mode == QLatin1String("exit") ? QLatin1String("exit") : QLatin1String("term")));
    }

    void killedWriterLeavesAWholeStore()
    {
        const QString helper = qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/store_writer_helper");
        for (int round = 0; round < 6; ++round) {
            QProcess p;
            p.start(helper, {});
            QVERIFY(p.waitForStarted());
            // Kill it while it writes, not before its first write (a slow start on a busy machine).
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_store->filePath()), 20000);
            QTest::qWait(150 + QRandomGenerator::global()->bounded(250));
            ::kill(pid_t(p.processId()), SIGKILL);
            QVERIFY(p.waitForFinished(5000));
            const QJsonDocument doc = QJsonDocument::fromJson(fileBytes());
            QVERIFY2(doc.isObject(), "store file is not a whole JSON object after a kill");
            const qint64 counter = doc.object().value(QStringLiteral("QEL_COUNTER")).toInteger(-1);
            QVERIFY(counter >= 0);
            reopen();
            const auto token = run(m_store->getString(QStringLiteral("QEL_TOKEN")));
            QVERIFY(token.has_value());
            QVERIFY(token->startsWith(QStringLiteral("tok-")));
        }
    }
};

QTEST_GUILESS_MAIN(TestSharedPreferences)
#include "tst_shared_preferences.moc"
