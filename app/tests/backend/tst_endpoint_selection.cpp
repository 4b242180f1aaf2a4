// Choosing the backend base address and loading the remote configuration, against the
// devserver's three listeners (mainland, backup and overseas base addresses) with faults.
#include "backend/app_settings.h"
#include "backend/config_entity.h"
#include "backend/http_util.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/server_model.h"
#include "tunnel/server_service.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "support/await_task.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"

namespace {
const QString kBest = QStringLiteral("QEL_BEST_URL");
const QString kConfigPath = QStringLiteral("/config/list");
const QString kAlternatePath = QStringLiteral("/config/alternateDomainName");

// A positive times ends the fault after that many hits; the default leaves the member out, so the
// fault stays in force. The difference matters on the main listener, which also serves the
// alternate name: with times 1 the first call fails and the later call by the alternate name
// succeeds, without it both fail.
QJsonObject fault(const QString &origin, const QString &path, const char *mode = "status", int times = -1)
{
    QJsonObject f{{"origin", origin}, {"path", path}, {"mode", QLatin1String(mode)}, {"status", 500}};
    if (times > 0)
        f["times"] = times;
    return f;
}
// A coroutine lambda's captures die with the lambda; parameters live in the frame.
QCoro::Task<> runAndMark(ServerModel *model, bool *done)
{
    // An exception leaves the coroutine here and skips the mark, so a set flag means that the run
    // ended normally. Model and flag are borrowed and must outlive the task.
    co_await model->getConfig();
    *done = true;
}

} // namespace

// Each getConfig() row presets the region flag, the stored address and the server's faults, runs a
// new ServerModel, then compares the calls the server recorded with the base address and store
// left behind. The base address and the store are shared by the whole process, so init() clears
// both before every test function and row. The other tests cover callers that share a run in
// flight and the typed reading below the model.
class TestEndpointSelection : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    // Borrowed from getInstance() and null until initTestCase() has run, so storedBest() cannot be
    // used earlier.
    SharedPreferencesUtil *m_store = nullptr;

    // The alternate address the devserver hands out: its main listener under another name.
    QString alternate() const { return QStringLiteral("https://localhost:%1").arg(m_dev.port("main")); }
    // Ports are known only once the devserver runs, so the data rows carry labels and this turns
    // them into addresses. "main" and "alt" share a port and differ only in host name.
    QString resolve(const QString &label) const
    {
        if (label == QLatin1String("alt"))
            return alternate();
        return m_dev.origin(label);
    }
    // The selection calls the server saw, as "<origin> <path>", "alt:" marking the alternate name.
    QStringList calls()
    {
        // Order is kept and repeats are not merged, so comparing this list checks the sequence and
        // the number of calls together.
        QStringList out;
        for (const QJsonObject &r : m_dev.requests()) {
            const QString path = r.value("path").toString();
            if (path != kConfigPath && path != kAlternatePath)
                continue;
            const QString host = DevServerProcess::headerValues(r, "Host").value(0);
            const QString prefix = host.startsWith(QLatin1String("localhost")) ? QStringLiteral("alt:") : QString();
            out << prefix + r.value("origin").toString() + u' ' + path;
        }
        return out;
    }
    // An absent key gives nullopt, which the rows tell apart from a stored text.
    std::optional<QString> storedBest() { return awaitTask(m_store->getString(kBest)); }

private slots:
    void initTestCase()
    {
        // QStandardPaths builds its data location on Linux from this variable and the application
        // name, so both are set before the store is first obtained below.
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        // The server has to run first, because it supplies the path of the client configuration
        // loaded next.
        QVERIFY2(m_dev.start(), qPrintable(m_dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_dev.clientConfigPath(), &error), qPrintable(error));
        // The three base addresses are three listeners of the devserver, told apart by port.
        QCOMPARE(AppSettings::instance().mainlandBaseUrl, m_dev.origin("main"));
        QCOMPARE(AppSettings::instance().backupBaseUrl, m_dev.origin("backup"));
        QCOMPARE(AppSettings::instance().overseasBaseUrl, m_dev.origin("overseas"));
        m_store = &SharedPreferencesUtil::getInstance();
    }

    void init()
    {
        // QtTest calls init() before each data row as well, so no fault or recorded call of one
        // row reaches the next.
        m_dev.reset();
        QVERIFY(awaitTask(m_store->clear()));
        // The base address outlives a ServerModel, so the address chosen by the previous row would
        // otherwise still be set.
        qel::setBaseUrl(QString());
    }

    void startStep()
    {
        // Empty store: the mainland address, written down.
        awaitTask(ServerModel::applyStoredBaseUrl());
        QCOMPARE(qel::baseUrl(), m_dev.origin("main"));
        QCOMPARE(storedBest(), std::optional<QString>(m_dev.origin("main")));
        // A stored address wins, in both regions, and stays as it is.
        QVERIFY(awaitTask(m_store->setString(kBest, alternate())));
        // The first pass ran with no flag at all; this one says outside, and the stored address
        // must still be chosen.
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false)));
        awaitTask(ServerModel::applyStoredBaseUrl());
        QCOMPARE(qel::baseUrl(), alternate());
        QCOMPARE(storedBest(), std::optional<QString>(alternate()));
        // Neither pass may contact a listener: the start address comes from settings and store
        // alone.
        QVERIFY(m_dev.requests().isEmpty());
    }

    // Mainland rows show this order: configuration from the stored or mainland address, then the
    // alternate address from backup, and from overseas if the backup call fails. A usable
    // alternate is tried next, and if it fails too, overseas follows directly. Without a usable
    // alternate, backup and then overseas are asked. Outside, the order is overseas, then backup.
    // An absent flag counts as mainland.
    void getConfig_data()
    {
        QTest::addColumn<int>("cnip");            // -1 absent, 0 false, 1 true
        QTest::addColumn<QString>("stored");      // QEL_BEST_URL before the run: "" none, else a label
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<QString>("alternateSetting"); // devserver's alternate address; "" default
        QTest::addColumn<QStringList>("expectedCalls");
        // In every row this is the address of the last configuration call, whether or not it
        // succeeded.
        QTest::addColumn<QString>("expectedBase");
        // Falling back to backup or overseas never rewrites the store; only the alternate address
        // replaces what was there.
        QTest::addColumn<QString>("expectedStored"); // "" absent
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("raises");
        QTest::addColumn<QString>("logLine");

        // These must match the "<origin> <path>" format that calls() builds.
        const QString mc = QStringLiteral("main ") + kConfigPath;
        const QString bc = QStringLiteral("backup ") + kConfigPath;
        const QString oc = QStringLiteral("overseas ") + kConfigPath;
        const QString ac = QStringLiteral("alt:main ") + kConfigPath;
        const QString ba = QStringLiteral("backup ") + kAlternatePath;
        const QString oa = QStringLiteral("overseas ") + kAlternatePath;
        const QJsonObject mainDown = fault("main", kConfigPath);
        // Limited to one hit, so that the same listener can answer under its alternate name.
        const QJsonObject mainOnce = fault("main", kConfigPath, "status", 1);
        const QJsonObject backupAltDown = fault("backup", kAlternatePath);
        const QJsonObject overseasAltDown = fault("overseas", kAlternatePath);
        const QJsonObject backupDown = fault("backup", kConfigPath);
        const QJsonObject overseasDown = fault("overseas", kConfigPath);
        const QString lost = QStringLiteral("完了，网络错误，获取不到地址！");

        // With nothing stored, the mainland address is both used and written down.
        QTest::newRow("mainland, empty store, loads")
            << -1 << "" << QJsonArray{} << "" << QStringList{mc} << "main" << "main" << true << false
            << "I am in China";
        // The stored backup address is asked first, and main gets no call.
        QTest::newRow("mainland, stored address is used")
            << 1 << "backup" << QJsonArray{} << "" << QStringList{bc} << "backup" << "backup" << true << false << "";
        QTest::newRow("mainland, alternate from backup")
            << 1 << "" << QJsonArray{mainOnce} << "" << QStringList{mc, ba, ac} << "alt" << "alt" << true << false << "";
        // Backup answers the alternate call with 500, so overseas is asked for it too.
        QTest::newRow("mainland, alternate from overseas")
            << -1 << "main" << QJsonArray{mainOnce, backupAltDown} << "" << QStringList{mc, ba, oa, ac} << "alt"
            << "alt" << true << false << "";
        // A refusal is an answer, not a failed call, so overseas is not asked for an alternate and
        // the run goes straight to the backup configuration.
        QTest::newRow("mainland, backup says no alternate")
            << 1 << "" << QJsonArray{mainDown, fault("backup", kAlternatePath, "refuse")} << ""
            << QStringList{mc, ba, bc} << "backup" << "main" << true << false << "失败";
        // The http address is dropped without being called, and the store keeps main.
        QTest::newRow("mainland, alternate is no https origin")
            << 1 << "" << QJsonArray{mainDown} << "http://localhost:1" << QStringList{mc, ba, bc} << "backup"
            << "main" << true << false << "";
        QTest::newRow("mainland, both alternate calls fail")
            << 1 << "" << QJsonArray{mainDown, backupAltDown, overseasAltDown} << "" << QStringList{mc, ba, oa, bc}
            << "backup" << "main" << true << false << lost;
        QTest::newRow("mainland, backup fails too")
            << 1 << "" << QJsonArray{mainDown, backupAltDown, overseasAltDown, backupDown} << ""
            << QStringList{mc, ba, oa, bc, oc} << "overseas" << "main" << true << false << lost;
        // Three configuration calls and two alternate calls fail, and only then does getConfig()
        // raise.
        QTest::newRow("mainland, everything fails")
            << 1 << "" << QJsonArray{mainDown, backupAltDown, overseasAltDown, backupDown, overseasDown} << ""
            << QStringList{mc, ba, oa, bc, oc} << "overseas" << "main" << false << true << lost;
        // The fault on main has no limit, so it hits the alternate name too. The store already
        // holds the alternate although its configuration never loaded, and backup is skipped on
        // the way to overseas.
        QTest::newRow("mainland, alternate address fails as well")
            << 1 << "" << QJsonArray{mainDown, overseasDown} << ""
            << QStringList{mc, ba, ac, oc} << "overseas" << "alt" << false << true << "";
        // Outside, the stored address is neither asked nor changed.
        QTest::newRow("overseas, loads")
            << 0 << "main" << QJsonArray{} << "" << QStringList{oc} << "overseas" << "main" << true << false << "";
        // Nothing is written to an empty store outside, unlike in the mainland rows.
        QTest::newRow("overseas, backup after overseas")
            << 0 << "" << QJsonArray{overseasDown} << "" << QStringList{oc, bc} << "backup" << "" << true << false << "";
        // Unlike the mainland sequence, this one ends without an exception; the failure shows only
        // in the log and the unloaded model.
        QTest::newRow("overseas, both fail")
            << 0 << "" << QJsonArray{overseasDown, backupDown} << "" << QStringList{oc, bc} << "backup" << ""
            << false << false << "error:";
    }
    void getConfig()
    {
        QFETCH(int, cnip);
        QFETCH(QString, stored);
        QFETCH(QJsonArray, faults);
        QFETCH(QString, alternateSetting);
        QFETCH(QStringList, expectedCalls);
        QFETCH(QString, expectedBase);
        QFETCH(QString, expectedStored);
        QFETCH(bool, loaded);
        QFETCH(bool, raises);
        QFETCH(QString, logLine);

        // -1 writes nothing, leaving the key absent as init() left it.
        if (cnip >= 0)
            QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), cnip == 1)));
        if (!stored.isEmpty())
            QVERIFY(awaitTask(m_store->setString(kBest, resolve(stored))));
        // A fault the server did not take would let the row run against a healthy listener, so
        // each id is checked.
        for (const QJsonValue &f : faults)
            QVERIFY(m_dev.injectFault(f.toObject()) > 0);
        m_dev.setSettings({{"alternateDomain", alternateSetting.isEmpty() ? alternate() : alternateSetting}});

        ServerModel model;
        // Spy and log capture have to exist before the run, or they would miss what it emits.
        QSignalSpy changed(&model, &ServerModel::configEntityChanged);
        LogCapture log;
        bool raised = false;
        // Raising is an expected outcome of some rows, so it is recorded and compared later
        // instead of ending the test here.
        try {
            awaitTask(model.getConfig(), 60000);
        } catch (const std::exception &) {
            raised = true;
        }
        QCOMPARE(calls(), expectedCalls);
        QCOMPARE(qel::baseUrl(), resolve(expectedBase));
        QCOMPARE(storedBest(), expectedStored.isEmpty() ? std::nullopt : std::optional<QString>(resolve(expectedStored)));
        QCOMPARE(model.hasConfig(), loaded);
        // One signal for a loaded configuration, however many calls failed before it, and none for
        // a failed run.
        QCOMPARE(changed.count(), loaded ? 1 : 0);
        QCOMPARE(raised, raises);
        // The help address names the main listener whichever listener answered, so a single
        // expected value fits all loaded rows.
        if (loaded)
            QCOMPARE(model.configEntity()->commonProblem, m_dev.origin("main") + QStringLiteral("/help"));
        if (!logLine.isEmpty())
            QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(u'\n')));
    }

    void secondCallJoinsTheRunInFlight()
    {
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), true)));
        // The first run's configuration call is answered late (within the client's 12 s).
        QVERIFY(m_dev.injectFault({{"origin", "main"}, {"path", kConfigPath}, {"mode", "hang"},
                                   {"holdMs", 3000}, {"answerAfterHold", true}, {"times", 1}}) > 0);
        ServerModel model;
        QSignalSpy changed(&model, &ServerModel::configEntityChanged);
        bool firstDone = false;
        auto first = runAndMark(&model, &firstDone);
        // Waiting until the server has the first call proves that the run is in flight; otherwise
        // the second call might come too late to join.
        QTRY_COMPARE_WITH_TIMEOUT(m_dev.requests(kConfigPath).size(), 1, 10000);

        // A second call while the first waits starts nothing: it ends with the first run.
        awaitTask(model.getConfig(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(firstDone, 5000);
        QVERIFY(model.hasConfig());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(calls(), QStringList({"main /config/list"}));
        QCOMPARE(qel::baseUrl(), m_dev.origin("main"));

        // A failing run hands its failure to the call that joined it.
        QVERIFY(m_dev.injectFault({{"path", kConfigPath}, {"mode", "status"}, {"status", 503}}) > 0);
        // Neither fault names an origin or a limit, so no listener can rescue the run and it fails
        // to the end.
        QVERIFY(m_dev.injectFault({{"path", "/config/alternateDomainName"}, {"mode", "status"}, {"status", 503}}) > 0);
        // Drops the calls of the successful run, so that the count below covers the failing runs
        // only.
        m_dev.clearRequests();
        ServerModel failing;
        bool failingDone = false;
        bool firstRaised = false;
        // No captures, for the reason given at runAndMark(): the lambda object is gone after this
        // statement while its coroutine still runs. Unlike runAndMark() it catches, so done is set
        // on failure too.
        auto failingRun = [](ServerModel *m, bool *done, bool *raised) -> QCoro::Task<> {
            try {
                co_await m->getConfig();
            } catch (const std::exception &) {
                *raised = true;
            }
            *done = true;
        }(&failing, &failingDone, &firstRaised);
        bool joinedRaised = false;
        try {
            // QCoro tasks start at once, so the run above is already waiting for its first answer
            // when this call joins it.
            awaitTask(failing.getConfig(), 60000);
        } catch (const std::exception &) {
            joinedRaised = true;
        }
        QTRY_VERIFY_WITH_TIMEOUT(failingDone, 5000);
        QVERIFY(firstRaised);
        QVERIFY(joinedRaised);
        QVERIFY(!failing.hasConfig());
        // One mainland sequence's worth of calls, not two.
        const int perRun = m_dev.requests(kConfigPath).size();
        m_dev.clearRequests();
        try {
            // The joined run is over, so this call starts a fresh one on its own. Its count is the
            // reference: had the two calls above each run the sequence, perRun would be larger.
            awaitTask(failing.getConfig(), 60000);
        } catch (const std::exception &) {
        }
        QCOMPARE(m_dev.requests(kConfigPath).size(), perRun);
        m_dev.clearFaults();
    }

    // The node list the same way: the callers that join a fetch in flight get its result, and one
    // request goes out.
    void secondServerListCallJoins()
    {
        // No address selection runs in this test and init() left the base empty, so it is set by
        // hand.
        qel::setBaseUrl(m_dev.origin("main"));
        QVERIFY(m_dev.injectFault({{"path", "/node/list"}, {"mode", "hang"}, {"holdMs", 1500},
                                   {"answerAfterHold", true}, {"times", 1}}) > 0);
        auto model = std::make_unique<ServerModel>();
        auto first = model->getServerList();
        QTRY_COMPARE_WITH_TIMEOUT(m_dev.requests(QStringLiteral("/node/list")).size(), 1, 10000);
        // Both are started before anything is awaited, while the server still holds the first
        // answer for its 1500 ms.
        auto second = model->getServerList();
        auto third = model->getServerList();
        // The joined calls are compared with this result rather than with true, since the test is
        // about sharing it.
        const bool firstResult = awaitTask(std::move(first), 30000);
        QCOMPARE(awaitTask(std::move(second), 5000), firstResult);
        QCOMPARE(awaitTask(std::move(third), 5000), firstResult);
        QCOMPARE(m_dev.requests(QStringLiteral("/node/list")).size(), 1);
    }

    void serviceReadsTypedAnswers()
    {
        qel::setBaseUrl(m_dev.baseUrl());
        ServerService service;
        const ConfigEntity config = awaitTask(service.config());
        QCOMPARE(config.websiteUrl, m_dev.origin("main") + QStringLiteral("/download"));
        QCOMPARE(awaitTask(service.alternateUrlGet()), QStringLiteral("https://localhost:%1").arg(m_dev.port("main")));

        // Old faults are cleared first, so that only the newest body can answer the path.
        auto answer = [&](const QString &path, const QByteArray &body) {
            m_dev.clearFaults();
            m_dev.injectFault({{"path", path}, {"mode", "status"}, {"status", 200},
                               {"contentType", "application/json"}, {"body", QString::fromUtf8(body)}});
        };
        // A member of the wrong type, or no "data" object, fails the read.
        answer(kConfigPath, R"({"code":200,"msg":"","success":true,"data":{"websiteUrl":5}})");
        QVERIFY_THROWS_EXCEPTION(RecordError, awaitTask(service.config()));
        answer(kConfigPath, R"({"code":200,"msg":"","success":true,"data":{"inviteUrl":["x"]}})");
        QVERIFY_THROWS_EXCEPTION(RecordError, awaitTask(service.config()));
        answer(kConfigPath, R"({"code":200,"msg":"","success":true,"data":"text"})");
        QVERIFY_THROWS_EXCEPTION(RecordError, awaitTask(service.config()));
        // Null and missing members are absent texts.
        answer(kConfigPath, R"({"code":200,"msg":"","success":true,"data":{"websiteUrl":null,"telegramUrl":"t"}})");
        const ConfigEntity sparse = awaitTask(service.config());
        // isNull() is stricter than isEmpty(): an empty but present text would not pass.
        QVERIFY(sparse.websiteUrl.isNull());
        QVERIFY(sparse.commonProblem.isNull());
        QCOMPARE(sparse.telegramUrl, QStringLiteral("t"));
        // A failed request: the client's "{}" cannot be read as an envelope.
        m_dev.clearFaults();
        m_dev.injectFault({{"path", kConfigPath}, {"mode", "status"}, {"status", 500}});
        // HttpError here and RecordError above separate a failed request from an answer with wrong
        // contents.
        QVERIFY_THROWS_EXCEPTION(HttpError, awaitTask(service.config()));

        // Alternate address: "success" false gives the empty text, a trailing "/" is dropped,
        // a non-text "data" fails.
        answer(kAlternatePath, R"({"code":500,"msg":"no","success":false,"data":null})");
        // With "success" false the null "data" is not an error, whereas a wrong type under
        // "success" true raises below.
        QCOMPARE(awaitTask(service.alternateUrlGet()), QString());
        answer(kAlternatePath, "{\"code\":200,\"msg\":\"\",\"success\":true,\"data\":\"https://alt.qel.test:8443/\"}");
        QCOMPARE(awaitTask(service.alternateUrlGet()), QStringLiteral("https://alt.qel.test:8443"));
        answer(kAlternatePath, "{\"code\":200,\"msg\":\"\",\"success\":true,\"data\":\"https://alt.qel.test/api\"}");
        // Only a bare origin is accepted: a lone trailing slash is cut off, but a path such as
        // /api makes the whole address unusable.
        QCOMPARE(awaitTask(service.alternateUrlGet()), QString());
        answer(kAlternatePath, R"({"code":200,"msg":"","success":true,"data":42})");
        QVERIFY_THROWS_EXCEPTION(RecordError, awaitTask(service.alternateUrlGet()));
    }
};

// Runs under a QCoreApplication, which gives the network calls and coroutines an event loop
// without needing a display.
QTEST_GUILESS_MAIN(TestEndpointSelection)
#include "tst_endpoint_selection.moc"
