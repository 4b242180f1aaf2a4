#include "backend/app_settings.h"
#include "tunnel/plain_fetch.h"

#include "support/await_task.h"
#include "support/devserver_process.h"

#include <QtTest>

// plainFetch against a server that accepts and then goes quiet: the time limit ends the reply
// from inside its own timer, and nothing may be freed under it (this suite also runs under
// AddressSanitizer).
class TestPlainFetch : public QObject
{
    Q_OBJECT

    DevServerProcess m_server;

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_server.clientConfigPath(), &error), qPrintable(error));
    }

    void init()
    {
        m_server.clearFaults();
    }

    void aQuietServerEndsInTheTimeLimit()
    {
        QVERIFY(m_server.injectFault({{"path", "/ip"}, {"mode", "hang"}, {"holdMs", 4000}}) > 0);
        FetchOptions options;
        options.timeoutMs = 300;
        for (int i = 0; i < 3; ++i) {
            QString failure;
            try {
                awaitTask(plainFetch(QUrl(m_server.baseUrl() + QStringLiteral("/ip")), options), 10000);
            } catch (const FetchError &e) {
                failure = QString::fromUtf8(e.what());
            }
            QVERIFY2(failure.contains(QLatin1String("/ip failed")), qPrintable(failure));
        }
        // What Qt still does after the time limit, and the deferred deletions, run here.
        QTest::qWait(200);

        // The server still answers a fetch that is not held back.
        m_server.clearFaults();
        const FetchResult answer = awaitTask(plainFetch(QUrl(m_server.baseUrl() + QStringLiteral("/ip"))));
        QCOMPARE(answer.status, 200);
        QVERIFY(!answer.body.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPlainFetch)
#include "tst_plain_fetch.moc"
