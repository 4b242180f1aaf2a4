// The API client made while the process does not count as inside mainland China: it connects
// directly, and its route follows region detection when that moves the flag later (the window's
// first calls race detection, whose default is "outside").
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"

#include <QTemporaryDir>
#include <QtTest>

#include "socks_tap.h"
#include "support/await_task.h"
#include "support/devserver_process.h"

class TestHttpRoutingDirect : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;

    QVariant get(const QString &url) { return awaitTask(HttpUtil::_getInstance().get(url), 40000); }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        QVERIFY2(m_dev.start({QStringLiteral("--api-host"), QStringLiteral("localhost")}),
                 qPrintable(m_dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_dev.clientConfigPath(), &error), qPrintable(error));
        qel::setInChina(false);
    }

    void followsTheRegionFlag()
    {
        // microsocks behind a recording tap on the proxy port.
        MicroSocks socks;
        QVERIFY(socks.start());
        SocksTap tap(socks.port());
        qel::setApiProxyPort(tap.port());
        const QString base = AppSettings::instance().mainlandBaseUrl;
        QVERIFY(HttpUtil::isSuccess(get(base + QStringLiteral("/notice/list"))));
        QVERIFY(!HttpUtil::_getInstance().viaProxy());
        QCOMPARE(tap.connectionCount(), 0);

        // Detection finds the client inside mainland China: the next call goes through the port,
        // although a direct connection to the same origin is still open.
        qel::setInChina(true);
        QVERIFY(HttpUtil::_getInstance().viaProxy());
        QVERIFY(HttpUtil::isSuccess(get(base + QStringLiteral("/notice/list"))));
        QCOMPARE(tap.connectionCount(), 1);
        QCOMPARE(tap.connects().first().host, QByteArray("localhost"));

        // And back: outside again, direct again.
        qel::setInChina(false);
        QVERIFY(HttpUtil::isSuccess(get(AppSettings::instance().backupBaseUrl + QStringLiteral("/notice/list"))));
        QVERIFY(HttpUtil::isSuccess(get(base + QStringLiteral("/notice/list"))));
        QCOMPARE(tap.connectionCount(), 1);
        QCOMPARE(m_dev.requests(QStringLiteral("/notice/list")).size(), 4);
    }
};

QTEST_GUILESS_MAIN(TestHttpRoutingDirect)
#include "tst_http_routing_direct.moc"
