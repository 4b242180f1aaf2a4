#include "backend/app_settings.h"

#include <QTemporaryDir>
#include <QtTest>

class TestAppSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

private slots:
    void shippedDefaults()
    {
        QString error;
        QVERIFY2(AppSettings::load(QString(), &error), qPrintable(error));
        const AppSettings &s = AppSettings::instance();
        QCOMPARE(s.relayPassword, QStringLiteral("5b1e90d7a4c2f83e6d0b97a1c4e25f8d"));
        QCOMPARE(s.wsPath, QStringLiteral("/7c04e1b9d52fa38e6b10c9d74a2e5f06"));
        QCOMPARE(s.relayDomains.size(), 12);
        // One certificate pinned by its SHA-256 thumbprint (our test publisher's), not a subject
        // name that any trusted code-signing certificate could carry.
        QCOMPARE(s.updatePublishers,
                 QStringList{QStringLiteral("4E7AAC38DC66D1D283955647DE7AEC17812FF07E3877F85881BB1D70574B38BE")});
        QVERIFY(s.mainlandBaseUrl.startsWith(QStringLiteral("https://")));
        QVERIFY(!s.mainlandBaseUrl.endsWith(QLatin1Char('/')));
        // A 1024-bit PKCS#8 key as three lines: begin, 848 Base64 characters, end.
        const QStringList pem = s.rsaPrivateKeyPem.split(QLatin1Char('\n'));
        QCOMPARE(pem.size(), 3);
        QCOMPARE(pem.at(0), QStringLiteral("-----BEGIN PRIVATE KEY-----"));
        QCOMPARE(pem.at(1).size(), 848);
        QCOMPARE(s.rsaPrivateKeyPem.size(), 902);
    }

    void overrideFileReplacesNamedValues()
    {
        const QString path = writeFile(
            QStringLiteral("dev.json"),
            "{\"mainlandBaseUrl\":\"https://127.0.0.1:8443\",\"relayDomains\":[\"a.test\",\"b.test\"],"
            "\"extraCaFile\":\"/tmp/ca.crt\",\"futureKey\":1}");
        QString error;
        QStringList warnings;
        QVERIFY2(AppSettings::load(path, &error, &warnings), qPrintable(error));
        const AppSettings &s = AppSettings::instance();
        QCOMPARE(s.mainlandBaseUrl, QStringLiteral("https://127.0.0.1:8443"));
        QCOMPARE(s.relayDomains, (QStringList{QStringLiteral("a.test"), QStringLiteral("b.test")}));
        QCOMPARE(s.extraCaFile, QStringLiteral("/tmp/ca.crt"));
        QCOMPARE(s.relayPassword, QStringLiteral("5b1e90d7a4c2f83e6d0b97a1c4e25f8d"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QStringLiteral("futureKey")));
    }

    void badFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("problem");
        QTest::newRow("not json") << QByteArray("{\"webSite\": ") << QStringLiteral("not valid JSON");
        QTest::newRow("array") << QByteArray("[1,2]") << QStringLiteral("JSON object");
        QTest::newRow("number for text") << QByteArray("{\"webSite\": 5}")
                                         << QStringLiteral("\"webSite\" must be a string");
        QTest::newRow("list of numbers") << QByteArray("{\"relayDomains\": [\"a\", 2]}")
                                         << QStringLiteral("\"relayDomains\" must be an array");
        QTest::newRow("text for list") << QByteArray("{\"relayDomains\": \"a;b\"}")
                                       << QStringLiteral("\"relayDomains\" must be an array");
        QTest::newRow("one publisher as text") << QByteArray("{\"updatePublishers\": \"Qel\"}")
                                               << QStringLiteral("\"updatePublishers\" must be an array");
    }

    void badFilesAreRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, problem);
        QString error;
        QVERIFY(AppSettings::load(QString(), &error));
        const QString before = AppSettings::instance().webSite;
        const QString path = writeFile(QStringLiteral("broken.json"), content);
        QVERIFY(!AppSettings::load(path, &error));
        QVERIFY2(error.startsWith(path + QStringLiteral(": ")), qPrintable(error));
        QVERIFY2(error.contains(problem), qPrintable(error));
        QVERIFY(!error.contains(QLatin1Char('\n')));
        QCOMPARE(AppSettings::instance().webSite, before);
    }

    void missingFileIsAnError()
    {
        QString error;
        QVERIFY(!AppSettings::load(m_dir.filePath(QStringLiteral("nope.json")), &error));
        QVERIFY(error.contains(QStringLiteral("nope.json")));
    }

    void commandLineBeatsEnvironment()
    {
        qputenv("QEL_CONFIG", "/from/env.json");
        QCOMPARE(AppSettings::overridePathFrom(QStringLiteral("/cli.json")), QStringLiteral("/cli.json"));
        QCOMPARE(AppSettings::overridePathFrom(QString()), QStringLiteral("/from/env.json"));
        qunsetenv("QEL_CONFIG");
        QCOMPARE(AppSettings::overridePathFrom(QString()), QString());
    }
};

QTEST_GUILESS_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
