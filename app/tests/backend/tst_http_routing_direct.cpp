// The API client made while the process does not count as inside mainland China: it connects
// directly, and stays direct when the flag turns true later.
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

    void staysDirectWhenTheFlagTurnsTrue()
    {
        // A listener on the proxy port records whether anything connects to it.
        SocksTap tap(0);
        qel::setApiProxyPort(tap.port());
        const QString base = AppSettings::instance().mainlandBaseUrl;
        QVERIFY(HttpUtil::isSuccess(get(base + QStringLiteral("/notice/list"))));
        QVERIFY(!HttpUtil::_getInstance().viaProxy());

        qel::setInChina(true);
        QVERIFY(HttpUtil::isSuccess(get(base + QStringLiteral("/notice/list"))));
        // A fresh connection too (another origin of the same server).
        QVERIFY(HttpUtil::isSuccess(get(AppSettings::instance().backupBaseUrl + QStringLiteral("/notice/list"))));
        QVERIFY(!HttpUtil::_getInstance().viaProxy());
        QCOMPARE(tap.connectionCount(), 0);
        QCOMPARE(m_dev.requests(QStringLiteral("/notice/list")).size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestHttpRoutingDirect)
#include "tst_http_routing_direct.moc"
