/*
 * Runs tables of URL texts through the UrlPolicy checks, then sends real requests at a local
 * listener to see which ones get as far as a connection. Each _data function fills the rows that
 * the test of the same name fetches. The client tests depend on a running event loop, because
 * replies and incoming connections are both reported through it. Together they pin down a
 * contrast: clients from createManager() refuse plain http, while the one from createForQml() lets
 * it through.
 */
#include "backend/network_access.h"
#include "backend/url_policy.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

// What the app may fetch or open, and that its network clients refuse the rest before any
// connection is made.
class TestNetworkAccess : public QObject
{
    Q_OBJECT

private slots:
    // In these rows whatever may be fetched may also be opened, but not the reverse: plain http is
    // the one case that may be opened and not fetched.
    void urlPolicy_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fetch");
        QTest::addColumn<bool>("open");
        QTest::newRow("https") << "https://dl.test/a/b.png?x=1" << true << true;
        QTest::newRow("https, upper case scheme") << "HTTPS://dl.test/" << true << true;
        QTest::newRow("https with port") << "https://127.0.0.1:8443/ip" << true << true;
        QTest::newRow("http") << "http://dl.test/" << false << true;
        // An https scheme is not enough by itself. With three slashes the host is empty and
        // /etc/passwd is the path, so both answers are no.
        QTest::newRow("https without host") << "https:///etc/passwd" << false << false;
        QTest::newRow("relative path") << "/pay/1" << false << false;
        QTest::newRow("host without scheme") << "dl.test/a" << false << false;
        QTest::newRow("protocol-relative") << "//dl.test/a" << false << false;
        QTest::newRow("file") << "file:///etc/passwd" << false << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false << false;
        QTest::newRow("custom handler") << "ms-msdt:/id PCWDiagnostic" << false << false;
        QTest::newRow("search-ms") << "search-ms:query=x&crumb=location:\\\\evil.test\\s" << false << false;
        QTest::newRow("ftp") << "ftp://dl.test/a" << false << false;
        QTest::newRow("broken") << "https://dl test/" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }

    void urlPolicy()
    {
        QFETCH(QString, text);
        QFETCH(bool, fetch);
        QFETCH(bool, open);
        // The two forms of each rule must agree: the QUrl form answers yes or no, and the text
        // form returns something empty for a refusal. Strict mode keeps QUrl from repairing
        // malformed text before the policy sees it.
        QCOMPARE(UrlPolicy::mayFetch(QUrl(text, QUrl::StrictMode)), fetch);
        QCOMPARE(UrlPolicy::fetchable(text).isEmpty(), !fetch);
        QCOMPARE(UrlPolicy::mayOpen(QUrl(text, QUrl::StrictMode)), open);
        QCOMPARE(UrlPolicy::openable(text).isEmpty(), !open);
    }

    void httpsOrigin_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("origin");
        QTest::newRow("origin") << "https://api.test" << "https://api.test";
        // A lone slash counts as no path and is dropped, while the port stays part of the origin.
        // Anything more, such as /v1 or ?a=1, is refused with an empty result instead of being
        // trimmed off.
        QTest::newRow("trailing slash") << "https://api.test:8443/" << "https://api.test:8443";
        QTest::newRow("spaces") << "  https://api.test \n" << "https://api.test";
        QTest::newRow("http") << "http://api.test" << "";
        QTest::newRow("path") << "https://api.test/v1" << "";
        QTest::newRow("query") << "https://api.test?a=1" << "";
        QTest::newRow("fragment") << "https://api.test#x" << "";
        QTest::newRow("user info") << "https://me@api.test" << "";
        QTest::newRow("no host") << "https://" << "";
        QTest::newRow("text") << "api.test" << "";
    }

    void httpsOrigin()
    {
        QFETCH(QString, text);
        QFETCH(QString, origin);
        QCOMPARE(UrlPolicy::httpsOrigin(text), origin);
    }

    // Whatever a caller passes, a client of the app neither connects to an http address nor
    // reads a local file: the reply fails as an unknown protocol, through its usual signals.
    void clientsFetchOnlyHttps()
    {
        QTcpServer listener;
        // No port is given, so the system picks a free one, and serverPort() is meaningful only
        // after this call.
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTemporaryFile local;
        QVERIFY(local.open());
        local.write("local secret");
        local.flush();
        const QList<QUrl> refused{
            QUrl(QStringLiteral("http://127.0.0.1:%1/ip").arg(listener.serverPort())),
            QUrl::fromLocalFile(local.fileName()),
            QUrl(QStringLiteral("data:text/plain,inline")),
        };
        for (const NetworkAccess::Route route : {NetworkAccess::Route::Direct, NetworkAccess::Route::Backend}) {
            for (const QUrl &url : refused) {
                const NetworkAccess::Manager manager = NetworkAccess::createManager(route);
                const NetworkAccess::Reply reply = NetworkAccess::get(*manager, NetworkAccess::request(url, 2000));
                // The spy is attached after get() has returned, so the wait succeeds only if the
                // refusal is signalled later from the event loop. A client that emitted finished()
                // inside get() would time out here.
                QSignalSpy finished(reply.get(), &QNetworkReply::finished);
                QVERIFY2(finished.wait(5000), qPrintable(url.toString()));
                QCOMPARE(reply->error(), QNetworkReply::ProtocolUnknownError);
                QVERIFY(reply->readAll().isEmpty());
            }
        }
        // The listener notices a connection only while the event loop runs, so a stray attempt
        // gets time to show up before its absence is taken as proof.
        QTest::qWait(100);
        QVERIFY(!listener.hasPendingConnections());
    }

    // The QML engine's client leaves schemes to QML (pictures may be plain http).
    void qmlClientKeepsHttp()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QObject owner;
        QNetworkAccessManager *manager = NetworkAccess::createForQml(&owner);
        const NetworkAccess::Reply reply = NetworkAccess::get(
            *manager, NetworkAccess::request(QUrl(QStringLiteral("http://127.0.0.1:%1/flag.png").arg(listener.serverPort())), 2000));
        // The listener never answers, so an arriving connection shows that http was let through,
        // and the reply must still be running then. A refused request would have finished with an
        // error.
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections(), 5000);
        QVERIFY(reply->isRunning());
    }
};

// A QCoreApplication is enough here, since sockets need its event loop but no display.
QTEST_GUILESS_MAIN(TestNetworkAccess)
#include "tst_network_access.moc"
