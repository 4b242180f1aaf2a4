#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_upgrade.h"
#include "screens/home_widget.h"
#include "screens/upgrade_download.h"
#include "shell/app_startup.h"
#include "shell/installer_handover.h"
#include "shell/my_app.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/server_model.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/log_capture.h"
#include "support/quick_probe.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

const QString kLatest = QStringLiteral("99.0.0");
const QString kInstaller = QStringLiteral("Qel-Setup-99.0.0.exe");

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

} // namespace

// The update flow in the qel window as the executable starts it, against the local stack, driven
// by mouse clicks. Each case is one run of the program (the offer comes once per run, and the
// forced refusal and the installation end it), so CTest starts one process per case.
class TestUpdateWindowE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    QTemporaryDir m_user;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    // What the installer hand-over was given: the path, and the file's bytes at that moment.
    QStringList m_handedOver;
    QByteArray m_handedBytes;

    QQuickItem *item(const QString &name) const { return findItemNamed(m_window->contentItem(), name); }
    bool shown(const QString &name) const
    {
        QQuickItem *i = item(name);
        return i && i->isVisible();
    }

    // With QEL_SCREENSHOT_DIR set, the window as it is now is saved there under this name.
    void shot(const QString &name) const
    {
        const QString dir = qEnvironmentVariable("QEL_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            m_window->grabWindow().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    QString downloads() const { return m_user.filePath(QStringLiteral("Downloads")); }

    bool admin(const QString &path, const QJsonObject &body)
    {
        return stack_session::adminRequest(m_stack, "POST", path, body).has_value();
    }

    int requestsTo(const QString &path)
    {
        return stack_session::adminRequest(m_stack, "GET", QStringLiteral("/__admin/requests?path=") + path)
            .value_or(QJsonObject())
            .value(QStringLiteral("requests"))
            .toArray()
            .size();
    }

    // The installer as the devserver serves it, fetched on a connection of the test's own.
    QByteArray installerFromServer()
    {
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(AppSettings::instance().webSite + QStringLiteral("/appfile/") + kInstaller));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(AppSettings::instance().extraCaFile));
        req.setSslConfiguration(ssl);
        std::unique_ptr<QNetworkReply> reply(nam.get(req));
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        if (!done.wait(10000) || reply->error() != QNetworkReply::NoError)
            return {};
        return reply->readAll();
    }

    // The window of this run, on its home route.
    void startWindow()
    {
        QVERIFY2(!m_engine, "each case is one run of the program: run one case per process");
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startUi(*m_engine));
        MyApp::instance()->setQuitOnExit(false);
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("homeArea")), 20000);
    }

    // The home view's model (a child of one of the window's items).
    static HomeWidget *homeWidgetIn(QQuickItem *item)
    {
        if (!item)
            return nullptr;
        if (auto *w = item->findChild<HomeWidget *>(QString(), Qt::FindDirectChildrenOnly))
            return w;
        for (QQuickItem *child : item->childItems())
            if (HomeWidget *w = homeWidgetIn(child))
                return w;
        return nullptr;
    }

    HomeUpgrade *homeUpgrade() const
    {
        HomeWidget *widget = homeWidgetIn(m_window->contentItem());
        return widget ? widget->upgrade() : nullptr;
    }

    // What an earlier run left behind: the node list was loaded once and its first node chosen.
    void earlierRunChoseANode()
    {
        ServerModel earlier;
        QVERIFY(awaitTask(earlier.getServerList()));
        QTRY_VERIFY(!awaitTask(SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER"))).isEmpty());
    }

    // The update dialog is open with this title (and its buttons can be clicked).
    bool dialogShows(const QString &title) const
    {
        return shown(QStringLiteral("upgradeDialogTitle")) && textOf(item(QStringLiteral("upgradeDialogTitle"))) == title
               && shown(QStringLiteral("upgradeOk")) && shown(QStringLiteral("upgradeCancel"));
    }

private slots:
    void initTestCase()
    {
        // A user of our own, whose Downloads folder receives the installer.
        qputenv("HOME", m_user.path().toUtf8());
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads());
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
        InstallerHandOver::setHandler([this](const QString &path) {
            m_handedOver << path;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                m_handedBytes = f.readAll();
            return true;
        });
    }

    void cleanupTestCase()
    {
        InstallerHandOver::setHandler({});
        // A case that did not end the program ends it here: both cores stop.
        if (m_engine && !MyApp::instance()->isExiting())
            awaitTask(MyApp::instance()->exitSequence());
    }

    // The optional offer; its download arrives without a size, so the retry dialog asks; the
    // retried download runs to 100 %, "下载完成，立即安装" hands the finished installer over,
    // and the program ends with both cores stopped.
    void optionalOfferRetryDownloadInstall()
    {
        QVERIFY(admin(QStringLiteral("/__admin/settings"),
                      {{"latestVersion", kLatest}, {"minVersion", "0.0.0"}}));
        const QByteArray expected = installerFromServer();
        QVERIFY(expected.size() > 1024);
        QVERIFY(admin(QStringLiteral("/__admin/faults"),
                      {{"path", QStringLiteral("/appfile/") + kInstaller}, {"mode", "nolength"}, {"times", 1}}));
        startWindow();

        QTRY_VERIFY_WITH_TIMEOUT(dialogShows(QStringLiteral("有更新的版本可用")), 15000);
        QCOMPARE(textOf(item(QStringLiteral("upgradeDialogText"))),
                 QStringLiteral("程序：Qel\n版本号：99.0.0\n安装包：%1\n发布日期：2026-12-01").arg(kInstaller));
        shot(QStringLiteral("update-optional"));
        HomeUpgrade *upgrade = homeUpgrade();
        QVERIFY(upgrade);
        UpgradeDownload *download = upgrade->download();
        QStringList percents;
        connect(download, &UpgradeDownload::progressChanged, this,
                [&] { percents << download->percentText(); });

        // "确定": the server sends no size, the download is abandoned and the retry dialog asks.
        clickItem(item(QStringLiteral("upgradeOk")));
        QTRY_VERIFY_WITH_TIMEOUT(dialogShows(QStringLiteral("下载提示")), 15000);
        QCOMPARE(textOf(item(QStringLiteral("upgradeDialogText"))), QStringLiteral("获取文件失败，是否重试？"));
        shot(QStringLiteral("update-retry"));
        QCOMPARE(download->downloadState(), int(UpgradeDownload::Failed));
        QVERIFY(!shown(QStringLiteral("downloadPercent")));
        QVERIFY(!shown(QStringLiteral("installButton")));
        QVERIFY(!QFile::exists(QDir(downloads()).filePath(kInstaller)));
        percents.clear();

        // "确定" again: this time the size is known and the file comes slowly; the line counts
        // up to 100 %.
        QVERIFY(admin(QStringLiteral("/__admin/faults"), {{"path", QStringLiteral("/appfile/") + kInstaller},
                                                          {"mode", "slow"}, {"holdMs", 2400}, {"times", 1}}));
        QTest::qWait(200);
        clickItem(item(QStringLiteral("upgradeOk")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("downloadPercent")) && download->progress() > 0
                                     && download->progress() < 1,
                                 15000);
        const QString midway = textOf(item(QStringLiteral("downloadPercent")));
        QVERIFY2(QRegularExpression(QStringLiteral("^正在下载：\\d{1,2}\\.\\d\\d%$")).match(midway).hasMatch(),
                 qPrintable(midway));
        shot(QStringLiteral("update-downloading"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("installButton")), 30000);
        QVERIFY(!shown(QStringLiteral("upgradeDialogTitle")));
        QCOMPARE(textOf(item(QStringLiteral("installButton"))), QStringLiteral("下载完成，立即安装"));
        QCOMPARE(item(QStringLiteral("downloadBar"))->property("value").toDouble(), 1.0);
        shot(QStringLiteral("update-finished"));
        qInfo() << "progress seen:" << percents;
        QVERIFY(percents.size() >= 3);
        QCOMPARE(percents.last(), QStringLiteral("100.00"));
        for (qsizetype i = 1; i < percents.size(); ++i)
            QVERIFY2(percents[i - 1].toDouble() <= percents[i].toDouble(), qPrintable(percents.join(u' ')));
        const QString saved = QDir(downloads()).filePath(kInstaller);
        QVERIFY(QFile::exists(saved));
        QVERIFY(!QFile::exists(saved + QStringLiteral(".part")));
        QVERIFY(m_handedOver.isEmpty());

        // The relay runs until the exit sequence stops it.
        QVERIFY(stack_session::portOpen(9717, 3000));
        QSignalSpy exited(MyApp::instance(), &MyApp::exited);
        clickItem(item(QStringLiteral("installButton")));
        QTRY_COMPARE(m_handedOver.size(), 1);
        QCOMPARE(QDir::fromNativeSeparators(m_handedOver.first()), saved);
        QCOMPARE(m_handedBytes.size(), expected.size());
        QVERIFY(m_handedBytes == expected);
        QVERIFY(exited.wait(HomeUpgrade::kSetupWaitMs + 10000));
        QVERIFY(!stack_session::portOpen(9717, 300));
        QVERIFY(!stack_session::portOpen(7890, 300));
        QCOMPARE(m_handedOver.size(), 1);
    }

    // A forced offer while auto-connect has brought the tunnel up: "取消" ends the program, the
    // tunnel and the relay stopped.
    void forcedOfferCancelEndsProgram()
    {
        QVERIFY(admin(QStringLiteral("/__admin/settings"), {{"latestVersion", kLatest}, {"minVersion", kLatest}}));
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        earlierRunChoseANode();
        startWindow();
        QTRY_VERIFY_WITH_TIMEOUT(dialogShows(QStringLiteral("需要更新才能使用")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(SharedModels::instance().appModel->status(), 30000);
        shot(QStringLiteral("update-forced"));
        QVERIFY(stack_session::portOpen(7890, 3000));

        QSignalSpy exited(MyApp::instance(), &MyApp::exited);
        clickItem(item(QStringLiteral("upgradeCancel")));
        QVERIFY(exited.wait(10000));
        QVERIFY(!stack_session::portOpen(7890, 300));
        QVERIFY(!stack_session::portOpen(9717, 300));
        QVERIFY(m_handedOver.isEmpty());
        QVERIFY(!QFile::exists(QDir(downloads()).filePath(kInstaller)));
    }

    // Auto-connect on at start (a restart with the stored preference): the tunnel comes up once.
    // The update check fails a few times and is retried; the user disconnects meanwhile and the
    // retried checks do not connect again. The answer that finally arrives offers an installer
    // over plain http: it is refused, no dialog opens and nothing is downloaded.
    void autoConnectOnceAndHttpLinkRefused()
    {
        const QString httpLink = QString(AppSettings::instance().webSite).replace(QStringLiteral("https:"),
                                                                                  QStringLiteral("http:"))
                                 + QStringLiteral("/appfile/") + kInstaller;
        const QJsonObject offer{{"code", 200}, {"msg", ""}, {"success", true},
                                {"data", QJsonObject{{"mandatoryUpgrade", 3},
                                                     {"data", QJsonObject{{"downloadLink", httpLink},
                                                                          {"appName", "Qel"},
                                                                          {"releaseDate", "2026-12-01 10:00:00"},
                                                                          {"versionNumber", kLatest}}}}}};
        // The check fails until the test lifts this fault; then the offer below answers it.
        const int failing = stack_session::adminRequest(m_stack, "POST", QStringLiteral("/__admin/faults"),
                                                        {{"path", "/version/upgrade"}, {"mode", "status"}, {"status", 502}})
                                .value_or(QJsonObject())
                                .value(QStringLiteral("id"))
                                .toInt();
        QVERIFY(failing > 0);
        QVERIFY(admin(QStringLiteral("/__admin/faults"),
                      {{"path", "/version/upgrade"}, {"mode", "status"}, {"status", 200},
                       {"contentType", "application/json;charset=UTF-8"},
                       {"body", QString::fromUtf8(QJsonDocument(offer).toJson(QJsonDocument::Compact))}}));
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        earlierRunChoseANode();
        LogCapture log;
        startWindow();

        QQuickItem *status = item(QStringLiteral("statusLabel"));
        QVERIFY(status);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(status), QStringLiteral("已连接"), 30000);
        QVERIFY(stack_session::portOpen(7890, 3000));
        QCOMPARE(requestsTo(QStringLiteral("/node/connect")), 1);

        // The user disconnects; the checks go on failing and being retried, and none connects.
        QTest::qWait(400);
        clickItem(item(QStringLiteral("connectButton")));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(status), QStringLiteral("未连接"), 30000);
        const int checksBefore = requestsTo(QStringLiteral("/version/upgrade"));
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo(QStringLiteral("/version/upgrade")) >= checksBefore + 2, 15000);
        QTRY_VERIFY(!homeUpgrade()->checkRunning());
        QCOMPARE(textOf(status), QStringLiteral("未连接"));
        QVERIFY(!stack_session::portOpen(7890, 300));
        QCOMPARE(requestsTo(QStringLiteral("/node/connect")), 1);
        QCOMPARE(log.lines().filter(QStringLiteral("auto-connect")).size(), 1);

        // The answer that arrives offers an http link: refused, no dialog, nothing downloaded,
        // and the checks end with it.
        QVERIFY(stack_session::adminRequest(m_stack, "DELETE", QStringLiteral("/__admin/faults?id=%1").arg(failing)));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("the download link is refused")), 15000);
        const int checks = requestsTo(QStringLiteral("/version/upgrade"));
        QTest::qWait(HomeWidget::kCheckPeriodMs + 500);
        QCOMPARE(requestsTo(QStringLiteral("/version/upgrade")), checks);
        QVERIFY(!shown(QStringLiteral("upgradeDialogTitle")));
        QCOMPARE(homeUpgrade()->dialog(), int(HomeUpgrade::NoDialog));
        QCOMPARE(requestsTo(QStringLiteral("/appfile/") + kInstaller), 0);
        QCOMPARE(homeUpgrade()->download()->downloadState(), int(UpgradeDownload::Idle));
        QCOMPARE(textOf(status), QStringLiteral("未连接"));
        QCOMPARE(requestsTo(QStringLiteral("/node/connect")), 1);
    }
};

QTEST_MAIN(TestUpdateWindowE2e)
#include "tst_update_window_e2e.moc"
