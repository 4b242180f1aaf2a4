#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/shared_preferences_util.h"
#include "commerce/my_device_page.h"
#include "devices/device_service.h"
#include "shell/app_tool.h"

#include "account/account_fixture.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QtTest>

using namespace accounttest;

namespace {

QStringList toastTexts()
{
    QStringList out;
    ToastModel *t = AppTool::instance()->toasts();
    for (int i = 0; i < t->rowCount(); ++i)
        out << t->messageAt(i);
    return out;
}

MyDeviceEntity device(const QString &id, const QString &name)
{
    return {1, id, name, QStringLiteral("Windows"), QStringLiteral("2026-12-01 10:00:00"),
            QStringLiteral("2026-12-15 09:00:00")};
}

} // namespace

// The device screen's view model: rows and header from a list, and the load and unbinding flows
// against the real devserver with the stored device count kept.
class TestMyDevicePage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    UserModel m_user;

    std::optional<qint64> storedCount()
    {
        return awaitTask(SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_NUM_DEVICES")));
    }

    // The demo account bound here and on `others` further machines.
    void bindDevices(int others)
    {
        m_dev.reset();
        QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&m_user, kDemoEmail, kDemoPassword))));
        for (int i = 1; i <= others; ++i)
            QVERIFY(bindOtherDevice(m_dev.baseUrl(), m_dev.caPath(), kDemoEmail, kDemoPassword,
                                    QStringLiteral("other-%1").arg(i), QStringLiteral("机器 %1").arg(i)));
    }

    // A page model that has done its first load.
    std::unique_ptr<MyDevicePageModel> loadedPage()
    {
        auto page = std::make_unique<MyDevicePageModel>();
        awaitTask(page->load());
        return page;
    }

private slots:
    void initTestCase()
    {
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void rowsAndHeader_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("tooMany");
        QTest::newRow("none") << 0 << false;
        QTest::newRow("four") << 4 << false;
        QTest::newRow("five") << 5 << true;
    }

    void rowsAndHeader()
    {
        QFETCH(int, count);
        QFETCH(bool, tooMany);
        QCOMPARE(MyDevicePageModel::headerFor(count),
                 tooMany ? QStringLiteral("只能同时在4个设备上登录，您登录的\n设备过多，请解绑个别设备")
                         : QStringLiteral("可同时在4个设备上登录"));
    }

    void thisMachineIsMarked()
    {
        const QList<MyDeviceEntity> list{device("aaa", "<i>书房</i>"), device("here-1", "本子")};
        const QVariantList rows = MyDevicePageModel::rows(list, QStringLiteral("here-1"));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).toMap().value("nameLine").toString(), QStringLiteral("设备名称：<i>书房</i>"));
        QCOMPARE(rows.at(0).toMap().value("isThisMachine").toBool(), false);
        QCOMPARE(rows.at(1).toMap().value("nameLine").toString(), QStringLiteral("设备名称：本子  (本机)"));
        QCOMPARE(rows.at(1).toMap().value("isThisMachine").toBool(), true);
        QCOMPARE(rows.at(1).toMap().value("createLine").toString(), QStringLiteral("首次登录时间：2026-12-01 10:00:00"));
        QCOMPARE(rows.at(1).toMap().value("updateLine").toString(), QStringLiteral("最后登录时间：2026-12-15 09:00:00"));
        // An unknown own id marks nothing, not the devices with an empty id.
        QVERIFY(!MyDevicePageModel::rows({device("", "x")}, QString()).at(0).toMap().value("isThisMachine").toBool());
    }

    // Five devices: the warning, this machine marked; unbinding one brings the normal header
    // and a stored count of 4.
    void unbindsDownToFour()
    {
        bindDevices(4);
        auto page = loadedPage();
        QCOMPARE(page->list().size(), 5);
        QVERIFY(page->tooMany());
        QCOMPARE(storedCount(), 5);
        const QVariantList rows = page->devices();
        QVERIFY(rows.at(0).toMap().value("nameLine").toString().endsWith(QStringLiteral("  (本机)")));
        QCOMPARE(page->list().at(0).deviceId, HttpUtil::getDeviceId());

        m_dev.clearRequests();
        page->unbind(0); // this machine: nothing
        page->unbind(9); // no such row: nothing
        QTest::qWait(200);
        QVERIFY(m_dev.requests(QStringLiteral("/device/remove")).isEmpty());

        const int toasts = toastTexts().size();
        awaitTask(page->unbindFlow(2));
        QCOMPARE(toastTexts().mid(toasts), QStringList{QStringLiteral("解绑成功")});
        QCOMPARE(page->list().size(), 4);
        QVERIFY(!page->tooMany());
        QCOMPARE(page->headerText(), QStringLiteral("可同时在4个设备上登录"));
        QCOMPARE(storedCount(), 4);
        const auto sent = DevServerProcess::queryItems(m_dev.requests(QStringLiteral("/device/remove")).last());
        QCOMPARE(valueOf(sent, QStringLiteral("deviceId")), QStringLiteral("other-2"));
    }

    // "解绑成功" only when the answer's "success" is true: a refusal shows its msg, a failed call
    // the network error; the list is reloaded either way.
    void unbindFailures_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::newRow("refused")
            << QJsonObject{{"path", "/device/remove"}, {"mode", "refuse"}, {"code", 500}, {"msg", "<b>设备正在使用</b>"}}
            << "<b>设备正在使用</b>";
        QTest::newRow("HTTP 502") << statusFault(QStringLiteral("/device/remove"), 502) << "[网络错误]解绑失败";
        QTest::newRow("not an envelope")
            << answerFault(QStringLiteral("/device/remove"), "OK", QStringLiteral("text/plain")) << "[网络错误]解绑失败";
    }

    void unbindFailures()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        bindDevices(2);
        auto page = loadedPage();
        QCOMPARE(page->list().size(), 3);
        // Someone else unbound a device meanwhile: the reload shows the backend's view.
        awaitTask(DeviceService().unBound({{QStringLiteral("deviceId"), QStringLiteral("other-1")}}));
        QVERIFY(m_dev.injectFault(fault) > 0);
        const int toasts = toastTexts().size();
        awaitTask(page->unbindFlow(2));
        QCOMPARE(toastTexts().mid(toasts), QStringList{toast});
        QCOMPARE(page->list().size(), 2);
        QCOMPARE(storedCount(), 2);
    }

    void loadFailureShowsAnEmptyList()
    {
        bindDevices(0);
        awaitTask(SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_NUM_DEVICES"), 3));
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/device/list"), 503)) > 0);
        const int toasts = toastTexts().size();
        auto page = loadedPage();
        QCOMPARE(toastTexts().mid(toasts), QStringList{QStringLiteral("[网络错误]设备信息获取失败")});
        QVERIFY(page->devices().isEmpty());
        QCOMPARE(page->headerText(), QStringLiteral("可同时在4个设备上登录"));
        QCOMPARE(storedCount(), 3); // only a list that was read changes the count
    }
};

QTEST_GUILESS_MAIN(TestMyDevicePage)
#include "tst_my_device_page.moc"
