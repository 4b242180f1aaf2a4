/*
 * Times TLS handshakes against listeners on the loopback address and checks how an answer, a
 * silence and a refusal are reported. initTestCase() has the openssl tool make a certificate for
 * node.test and starts two servers; clientTls() trusts that certificate alone, and local()
 * supplies the name that goes with it. The server callbacks run on the event loop of the test's
 * own thread while a test waits, so the byte count they share needs no lock. The remaining tests
 * use no server: they check which address, port and TLS name a node yields, and how a result is
 * worded.
 */
#include "tunnel/node_latency.h"
#include "tunnel/server_entity.h"

#include "support/await_task.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

// Handshake times against local listeners: one that completes TLS, one that accepts and never
// answers, and a port where nothing listens.
class TestNodeLatency : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QSslCertificate m_cert;
    QSslKey m_key;
    QSslServer m_answering;
    QTcpServer m_silent;
    QList<QTcpSocket *> m_silentHeld;
    int m_silentOpen = 0;
    int m_silentMaxOpen = 0;
    qint64 m_appBytes = 0; // anything the client sent after its handshake

    // Puts the self-signed test certificate in place of the system's authorities, so a handshake
    // verifies against it and nothing else.
    QSslConfiguration clientTls() const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({m_cert});
        return tls;
    }

    // Connects by address but asks for node.test, the name in the certificate; without it the name
    // check would fail.
    static NodeLatency::Target local(quint16 port) { return {QStringLiteral("127.0.0.1"), port, QStringLiteral("node.test")}; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString key = m_dir.filePath(QStringLiteral("key.pem")), cert = m_dir.filePath(QStringLiteral("cert.pem"));
        QProcess openssl;
        // Needs openssl on the PATH. -nodes leaves the key file unencrypted, as QSslKey is given
        // no passphrase below. The name is also put in subjectAltName, where TLS clients look for
        // it. Two days of validity are plenty for a certificate made anew on each run.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=node.test"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:node.test"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        QVERIFY(openssl.waitForFinished(20000) && openssl.exitCode() == 0);
        QFile cf(cert), kf(key);
        QVERIFY(cf.open(QIODevice::ReadOnly) && kf.open(QIODevice::ReadOnly));
        m_cert = QSslCertificate(cf.readAll());
        // The algorithm must match the "ec" key requested above, or the key comes out null.
        m_key = QSslKey(kf.readAll(), QSsl::Ec);
        QVERIFY(!m_cert.isNull() && !m_key.isNull());

        QSslConfiguration server = QSslConfiguration::defaultConfiguration();
        server.setLocalCertificate(m_cert);
        server.setPrivateKey(m_key);
        server.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_answering.setSslConfiguration(server);
        // A QSslServer queues a connection once its handshake is done, so the bytes counted here
        // are application data. The loop empties the queue, as more than one connection may be
        // waiting.
        connect(&m_answering, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *s = m_answering.nextPendingConnection()) {
                connect(s, &QIODevice::readyRead, s, [this, s] { m_appBytes += s->readAll().size(); });
                connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        // No port is given, so the system picks a free one and the tests ask for it with
        // serverPort().
        QVERIFY(m_answering.listen(QHostAddress::LocalHost));

        // Accepts at TCP level and never writes, so the client's TLS hello stays unanswered until
        // the client gives up.
        connect(&m_silent, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_silent.nextPendingConnection()) {
                m_silentMaxOpen = std::max(m_silentMaxOpen, ++m_silentOpen);
                connect(s, &QAbstractSocket::disconnected, this, [this, s] {
                    --m_silentOpen;
                    s->deleteLater();
                });
            }
        });
        QVERIFY(m_silent.listen(QHostAddress::LocalHost));
    }

    void answeringSilentAndClosed()
    {
        const auto answered = awaitTask(NodeLatency::measure(local(m_answering.serverPort()), clientTls()));
        QVERIFY(answered);
        QVERIFY(*answered >= 0 && *answered < NodeLatency::kLimitMs);
        // Only the handshake: nothing after it reaches the node.
        QTest::qWait(200);
        QCOMPARE(m_appBytes, qint64(0));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!awaitTask(NodeLatency::measure(local(m_silent.serverPort()), clientTls(), 600)));
        // The limit passed in is 600 ms: the lower bound leaves 50 ms for a timer that fires
        // early, the upper one allows for a slow machine.
        QVERIFY2(clock.elapsed() >= 550 && clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));

        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // The port was free a moment ago and is closed again, so a connection to it is refused.
        const quint16 closed = probe.serverPort();
        probe.close();
        QVERIFY(!awaitTask(NodeLatency::measure(local(closed), clientTls())));

        // A certificate that does not verify is no answer: the TLS name is checked.
        NodeLatency::Target wrongName = local(m_answering.serverPort());
        wrongName.sni = QStringLiteral("other.test");
        QVERIFY(!awaitTask(NodeLatency::measure(wrongName, clientTls())));
    }

    void allInParallelWithABound()
    {
        QList<std::optional<NodeLatency::Target>> targets;
        targets << local(m_answering.serverPort()) << std::nullopt;
        for (int i = 0; i < 4; ++i)
            targets << local(m_silent.serverPort());
        // The list is now: 0 and 6 answering, 1 without a target, 2 to 5 silent. Results line up
        // with it by index, whatever order the handshakes end in.
        targets << local(m_answering.serverPort());
        m_silentMaxOpen = 0;
        QElapsedTimer clock;
        clock.start();
        const auto results = awaitTask(NodeLatency::measureAll(targets, clientTls(), 2, 500));
        // With a limit of 500 ms, two rounds take about 1000 ms, all at once 500 and one by one
        // 2000; the window from 950 to 1900 excludes the last two.
        const qint64 took = clock.elapsed();
        QCOMPARE(results.size(), targets.size());
        QVERIFY(results[0] && results[6]);
        QVERIFY(!results[1]);
        for (int i = 2; i < 6; ++i)
            QVERIFY(!results[i]);
        // Two at a time: four silent nodes take two rounds of the limit (all at once would take
        // one, one by one four).
        QVERIFY2(took >= 950 && took < 1900, qPrintable(QString::number(took)));
    }

    void targetsAsAConnectChoosesThem_data()
    {
        QTest::addColumn<QVariantMap>("node");
        QTest::addColumn<bool>("inChina");
        QTest::addColumn<QString>("expected"); // host:port/sni, or empty for none
        const QVariantMap both{{"id", 1}, {"serverRegion", "A"}, {"nodeIp", "10.0.0.1"}, {"nodePort", "443"},
                               {"sni", "cn.node.test"}, {"foreignNodeIp", "10.0.0.2"}, {"foreignNodePort", "2053"},
                               {"foreignSni", "os.node.test"}};
        // The flag picks the whole set of address, port and TLS name; the two sets are not mixed.
        QTest::newRow("mainland") << both << true << "10.0.0.1:443/cn.node.test";
        QTest::newRow("overseas") << both << false << "10.0.0.2:2053/os.node.test";
        QVariantMap noSni = both;
        noSni.remove("sni");
        QTest::newRow("no TLS name: the address") << noSni << true << "10.0.0.1:443/10.0.0.1";
        QVariantMap noHost = both;
        noHost.remove("nodeIp");
        QTest::newRow("no address") << noHost << true << "";
        QVariantMap badPort = both;
        // Above 65535. Cut down to 16 bits it would pass as port 4464 (70000 - 65536).
        badPort["foreignNodePort"] = "70000";
        QTest::newRow("port out of range") << badPort << false << "";
        // The whole text has to be a number; its leading digits are not enough.
        badPort["foreignNodePort"] = "2053x";
        QTest::newRow("port not a number") << badPort << false << "";
    }

    void targetsAsAConnectChoosesThem()
    {
        QFETCH(QVariantMap, node);
        QFETCH(bool, inChina);
        QFETCH(QString, expected);
        const auto t = NodeLatency::targetFor(ServerEntity::fromMap(node), inChina);
        // No target becomes an empty string, which is how the table writes "none".
        QCOMPARE(t ? t->host + u':' + QString::number(t->port) + u'/' + t->sni : QString(), expected);
    }

    // Three cases stay apart: an invalid QVariant gives no text, kNoAnswer gives the timeout
    // wording, and 0 is a real measurement.
    void labels()
    {
        QCOMPARE(NodeLatency::label(QVariant()), QString());
        QCOMPARE(NodeLatency::label(NodeLatency::kNoAnswer), QStringLiteral("超时"));
        QCOMPARE(NodeLatency::label(0), QStringLiteral("0 ms"));
        QCOMPARE(NodeLatency::label(87), QStringLiteral("87 ms"));
    }
};

QTEST_GUILESS_MAIN(TestNodeLatency)
#include "tst_node_latency.moc"
