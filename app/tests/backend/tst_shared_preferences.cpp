/*
 * Exercises the shared preference store through its awaitable getters and setters, checking both
 * what callers read back and what lands in the JSON file. The tests share one singleton store
 * whose file lies under a temporary data home, so the file and the in-memory state are cleared
 * before a test starts. The usual path is to write, call reopen() and read again, which forces the
 * second read to come from disk. Others edit the file or its key by hand, or start helper programs
 * from the directory named by QEL_BUILD_BIN; those inherit XDG_DATA_HOME and so work on the same
 * profile.
 */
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

// A minimal record for setRecords(), which stores a list of such objects as their toJson() texts.
struct FakeRecord
{
    QString name;
    int n;
    QString toJson() const
    {
        // QJsonObject keeps its keys sorted, so the record "a" with 1 becomes {"n":1,"name":"a"}
        // whatever the order written here.
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("n"), n}})
                .toJson(QJsonDocument::Compact));
    }
};

// Lets the slots, which are plain functions, use a coroutine's result as an ordinary value. It
// takes an rvalue, so a task held in a variable has to be moved in. An exception raised by the
// store has to pass through here for the checks in wrongShapesRaise() to see it.
template <typename T>
T run(QCoro::Task<T> &&t)
{
    return awaitTask(std::move(t));
}

} // namespace

// Qt Test calls the private slots in declaration order, feeds a test the rows of the slot with the
// same name plus "_data", and calls init() before each row as well as before each plain test.
class TestSharedPreferences : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Points at the singleton and is not owned here. It is null until initTestCase() has run.
    SharedPreferencesUtil *m_store = nullptr;

    // The file as it is once every write started so far has reached it.
    QByteArray fileBytes() const
    {
        // Without the flush the bytes could predate a write that its caller already saw succeed. A
        // file that cannot be opened gives empty bytes, which parse to a null document and so fail
        // the callers' content checks.
        m_store->flush();
        QFile f(m_store->filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Drops the in-memory state so the next call reads the file again, like a restart.
    void reopen() { m_store->resetForTests(); }

private slots:
    // The data home and application name are set before the first getInstance(), so that the
    // store's path is worked out from them. The last check guards the user's real preferences:
    // when initTestCase() fails, Qt Test runs none of the tests, and init() gets no chance to
    // delete a file outside the temporary folder.
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        m_store = &SharedPreferencesUtil::getInstance();
        QVERIFY(m_store->filePath().startsWith(m_home.path()));
    }

    // Gives a test an empty store. Only the preference file is removed; the key file beside it
    // stays from one test to the next.
    void init()
    {
        // The last test's writes land first, so they cannot come back after the removal.
        m_store->flush();
        QFile::remove(m_store->filePath());
        // Without this the values of the previous test would still be answered from memory,
        // although their file is gone.
        reopen();
    }

    // A missing text, number or flag reads as nullopt, while a missing map or list reads as an
    // empty container. Callers of the last two therefore cannot tell "absent" from "stored empty".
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
        // This is 2^53 + 1, the smallest positive integer a double cannot hold. If the value
        // passed through a double on its way to the file or back, it would return as
        // 9007199254740992.
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_BIG"), Q_INT64_C(9007199254740993))));
        // False is the telling value for a flag: a getter that mixed up "false" and "not set"
        // would return nullopt and fail below.
        QVERIFY(run(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false)));
        QVERIFY(run(m_store->setMap(QStringLiteral("QEL_USER_INFO"),
                                    QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")},
                                                {QStringLiteral("level"), 2}})));
        // No flush comes first, so dropping the in-memory state must not lose writes that were
        // already reported as done.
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

    // The names carry quotes and non-Latin text because a record is escaped more than once: as its
    // own JSON, as a string inside the array, and again as part of the file.
    void listOfRecordsHoldsJsonTexts()
    {
        QVERIFY(run(m_store->setRecords(QStringLiteral("QEL_SERVER_NODE"),
                                        QList<FakeRecord>{{QStringLiteral("tokyo \"1\""), 1},
                                                          {QStringLiteral("东京"), 2}})));
        const QVariantList list = run(m_store->getList(QStringLiteral("QEL_SERVER_NODE")));
        QCOMPARE(list.size(), 2);
        // Records come back as JSON text and not as maps, so the reader parses each element
        // itself, as the next line does.
        QCOMPARE(list.at(0).typeId(), QMetaType::QString);
        const QJsonObject second = QJsonDocument::fromJson(list.at(1).toString().toUtf8()).object();
        QCOMPARE(second.value(QStringLiteral("name")).toString(), QStringLiteral("东京"));
        QCOMPARE(second.value(QStringLiteral("n")).toInt(), 2);
        // The stored text is itself a JSON array of strings.
        const QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        // The file has to be parsed in two steps: first the outer object, then the text under this
        // key, which gives the array. Its elements are strings that hold JSON once more.
        const QJsonDocument stored =
            QJsonDocument::fromJson(file.value(QStringLiteral("QEL_SERVER_NODE")).toString().toUtf8());
        QVERIFY(stored.isArray());
        QVERIFY(stored.array().at(0).isString());
    }

    // Reading a key as the wrong kind throws PreferenceTypeError instead of returning an empty or
    // converted value. The number 5, for instance, is not accepted as a flag or as text.
    void wrongShapesRaise()
    {
        // setMap() accepts a list too, which puts an array where getMap() expects an object.
        run(m_store->setMap(QStringLiteral("QEL_LIST"), QVariantList{1, 2}));
        run(m_store->setMap(QStringLiteral("QEL_MAP"), QVariantMap{{QStringLiteral("a"), 1}}));
        run(m_store->setString(QStringLiteral("QEL_TEXT"), QStringLiteral("not json")));
        run(m_store->setInt(QStringLiteral("QEL_NUM"), 5));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getMap(QStringLiteral("QEL_LIST"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getList(QStringLiteral("QEL_MAP"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getMap(QStringLiteral("QEL_TEXT"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getString(QStringLiteral("QEL_NUM"))));
        QVERIFY_THROWS_EXCEPTION(PreferenceTypeError, run(m_store->getBool(QStringLiteral("QEL_NUM"))));
        // A bad argument on the writing side is reported differently from a bad read: a bare
        // number gives false and no exception.
        QVERIFY(!run(m_store->setMap(QStringLiteral("QEL_X"), QVariant(5))));
        // A failed read loses nothing.
        QCOMPARE(run(m_store->getList(QStringLiteral("QEL_LIST"))).size(), 2);
    }

    void clearRemovesEverythingButTheMachinesKeys()
    {
        // The desktop proxy setting to put back belongs to the machine, not to the user.
        const QVariantMap desktop{{QStringLiteral("gnome"), QVariantMap{{QStringLiteral("mode"), QStringLiteral("'auto'")}}}};
        run(m_store->setMap(QStringLiteral("QEL_SYSTEM_PROXY_SAVED"), desktop));
        run(m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), 1));
        run(m_store->setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t")));
        run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://x.test")));
        run(m_store->setMap(QStringLiteral("QEL_SELECT_SERVER"), QVariantMap{{QStringLiteral("id"), 3}}));
        QVERIFY(run(m_store->clear()));
        // Reading the file again shows that the keys are gone from disk and not merely from
        // memory.
        reopen();
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_GLOBAL_MODE"))), std::nullopt);
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_AUTO_CONNECT"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), std::nullopt);
        QVERIFY(run(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).isEmpty());
        QCOMPARE(run(m_store->getMap(QStringLiteral("QEL_SYSTEM_PROXY_SAVED"))), desktop);
    }

    // The two rows are mirror images. In the first a capture is on disk and its removal is
    // pending; in the second nothing is on disk and a capture is pending.
    void clearKeepsAPendingChangeToTheMachinesKeys_data()
    {
        QTest::addColumn<bool>("captured");
        QTest::newRow("capture forgotten just before") << false;
        QTest::newRow("capture stored just before") << true;
    }

    void clearKeepsAPendingChangeToTheMachinesKeys()
    {
        // Sign-out right after a disconnect: the put-back's "forget the capture" is still on
        // its way to the file when clear() runs. It must land, or the next start restores a
        // stale capture over the user's current setting.
        QFETCH(bool, captured);
        const QString key = QStringLiteral("QEL_SYSTEM_PROXY_SAVED");
        const QVariantMap before{{QStringLiteral("gnome"), QVariantMap{{QStringLiteral("mode"), QStringLiteral("'none'")}}}};
        const QVariantMap now{{QStringLiteral("gnome"), QVariantMap{{QStringLiteral("mode"), QStringLiteral("'auto'")}}}};
        // Whether clear() meets the write while it is still pending depends on the timing of the
        // writer thread, so one round would prove little.
        for (int round = 0; round < 20; ++round) {
            // Puts the opposite of the expected result on disk first. With captured false the file
            // holds 'none' and the result must be empty; with captured true it holds nothing and
            // the result must be 'auto'. A clear() that kept the file's version would fail in both
            // rows.
            run(m_store->setMap(key, captured ? QVariantMap() : before));
            QVERIFY(m_store->flush());
            // Neither is awaited: they share one pending write.
            m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t"));
            // A QCoro task starts running when it is called, so dropping the returned task does
            // not cancel the write.
            m_store->setMap(key, captured ? now : QVariantMap());
            QVERIFY(run(m_store->clear()));
            reopen();
            QCOMPARE(run(m_store->getMap(key)), captured ? now : QVariantMap());
        }
    }

    void writesApplyInStartOrderWithoutWaiting()
    {
        // The store is not open yet: these wait for the open and must still land in order.
        for (int i = 0; i < 50; ++i) {
            m_store->setInt(QStringLiteral("QEL_N"), i);
            m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("token-%1").arg(i));
        }
        // The read is started after the write of 49 and before the write of 1000, but its result
        // is collected only after both. It must answer with the state at its own place in the
        // order, which is 49.
        auto read = m_store->getInt(QStringLiteral("QEL_N"));
        m_store->setInt(QStringLiteral("QEL_N"), 1000);
        QCOMPARE(run(std::move(read)), 49);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), QStringLiteral("token-49"));
        // The last write was not awaited, yet after a reopen it has to be the value found.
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
        // Catches a token that was merely encoded as base64 and not encrypted.
        QVERIFY(!bytes.contains(token.toUtf8().toBase64()));
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), token);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_AUTH_DATA"))), auth);
        const QString keyFile = QFileInfo(m_store->filePath()).dir().filePath(QStringLiteral("store.key"));
        // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else. A file with
        // mode 0600 leaves nothing under this mask, while 0644 would leave 0x0044 and fail.
        QCOMPARE(QFile::permissions(keyFile) & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(m_store->filePath()) & 0x0077, QFileDevice::Permissions());
    }

    // A credential that cannot be opened counts as missing: the read gives nullopt without an
    // exception, and the other keys in the file stay readable.
    void tamperedCredentialReadsAbsent()
    {
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("abc")));
        run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://kept.test")));
        // fileBytes() flushes first, so no pending write of the store can overwrite the edit made
        // below.
        QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        // Keeps the shape of a sealed value but replaces its content, so it is the opening that
        // fails and not the JSON parsing.
        file.insert(QStringLiteral("QEL_TOKEN"), QJsonObject{{QStringLiteral("protected"), QStringLiteral("AAAA")}});
        QFile f(m_store->filePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(file).toJson());
        f.close();
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), QStringLiteral("https://kept.test"));
    }

    // A credential sealed under a key this run does not have (the keyring's, not handed over in
    // time) is written back as it was when other keys change, and opens again with its key.
    void sealedValueNoKeyOpensIsKept()
    {
        run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-kept-81")));
        QVERIFY(m_store->flush());
        const QString keyFile = QFileInfo(m_store->filePath()).dir().filePath(QStringLiteral("store.key"));
        QFile original(keyFile);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray originalKey = original.readAll();
        original.close();
        auto writeKey = [&](const QByteArray &bytes) {
            QFile f(keyFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        };
        // A different key of 32 bytes in base64 text, so that the token on disk no longer matches
        // the key in use.
        writeKey(QByteArray(32, 'k').toBase64());
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        // Changing other keys forces the file to be rewritten while the token cannot be read. Had
        // the store treated "cannot open" as "not there", this rewrite would drop the token for
        // good.
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_BEST_URL"), QStringLiteral("https://other.test"))));
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_AUTH_DATA"), QStringLiteral("auth-under-k"))));
        // The writes made under the replacement key must be finished before the key file changes
        // back.
        QVERIFY(m_store->flush());
        writeKey(originalKey);
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), QStringLiteral("tok-kept-81"));
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), QStringLiteral("https://other.test"));
    }

    // A credential write reports its own file write: the store's folder turned into a file makes
    // every write fail, and the very first credential write after that says so.
    void credentialWriteReportsItsOwnDiskWrite()
    {
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t1"))));
        QVERIFY(m_store->flush());
        const QString dir = QFileInfo(m_store->filePath()).path();
        // With a plain file where the folder should be, no path below it can be created. Unlike
        // removed permissions, this also stops root.
        QVERIFY(QDir().rename(dir, dir + QStringLiteral(".away")));
        {
            QFile blocker(dir);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        // The results are kept and checked only after the folder is back. A failing QVERIFY leaves
        // the function at once, and the later tests would then find a file where their folder
        // belongs.
        const bool token = run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t2")));
        const bool auth = run(m_store->setString(QStringLiteral("QEL_AUTH_DATA"), QStringLiteral("a2")));
        const bool cleared = run(m_store->clear());
        QVERIFY(QFile::remove(dir));
        QVERIFY(QDir().rename(dir + QStringLiteral(".away"), dir));
        QVERIFY(!token);
        QVERIFY(!auth);
        QVERIFY(!cleared);
        // The earlier failures must not stick: once the folder is usable again, a write succeeds
        // and survives a reopen.
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("t3"))));
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), QStringLiteral("t3"));
    }

    // Two programs on one profile (the window and qel-cli): each writes only what it changed, so
    // neither puts back the other's sign-in, node or mode.
    void programsSharingTheProfileKeepEachOthersWrites()
    {
        const QString probe = qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/store_probe");
        // These values are now both on disk and in this process's memory, which is what makes a
        // careless later write able to bring them back.
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("window-token"))));
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_SELECT_NODE"), QStringLiteral("window-node"))));
        QVERIFY(m_store->flush());
        // Each change is made by a separate process that has ended before the next starts, so the
        // file already holds them all when this process writes again.
        for (const auto &[key, value] : {std::pair{"QEL_TOKEN", "cli-token"}, std::pair{"QEL_SELECT_NODE", "cli-node"},
                                          std::pair{"QEL_MODE", "global"}}) {
            QProcess p;
            p.start(probe, {QStringLiteral("set"), QLatin1String(key), QLatin1String(value)});
            QVERIFY(p.waitForFinished(30000));
            QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        }
        // The window goes on writing what it writes.
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_NET_TEST"), 1)));
        QVERIFY(run(m_store->setString(QStringLiteral("QEL_AUTH_DATA"), QStringLiteral("window-auth"))));
        QVERIFY(m_store->flush());
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_TOKEN"))), QStringLiteral("cli-token"));
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_SELECT_NODE"))), QStringLiteral("cli-node"));
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_MODE"))), QStringLiteral("global"));
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_NET_TEST"))), 1);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_AUTH_DATA"))), QStringLiteral("window-auth"));
    }

    // A store file that is there but cannot be read stops the program with one line naming it,
    // and nothing is written over it. (As root, a folder in the file's place is what cannot be
    // read.)
    void unreadableStoreStopsTheProgram_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("store_probe set") << "store_probe" << QStringList{QStringLiteral("set"), QStringLiteral("QEL_N"), QStringLiteral("1")};
        QTest::newRow("qel-cli status") << "qel-cli" << QStringList{QStringLiteral("status")};
    }
    // The folder is removed before any result is checked. If a check failed earlier, the folder
    // would stay in place of the store file, and init() could not clear it, since QFile::remove()
    // does not delete folders.
    void unreadableStoreStopsTheProgram()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        m_store->flush();
        QVERIFY(QDir().mkpath(m_store->filePath()));
        // A file inside the folder shows whether the program replaced or emptied what it could not
        // read.
        const QString marker = m_store->filePath() + QStringLiteral("/inside");
        QFile(marker).open(QIODevice::WriteOnly);
        QProcess p;
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + u'/' + program, args);
        QVERIFY(p.waitForFinished(30000));
        const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
        const bool intact = QFileInfo(m_store->filePath()).isDir() && QFile::exists(marker);
        QDir(m_store->filePath()).removeRecursively();
        // A normal exit with code 2 tells a deliberate stop from a crash.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        // Other lines on stderr are tolerated, but exactly one may carry this message, and it has
        // to name the path.
        const QStringList said = err.split(u'\n').filter(QStringLiteral("cannot read the preference store"));
        QVERIFY2(said.size() == 1 && said.first().contains(m_store->filePath()), qPrintable(err));
        QVERIFY(intact);
    }

    void corruptFileIsSetAside()
    {
        QDir().mkpath(QFileInfo(m_store->filePath()).path());
        // Cut off inside a string, as by an interrupted write, so the text is not valid JSON.
        const QByteArray garbage("{\"QEL_BEST_URL\": \"https://half");
        QFile f(m_store->filePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(garbage);
        f.close();
        reopen();
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_BEST_URL"))), std::nullopt);
        // The store has to remain usable after setting the damaged file aside, and this write
        // creates the new one that is parsed further down.
        QVERIFY(run(m_store->setInt(QStringLiteral("QEL_NET_TEST"), 1)));
        const QDir dir = QFileInfo(m_store->filePath()).dir();
        // The bytes are compared below because the copy must keep the damaged content exactly, for
        // whoever wants to recover something from it.
        const QStringList aside = dir.entryList({QStringLiteral("preferences.json.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
        QVERIFY(QJsonDocument::fromJson(fileBytes()).isObject());
        // init() removes only the store file itself, so the copy has to be deleted here.
        QFile::remove(dir.filePath(aside.first()));
    }

    void writesLeaveTheCallingThreadCoalesced()
    {
        // A routing list's worth of text makes every file write expensive.
        const QString list(200 * 1024, QLatin1Char('z'));
        run(m_store->setString(QStringLiteral("QEL_IPCN"), list));
        QVERIFY(m_store->flush());
        // Taken after the flush, so that writing the long text is not counted among the writes
        // measured below.
        const quint64 before = m_store->diskWritesForTests();
        const int writes = 300;
        for (int i = 0; i < writes; ++i)
            QVERIFY(run(m_store->setInt(QStringLiteral("QEL_N"), i)));
        // Each write completed for its caller; the file is written by the worker, in far fewer
        // goes than there were writes.
        QVERIFY(m_store->writerThreadForTests() != std::thread::id());
        // A default thread id means that no writer is running. The writer must exist and must also
        // differ from the calling thread, or the file work would block the caller.
        QVERIFY(m_store->writerThreadForTests() != std::this_thread::get_id());
        QVERIFY(m_store->flush());
        const quint64 fileWrites = m_store->diskWritesForTests() - before;
        // With 300 store writes the file may be written 1 to 149 times. Zero would mean that
        // nothing was saved, and 150 or more that the writes were hardly merged.
        QVERIFY2(fileWrites >= 1 && fileWrites < quint64(writes) / 2,
                 qPrintable(QStringLiteral("%1 file writes for %2 store writes").arg(fileWrites).arg(writes)));
        // The last values, whole, after a restart.
        reopen();
        QCOMPARE(run(m_store->getInt(QStringLiteral("QEL_N"))), writes - 1);
        QCOMPARE(run(m_store->getString(QStringLiteral("QEL_IPCN"))), list);
    }

    // Stopping the writer must not be final: a write that comes later starts a new thread and
    // reaches the file like any other.
    void writerStopsAtExitAndALaterWriteStartsItAgain()
    {
        const QString key = QStringLiteral("QEL_N");
        QVERIFY(run(m_store->setInt(key, 1)));
        QVERIFY(m_store->writerThreadForTests() != std::thread::id());
        // What the exit handler does: the write is on disk and no thread of the store is left.
        QVERIFY(m_store->flushAndStopWriter());
        // Checked before anything else touches the store, since a later write brings the thread
        // back.
        QVERIFY(m_store->writerThreadForTests() == std::thread::id());
        QCOMPARE(QJsonDocument::fromJson(fileBytes()).object().value(key).toInteger(), 1);
        QVERIFY(run(m_store->setInt(key, 2)));
        QVERIFY(m_store->writerThreadForTests() != std::thread::id());
        QCOMPARE(QJsonDocument::fromJson(fileBytes()).object().value(key).toInteger(), 2);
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
        // The helper is given just "exit" or "term". The SIGINT row also passes "term" and differs
        // only in the signal sent, which is why its stored text ends in "term" too.
        p.start(helper, {mode == QLatin1String("exit") ? mode : QStringLiteral("term")});
        QVERIFY(p.waitForStarted());
        if (mode != QLatin1String("exit")) {
            // The signal is held back until the helper reports that it is ready, so it does not
            // strike during startup.
            QVERIFY(p.waitForReadyRead(20000));
            QCOMPARE(p.readLine().trimmed(), QByteArray("ready"));
            ::kill(pid_t(p.processId()), mode == QLatin1String("term") ? SIGTERM : SIGINT);
        }
        QVERIFY(p.waitForFinished(20000));
        // QProcess reports a process ended by a signal as CrashExit. This check therefore requires
        // the helper to turn SIGTERM and SIGINT into an ordinary exit.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject file = QJsonDocument::fromJson(fileBytes()).object();
        const QString last = file.value(QStringLiteral("QEL_LAST")).toString();
        // 4 MiB of text plus the four letters of "exit" or "term", 4194308 characters in all. The
        // size makes the last write slow enough to matter, and a lost ending would show in both
        // checks.
        QCOMPARE(last.size(), 4 * 1024 * 1024 + 4);
        QVERIFY(last.endsWith(mode == QLatin1String("exit") ? QLatin1String("exit") : QLatin1String("term")));
    }

    // SIGKILL cannot be handled, so nothing is flushed at the end. The newest changes may be lost,
    // but the file has to be a complete JSON object whatever moment the kill hits.
    void killedWriterLeavesAWholeStore()
    {
        const QString helper = qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/store_writer_helper");
        for (int round = 0; round < 6; ++round) {
            QProcess p;
            p.start(helper, {});
            QVERIFY(p.waitForStarted());
            // Kill it while it writes, not before its first write (a slow start on a busy machine).
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_store->filePath()), 20000);
            // Waits 150 to 399 ms, so that the rounds interrupt the helper at different points of
            // its work.
            QTest::qWait(150 + QRandomGenerator::global()->bounded(250));
            ::kill(pid_t(p.processId()), SIGKILL);
            QVERIFY(p.waitForFinished(5000));
            const QJsonDocument doc = QJsonDocument::fromJson(fileBytes());
            QVERIFY2(doc.isObject(), "store file is not a whole JSON object after a kill");
            // The default of -1 covers a missing or non-numeric counter, which the next check then
            // rejects.
            const qint64 counter = doc.object().value(QStringLiteral("QEL_COUNTER")).toInteger(-1);
            QVERIFY(counter >= 0);
            // Drops what this process read in an earlier round, so that the token comes from the
            // file just left behind.
            reopen();
            const auto token = run(m_store->getString(QStringLiteral("QEL_TOKEN")));
            // The token is a credential, so reading it back also requires that the sealed value
            // and the key still fit together after the kill.
            QVERIFY(token.has_value());
            QVERIFY(token->startsWith(QStringLiteral("tok-")));
        }
    }
};

// Provides a QCoreApplication and its event loop without needing a display.
QTEST_GUILESS_MAIN(TestSharedPreferences)
#include "tst_shared_preferences.moc"
