#include "backend/app_settings.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_widget.h"
#include "tunnel/server_model.h"

#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "support/devserver_process.h"

#include <QTemporaryDir>
#include <QtTest>

// The home view's 3-second tick against the devserver: the background loads it starts do not
// pile up while earlier ones still run.
class TestHomeBackground : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_server;
    HomeModels m_models;

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_server.clientConfigPath(), &error), qPrintable(error));
        awaitTask(ServerModel::applyStoredBaseUrl());
        // Outside mainland China: no relay check joins the tick.
        qel::setInChina(false);
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_IS_CNIP"), false));
        m_models.install(this);
    }

    void slowLoadsRunOncePerKind()
    {
        const QStringList held{QStringLiteral("/appfile/ipcn_c.txt"), QStringLiteral("/config/list"),
                               QStringLiteral("/node/list")};
        for (const QString &path : held)
            QVERIFY(m_server.injectFault({{"path", path}, {"mode", "hang"}, {"holdMs", 2500},
                                          {"answerAfterHold", true}}) > 0);
        HomeWidget widget;
        // Four ticks while the first loads are still held back.
        for (int i = 0; i < 4; ++i) {
            widget.checkTick();
            QTest::qWait(150);
        }
        for (const QString &path : held)
            QCOMPARE(m_server.requests(path).size(), 1);

        // Once they have answered, the view holds what it lacked and the tick starts nothing.
        QTRY_VERIFY_WITH_TIMEOUT(m_models.servers->hasConfig(), 20000);
        m_server.clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(!m_models.ip->serverNode().isEmpty(), 20000);
        m_server.clearRequests();
        widget.checkTick();
        QTest::qWait(300);
        QCOMPARE(m_server.requests(QStringLiteral("/config/list")).size(), 0);
        QCOMPARE(m_server.requests(QStringLiteral("/appfile/ipcn_c.txt")).size(), 0);
    }
};

QTEST_MAIN(TestHomeBackground)
#include "tst_home_background.moc"
