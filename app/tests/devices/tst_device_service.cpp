/*
 * Runs DeviceService over HTTP against a devserver process that is started once for all the tests.
 * Before each test slot, and before each row of a table, init() resets that server and signs the
 * demo account in again. The failure cases first plant a fault for one path and then make the
 * call, with awaitTask() giving back its result or letting its exception through.
 */
#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/record_reader.h"
#include "devices/device_service.h"

#include "account/account_fixture.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QtTest>

using namespace accounttest;

// The device calls against the real devserver: the list read from the answer, the unbinding
// answer handed back unjudged, and every way an answer can fail to be read.
class TestDeviceService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Declared after m_home and therefore destroyed before it, so the directory outlives the
    // server object.
    DevServerProcess m_dev;
    UserModel m_user;

    // A failed QVERIFY leaves only this helper, but the failure is recorded, and as init() is the
    // caller, QtTest then skips the test itself.
    void signInHere()
    {
        const QVariantMap answer = awaitTask(LoginModel().signIn(&m_user, kDemoEmail, kDemoPassword));
        QVERIFY(HttpUtil::isSuccess(answer));
    }

private slots:
    void initTestCase()
    {
        // An empty text means success. A failure here ends the run before any test starts.
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        // The reset comes first, so that the sign-in belongs to the server state the test will
        // work on.
        m_dev.reset();
        signInHere();
    }

    void listsBoundDevicesAndUnbindsOne()
    {
        // Binds a second device beside the one that signing in bound, which is why two are
        // expected below, this client's own first. The markup in its name must come back
        // unchanged.
        QVERIFY(bindOtherDevice(m_dev.baseUrl(), m_dev.caPath(), kDemoEmail, kDemoPassword,
                                QStringLiteral("other-1"), QStringLiteral("<b>desk</b>")));
        DeviceService devices;
        QList<MyDeviceEntity> list = awaitTask(devices.deviceList());
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).deviceId, HttpUtil::getDeviceId());
        QCOMPARE(list.at(1).deviceId, QStringLiteral("other-1"));
        QCOMPARE(list.at(1).deviceName, QStringLiteral("<b>desk</b>"));
        QVERIFY(!list.at(1).createTime.isEmpty());

        const QVariantMap answer = awaitTask(devices.unBound({{QStringLiteral("deviceId"), QStringLiteral("other-1")}}));
        QVERIFY(HttpUtil::isSuccess(answer));
        // Reads the parameters from the server's own request log, so the check covers what was
        // really sent and not just what was passed in.
        const auto sent = DevServerProcess::queryItems(m_dev.requests(QStringLiteral("/device/remove")).last());
        QCOMPARE(valueOf(sent, QStringLiteral("deviceId")), QStringLiteral("other-1"));
        list = awaitTask(devices.deviceList());
        QCOMPARE(list.size(), 1);

        // A second unbinding of the same device is refused; the envelope comes back as it is.
        const QVariantMap refused = awaitTask(devices.unBound({{QStringLiteral("deviceId"), QStringLiteral("other-1")}}));
        QVERIFY(!HttpUtil::isSuccess(refused));
        QCOMPARE(refused.value(QStringLiteral("msg")).toString(), QStringLiteral("设备不存在"));
    }

    // The kind column picks the expected exception: "http" for HttpError, "record" for RecordError
    // and "refused" for RefusedAnswer with its code and message.
    void unreadableListsFail_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("kind");
        QTest::newRow("HTTP 503") << statusFault(QStringLiteral("/device/list"), 503) << "http";
        QTest::newRow("refused")
            << QJsonObject{{"path", "/device/list"}, {"mode", "refuse"}, {"code", 403}, {"msg", "登录失效，请重新登录"}}
            << "refused";
        // The envelope reports success, so only the reading of its data can fail.
        QTest::newRow("no deviceList")
            << answerFault(QStringLiteral("/device/list"), R"({"code":200,"msg":"","success":true,"data":{}})")
            << "record";
        // The id is the text "1" where a number is required; the other members are well formed.
        QTest::newRow("wrong type in a device")
            << answerFault(QStringLiteral("/device/list"),
                           R"({"code":200,"msg":"","success":true,"data":{"deviceList":[{"id":"1","deviceId":"a","deviceName":"n","deviceModel":"m","createTime":"c","updateTime":"u"}]}})")
            << "record";
        QTest::newRow("cut-off JSON")
            << QJsonObject{{"path", "/device/list"}, {"mode", "malformed"}} << "http";
    }

    void unreadableListsFail()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, kind);
        // Without this check, a fault the server did not accept would look like a DeviceService
        // that ignores errors.
        QVERIFY(m_dev.injectFault(fault) > 0);
        DeviceService devices;
        if (kind == QLatin1String("http")) {
            QVERIFY_THROWS_EXCEPTION(HttpError, awaitTask(devices.deviceList()));
        } else if (kind == QLatin1String("record")) {
            QVERIFY_THROWS_EXCEPTION(RecordError, awaitTask(devices.deviceList()));
        } else {
            try {
                awaitTask(devices.deviceList());
                // Reached only when nothing was thrown; without it, a refused list that was read
                // anyway would pass.
                QFAIL("a refused list was read");
            } catch (const RefusedAnswer &e) {
                QCOMPARE(e.code(), 403);
                QCOMPARE(e.msg(), QStringLiteral("登录失效，请重新登录"));
            }
        }
    }

    void unbindingWithoutAnswerFails()
    {
        // A refusal comes back as an envelope, but a 502 brings none to hand back, so the call has
        // to throw.
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/device/remove"), 502)) > 0);
        QVERIFY_THROWS_EXCEPTION(HttpError, awaitTask(DeviceService().unBound({{QStringLiteral("deviceId"), QStringLiteral("x")}})));
    }
};

QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_device_service.moc"
