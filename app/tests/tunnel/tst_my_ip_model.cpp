#include "backend/app_settings.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/routing_lists.h"

#include "support/await_task.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Region detection against the devserver: its download host, its what-is-my-IP services and
// faults injected into both.
class TestMyIpModel : public QObject
{
    Q_OBJECT

    DevServerProcess m_server;
    QTemporaryDir m_home;
    // The singleton, not owned here; null until initTestCase() has set the data path and the
    // application name.
    SharedPreferencesUtil *m_store = nullptr;

    // Waits for the asynchronous read to end. A key that is not in the store gives nullopt, which
    // differs from a stored empty string.
    std::optional<QString> stored(const char *key)
    {
        return awaitTask(m_store->getString(QLatin1String(key)));
    }

    // The body passes through a QString, so it has to be valid UTF-8. A QVERIFY that fails in here
    // returns from this helper only: the test is marked as failed, but its remaining lines still
    // run.
    void serve(const QString &path, const QByteArray &body, int status = 200, const QString &origin = QStringLiteral("main"))
    {
        QVERIFY(m_server.injectFault({{"path", path}, {"mode", "status"}, {"status", status},
                                      {"body", QString::fromUtf8(body)}, {"origin", origin}}) > 0);
    }

private slots:
    // The order counts: the data directory and application name are set before the store singleton
    // is fetched, and the server is started before its client config is loaded.
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_server.clientConfigPath(), &error), qPrintable(error));
        m_store = &SharedPreferencesUtil::getInstance();
    }

    void init()
    {
        m_server.clearFaults();
        m_server.clearRequests();
        // Flushed before the file is removed, so that a write left over from the last test does
        // not bring it back.
        m_store->flush();
        QFile::remove(m_store->filePath());
        m_store->resetForTests();
        // Starting from false means that a later check for true shows the run itself set the flag.
        qel::setInChina(false);
    }

    void verdictFromTheAddress_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("inside");
        QTest::newRow("mainland v4, trailing line break") << "1.0.1.5\n" << true;
        QTest::newRow("public resolver") << "8.8.8.8" << false;
        QTest::newRow("mainland v6") << "2001:250:1::1\r\n" << true;
        QTest::newRow("overseas v6") << "2606:4700::1111" << false;
        QTest::newRow("empty answer counts as inside") << "" << true;
    }

    void verdictFromTheAddress()
    {
        QFETCH(QString, answer);
        QFETCH(bool, inside);
        // Serving the built-in list ties the verdict to known blocks instead of the devserver's
        // own file.
        serve(QStringLiteral("/appfile/ipcn_c.txt"), RoutingLists::builtinIpcn().toUtf8());
        m_server.setMyIp(answer);
        MyIpModel model;
        QCOMPARE(awaitTask(model.getIPInfo()), inside);
        QCOMPARE(qel::inChina(), inside);
        QCOMPARE(awaitTask(m_store->getBool(QStringLiteral("QEL_IS_CNIP"))), inside);
        QCOMPARE(model.myIp(), answer.trimmed());
        QCOMPARE(stored("QEL_IPCN"), RoutingLists::builtinIpcn());
        // The lists and the relay endpoints are stored without their line breaks.
        QCOMPARE(stored("QEL_OS_DOMAIN_KEYS"), QStringLiteral("google;youtube;github;wikipedia"));
        QCOMPARE(stored("QEL_CN_DOMAINS"), QStringLiteral("baidu.com;qq.com;taobao.com;bilibili.com"));
        QCOMPARE(stored("QEL_CN_DOMAIN_KEYS"), QStringLiteral("baidu;taobao;alipay;bilibili"));
        // value_or() turns a missing key into a string without a colon, so the check fails instead
        // of reading an empty optional.
        QVERIFY(stored("QEL_SEVER_NODE_PROXY").value_or(QString()).contains(QLatin1Char(':')));
        QVERIFY(stored("QEL_SEVER_NODES_PROXY_B").has_value());
        QVERIFY(!model.serverNode().isEmpty());
    }

    void shortListIsNotStored()
    {
        serve(QStringLiteral("/appfile/ipcn_c.txt"), "1.0.1.0/24");
        m_server.setMyIp(QStringLiteral("1.0.1.5"));
        MyIpModel model;
        // The second download is used as it is, without being stored.
        QVERIFY(awaitTask(model.getIPInfo()));
        QCOMPARE(stored("QEL_IPCN"), std::nullopt);
        QCOMPARE(model.ipcn(), QStringLiteral("1.0.1.0/24"));

        // A stored list wins over a short download.
        awaitTask(m_store->setString(QStringLiteral("QEL_IPCN"), QStringLiteral("9.9.9.0/24")));
        m_server.setMyIp(QStringLiteral("9.9.9.9"));
        QVERIFY(awaitTask(model.getIPInfo()));
        QCOMPARE(model.ipcn(), QStringLiteral("9.9.9.0/24"));
    }

    void fallbackServiceOnOther2xx()
    {
        serve(QStringLiteral("/appfile/ipcn_c.txt"), RoutingLists::builtinIpcn().toUtf8());
        // The fault is bound to one origin, so the second service still answers 8.8.8.8. The false
        // verdict proves that answer was used, since a failure would give true. A 503 from the
        // first service is a failure instead, see failuresCountAsInside().
        serve(QStringLiteral("/ip"), "", 204, QStringLiteral("main"));
        m_server.setMyIp(QStringLiteral("8.8.8.8"));
        MyIpModel model;
        QVERIFY(!awaitTask(model.getIPInfo()));
        QCOMPARE(m_server.requests(QStringLiteral("/ip")).size(), 2);
    }

    void failuresCountAsInside_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("origin");
        QTest::newRow("what-is-my-IP down") << "/ip" << 503 << "main";
        QTest::newRow("list download refused") << "/appfile/ipcn_c.txt" << 404 << "main";
        QTest::newRow("relay list fails") << "/appfile/severnode.txt" << 500 << "main";
    }

    void failuresCountAsInside()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, origin);
        // A false stored by an earlier run must not win over the failure: the verdict is still
        // true.
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        serve(path, "down", status, origin);
        m_server.setMyIp(QStringLiteral("8.8.8.8"));
        LogCapture logs;
        MyIpModel model;
        QVERIFY(awaitTask(model.getIPInfo()));
        QVERIFY(qel::inChina());
        QVERIFY(logs.contains(QStringLiteral("getIPInfo error:")));
    }

    void brokenDownloadsAreFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body"); // empty: the real file, cut off halfway
        QString notCidr = RoutingLists::builtinIpcn();
        notCidr.replace(QStringLiteral(";1.0.8.0/21;"), QStringLiteral(";1.0.8.;"));
        QTest::newRow("mainland list cut off") << "/appfile/ipcn_c.txt" << QByteArray();
        QTest::newRow("mainland list with a broken block") << "/appfile/ipcn_c.txt" << notCidr.toUtf8();
        // 6 + 2000 + 7 = 2013 bytes, far more than the 10 of the list in shortListIsNotStored(),
        // which is not treated as a failure.
        QTest::newRow("mainland list is a page") << "/appfile/ipcn_c.txt"
                                                 << "<html>" + QByteArray(2000, 'x') + "</html>";
        QTest::newRow("domain file cut off") << "/appfile/domains.txt" << QByteArray();
        QTest::newRow("relay list cut off") << "/appfile/severnode.txt" << QByteArray();
    }
    void brokenDownloadsAreFailures()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        const QString kept = QStringLiteral("9.9.9.0/24");
        awaitTask(m_store->setString(QStringLiteral("QEL_IPCN"), kept));
        // An empty body picks the truncate fault; passed to serve(), it would give an empty file,
        // not one cut off halfway.
        if (body.isEmpty())
            QVERIFY(m_server.injectFault({{"path", path}, {"mode", "truncate"}}) > 0);
        else
            serve(path, body);
        m_server.setMyIp(QStringLiteral("8.8.8.8"));
        LogCapture logs;
        MyIpModel model;
        // A failed run: counted as inside, and nothing of the broken file stored.
        QVERIFY(awaitTask(model.getIPInfo()));
        QVERIFY(qel::inChina());
        QVERIFY(logs.contains(QStringLiteral("getIPInfo error:")));
        if (path.endsWith(QLatin1String("ipcn_c.txt")))
            QCOMPARE(stored("QEL_IPCN"), kept);
        else
            QVERIFY(isCidrList(stored("QEL_IPCN").value_or(QString())));
        if (path.endsWith(QLatin1String("domains.txt")))
            QCOMPARE(stored("QEL_OS_DOMAINS"), std::nullopt);
        // Holds in each row, whether the relay list is cut off itself or another file ends the
        // run.
        QCOMPARE(stored("QEL_SEVER_NODE_PROXY"), std::nullopt);
    }

    void oneDetectionAtATime()
    {
        // The first download is held back: later calls join the run in flight.
        QVERIFY(m_server.injectFault({{"path", "/appfile/ipcn_c.txt"}, {"mode", "hang"}, {"holdMs", 1500},
                                      {"answerAfterHold", true}, {"times", 1}}) > 0);
        m_server.setMyIp(QStringLiteral("1.0.1.5"));
        MyIpModel model;
        auto first = model.getIPInfo();
        // Long enough for the first request to reach its 1500 ms hold, so the next two calls find
        // a run in flight. The fault applies once, which leaves the later run undelayed.
        QTest::qWait(200);
        auto second = model.getIPInfo();
        auto third = model.getIPInfo();
        QVERIFY(awaitTask(std::move(third)));
        QVERIFY(awaitTask(std::move(first)));
        QVERIFY(awaitTask(std::move(second)));
        QCOMPARE(m_server.requests(QStringLiteral("/appfile/ipcn_c.txt")).size(), 1);
        QCOMPARE(m_server.requests(QStringLiteral("/ip")).size(), 1);
        // Once it has ended, a call runs again.
        m_server.setMyIp(QStringLiteral("8.8.8.8"));
        // False can only come from the new address, so this is a fresh run and not the joined
        // result handed out again.
        QVERIFY(!awaitTask(model.getIPInfo()));
        QCOMPARE(m_server.requests(QStringLiteral("/appfile/ipcn_c.txt")).size(), 2);
    }

    void domainFileWithTwoFields()
    {
        serve(QStringLiteral("/appfile/ipcn_c.txt"), RoutingLists::builtinIpcn().toUtf8());
        serve(QStringLiteral("/appfile/domains.txt"), "a.example;b.example\r\n|kw1;kw2\n");
        m_server.setMyIp(QStringLiteral("8.8.8.8"));
        MyIpModel model;
        QVERIFY(awaitTask(model.getIPInfo()));
        QVERIFY(qel::inChina());
        // The fields before the missing one were stored, the verdict too.
        QCOMPARE(stored("QEL_OS_DOMAINS"), QStringLiteral("a.example;b.example"));
        QCOMPARE(stored("QEL_OS_DOMAIN_KEYS"), QStringLiteral("kw1;kw2"));
        QCOMPARE(stored("QEL_CN_DOMAINS"), std::nullopt);
        QCOMPARE(awaitTask(m_store->getBool(QStringLiteral("QEL_IS_CNIP"))), false);
    }
};

QTEST_GUILESS_MAIN(TestMyIpModel)
#include "tst_my_ip_model.moc"
