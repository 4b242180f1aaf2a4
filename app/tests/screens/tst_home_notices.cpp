#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "screens/home_page.h"
#include "shell/shared_models.h"

#include "account/account_fixture.h"
#include "account/account_screens_fixture.h"
#include "support/await_task.h"

#include <QtTest>

using namespace accounttest;

// The home screen's one-time loads against the real devserver: banners collected, the notice
// and the coupon offer shown one after the other (the notice first, whichever answer comes
// first), never over the data-use notice, and a toast for each failed call.
class TestHomeNotices : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    UserModel m_user;
    ToastRecorder m_toasts;

    // A page whose one-time loads have all answered.
    void loadAll(HomePageModel &page)
    {
        awaitTask(page.loadBanners());
        awaitTask(page.loadNotice());
        awaitTask(page.loadOffers());
    }

private slots:
    void initTestCase()
    {
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        SharedModels::instance().userModel = &m_user;
    }

    void init()
    {
        m_dev.reset();
        m_dev.setSettings({{"notices", QJsonArray{QJsonObject{{"title", "<b>公告</b>"}, {"notice", "第一条"}},
                                                  QJsonObject{{"title", "第二"}, {"notice", "第二条"}}}},
                           {"banners", QJsonArray{QJsonObject{{"imgUrl", "https://img.test/1.png"}, {"jumpUrl", "https://a.test/"}},
                                                  QJsonObject{{"imgUrl", "https://img.test/2.png"}, {"jumpUrl", "https://b.test/"}}}},
                           {"homeCoupons", true}});
        QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&m_user, kDemoEmail, kDemoPassword))));
        m_toasts.clear();
    }

    void noticeThenOffer()
    {
        HomePageModel page;
        // The coupons answer first; the notice is held back.
        m_dev.injectFault({{"path", "/notice/list"}, {"mode", "hang"}, {"holdMs", 1000}, {"answerAfterHold", true}, {"times", 1}});
        awaitTask(page.loadOffers());
        QVERIFY(!page.offerDialogOpen()); // waits for the notice call
        awaitTask(page.loadNotice());
        QVERIFY(page.noticeDialogOpen());
        QVERIFY(!page.offerDialogOpen());
        QCOMPARE(page.noticeTitle(), QStringLiteral("<b>公告</b>")); // the first element only
        QCOMPARE(page.noticeText(), QStringLiteral("第一条"));
        page.closeNotice();
        QVERIFY(!page.noticeDialogOpen());
        QVERIFY(page.offerDialogOpen());
        QCOMPARE(page.offerCoupons().size(), 2);
        QCOMPARE(page.offerCoupons().at(0).toMap().value(QStringLiteral("amountText")).toString(), QStringLiteral("$5.00"));
        m_dev.clearRequests();
        page.closeOffer();
        QVERIFY(!page.offerDialogOpen());
        QVERIFY(m_dev.requests().isEmpty()); // "领取" sends nothing
        QVERIFY(m_toasts.shown().isEmpty());

        awaitTask(page.loadBanners());
        QCOMPARE(page.bannerImages(), (QStringList{"https://img.test/1.png", "https://img.test/2.png"}));
        QCOMPARE(page.bannerLinks(), (QStringList{"https://a.test/", "https://b.test/"}));
    }

    void neverOverTheDataUseNotice()
    {
        HomePageModel page;
        page.setDataUseNoticeShown(true);
        loadAll(page);
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
        page.setDataUseNoticeShown(false);
        QVERIFY(page.noticeDialogOpen());
        // The data-use notice comes up while ours is open: ours steps back and returns.
        page.setDataUseNoticeShown(true);
        QVERIFY(!page.noticeDialogOpen());
        page.setDataUseNoticeShown(false);
        QVERIFY(page.noticeDialogOpen());
        QCOMPARE(page.noticeText(), QStringLiteral("第一条"));
        page.closeNotice();
        QVERIFY(page.offerDialogOpen());
    }

    // The dialogs come up on the home screen only: answers that arrive while the sign-in or
    // registration screen is on top wait for home, and an open dialog steps back when another
    // screen is pushed over home, to come again when home is back.
    void waitForTheHomeScreen()
    {
        HomePageModel page;
        page.setHomeShown(false);
        loadAll(page);
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
        page.setHomeShown(true);
        QVERIFY(page.noticeDialogOpen());
        page.setHomeShown(false);
        QVERIFY(!page.noticeDialogOpen());
        page.setHomeShown(true);
        QVERIFY(page.noticeDialogOpen());
        QCOMPARE(page.noticeText(), QStringLiteral("第一条"));
        page.closeNotice();
        QVERIFY(page.offerDialogOpen());
        page.setHomeShown(false);
        QVERIFY(!page.offerDialogOpen());
        page.setHomeShown(true);
        QVERIFY(page.offerDialogOpen());
        page.closeOffer();
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
    }

    void emptyAnswersShowNothing()
    {
        m_dev.setSettings({{"notices", QJsonArray{}}, {"homeCoupons", false}});
        m_dev.injectFault(answerFault(QStringLiteral("/advert/list"), R"({"code":500,"success":false,"msg":"x","data":[{"imgUrl":"i","jumpUrl":"j"}]})"));
        HomePageModel page;
        loadAll(page);
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
        QVERIFY(page.bannerImages().isEmpty() && page.bannerLinks().isEmpty());
        QVERIFY(m_toasts.shown().isEmpty());
    }

    void failuresToastOnceEach()
    {
        for (const char *path : {"/advert/list", "/notice/list", "/member-coupon/list/home"})
            m_dev.injectFault(statusFault(QString::fromLatin1(path), 503));
        HomePageModel page;
        loadAll(page);
        QCOMPARE(m_toasts.shown(), (QStringList{errorToast(QStringLiteral("[网络错误]招牌获取失败")),
                                                errorToast(QStringLiteral("[网络错误]提示信息获取失败")),
                                                errorToast(QStringLiteral("[网络错误]优惠券获取失败"))}));
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
    }

    // Calls that failed (a relay that came up late, a backend that was down) run again once another call got
    // an answer; each failure was shown once, the retries show nothing more.
    void failedLoadsRunAgainOnceTheBackendAnswers()
    {
        QTest::qWait(50); // the sign-in's own answer is told before the page exists
        for (const char *path : {"/advert/list", "/notice/list", "/member-coupon/list/home"})
            m_dev.injectFault({{"path", QString::fromLatin1(path)}, {"mode", "status"}, {"status", 503}, {"times", 1}});
        HomePageModel page;
        loadAll(page);
        QCOMPARE(m_toasts.shown().size(), 3);
        QVERIFY(!page.noticeDialogOpen() && !page.offerDialogOpen());
        QVERIFY(page.bannerImages().isEmpty());
        QTest::qWait(200);
        QVERIFY(!page.noticeDialogOpen()); // nothing comes back on its own

        QVERIFY(HttpUtil::isSuccess(awaitTask(HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/config/list")))));
        QTRY_VERIFY(page.noticeDialogOpen());
        QCOMPARE(page.noticeText(), QStringLiteral("第一条"));
        QTRY_COMPARE(page.bannerImages().size(), 2);
        page.closeNotice();
        QTRY_VERIFY(page.offerDialogOpen());
        QCOMPARE(m_toasts.shown().size(), 3);
    }
};

QTEST_MAIN(TestHomeNotices)
#include "tst_home_notices.moc"
