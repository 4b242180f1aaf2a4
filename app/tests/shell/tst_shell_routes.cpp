/*
 * Checks navigation inside the test process: an operation on NavigatorUtil is resolved through the
 * Router to a screen and its properties, and signal spies read what was requested, without loading
 * the screen. The router and the services are installed once in Application and shared by all the
 * tests, so init() puts back the state that single tests change. SignInGuards sits in front of
 * some operations and leads to the login screen when nobody is signed in.
 */
#include "recording_services.h"
#include "shell/application.h"
#include "shell/navigator_util.h"
#include "shell/routers.h"
#include "shell/sign_in_guards.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>

using NavOp = std::function<void(NavigatorUtil *)>;
// QTest data columns need a type known to the meta-object system; this lets a row carry a
// callable.
Q_DECLARE_METATYPE(NavOp)

// The route table, parameter encoding, every navigation operation and the sign-in guards.
class TestShellRoutes : public QObject
{
    Q_OBJECT

    Router m_router;
    QStringList m_calls;
    // The services hold the address of this flag, so a test signs in or out by assigning to it.
    bool m_signedIn = false;

    // The screen file a push asked for, e.g. "commerce/PlanPage.qml".
    static QString screenOf(const QUrl &page)
    {
        // Turns "qrc:/qt/qml/Qel/commerce/PlanPage.qml" into "commerce/PlanPage.qml". A URL
        // without that prefix comes back whole and so fails the comparison.
        return page.toString().remove(QStringLiteral("qrc:/qt/qml/Qel/"));
    }

private slots:
    // Runs once before the tests. Application gets a plain pointer to m_router, which stays a
    // member of this object, while the services are handed over as a unique_ptr.
    void initTestCase()
    {
        Routers::configureRoutes(m_router);
        Application::setRouter(&m_router);
        Application::setServices(std::make_unique<RecordingServices>(&m_calls, &m_signedIn));
    }

    // Runs before every test and every data row. It undoes the narrower screen check of
    // screensNotBuiltYetOpenNotFound and the sign-in state left by signInGuards. With each screen
    // reported as present, a match depends only on the table and the parameters.
    void init()
    {
        m_router.setScreenExists([](const QString &) { return true; });
        m_signedIn = false;
    }

    // The values hold characters that mean something in a query. Put in raw, "a&b=c&&==" would
    // give x only "a", and the plus signs in " 1 + 1 = 2 " would come back as spaces.
    void parameterRoundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("ampersand and equals") << QStringLiteral("a&b=c&&==");
        QTest::newRow("plus and spaces") << QStringLiteral(" 1 + 1 = 2 ");
        QTest::newRow("quotes and backslash") << QStringLiteral("say \"hi\" it's \\n");
        QTest::newRow("chinese") << QStringLiteral("热门网址 帮助中心");
        QTest::newRow("url with query") << QStringLiteral("https://h.example/p?x=1&y=%20z+w#top");
        QTest::newRow("percent and controls") << QStringLiteral("100%\t\nend");
        QTest::newRow("empty") << QString();
    }

    void parameterRoundTrip()
    {
        QFETCH(QString, value);
        const QString encoded = Router::encodeParam(value);
        // The encoded text must be plain ASCII without separators, spaces or quotes. The percent
        // sign is allowed, as it introduces the escapes.
        for (const QChar c : encoded)
            QVERIFY2(c.unicode() < 128 && !QStringLiteral("&=+ \"?#").contains(c),
                     qPrintable(encoded));
        // parseQuery undoes the percent escapes and returns a list for each name; decodeParam then
        // unwraps the JSON string. Comparing with an optional makes a refused value fail too.
        QCOMPARE(Router::decodeParam(Router::parseQuery("?x=" + encoded).value("x").first()),
                 std::optional<QString>(value));

        // Through the operations that carry parameters, to the properties of the screen.
        NavigatorUtil *nav = NavigatorUtil::instance();
        QSignalSpy spy(nav, &NavigatorUtil::pushRequested);
        // The added "&url=x" tests the separation of the two parameters: unescaped, it would be
        // read as another url entry and cut the real one short.
        nav->goWebView(value, value + QStringLiteral("&url=x"));
        nav->goHelp(value);
        nav->goFreeUse(value);
        // The spy keeps the pushes in call order. In each entry, argument 0 is the page, 1 the
        // properties and 2 whether it comes from the left.
        QCOMPARE(spy.size(), 3);
        QCOMPARE(screenOf(spy.at(0).at(0).toUrl()), QStringLiteral("screens/MyWebViewWidget.qml"));
        const QVariantMap web = spy.at(0).at(1).toMap();
        QCOMPARE(web.value("titleName").toString(), value);
        QCOMPARE(web.value("url").toString(), value + QStringLiteral("&url=x"));
        QCOMPARE(spy.at(1).at(1).toMap().value("url").toString(), value);
        QCOMPARE(screenOf(spy.at(1).at(0).toUrl()), QStringLiteral("screens/HelpPage.qml"));
        QCOMPARE(spy.at(2).at(1).toMap().value("url").toString(), value);
        QCOMPARE(screenOf(spy.at(2).at(0).toUrl()), QStringLiteral("screens/FreeUsePage.qml"));
    }

    void queryParsing()
    {
        // One query covers the parsing rules: a plus is a space, so "1+2" gives "1 2"; a repeated
        // name keeps all its values in order; "c" without an equals sign has one empty value; "=x"
        // is stored under the empty name.
        const auto q = Router::parseQuery(QStringLiteral("?a=1+2&b=%E4%B8%AD&a=3&c&=x"));
        QCOMPARE(q.value("a"), QStringList({"1 2", "3"}));
        QCOMPARE(q.value("b"), QStringList({QStringLiteral("中")}));
        QCOMPARE(q.value("c"), QStringList({QString()}));
        QCOMPARE(q.value(""), QStringList({"x"}));
        // decodeParam accepts exactly one JSON string. Bare text is not JSON, two strings in a row
        // are not one value, and 12 is a number.
        QVERIFY(!Router::decodeParam(QStringLiteral("plain")));
        QVERIFY(!Router::decodeParam(QStringLiteral("\"a\",\"b\"")));
        QVERIFY(!Router::decodeParam(QStringLiteral("12")));
    }

    // Each row holds an operation, the screen it must request and whether that screen enters from
    // the left, which here is true for goPlan alone. The last rows are requests that can't be
    // resolved; they still push a page, the not-found one.
    void everyOperationPushesItsScreen_data()
    {
        QTest::addColumn<NavOp>("op");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("fromLeft");
        using F = NavOp;
        QTest::newRow("goLogin") << F([](NavigatorUtil *n) { n->goLogin(); }) << "account/LoginPage.qml" << false;
        QTest::newRow("goRegister") << F([](NavigatorUtil *n) { n->goRegister(); }) << "account/RegisterPage.qml" << false;
        QTest::newRow("goResetPass") << F([](NavigatorUtil *n) { n->goResetPass(); }) << "account/ResetPassPage.qml" << false;
        QTest::newRow("goUserCenter") << F([](NavigatorUtil *n) { n->goUserCenter(); }) << "account/UserCenter.qml" << false;
        QTest::newRow("goPlan") << F([](NavigatorUtil *n) { n->goPlan(); }) << "commerce/PlanPage.qml" << true;
        QTest::newRow("goFeedback") << F([](NavigatorUtil *n) { n->goFeedback(); }) << "commerce/FeedbackPage.qml" << false;
        QTest::newRow("goMyDevice") << F([](NavigatorUtil *n) { n->goMyDevice(); }) << "commerce/MyDevicePage.qml" << false;
        QTest::newRow("goMyOrder") << F([](NavigatorUtil *n) { n->goMyOrder(); }) << "commerce/MyOrderPage.qml" << false;
        QTest::newRow("goMyCoupon") << F([](NavigatorUtil *n) { n->goMyCoupon(); }) << "commerce/MyCouponPage.qml" << false;
        QTest::newRow("goAbout") << F([](NavigatorUtil *n) { n->goAbout(); }) << "screens/AboutPage.qml" << false;
        QTest::newRow("goSetting") << F([](NavigatorUtil *n) { n->goSetting(); }) << "screens/SettingPage.qml" << false;
        QTest::newRow("goAntiLost") << F([](NavigatorUtil *n) { n->goAntiLost(); }) << "screens/AntiLostPage.qml" << false;
        QTest::newRow("signPage") << F([](NavigatorUtil *n) { n->navigate("/signPage"); }) << "screens/SignPage.qml" << false;
        QTest::newRow("appListPage") << F([](NavigatorUtil *n) { n->navigate("/appListPage"); }) << "screens/AppListPage.qml" << false;
        QTest::newRow("goUserRules") << F([](NavigatorUtil *n) { n->goUserRules(); }) << "screens/UserRulesPage.qml" << false;
        QTest::newRow("goConnections") << F([](NavigatorUtil *n) { n->goConnections(); }) << "screens/ConnectionsPage.qml" << false;
        QTest::newRow("home") << F([](NavigatorUtil *n) { n->navigate("/"); }) << "screens/HomePage.qml" << false;
        QTest::newRow("unknown path") << F([](NavigatorUtil *n) { n->navigate("/nowhere?x=1"); }) << "shell/NotFindPage.qml" << false;
        // Paths are matched with regard to case: "/login" is in the table, "/Login" is not.
        QTest::newRow("path differs in case") << F([](NavigatorUtil *n) { n->navigate("/Login"); }) << "shell/NotFindPage.qml" << false;
        QTest::newRow("web view without parameters") << F([](NavigatorUtil *n) { n->navigate("/web-view"); }) << "shell/NotFindPage.qml" << false;
        // The title %22t%22 decodes to "t" in quotes, a valid JSON string, so it is the absent url
        // that makes the match fail.
        QTest::newRow("web view without url") << F([](NavigatorUtil *n) { n->navigate("/web-view?titleName=%22t%22"); }) << "shell/NotFindPage.qml" << false;
        QTest::newRow("help with a non-json value") << F([](NavigatorUtil *n) { n->navigate("/helpPage?url=http%3A%2F%2Fx"); }) << "shell/NotFindPage.qml" << false;
    }

    void everyOperationPushesItsScreen()
    {
        QFETCH(NavOp, op);
        QFETCH(QString, screen);
        QFETCH(bool, fromLeft);
        QSignalSpy spy(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        op(NavigatorUtil::instance());
        // Exactly one push for each operation, also when the result is the not-found page.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(screenOf(spy.at(0).at(0).toUrl()), screen);
        QCOMPARE(spy.at(0).at(2).toBool(), fromLeft);
    }

    void screensNotBuiltYetOpenNotFound()
    {
        // The check receives the screen's path within the module. With only the home screen
        // present, "/login" is in the table and still resolves to the not-found page.
        m_router.setScreenExists([](const QString &s) { return s == "screens/HomePage.qml"; });
        QVERIFY(m_router.match("/").found);
        const Router::Match login = m_router.match("/login");
        QVERIFY(!login.found);
        QCOMPARE(screenOf(login.page), QStringLiteral("shell/NotFindPage.qml"));

        // The real check looks into the module's resources, where the home screen is built in.
        Router real;
        Routers::configureRoutes(real);
        QVERIFY(real.match("/").found);
        QVERIFY(!real.match("/nowhere").found);
    }

    // Compares the whole table, order included, so adding, removing or moving a route in
    // configureRoutes means changing this list as well.
    void routeTableInOrder()
    {
        QStringList paths;
        for (const Router::Route &r : m_router.routes())
            paths << r.path;
        QCOMPARE(paths, QStringList({"/", "/login", "/register", "/resetPass", "/userCenter",
                                     "/plan", "/web-view", "/feedback", "/myDevice", "/myOrder",
                                     "/myCoupon", "/signPage", "/aboutPage", "/freeUsePage",
                                     "/helpPage", "/settingPage", "/antiLost", "/appListPage", "/userRules", "/connections"}));
    }

    // goHomeWeb uses the same web screen as goWebView but asks for a sheet instead of a push and
    // sets the title itself. The ampersand in the address must survive, or url would end at "a=1".
    void homeWebOpensSheet()
    {
        NavigatorUtil *nav = NavigatorUtil::instance();
        QSignalSpy push(nav, &NavigatorUtil::pushRequested);
        QSignalSpy sheet(nav, &NavigatorUtil::sheetRequested);
        nav->goHomeWeb(QStringLiteral("https://www.qel.dev/hot?a=1&b=2"));
        QCOMPARE(push.size(), 0);
        QCOMPARE(sheet.size(), 1);
        QCOMPARE(screenOf(sheet.at(0).at(0).toUrl()), QStringLiteral("screens/MyWebViewWidget.qml"));
        const QVariantMap props = sheet.at(0).at(1).toMap();
        QCOMPARE(props.value("titleName").toString(), QStringLiteral("热门网址"));
        QCOMPARE(props.value("url").toString(), QStringLiteral("https://www.qel.dev/hot?a=1&b=2"));
    }

    void nothingWithoutRouter()
    {
        NavigatorUtil *nav = NavigatorUtil::instance();
        QSignalSpy push(nav, &NavigatorUtil::pushRequested);
        QSignalSpy sheet(nav, &NavigatorUtil::sheetRequested);
        // With no router set, each of these calls must return without a signal. init() has left
        // the state signed out, so forPlan() would otherwise ask for the login screen.
        Application::setRouter(nullptr);
        nav->goLogin();
        nav->goWebView("t", "u");
        nav->goHomeWeb("u");
        SignInGuards::instance()->forPlan();
        // Put back before the comparisons: a failed QCOMPARE leaves the test at once, and the
        // later tests would then run without a router.
        Application::setRouter(&m_router);
        QCOMPARE(push.size(), 0);
        QCOMPARE(sheet.size(), 0);
    }

    void signInGuards_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in") << true;
    }

    // Signed in, checkHasLogin runs its callback and pushes nothing itself, so only the two
    // guarded screens appear. Signed out, the callback is skipped and each of the three calls
    // pushes the login screen instead.
    void signInGuards()
    {
        QFETCH(bool, signedIn);
        m_signedIn = signedIn;
        QSignalSpy spy(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        int ran = 0;
        SignInGuards::checkHasLogin([&ran] { ++ran; });
        SignInGuards::instance()->forUserCerter();
        SignInGuards::instance()->forPlan();
        QCOMPARE(ran, signedIn ? 1 : 0);
        QStringList screens;
        for (const auto &args : spy)
            screens << screenOf(args.at(0).toUrl());
        if (signedIn)
            QCOMPARE(screens, QStringList({"account/UserCenter.qml", "commerce/PlanPage.qml"}));
        else
            QCOMPARE(screens, QStringList({"account/LoginPage.qml", "account/LoginPage.qml",
                                           "account/LoginPage.qml"}));
    }
};

QTEST_MAIN(TestShellRoutes)
#include "tst_shell_routes.moc"
