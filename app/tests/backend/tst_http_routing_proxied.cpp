// The API client while the process counts as inside mainland China: every connection goes
// through the local SOCKS5 port (here microsocks behind a recording tap), named by host.
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"

#include <QTemporaryDir>
#include <QtTest>

#include "socks_tap.h"
#include "support/await_task.h"
#include "support/devserver_process.h"

class TestHttpRoutingProxied : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    MicroSocks m_socks;
    std::unique_ptr<SocksTap> m_tap;
    QString m_base; // the devserver by name

    QVariant get(const QString &url) { return awaitTask(HttpUtil::_getInstance().get(url), 40000); }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        // The client profile names the service by host name, as the real one does.
        QVERIFY2(m_dev.start({QStringLiteral("--api-host"), QStringLiteral("localhost")}),
                 qPrintable(m_dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_dev.clientConfigPath(), &error), qPrintable(error));
        m_base = AppSettings::instance().mainlandBaseUrl;
        QVERIFY(m_base.startsWith(QLatin1String("https://localhost:")));
        qel::setBaseUrl(m_base);

        QVERIFY(m_socks.start());
        m_tap = std::make_unique<SocksTap>(m_socks.port());
        qel::setApiProxyPort(m_tap->port());
        qel::setInChina(true);
        QVERIFY(HttpUtil::_getInstance().viaProxy());
    }

    void connectsThroughTheProxyByName()
    {
        QVERIFY(HttpUtil::isSuccess(get(m_base + QStringLiteral("/notice/list"))));
        QCOMPARE(m_tap->connectionCount(), 1);
        const SocksTap::Connect c = m_tap->connects().first();
        QCOMPARE(c.atyp, 3); // a host name, resolved by the proxy
        QCOMPARE(c.host, QByteArray("localhost"));
        QCOMPARE(c.port, m_dev.port(QStringLiteral("main")));
        QVERIFY(c.methods >= 1);
        QCOMPARE(m_dev.requests(QStringLiteral("/notice/list")).size(), 1);
    }

    void literalAddressGoesAsAddress()
    {
        const int before = m_tap->connectionCount();
        QVERIFY(HttpUtil::isSuccess(get(m_dev.baseUrl() + QStringLiteral("/notice/list"))));
        QCOMPARE(m_tap->connectionCount(), before + 1);
        const SocksTap::Connect c = m_tap->connects().last();
        QCOMPARE(c.atyp, 1);
        QCOMPARE(c.host, QByteArray("127.0.0.1"));
    }

    void portIsReadForEachConnection()
    {
        // The connection controller moves apiProxyPort; the next connection follows it.
        SocksTap second(m_socks.port());
        qel::setApiProxyPort(second.port());
        QVERIFY(HttpUtil::isSuccess(get(m_base + QStringLiteral("/notice/list"))));
        QCOMPARE(second.connectionCount(), 1);
        QCOMPARE(second.connects().first().host, QByteArray("localhost"));

        // Nothing on the port: the call fails, there is no direct fallback.
        qel::setApiProxyPort(unusedLoopbackPort());
        QCOMPARE(get(m_base + QStringLiteral("/notice/list")), QVariant(QStringLiteral("{}")));
        qel::setApiProxyPort(m_tap->port());
    }

    void flagTurningFalseGoesDirect()
    {
        // Detection that finds the client outside moves the route off the port.
        qel::setInChina(false);
        QVERIFY(!HttpUtil::_getInstance().viaProxy());
        qel::setApiProxyPort(unusedLoopbackPort());
        QVERIFY(HttpUtil::isSuccess(get(m_base + QStringLiteral("/notice/list"))));
        qel::setInChina(true);
        QCOMPARE(get(m_base + QStringLiteral("/notice/list")), QVariant(QStringLiteral("{}")));
        qel::setApiProxyPort(m_tap->port());
    }
};

QTEST_GUILESS_MAIN(TestHttpRoutingProxied)
#include "tst_http_routing_proxied.moc"
