#include "backend/shared_preferences_util.h"
#include "screens/home_upgrade.h"
#include "screens/upgrade_download.h"
#include "screens/upgrade_model.h"
#include "shell/application.h"
#include "shell/my_app.h"
#include "tunnel/server_entity.h"

#include "account/account_fixture.h"
#include "screens/home_fixture.h"
#include "shell/recording_services.h"
#include "support/await_task.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace accounttest;

// The home view's update flow against the real devserver: the check (one at a time, retried
// until an answer, one offer per run), the dialogs, the download with its retry path, the
// auto-connect once per run, and a refused forced update ending the program.
class TestHomeUpgrade : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_user;
    DevServerProcess m_dev;
    HomeModels m_models;
    QStringList m_calls;

    QString downloads() const { return m_user.filePath(QStringLiteral("Downloads")); }

    // A fresh run: a new update model, no offer made, no auto-connect done.
    std::unique_ptr<HomeUpgrade> freshRun()
    {
        delete UpgradeModel::shared();
        UpgradeModel::setShared(new UpgradeModel(this));
        HomeUpgrade::resetForTest();
        m_dev.clearRequests();
        return std::make_unique<HomeUpgrade>();
    }

    int checks() { return m_dev.requests(QStringLiteral("/version/upgrade")).size(); }
    int nodeConnects() { return m_dev.requests(QStringLiteral("/node/connect")).size(); }
    static int autoConnects(const LogCapture &log)
    {
        return log.lines().filter(QRegularExpression(QStringLiteral("auto-connect\\s*$"))).size();
    }

    // A node the devserver does not know: a connect with it asks the backend once and is refused.
    static ServerEntity unknownNode()
    {
        return ServerEntity::fromMap({{QStringLiteral("id"), 991},
                                      {QStringLiteral("serverRegion"), QStringLiteral("测试节点")},
                                      {QStringLiteral("nodeNo"), QStringLiteral("NO-SUCH-NODE")}});
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        // The Downloads folder of a user of our own.
        qputenv("HOME", m_user.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_user.filePath(QStringLiteral("config")).toUtf8());
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_models.install(this);
        Application::setServices(std::make_unique<RecordingServices>(&m_calls));
        MyApp::instance()->setQuitOnExit(false);
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads());
    }

    void init()
    {
        m_dev.clearFaults();
        m_dev.setSettings({{"latestVersion", "0.2.0"}, {"minVersion", "0.0.0"}});
    }

    // Up to date: no dialog and no further checks in this run.
    void upToDateChecksOnce()
    {
        m_dev.setSettings({{"latestVersion", "0.1.0"}});
        auto upgrade = freshRun();
        LogCapture log;
        upgrade->checkTick();
        upgrade->checkTick(); // one check at a time
        QTRY_VERIFY(UpgradeModel::shared()->mandatoryUpgrade());
        QTRY_VERIFY(!upgrade->checkRunning());
        upgrade->checkTick();
        QTest::qWait(200);
        QCOMPARE(checks(), 1);
        QCOMPARE(upgrade->dialog(), int(HomeUpgrade::NoDialog));
        QVERIFY(log.contains(QStringLiteral("是最新版本")));
    }

    // Failed checks are retried on the next tick; the auto-connect runs with the first only.
    void failedChecksRetryAutoConnectOnce()
    {
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        m_models.servers->setSelectServerEntity(unknownNode());
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/version/upgrade"), 502)) > 0);
        auto upgrade = freshRun();
        LogCapture log;
        for (int i = 0; i < 3; ++i) {
            upgrade->checkTick();
            QTRY_VERIFY(!upgrade->checkRunning());
        }
        QTRY_VERIFY(!m_models.app->isCollecting());
        QCOMPARE(checks(), 3);
        QVERIFY(!UpgradeModel::shared()->mandatoryUpgrade());
        QCOMPARE(autoConnects(log), 1);
        QCOMPARE(nodeConnects(), 1);
        QCOMPARE(log.lines().filter(QStringLiteral("[网络错误]版本信息获取失败")).size(), 3);
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 0));
    }

    // A fresh profile, no node stored yet: the auto-connect of the first check is not spent on
    // a connect that can only be refused. It waits, and goes ahead (once) when the node list
    // stores a node later in the run, though no further check runs.
    void autoConnectWaitsForAStoredNode()
    {
        QVERIFY(awaitTask(SharedPreferencesUtil::getInstance().clear()));
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 1));
        m_dev.setSettings({{"latestVersion", "0.1.0"}});
        auto upgrade = freshRun();
        LogCapture log;
        upgrade->checkTick();
        QTRY_VERIFY(UpgradeModel::shared()->mandatoryUpgrade());
        QTRY_VERIFY(log.contains(QStringLiteral("auto-connect waits for a stored node")));
        QTest::qWait(300);
        QCOMPARE(autoConnects(log), 0);
        QCOMPARE(nodeConnects(), 0);

        m_models.servers->setSelectServerEntity(unknownNode());
        QTRY_COMPARE(nodeConnects(), 1);
        QTRY_VERIFY(!m_models.app->isCollecting());
        QCOMPARE(autoConnects(log), 1);
        // Spent now: storing another node connects nothing.
        m_models.servers->setSelectServerEntity(unknownNode());
        upgrade->checkTick();
        QTest::qWait(500);
        QCOMPARE(nodeConnects(), 1);
        QCOMPARE(checks(), 1);
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 0));
    }

    // An installer link that is not https is never offered.
    void httpLinkRefused()
    {
        const QString link = m_dev.baseUrl().replace(QStringLiteral("https:"), QStringLiteral("http:"))
                             + QStringLiteral("/appfile/Qel-Setup-0.2.0.exe");
        QVERIFY(m_dev.injectFault(answerFault(QStringLiteral("/version/upgrade"),
            QStringLiteral(R"({"code":200,"msg":"","success":true,"data":{"mandatoryUpgrade":3,"data":{"downloadLink":"%1","appName":"Qel","releaseDate":"2026-12-01 10:00:00","versionNumber":"0.2.0"}}})")
                .arg(link).toUtf8())) > 0);
        auto upgrade = freshRun();
        upgrade->checkTick();
        QTRY_VERIFY(UpgradeModel::shared()->mandatoryUpgrade());
        QTRY_VERIFY(!upgrade->checkRunning());
        QTest::qWait(100);
        QCOMPARE(upgrade->dialog(), int(HomeUpgrade::NoDialog));
    }

    // The optional offer; a click outside closes it and nothing else happens; there is no
    // second offer in this run. A second view's check does not offer again either.
    void optionalOfferOnce()
    {
        auto upgrade = freshRun();
        upgrade->checkTick();
        QTRY_COMPARE(upgrade->dialog(), int(HomeUpgrade::OptionalDialog));
        QCOMPARE(upgrade->dialogTitle(), QStringLiteral("有更新的版本可用"));
        QCOMPARE(upgrade->dialogText(), QStringLiteral("程序：Qel\n版本号：0.2.0\n安装包：Qel-Setup-0.2.0.exe\n发布日期：2026-12-01"));
        QCOMPARE(upgrade->download()->destPath(),
                 QDir::toNativeSeparators(downloads() + QStringLiteral("/Qel-Setup-0.2.0.exe")));
        upgrade->dialogDismiss();
        QCOMPARE(upgrade->dialog(), int(HomeUpgrade::NoDialog));
        QCOMPARE(upgrade->download()->downloadState(), int(UpgradeDownload::Idle));
        upgrade->checkTick();
        QTest::qWait(200);
        QCOMPARE(checks(), 1);

        // A model that lost its answer (a new view in the same run) asks again, but offers nothing.
        delete UpgradeModel::shared();
        UpgradeModel::setShared(new UpgradeModel(this));
        HomeUpgrade second;
        second.checkTick();
        QTRY_VERIFY(UpgradeModel::shared()->mandatoryUpgrade());
        QTest::qWait(100);
        QCOMPARE(second.dialog(), int(HomeUpgrade::NoDialog));
    }

    // No size from the server: the retry dialog, state 3; "确定" downloads again and finishes;
    // a transfer that breaks shows the network toast.
    void retryPath()
    {
        QVERIFY(m_dev.injectFault({{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "nolength"}, {"times", 1}}) > 0);
        auto upgrade = freshRun();
        upgrade->checkTick();
        QTRY_COMPARE(upgrade->dialog(), int(HomeUpgrade::OptionalDialog));
        const int toasts = toastTexts().size();
        upgrade->dialogConfirm();
        QTRY_COMPARE(upgrade->dialog(), int(HomeUpgrade::RetryDialog));
        QCOMPARE(upgrade->dialogTitle(), QStringLiteral("下载提示"));
        QCOMPARE(upgrade->dialogText(), QStringLiteral("获取文件失败，是否重试？"));
        QCOMPARE(upgrade->download()->downloadState(), int(UpgradeDownload::Failed));
        QCOMPARE(toastTexts().mid(toasts), QStringList{QStringLiteral("准备下载，关注底部进度条...")});

        upgrade->dialogConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(upgrade->download()->downloadState(), int(UpgradeDownload::Finished), 20000);
        QCOMPARE(upgrade->dialog(), int(HomeUpgrade::NoDialog));
        QVERIFY(QFile::exists(QDir::fromNativeSeparators(upgrade->download()->destPath())));

        QVERIFY(m_dev.injectFault({{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "truncate"}}) > 0);
        auto again = freshRun();
        again->checkTick();
        QTRY_COMPARE(again->dialog(), int(HomeUpgrade::OptionalDialog));
        again->dialogConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(again->download()->downloadState(), int(UpgradeDownload::Failed), 20000);
        QTRY_VERIFY(toastTexts().contains(QStringLiteral("[网络错误]下载失败")));
        QCOMPARE(again->dialog(), int(HomeUpgrade::NoDialog));
        // The file of the earlier download is still whole.
        QCOMPARE(QFileInfo(QDir::fromNativeSeparators(again->download()->destPath())).size(), 256 * 1024);
    }

    // A forced update refused with "取消": the exit sequence stops the tunnel, then the relay.
    // (Runs last: the program ends once.)
    void forcedCancelEndsProgram()
    {
        m_dev.setSettings({{"latestVersion", "0.2.0"}, {"minVersion", "0.2.0"}});
        auto upgrade = freshRun();
        upgrade->checkTick();
        QTRY_COMPARE(upgrade->dialog(), int(HomeUpgrade::ForcedDialog));
        QCOMPARE(upgrade->dialogTitle(), QStringLiteral("需要更新才能使用"));
        QSignalSpy exited(MyApp::instance(), &MyApp::exited);
        m_calls.clear();
        upgrade->dialogCancel();
        QVERIFY(exited.wait(5000));
        QCOMPARE(m_calls, (QStringList{QStringLiteral("stop666"), QStringLiteral("stop668")}));
    }
};

QTEST_MAIN(TestHomeUpgrade)
#include "tst_home_upgrade.moc"
