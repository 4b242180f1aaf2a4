/*
 * Checks the user centre's view model by its properties and side effects, with no window involved.
 * Each test writes a session into the preferences store, has the shared user model read it, then
 * reads the view model or sends it a link. Page requests come back through the navigator's signal
 * into a list of page names, notices through the toast texts, and web addresses through a
 * replaceable opener. The models, router, store and launcher are shared by the tests, so a test
 * that swaps the router's screen check or the opener puts the default back at its end.
 */
#include "account/user_center.h"
#include "backend/shared_preferences_util.h"
#include "backend/config_entity.h"
#include "shell/app_services.h"
#include "shell/application.h"
#include "shell/navigator_util.h"
#include "shell/routers.h"
#include "shell/url_launcher.h"

#include "screens/home_fixture.h"
#include "support/await_task.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An invalid QVariant leaves its key out of the map altogether, which is how the rows for an
// absent level or plan end are made. Level 0 is still a valid QVariant, so it is stored.
QVariantMap record(const QString &email, const QVariant &level, const QVariant &end)
{
    QVariantMap m{{QStringLiteral("email"), email}};
    if (level.isValid())
        m.insert(QStringLiteral("level"), level);
    if (end.isValid())
        m.insert(QStringLiteral("setMealExpiredTime"), end);
    return m;
}

} // namespace

// The user centre's view model over the real shared models: the user module for each sign-in
// state and level, the link dispatcher with its sign-in dialog, and sign-out.
class TestUserCenter : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    HomeModels m_models;
    Router m_router;
    QList<QString> m_pushed;

    // Puts a session (or none) into the store and refreshes the shared user model from it.
    void session(bool signedIn, const std::optional<QVariantMap> &stored)
    {
        auto &store = SharedPreferencesUtil::getInstance();
        // The store outlives each test, so it is emptied first; otherwise a token or record left
        // by the previous row would still count.
        awaitTask(store.clear());
        if (signedIn)
            awaitTask(store.setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("token-1")));
        if (stored)
            awaitTask(store.setMap(QStringLiteral("QEL_USER_INFO"), *stored));
        // Writing to the store does not change the user model in memory, so it has to be told to
        // read again. freeUseReadsTheStoredRecord() relies on that gap.
        awaitTask(m_models.user->refreshData());
    }

private slots:
    void initTestCase()
    {
        // On Linux Qt derives its data paths from this variable and the application name, so both
        // are set before the store is first used here.
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        SharedPreferencesUtil::getInstance().resetForTests();
        m_models.install(this);
        Routers::configureRoutes(m_router);
        Application::setRouter(&m_router);
        Application::setServices(std::make_unique<AppServices>());
        // Connected once for the whole run. The lambda only records the request, so a test can see
        // where a link leads without a page being loaded.
        connect(NavigatorUtil::instance(), &NavigatorUtil::pushRequested, this,
                [this](const QUrl &page, const QVariantMap &props, bool) {
                    QString what = page.fileName();
                    if (props.contains(QStringLiteral("url")))
                        what += QLatin1Char(' ') + props.value(QStringLiteral("url")).toString();
                    m_pushed << what;
                });
    }

    // Runs before every test function and every data row, which lets a test compare the whole list
    // and not just its last entry.
    void init() { m_pushed.clear(); }

    void userModule_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QVariant>("stored"); // a map, or invalid for no stored record
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("memberLine");
        QTest::addColumn<QString>("memberAction");

        // The last two columns are not compared for this row: userModule() checks the member texts
        // only when signed in.
        QTest::newRow("signed out") << false << QVariant() << "" << "会员到期：" << "续期";
        // The record does carry an end date, but at level 0 the expected line leaves it out.
        QTest::newRow("level 0") << true << QVariant(record("a@qel.dev", 0, "2026-01-01 00:00:00"))
                                 << "a@qel.dev" << "还未加入会员" << "购买";
        QTest::newRow("level 1") << true << QVariant(record("b@qel.dev", 1, "2027-03-04 05:06:07"))
                                 << "b@qel.dev" << "会员到期：2027-03-04 05:06:07" << "续期";
        QTest::newRow("level 2") << true << QVariant(record("c@qel.dev", 2, "2027-12-31 23:59:59"))
                                 << "c@qel.dev" << "会员到期：2027-12-31 23:59:59" << "续期";
        QTest::newRow("level absent counts as 2") << true << QVariant(record("d@qel.dev", QVariant(), "2027-01-01 00:00:00"))
                                                  << "d@qel.dev" << "会员到期：2027-01-01 00:00:00" << "续期";
        QTest::newRow("plan end missing") << true << QVariant(record("e@qel.dev", 1, QVariant()))
                                          << "e@qel.dev" << "会员到期：" << "续期";
        // A token alone makes the user signed in; without a record the email is empty and the
        // member line ends after its prefix.
        QTest::newRow("no stored record") << true << QVariant() << "" << "会员到期：" << "续期";
    }

    void userModule()
    {
        QFETCH(bool, signedIn);
        QFETCH(QVariant, stored);
        QFETCH(QString, email);
        QFETCH(QString, memberLine);
        QFETCH(QString, memberAction);
        UserCenterModel center;
        // The model and the spy exist before the session changes, so this covers a page that is
        // already open when the user data is refreshed.
        QSignalSpy changed(&center, &UserCenterModel::changed);
        session(signedIn, stored.isValid() ? std::optional<QVariantMap>(stored.toMap()) : std::nullopt);
        QVERIFY(!changed.isEmpty()); // the page redraws on the model's notification
        QCOMPARE(center.isLogin(), signedIn);
        QCOMPARE(center.email(), email);
        if (signedIn) {
            QCOMPARE(center.memberLine(), memberLine);
            QCOMPARE(center.memberAction(), memberAction);
        }
    }

    void entriesInGridOrder()
    {
        UserCenterModel center;
        QStringList titles, urls;
        for (const QVariant &e : center.entries()) {
            titles << e.toMap().value(QStringLiteral("title")).toString();
            urls << e.toMap().value(QStringLiteral("url")).toString();
        }
        QCOMPARE(titles, QStringList({"我的订单", "优惠券", "防丢失二维码", "免费使用", "帮助中心", "官网下载", "关于我们", "设置"}));
        QCOMPARE(urls, QStringList({"Qel://myOrder", "Qel://myCoupon", "Qel://antiLost", "Qel://freeuse",
                                    "Qel://help", "Qel://download", "Qel://about", "Qel://setting"}));
    }

    // Which screen each link opens, or the sign-in dialog. Screens of later releases resolve to
    // the not-found screen until they exist.
    void links_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("pushed"); // "" for nothing pushed
        QTest::addColumn<bool>("signInDialog");

        QTest::newRow("orders, signed in") << true << "Qel://myOrder" << "MyOrderPage.qml" << false;
        QTest::newRow("coupons, signed in") << true << "Qel://myCoupon" << "MyCouponPage.qml" << false;
        QTest::newRow("orders, signed out") << false << "Qel://myOrder" << "" << true;
        QTest::newRow("coupons, signed out") << false << "Qel://myCoupon" << "" << true;
        QTest::newRow("free use, signed out") << false << "Qel://freeuse" << "" << true;
        // Unlike orders, coupons and free use, this link opens its page without a session.
        QTest::newRow("anti-loss, signed out") << false << "Qel://antiLost" << "AntiLostPage.qml" << false;
        QTest::newRow("about") << false << "Qel://about" << "AboutPage.qml" << false;
        QTest::newRow("settings") << true << "Qel://setting" << "SettingPage.qml" << false;
        QTest::newRow("not a link of ours") << true << "Qel://nowhere" << "" << false;
        QTest::newRow("a prefix is not the link") << true << "Qel://myOrderX" << "" << false;
    }

    void links()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, link);
        QFETCH(QString, pushed);
        QFETCH(bool, signInDialog);
        session(signedIn, std::nullopt);
        UserCenterModel center;
        center.onJumpUrl(link);
        // The full list is compared, so a row that expects the dialog also proves that no page was
        // pushed along with it.
        QCOMPARE(m_pushed, pushed.isEmpty() ? QStringList() : QStringList{pushed});
        QCOMPARE(center.signInDialogOpen(), signInDialog);
        if (signInDialog) {
            // "确定" opens the login screen and closes the dialog.
            center.openLogin();
            QVERIFY(!center.signInDialogOpen());
            QCOMPARE(m_pushed.last(), QStringLiteral("LoginPage.qml"));
        }
    }

    // The free-use screen gets the invitation page of the stored record, not of the one in memory.
    void freeUseReadsTheStoredRecord()
    {
        // Makes the router take every screen as present, so the page name expected below does not
        // depend on which screens exist.
        m_router.setScreenExists([](const QString &) { return true; });
        session(true, QVariantMap{{QStringLiteral("invitationPageLink"), QStringLiteral("https://qel.test/old")}});
        // Written without a refresh: the store now holds /invite while the model in memory still
        // holds /old, so the pushed address shows which one was read.
        awaitTask(SharedPreferencesUtil::getInstance().setMap(
            QStringLiteral("QEL_USER_INFO"),
            QVariantMap{{QStringLiteral("invitationPageLink"), QStringLiteral("https://qel.test/invite?a=1&b=2")}}));
        QCOMPARE(m_models.user->userInfo()->invitationPageLink, QStringLiteral("https://qel.test/old"));
        UserCenterModel center;
        center.onJumpUrl(QStringLiteral("Qel://freeuse"));
        // Retried because the store is read through a task, so the push may come after onJumpUrl()
        // has returned.
        QTRY_COMPARE(m_pushed, QStringList{QStringLiteral("FreeUsePage.qml https://qel.test/invite?a=1&b=2")});
        m_router.setScreenExists({});
    }

    void helpAndDownloadNeedTheConfiguration()
    {
        m_router.setScreenExists([](const QString &) { return true; });
        UserCenterModel center;
        // Toasts are counted from here, so those already shown do not matter; each of the two
        // links must add exactly one.
        const int before = toastTexts().size();
        center.onJumpUrl(QStringLiteral("Qel://help"));
        center.onJumpUrl(QStringLiteral("Qel://download"));
        QVERIFY(m_pushed.isEmpty());
        QCOMPARE(toastTexts().size(), before + 2);

        ConfigEntity config;
        config.commonProblem = QStringLiteral("https://qel.test/help");
        m_models.servers->setConfigEntity(config);
        center.onJumpUrl(QStringLiteral("Qel://help"));
        QCOMPARE(m_pushed, QStringList{QStringLiteral("HelpPage.qml https://qel.test/help")});
        center.onJumpUrl(QStringLiteral("Qel://download")); // no web site address in it
        QCOMPARE(toastTexts().last(), QStringLiteral("官网地址未获取，请稍后再试"));

        // The web site goes to the system browser through the one launcher, and only an
        // http(s) address gets there.
        QList<QUrl> opened;
        // The opener captures a local list by reference, so it must be replaced before this
        // function returns.
        UrlLauncher::instance()->setOpener([&](const QUrl &u) { opened << u; return true; });
        config.websiteUrl = QStringLiteral("https://qel.test/download?from=app");
        m_models.servers->setConfigEntity(config);
        center.onJumpUrl(QStringLiteral("Qel://download"));
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://qel.test/download?from=app"))});
        config.websiteUrl = QStringLiteral("file:///etc/passwd");
        m_models.servers->setConfigEntity(config);
        center.onJumpUrl(QStringLiteral("Qel://download"));
        // Still 1, the https address from before: the file address was turned away with a toast
        // and did not reach the opener.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(toastTexts().last(), QStringLiteral("链接地址无效"));
        UrlLauncher::instance()->setOpener({});
        m_router.setScreenExists({});
    }

    void signOutDialogAndSignOut()
    {
        session(true, QVariantMap{{QStringLiteral("email"), QStringLiteral("a@qel.dev")}});
        UserCenterModel center;
        center.askSignOut();
        QVERIFY(center.signOutDialogOpen());
        center.closeDialogs(); // "取消"
        QVERIFY(!center.signOutDialogOpen());
        QVERIFY(center.isLogin());

        center.askSignOut();
        center.confirmSignOut();
        QVERIFY(!center.signOutDialogOpen());
        // The dialog closes at once but the sign-out itself finishes later, so both states are
        // waited for before the store is checked for the token.
        QTRY_VERIFY(!center.isLogin());
        QTRY_VERIFY(!center.signingOut());
        QCOMPARE(awaitTask(SharedPreferencesUtil::getInstance().getString(QStringLiteral("QEL_TOKEN"))), std::nullopt);
        // Signed out: "退出" has nothing to confirm.
        center.askSignOut();
        QVERIFY(!center.signOutDialogOpen());
    }
};

QTEST_MAIN(TestUserCenter)
#include "tst_user_center.moc"
