/*
 * Tests the updater beneath its windows: the file name taken from a link, the text of the offer,
 * the answer of the update check and the installer download. The answer and download cases talk to
 * one server process, started in initTestCase and shared by the whole run. init clears the faults,
 * the request log and the download folder before each case or data row, so requests can be counted
 * from zero. A failure case injects a fault for one path, drives UpgradeModel, HttpDownload or
 * UpgradeDownload, then checks the outcome and the files on disk.
 */
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "screens/upgrade_download.h"
#include "screens/upgrade_model.h"

#include "account/account_fixture.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace accounttest;

namespace {

// The devserver's stand-in installer: 256 KiB of its fixed pattern.
QByteArray expectedInstaller()
{
    // The header counts towards the total: its 27 bytes are followed by 262117 generated ones,
    // 262144 in all. Seed, shifts and header must match what the server produces, or each
    // whole-file comparison fails.
    QByteArray bytes("MZ Qel stand-in installer\r\n");
    quint32 x = 2463534242u;
    while (bytes.size() < 256 * 1024) {
        // The state has to stay an unsigned 32-bit value, since the left shifts rely on the high
        // bits falling off. Only the lowest byte of each state goes into the file.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.append(static_cast<char>(x & 0xff));
    }
    return bytes;
}

// A missing file and an empty one both read as an empty array, so this can prove content but not
// that a file is absent; the cases check that with QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The update answer, the installer's file name, and the installer download against the real
// devserver: streamed to "<name>.part", renamed only when whole, https only, no token.
class TestUpgrade : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_downloads;
    DevServerProcess m_dev;

    // The server's base URL is https, which the "http link" row relies on when it swaps the
    // scheme. The default version is also the one named in most injected fault paths, so the two
    // must change together.
    QString installerUrl(const QString &version = QStringLiteral("0.2.0")) const
    {
        return m_dev.baseUrl() + QStringLiteral("/appfile/Qel-Setup-%1.exe").arg(version);
    }

private slots:
    void initTestCase()
    {
        // The update check compares against this version. 0.1.0 lies between the 0.0.0 and 0.2.0
        // used in answerFromBackend_data, which makes its three outcomes reachable.
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        m_dev.clearFaults();
        m_dev.clearRequests();
        // This removes the folder itself as well as its content, so it has to be created again
        // before a download can write there.
        QDir(m_downloads.path()).removeRecursively();
        QDir().mkpath(m_downloads.path());
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("name"); // empty: refused
        QTest::newRow("plain") << "https://dl.test/app/setup_2.1.exe" << "setup_2.1.exe";
        QTest::newRow("query and fragment dropped") << "https://dl.test/a/setup.exe?token=1#x" << "setup.exe";
        QTest::newRow("extension added") << "https://dl.test/a/installer" << "installer.exe";
        // Decoded, the last part reads "../..\evil.exe". The expected name keeps neither separator
        // nor leading dots, so it cannot lead out of the download folder.
        QTest::newRow("encoded separators") << "https://dl.test/a/..%2F..%5Cevil.exe" << "_evil.exe";
        // %0D and %0A decode to two control characters, and each becomes one underscore.
        QTest::newRow("control characters") << "https://dl.test/a/x%0D%0Ay.exe" << "x__y.exe";
        QTest::newRow("device name") << "https://dl.test/a/CON.exe" << "_CON.exe";
        // Windows reserves device names in any letter case and also with an extension, so adding
        // ".exe" is not enough and the underscore is needed too.
        QTest::newRow("device name, other case") << "https://dl.test/a/lpt1" << "_lpt1.exe";
        QTest::newRow("dot dot") << "https://dl.test/a/.." << "";
        QTest::newRow("trailing slash") << "https://dl.test/a/" << "";
        QTest::newRow("http") << "http://dl.test/a/setup.exe" << "";
        QTest::newRow("file") << "file:///tmp/setup.exe" << "";
        QTest::newRow("no host") << "https:///setup.exe" << "";
    }

    void fileName()
    {
        QFETCH(QString, link);
        QFETCH(QString, name);
        // A refused link yields no value, which value_or turns into the empty string that the
        // refusal rows expect.
        const auto got = UpgradeModel::installerFileName(link);
        QCOMPARE(got.value_or(QString()), name);
    }

    void offerText_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("shown");
        QTest::newRow("date and time") << "2024-05-01 10:00:00" << "2024-05-01";
        QTest::newRow("date only") << "2024-05-01" << "2024-05-01";
    }

    void offerText()
    {
        QFETCH(QString, date);
        QFETCH(QString, shown);
        QCOMPARE(UpgradeModel::offerText(QStringLiteral("Qel"), QStringLiteral("2.1"),
                                         QStringLiteral("setup_2.1.exe"), date),
                 QStringLiteral("程序：Qel\n版本号：2.1\n安装包：setup_2.1.exe\n发布日期：") + shown);
    }

    // The devserver compares the version the client sends with its settings.
    void answerFromBackend_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<int>("mandatory");
        // With the client at 0.1.0, a latest version of 0.1.0 gives 2 (nothing to offer), 0.2.0
        // with a lower minimum gives 3 (optional), and a minimum of 0.2.0, above the client, gives
        // 1 (forced).
        QTest::newRow("up to date") << "0.1.0" << "0.0.0" << 2;
        QTest::newRow("optional") << "0.2.0" << "0.0.0" << 3;
        QTest::newRow("forced") << "0.2.0" << "0.2.0" << 1;
    }

    void answerFromBackend()
    {
        QFETCH(QString, latest);
        QFETCH(QString, minimum);
        QFETCH(int, mandatory);
        // Both versions are set in every row, so the outcome does not hang on the row that ran
        // before.
        m_dev.setSettings({{"latestVersion", latest}, {"minVersion", minimum}});
        UpgradeModel model;
        QSignalSpy changed(&model, &UpgradeModel::changed);
        QVERIFY(!model.mandatoryUpgrade());
        QVERIFY(awaitTask(model.getUpgradeInfo()));
        QCOMPARE(model.mandatoryUpgrade(), mandatory);
        QCOMPARE(changed.count(), 1);
        // Without an offer the link and version stay empty; otherwise both follow the latest
        // version, not the minimum.
        QCOMPARE(model.downloadLink(), mandatory == 2 ? QString() : installerUrl(latest));
        QCOMPARE(model.versionNumber(), mandatory == 2 ? QString() : latest);
        const auto sent = DevServerProcess::queryItems(m_dev.requests(QStringLiteral("/version/upgrade")).last());
        QCOMPARE(valueOf(sent, QStringLiteral("channelType")), QStringLiteral("1"));
    }

    // A failed call, a refusal and an unreadable answer store nothing, so the next tick asks again.
    void unusableAnswers_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("HTTP 502") << statusFault(QStringLiteral("/version/upgrade"), 502);
        QTest::newRow("refused") << QJsonObject{{"path", "/version/upgrade"}, {"mode", "refuse"}, {"msg", "no"}};
        QTest::newRow("no mandatoryUpgrade")
            << answerFault(QStringLiteral("/version/upgrade"), R"({"code":200,"msg":"","success":true,"data":{"data":{}}})");
        // The text "3" is not converted to the number 3; an answer of the wrong type counts as
        // unreadable.
        QTest::newRow("mandatoryUpgrade as text")
            << answerFault(QStringLiteral("/version/upgrade"), R"({"code":200,"msg":"","success":true,"data":{"mandatoryUpgrade":"3"}})");
    }

    void unusableAnswers()
    {
        QFETCH(QJsonObject, fault);
        QVERIFY(m_dev.injectFault(fault) > 0);
        UpgradeModel model;
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(model.getUpgradeInfo()));
        QVERIFY(!model.mandatoryUpgrade());
    }

    // The whole installer arrives under its name, byte for byte; the request carries no token,
    // no common parameters.
    void downloadsWholeFile()
    {
        const QString dest = m_downloads.filePath(QStringLiteral("Qel-Setup-0.2.0.exe"));
        QList<std::pair<qint64, qint64>> reports;
        awaitTask(HttpDownload::download(installerUrl(), dest, nullptr, [&](qint64 r, qint64 t) { reports.append({r, t}); }));
        QCOMPARE(readAll(dest), expectedInstaller());
        QVERIFY(!QFile::exists(dest + QStringLiteral(".part")));
        QVERIFY(!reports.isEmpty());
        // The last report must have received equal to total, 262144 of 262144, so progress ends at
        // exactly 100 %.
        QCOMPARE(reports.last(), std::make_pair(qint64(256 * 1024), qint64(256 * 1024)));
        const QJsonObject request = m_dev.requests(QStringLiteral("/appfile/Qel-Setup-0.2.0.exe")).last();
        QVERIFY(DevServerProcess::headerValues(request, QStringLiteral("Authorization")).isEmpty());
        QVERIFY(request.value(QStringLiteral("query")).toString().isEmpty());
    }

    // Whatever goes wrong, nothing is left under the name or as ".part", and a file that was
    // there before is not replaced by a broken one.
    void failedDownloadsLeaveNothing_data()
    {
        QTest::addColumn<QString>("url");      // empty: the installer link
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("kind");
        QTest::newRow("cut off halfway")
            << QString() << QJsonObject{{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "truncate"}}
            << int(DownloadError::Transfer);
        QTest::newRow("404") << QStringLiteral("/appfile/nothing.exe") << QJsonObject() << int(DownloadError::Transfer);
        // A step down to http met on the way is a Transfer error, whereas a link that is http from
        // the start is Refused.
        QTest::newRow("redirect to http")
            << QString() << QJsonObject{{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "status"}, {"status", 302},
                                        {"location", "http://127.0.0.1:1/appfile/Qel-Setup-0.2.0.exe"}}
            << int(DownloadError::Transfer);
        QTest::newRow("http link") << QStringLiteral("http:") << QJsonObject() << int(DownloadError::Refused);
    }

    void failedDownloadsLeaveNothing()
    {
        QFETCH(QString, url);
        QFETCH(QJsonObject, fault);
        QFETCH(int, kind);
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        // The url column has three forms: empty keeps the installer link, "http:" only swaps the
        // scheme of that link, and anything else is a path appended to the server's base URL.
        QString link = installerUrl();
        if (url == QLatin1String("http:"))
            link.replace(QStringLiteral("https:"), QStringLiteral("http:"));
        else if (!url.isEmpty())
            link = m_dev.baseUrl() + url;
        const QString dest = m_downloads.filePath(QStringLiteral("setup.exe"));
        {
            // The inner scope closes the file before the download starts, so the old bytes are on
            // disk and no open handle stands in the way of a replacement.
            QFile old(dest);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old installer");
        }
        try {
            awaitTask(HttpDownload::download(link, dest, nullptr, {}));
            QFAIL("the download succeeded");
        } catch (const DownloadError &e) {
            QCOMPARE(int(e.kind()), kind);
        }
        QCOMPARE(readAll(dest), QByteArray("old installer"));
        QVERIFY(!QFile::exists(dest + QStringLiteral(".part")));
    }

    // An https redirect is followed.
    void followsHttpsRedirect()
    {
        // Only the 0.3.0 path redirects; its target, the 0.2.0 installer, is answered normally, so
        // the chain ends after one hop.
        QVERIFY(m_dev.injectFault({{"path", "/appfile/Qel-Setup-0.3.0.exe"}, {"mode", "status"}, {"status", 302},
                                   {"location", installerUrl()}}) > 0);
        const QString dest = m_downloads.filePath(QStringLiteral("x.exe"));
        awaitTask(HttpDownload::download(installerUrl(QStringLiteral("0.3.0")), dest, nullptr, {}));
        QCOMPARE(readAll(dest), expectedInstaller());
    }

    // The upgrade download: progress to the end and "finished" only then; a second start while
    // one runs does nothing.
    void upgradeDownloadFinishes()
    {
        UpgradeDownload download;
        download.setDestPath(m_downloads.filePath(QStringLiteral("Qel-Setup-0.2.0.exe")));
        QSignalSpy finished(&download, &UpgradeDownload::finished);
        QList<int> states;
        connect(&download, &UpgradeDownload::stateChanged, this, [&] { states << download.downloadState(); });
        QVERIFY(download.start(installerUrl()));
        // The refused second start must not reach the server either, which the request count of 1
        // at the end confirms.
        QVERIFY(!download.start(installerUrl()));
        QVERIFY(finished.wait(20000));
        QCOMPARE(states.first(), int(UpgradeDownload::Downloading));
        QCOMPARE(states.last(), int(UpgradeDownload::Finished));
        QCOMPARE(download.percentText(), QStringLiteral("100.00"));
        QCOMPARE(readAll(download.destPath()), expectedInstaller());
        QCOMPARE(m_dev.requests(QStringLiteral("/appfile/Qel-Setup-0.2.0.exe")).size(), 1);
    }

    // A server that gives no size: abandoned at once, one retry request, state 3, no file.
    void unknownSizeAbandons()
    {
        QVERIFY(m_dev.injectFault({{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "nolength"}}) > 0);
        UpgradeDownload download;
        download.setDestPath(m_downloads.filePath(QStringLiteral("Qel-Setup-0.2.0.exe")));
        QSignalSpy unknown(&download, &UpgradeDownload::sizeUnknown);
        QSignalSpy failed(&download, &UpgradeDownload::failed);
        LogCapture log;
        // Unlike HttpDownload::download, which throws DownloadError, run completes normally here;
        // the failure shows in the state and in sizeUnknown.
        awaitTask(download.run(installerUrl()));
        QCOMPARE(download.downloadState(), int(UpgradeDownload::Failed));
        QCOMPARE(unknown.count(), 1);
        // The two signals exclude each other here: a missing size emits sizeUnknown and not
        // failed, so a listener to both reacts once.
        QCOMPARE(failed.count(), 0);
        QCOMPARE(download.downloadState(), int(UpgradeDownload::Failed));
        QVERIFY(log.contains(QStringLiteral("无法获取文件大小，下载失败!")));
        QVERIFY(!QFile::exists(download.destPath()));
        QVERIFY(!QFile::exists(download.destPath() + QStringLiteral(".part")));
        QVERIFY(!download.isRunning());
    }

    void cancelStops()
    {
        auto token = std::make_shared<DownloadCancelToken>();
        const QString dest = m_downloads.filePath(QStringLiteral("c.exe"));
        LogCapture log;
        try {
            // Cancelling from the progress callback makes the stop fall inside a running transfer
            // without any timing. If no progress were reported, the download would complete and
            // the case would fail.
            awaitTask(HttpDownload::download(installerUrl(), dest, token, [&](qint64, qint64) { token->cancel(); }));
            QFAIL("the download succeeded");
        } catch (const DownloadError &e) {
            QCOMPARE(e.kind(), DownloadError::Cancelled);
        }
        QVERIFY(log.contains(QStringLiteral("下载已取消！")));
        QVERIFY(!QFile::exists(dest));
        QVERIFY(!QFile::exists(dest + QStringLiteral(".part")));
    }
};

QTEST_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
