/*
 * Drives the login, registration and reset page models as their screens would and checks the
 * toasts, the navigation signals, the stored session and the requests the devserver recorded. One
 * devserver, router and UserModel serve the whole run; init() resets server, store and model
 * before each test and data row, so no row may build on an earlier one. Signal spies and
 * ToastRecorder see only what happens after they are made, so they are created just before the
 * flow under test. The countdown tests move a clock of their own and never wait.
 */
#include "account/code_countdown.h"
#include "account/login_model.h"
#include "account/login_page.h"
#include "account/register_page.h"
#include "account/resetpass_page.h"
#include "account/user_model.h"
#include "backend/shared_preferences_util.h"
#include "shell/application.h"
#include "shell/navigator_util.h"
#include "shell/routers.h"
#include "shell/shared_models.h"

#include "account/account_fixture.h"
#include "account/account_screens_fixture.h"
#include "support/await_task.h"
#include "support/device_binding.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QtTest>

using namespace accounttest;

// The login, registration and reset screens' view models against the real devserver: the input
// checks, the code countdown on an injected clock, every toast of the three screens, the sign-in
// with its privacy step and the device count after it.
class TestAccountScreens : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Members are destroyed in reverse order, so this object goes before the profile directory in
    // m_home is removed.
    DevServerProcess m_dev;
    // Application::setRouter() gets the address of this router, so it has to live as long as the
    // suite and not just for initTestCase().
    Router m_router;
    UserModel *m_user = nullptr;

    SharedPreferencesUtil &store() { return SharedPreferencesUtil::getInstance(); }
    // A missing key and an empty token both compare equal to QString(), which is what the
    // signed-out checks use.
    QString storedToken() { return awaitTask(store().getString(QStringLiteral("QEL_TOKEN"))).value_or(QString()); }
    // Asks the router the app itself was given, so expected pages follow the route table instead
    // of being spelled out in the tests.
    QUrl page(const QString &route) { return m_router.match(route).page; }

    // Counts what the devserver recorded since init() last reset it. Requests answered by an
    // injected fault count too: the 503 row of sendCodeOutcomes expects 1.
    int requestCount(const QString &path) { return int(m_dev.requests(path).size()); }

    // Presses "登录" on a fresh screen, agrees on the sheet, and waits for the flow.
    void signInOnce(LoginPageModel &login, const QString &email, const QString &password)
    {
        awaitTask(login.loginFlow(email, password));
        // agreeFlow() takes no arguments and goes on with the address and password given to
        // loginFlow(), so the sheet has to be up first.
        QVERIFY(login.privacyShown());
        awaitTask(login.agreeFlow());
    }

    // A code of the devserver for the address, after the screen asked for one.
    QString requestCode(CodeFormModel &form, const QString &email)
    {
        awaitTask(form.sendCodeFlow(email));
        // codeType() keeps registration codes and reset codes apart. If the send was refused, no
        // code matches and the result is empty, so callers check for that before using it.
        return unusedCode(m_dev, email, form.codeType());
    }

private slots:
    void initTestCase()
    {
        // Comes before any model is made: it moves XDG_DATA_HOME into m_home and sets the base URL
        // that the requests go to.
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        Routers::configureRoutes(m_router);
        // Every screen counts as present, so matching a route does not depend on QML files in this
        // run.
        m_router.setScreenExists([](const QString &) { return true; });
        Application::setRouter(&m_router);
        m_user = new UserModel(this);
        // The login screen's model is never handed a UserModel; it reaches the session through
        // this shared pointer, which is why the tests can read the outcome from m_user.
        SharedModels::instance().userModel = m_user;
    }

    void init()
    {
        m_dev.reset();
        awaitTask(store().clear());
        // Has to follow clear(): the model takes its session from the store, so in the other order
        // the user of the previous row would stay signed in.
        awaitTask(m_user->refreshData());
    }

    void emailCheck_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("valid");
        QTest::newRow("shortest") << "a@b.c" << true;
        QTest::newRow("usual") << "someone.else@mail.example.com" << true;
        QTest::newRow("non-ascii") << "用户@例子.公司" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no dot after @") << "a@bc" << false;
        QTest::newRow("dot only before @") << "a.b@c" << false;
        QTest::newRow("nothing before @") << "@b.c" << false;
        QTest::newRow("nothing after dot") << "a@b." << false;
        QTest::newRow("no @") << "ab.c" << false;
        QTest::newRow("two @") << "a@b@c.d" << false;
        QTest::newRow("blank inside") << "a b@c.d" << false;
        QTest::newRow("leading blank") << " a@b.c" << false;
        QTest::newRow("trailing blank") << "a@b.c " << false;
        // In the PCRE syntax of QRegularExpression a plain $ also matches before a final line
        // break, so this row catches a pattern that is not anchored at the very end.
        QTest::newRow("trailing line break") << "a@b.c\n" << false;
        QTest::newRow("tab") << "a@b.\tc" << false;
        // U+3000 is white space outside ASCII, so refusing only the blank, the tab and the line
        // break is not enough.
        QTest::newRow("ideographic space") << QStringLiteral("a@b.c\u3000") << false;
    }

    void emailCheck()
    {
        QFETCH(QString, email);
        QFETCH(bool, valid);
        QCOMPARE(LoginModel::isEmailValid(email), valid);
    }

    // The rule is at least six characters, with blanks counted and nothing trimmed: " abc12" is
    // one blank plus five letters and digits, six in all, and passes. Characters are code points
    // and not UTF-16 units, so QString::size() alone would wrongly let the last row through with
    // 6.
    void passwordRule_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("valid");
        QTest::newRow("six") << "abc123" << true;
        QTest::newRow("five") << "abc12" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("five and a leading blank") << " abc12" << true;
        QTest::newRow("five and a trailing blank") << "abc12 " << true;
        QTest::newRow("four between blanks") << " abcd " << true;
        QTest::newRow("six blanks") << "      " << true;
        QTest::newRow("five blanks") << "     " << false;
        QTest::newRow("six CJK") << "密码密码密码" << true;
        // Three characters in six UTF-16 units.
        QTest::newRow("three outside the BMP") << QStringLiteral("\U0001F511\U0001F511\U0001F511") << false;
    }

    void passwordRule()
    {
        QFETCH(QString, password);
        QFETCH(bool, valid);
        QCOMPARE(LoginModel::isPasswordValid(password), valid);
    }

    // beginSend() claims the button while the request runs, start() sets the 60 seconds going once
    // the code is sent, and tick() brings the label up to date with the clock.
    void countdownRunsFiftyNineToOne()
    {
        // Starting at a value other than zero shows that time is measured from start() and not
        // from the clock's origin.
        qint64 now = 5000;
        CodeCountdown c;
        // The clock reads now through a reference, so assigning to now moves time at once. now is
        // declared before the countdown and therefore outlives it.
        c.setClock([&] { return now; });
        QCOMPARE(c.label(), QStringLiteral("发送验证码"));
        QVERIFY(c.beginSend());
        QVERIFY(!c.beginSend()); // the request runs: a second press sends nothing
        QCOMPARE(c.label(), QStringLiteral("60"));
        c.start();
        QStringList shown;
        for (int second = 1; second <= 60; ++second) {
            // With start() at 5000, second 1 sets the clock to 6000 and the label to 59, second 59
            // sets it to 64000 and the label to 1, and second 60 sets it to 65000, where the
            // button text returns. "0" is never shown.
            now = 5000 + second * 1000;
            c.tick();
            shown << c.label();
        }
        QStringList expected;
        for (int left = 59; left >= 1; --left)
            expected << QString::number(left);
        expected << QStringLiteral("发送验证码");
        QCOMPARE(shown, expected);
        QVERIFY(c.canSend());
        // The counter is back at its full value, and the beginSend() below proves that a finished
        // countdown can be followed by another.
        QCOMPARE(c.counter(), 60);
        QVERIFY(!c.running());
        QVERIFY(c.beginSend());
    }

    // Each row jumps the clock once, ticks once and presses again. The limit is exact: 59500 ms
    // still refuses, 60000 ms allows.
    void countdownRefusesEveryPressWhileItRuns_data()
    {
        QTest::addColumn<int>("atMs");
        QTest::addColumn<bool>("mayStart");
        QTest::newRow("at once") << 0 << false;
        QTest::newRow("first second") << 999 << false;
        QTest::newRow("half-way") << 30000 << false;
        QTest::newRow("last second") << 59500 << false;
        QTest::newRow("at 60 s") << 60000 << true;
        // One tick after 300 s is enough to end the countdown, so it goes by elapsed time and not
        // by the number of ticks, which may be late or missing.
        QTest::newRow("a tick missed for long") << 300000 << true;
    }

    void countdownRefusesEveryPressWhileItRuns()
    {
        QFETCH(int, atMs);
        QFETCH(bool, mayStart);
        qint64 now = 0;
        CodeCountdown c;
        c.setClock([&] { return now; });
        QVERIFY(c.beginSend());
        c.start();
        now = atMs;
        c.tick();
        QCOMPARE(c.beginSend(), mayStart);
        if (mayStart) {
            // A new countdown starts again at 60.
            c.start();
            QCOMPARE(c.label(), QStringLiteral("60"));
            // The second countdown counts from its own start: 1000 ms later it shows 59, wherever
            // the clock stood when the first one ended.
            now += 1000;
            c.tick();
            QCOMPARE(c.label(), QStringLiteral("59"));
        }
    }

    // A row names the screen, the address, an optional fault and what must follow. The countdown
    // column is true only where the code was really sent; the requests column is 0 where the
    // address check stops the press before the network.
    void sendCodeOutcomes_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QStringList>("toasts");
        QTest::addColumn<bool>("countdown");
        QTest::addColumn<int>("requests");
        // This address has no account, so registration accepts it and reset refuses it. kDemoEmail
        // is the reverse case.
        const QString fresh = QStringLiteral("new-user@qel.dev");
        QTest::newRow("registration code sent")
            << "register" << fresh << QJsonObject() << QStringList{"验证码发送成功"} << true << 1;
        QTest::newRow("reset code sent")
            << "reset" << kDemoEmail << QJsonObject() << QStringList{"验证码发送成功"} << true << 1;
        QTest::newRow("malformed address")
            << "register" << "new-user@qel" << QJsonObject() << QStringList{errorToast("请输入正确邮箱")}
            << false << 0;
        QTest::newRow("refused: address known")
            << "register" << kDemoEmail << QJsonObject() << QStringList{errorToast("该邮箱已注册")} << false << 1;
        QTest::newRow("refused: address unknown")
            << "reset" << fresh << QJsonObject() << QStringList{errorToast("该邮箱未注册")} << false << 1;
        // This row and the next belong together: an answer counts as success only when the code is
        // 200 and the success flag is true. If either one disagrees, the msg of the answer becomes
        // the error toast.
        QTest::newRow("success true but code 400")
            << "register" << fresh
            << answerFault("/auth/sendCode", R"({"code":400,"msg":"发送过于频繁","data":null,"success":true})")
            << QStringList{errorToast("发送过于频繁")} << false << 1;
        QTest::newRow("code 200 but success false")
            << "register" << fresh
            << answerFault("/auth/sendCode", R"({"code":200,"msg":"稍后再试","data":null,"success":false})")
            << QStringList{errorToast("稍后再试")} << false << 1;
        // A failed request brings no msg from the backend, so the screen shows its own text with
        // the network prefix.
        QTest::newRow("request failed")
            << "register" << fresh << statusFault("/auth/sendCode", 503)
            << QStringList{errorToast("[网络错误]验证码发送失败")} << false << 1;
        // The msg must reach the toast model character for character, neither stripped nor
        // interpreted.
        QTest::newRow("refusal in markup stays text")
            << "reset" << fresh
            << answerFault("/auth/sendCode", R"({"code":400,"msg":"<b>x</b>","data":null,"success":false})")
            << QStringList{errorToast("<b>x</b>")} << false << 1;
    }

    void sendCodeOutcomes()
    {
        QFETCH(QString, screen);
        QFETCH(QString, email);
        QFETCH(QJsonObject, fault);
        QFETCH(QStringList, toasts);
        QFETCH(bool, countdown);
        QFETCH(int, requests);
        // An empty object means that the real devserver answers. Otherwise the fault has to be in
        // place before the press.
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        std::unique_ptr<CodeFormModel> form;
        if (screen == QLatin1String("register"))
            form = std::make_unique<RegisterPageModel>();
        else
            form = std::make_unique<ResetPassPageModel>();
        ToastRecorder shown;
        awaitTask(form->sendCodeFlow(email));
        QCOMPARE(shown.shown(), toasts);
        QCOMPARE(form->countdown()->running(), countdown);
        // A refused or failed send must give the button back at once. Without that the user could
        // not correct the address and try again.
        QCOMPARE(form->countdown()->canSend(), !countdown);
        QCOMPARE(requestCount("/auth/sendCode"), requests);
        // Rows with 0 requests have no recorded form, and first() must not be called on an empty
        // list.
        if (requests) {
            const auto sent = DevServerProcess::formItems(m_dev.requests("/auth/sendCode").first());
            // The screen decides the type: "1" for registration, "2" for reset. The form carries
            // the same value in type and in codeBizType.
            const QString type = screen == QLatin1String("register") ? "1" : "2";
            QCOMPARE(valueOf(sent, "type"), type);
            QCOMPARE(valueOf(sent, "codeBizType"), type);
            QCOMPARE(valueOf(sent, "username"), email);
        }
        // A second press: sends again only when no countdown runs.
        shown.clear();
        m_dev.clearFaults();
        if (countdown) {
            awaitTask(form->sendCodeFlow(email));
            // The total is unchanged and no toast appears, so a press during the countdown is
            // dropped silently.
            QCOMPARE(requestCount("/auth/sendCode"), requests);
            QVERIFY(shown.shown().isEmpty());
        }
    }

    // asksPrivacy is false where the input check fails, because address and password are checked
    // before the sheet opens. "demo1" has five characters and stops there; "demo12345" is long
    // enough, so only the backend can refuse it.
    void loginFailures_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("asksPrivacy");
        QTest::newRow("malformed address") << "demo@qel" << kDemoPassword << QJsonObject()
                                           << errorToast("请输入正确邮箱") << false;
        QTest::newRow("short password") << kDemoEmail << "demo1" << QJsonObject()
                                        << errorToast("请输入6个以上字符的有效密码") << false;
        QTest::newRow("wrong password") << kDemoEmail << "demo12345" << QJsonObject()
                                        << errorToast("账号或密码错误") << true;
        QTest::newRow("login request failed") << kDemoEmail << kDemoPassword
                                              << statusFault("/auth/login", 503)
                                              << errorToast("[网络错误]登录失败") << true;
        // The answer claims success but holds no token, so there is nothing to build a session on
        // and it counts as a failed login.
        QTest::newRow("answer without a token")
            << kDemoEmail << kDemoPassword
            << answerFault("/auth/login", R"({"code":200,"msg":"ok","data":{},"success":true})")
            << errorToast("[网络错误]登录失败") << true;
        // Without a msg there is no backend text to show, and the toast falls back to the screen's
        // own wording.
        QTest::newRow("refusal without msg")
            << kDemoEmail << kDemoPassword
            << answerFault("/auth/login", R"({"code":500,"data":null,"success":false})")
            << errorToast("[网络错误]登录失败") << true;
        // After the token was stored: the session is taken back, so the toast tells the truth.
        QTest::newRow("user record failed") << kDemoEmail << kDemoPassword
                                            << statusFault("/user/info", 503)
                                            << errorToast("[网络错误]登录失败") << true;
        QTest::newRow("user record malformed") << kDemoEmail << kDemoPassword
                                               << answerFault("/user/info", R"({"code":200,"data":{"level":"x"},"success":true})")
                                               << errorToast("[网络错误]登录失败") << true;
    }

    void loginFailures()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        QFETCH(bool, asksPrivacy);
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        LoginPageModel login;
        QSignalSpy closed(&login, &LoginPageModel::closeRequested);
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        ToastRecorder shown;
        awaitTask(login.loginFlow(email, password));
        QCOMPARE(login.privacyShown(), asksPrivacy);
        QCOMPARE(requestCount("/auth/login"), 0); // the sheet comes before anything is sent
        if (asksPrivacy) {
            QVERIFY(shown.shown().isEmpty());
            awaitTask(login.agreeFlow());
        }
        // Comparing the whole list demands exactly one toast, so a failure reported twice fails
        // the test as well.
        QCOMPARE(shown.shown(), QStringList{toast});
        QVERIFY(!m_user->isLogin());
        // Matters most for the user record rows, where a token had already been stored: neither
        // the model nor the store may keep any of it.
        QCOMPARE(storedToken(), QString());
        QCOMPARE(closed.count(), 0);
        QCOMPARE(push.count(), 0);
        // The device list is asked for only after a complete sign-in, so no failure may get that
        // far.
        QCOMPARE(requestCount("/device/list"), 0);
    }

    // The agreement belongs to one LoginPageModel. Traced through the login requests: 0 after two
    // presses without agreement, 1 after agreeFlow(), 2 after the next press, and still 2 when a
    // second model asks again.
    void privacySheetOncePerVisit()
    {
        LoginPageModel first;
        awaitTask(first.loginFlow(kDemoEmail, QStringLiteral("wrong-one")));
        QVERIFY(first.privacyShown());
        // Closing the sheet is not an answer, so agreeState() stays false and the next press shows
        // the sheet again.
        first.dismissPrivacy(); // closed another way: still not agreed
        QVERIFY(!first.agreeState());
        awaitTask(first.loginFlow(kDemoEmail, QStringLiteral("wrong-one")));
        QVERIFY(first.privacyShown());
        QCOMPARE(requestCount("/auth/login"), 0);
        awaitTask(first.agreeFlow());
        QCOMPARE(requestCount("/auth/login"), 1);
        // Agreed: the next press signs in at once.
        awaitTask(first.loginFlow(kDemoEmail, QStringLiteral("wrong-two")));
        QVERIFY(!first.privacyShown());
        QCOMPARE(requestCount("/auth/login"), 2);
        // A new visit asks again.
        LoginPageModel second;
        awaitTask(second.loginFlow(kDemoEmail, kDemoPassword));
        QVERIFY(second.privacyShown());
        QCOMPARE(requestCount("/auth/login"), 2);
    }

    // The limit lies between 4 and 5 devices. The others column leaves out this device, which
    // signing in adds: 3 others make 4 and close the screen, 4 others make 5 and open the list.
    void deviceCountAfterSignIn_data()
    {
        QTest::addColumn<int>("others");
        QTest::addColumn<bool>("opensDeviceList");
        QTest::newRow("4 devices: the screen closes") << 3 << false;
        QTest::newRow("5 devices: the device list opens") << 4 << true;
    }

    void deviceCountAfterSignIn()
    {
        QFETCH(int, others);
        QFETCH(bool, opensDeviceList);
        // The others are bound before the sign-in, each under its own identifier, so that they
        // count as separate devices when the login flow reads the list.
        for (int i = 0; i < others; ++i)
            QVERIFY(bindOtherDevice(m_dev.baseUrl(), m_dev.caPath(), kDemoEmail, kDemoPassword,
                                    QStringLiteral("other-%1").arg(i), QStringLiteral("desk %1").arg(i)));
        LoginPageModel login;
        QSignalSpy closed(&login, &LoginPageModel::closeRequested);
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        ToastRecorder shown;
        signInOnce(login, kDemoEmail, kDemoPassword);
        QVERIFY(m_user->isLogin());
        QCOMPARE(m_user->userInfo()->email, kDemoEmail);
        QVERIFY(shown.shown().isEmpty());
        // The stored count includes this device, hence others + 1.
        QCOMPARE(awaitTask(store().getInt(QStringLiteral("QEL_NUM_DEVICES"))), std::optional<qint64>(others + 1));
        if (opensDeviceList) {
            // The login screen stays open beneath the device list for now; it closes only when it
            // becomes active again.
            QCOMPARE(closed.count(), 0);
            QCOMPARE(push.count(), 1);
            QCOMPARE(push.at(0).at(0).toUrl(), page("/myDevice"));
            // Back from the device list, signed in: the login screen closes and the session stays.
            login.activated();
            QCOMPARE(closed.count(), 1);
            // back() signs out a half-made session, so this checks that it leaves a complete one
            // alone even after the detour.
            login.back();
            QVERIFY(m_user->isLogin());
        } else {
            QCOMPARE(closed.count(), 1);
            QCOMPARE(push.count(), 0);
        }
    }

    // The session is complete before the device list is asked for, so a failure there must not
    // undo it. The screen stays open without a toast, and no count is stored, since none is known.
    void deviceListFailureKeepsTheScreenSignedIn()
    {
        QVERIFY(m_dev.injectFault(statusFault("/device/list", 503)) > 0);
        LoginPageModel login;
        QSignalSpy closed(&login, &LoginPageModel::closeRequested);
        ToastRecorder shown;
        signInOnce(login, kDemoEmail, kDemoPassword);
        QVERIFY(m_user->isLogin());
        QVERIFY(shown.shown().isEmpty());
        QCOMPARE(closed.count(), 0);
        QVERIFY(!awaitTask(store().getInt(QStringLiteral("QEL_NUM_DEVICES"))));
    }

    // "half" is a token without a user record. Only that state is cleaned up on the way back; with
    // no session or a full one the store must keep its contents.
    void backArrow_data()
    {
        QTest::addColumn<QString>("session"); // none, half, full
        QTest::addColumn<bool>("signedInAfter");
        QTest::addColumn<bool>("storeKept");
        QTest::newRow("signed out: the store stays") << "none" << false << true;
        QTest::newRow("half-made session: signed out") << "half" << false << false;
        QTest::newRow("signed in: stays signed in") << "full" << true << true;
    }

    void backArrow()
    {
        QFETCH(QString, session);
        QFETCH(bool, signedInAfter);
        QFETCH(bool, storeKept);
        // Serves as a marker: signing out clears the store, so whether this value survives tells
        // if back() did that.
        QVERIFY(awaitTask(store().setInt(QStringLiteral("QEL_GLOBAL_MODE"), 1)));
        if (session == QLatin1String("half")) {
            // Stores the token but no user record; the refresh then brings the model in line with
            // the store.
            awaitTask(m_user->setToken(QStringLiteral("token-without-record")));
            awaitTask(m_user->refreshData());
        } else if (session == QLatin1String("full")) {
            // Signs in through LoginModel directly, so the page model below starts without a flow
            // or an agreement of its own.
            QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(m_user, kDemoEmail, kDemoPassword))));
            awaitTask(m_user->refreshData());
        }
        LoginPageModel login;
        QSignalSpy closed(&login, &LoginPageModel::closeRequested);
        login.back();
        QCOMPARE(closed.count(), 1);
        // Polls because the sign-out started by back() may finish only after the call has
        // returned.
        QTRY_COMPARE(m_user->isLogin(), signedInAfter);
        QTRY_COMPARE(awaitTask(store().getInt(QStringLiteral("QEL_GLOBAL_MODE"))).has_value(), storeKept);
    }

    // toLogin is true where the account was created but the sign-in after it did not work. The
    // user then has to go to the login screen, as registering the same address again would be
    // refused.
    void registerFailures_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("code");     // "*": the code the devserver sent
        QTest::addColumn<QString>("password");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("toLogin");
        const QString fresh = QStringLiteral("fresh@qel.dev");
        QTest::newRow("malformed address") << "fresh@qel" << "123456" << "secret1" << QJsonObject()
                                           << errorToast("请输入正确邮箱") << false;
        QTest::newRow("no code") << fresh << "" << "secret1" << QJsonObject()
                                 << errorToast("请输入验证码") << false;
        QTest::newRow("short password") << fresh << "123456" << "12345" << QJsonObject()
                                        << errorToast("请输入6个以上字符的有效密码") << false;
        QTest::newRow("wrong code") << fresh << "000000" << "secret1" << QJsonObject()
                                    << errorToast("验证码错误或已过期") << false;
        QTest::newRow("registration failed") << fresh << "*" << "secret1"
                                             << statusFault("/auth/register", 502)
                                             << errorToast("[网络错误]注册失败") << false;
        QJsonObject refuseLogin{{"path", "/auth/login"}, {"mode", "refuse"}, {"code", 500}, {"msg", "登录服务繁忙"}};
        QTest::newRow("sign-in after registration refused")
            << fresh << "*" << "secret1" << refuseLogin << errorToast("登录服务繁忙") << true;
        QTest::newRow("sign-in after registration failed")
            << fresh << "*" << "secret1" << statusFault("/auth/login", 503)
            << errorToast("[网络错误]登录失败") << true;
    }

    void registerFailures()
    {
        QFETCH(QString, email);
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        QFETCH(bool, toLogin);
        RegisterPageModel reg;
        // A real code exists only once the devserver has sent one, so the marker is replaced here.
        // The request also shows a toast, which is why the recorder is made further down.
        if (code == QLatin1String("*")) {
            code = requestCode(reg, email);
            QVERIFY(!code.isEmpty());
        }
        // The fault is set after the code request, so it can affect only the submission.
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        QSignalSpy closed(&reg, &CodeFormModel::closeRequested);
        QSignalSpy push(NavigatorUtil::instance(), &NavigatorUtil::pushRequested);
        ToastRecorder shown;
        awaitTask(reg.submitFlow(email, code, password, QString()));
        // Rows stopped by an input check never open the sheet. In the others nothing may have been
        // sent until the user agrees.
        if (reg.privacyShown()) {
            QCOMPARE(requestCount("/auth/register"), 0);
            awaitTask(reg.agreeFlow());
        }
        QCOMPARE(shown.shown(), QStringList{toast});
        QVERIFY(!m_user->isLogin());
        // Closing and opening the login screen go together: either both happen once, or the form
        // stays open with what was typed.
        QCOMPARE(closed.count(), toLogin ? 1 : 0);
        QCOMPARE(push.count(), toLogin ? 1 : 0);
        if (toLogin)
            QCOMPARE(push.at(0).at(0).toUrl(), page("/login"));
    }

    void registerSignsInAndCloses()
    {
        const QString email = QStringLiteral("brand-new@qel.dev");
        RegisterPageModel reg;
        const QString code = requestCode(reg, email);
        QVERIFY(!code.isEmpty());
        QSignalSpy closed(&reg, &CodeFormModel::closeRequested);
        ToastRecorder shown;
        awaitTask(reg.submitFlow(email, code, QStringLiteral("secret1"), QString()));
        QVERIFY(reg.privacyShown());
        awaitTask(reg.agreeFlow());
        QVERIFY(shown.shown().isEmpty());
        QVERIFY(m_user->isLogin());
        QCOMPARE(m_user->userInfo()->email, email);
        QCOMPARE(closed.count(), 1);
        const auto sent = DevServerProcess::formItems(m_dev.requests("/auth/register").first());
        // Pins the order of the first five form fields; mid() leaves room for more fields after
        // them.
        QCOMPARE(names(sent).mid(0, 5), QStringList({"email", "password", "verifyCode", "vdqDigitalId", "userType"}));
        QCOMPARE(valueOf(sent, "vdqDigitalId"), QString()); // the optional field left empty
        // The form carries the MD5 digest of the password, not the typed text.
        QCOMPARE(valueOf(sent, "password"), generateMD5(QStringLiteral("secret1")));
    }

    // A reset that works shows no toast and simply closes the screen; in every other row the
    // screen stays open with one error.
    void resetOutcomes_data()
    {
        QTest::addColumn<QString>("code");     // "*": the code the devserver sent
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QStringList>("toasts");
        QTest::addColumn<bool>("closes");
        QTest::newRow("reset") << "*" << QJsonObject() << QStringList() << true;
        QTest::newRow("no code") << "" << QJsonObject() << QStringList{errorToast("请输入验证码")} << false;
        QTest::newRow("wrong code") << "000000" << QJsonObject()
                                    << QStringList{errorToast("验证码错误或已过期")} << false;
        QTest::newRow("reset failed") << "*" << statusFault("/auth/retrievePassword", 503)
                                      << QStringList{errorToast("[网络错误]密码重置失败")} << false;
    }

    void resetOutcomes()
    {
        QFETCH(QString, code);
        QFETCH(QJsonObject, fault);
        QFETCH(QStringList, toasts);
        QFETCH(bool, closes);
        ResetPassPageModel reset;
        if (code == QLatin1String("*")) {
            code = requestCode(reset, kDemoEmail);
            QVERIFY(!code.isEmpty());
        }
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        QSignalSpy closed(&reset, &CodeFormModel::closeRequested);
        ToastRecorder shown;
        // Reset has no privacy step, so submitFlow() runs the whole way without agreeFlow().
        awaitTask(reset.submitFlow(kDemoEmail, code, QStringLiteral("newpass1")));
        QCOMPARE(shown.shown(), toasts);
        QCOMPARE(closed.count(), closes ? 1 : 0);
        // The new password works only after a reset that went through.
        const QVariantMap answer = awaitTask(LoginModel().login(kDemoEmail, QStringLiteral("newpass1"))).toMap();
        // Signing in with the new password asks the backend itself what happened, so a screen that
        // closes without a real reset fails here, and so does a reset behind an error toast.
        QCOMPARE(HttpUtil::isSuccess(answer), closes);
    }

    void secretsStayOutOfTheLog()
    {
        // Made before the sign-in, so that the capture covers the whole flow.
        LogCapture log;
        LoginPageModel login;
        signInOnce(login, kDemoEmail, kDemoPassword);
        QVERIFY(m_user->isLogin());
        const QString token = storedToken();
        QVERIFY(!token.isEmpty());
        for (const QString &secret : {kDemoPassword, kDemoDigest, token})
            QVERIFY2(!log.contains(secret), qPrintable(secret));
        // Proves that the capture was working: with an empty log the checks above would pass
        // without meaning anything.
        QVERIFY(log.contains("----------------------devices:"));
    }
};

QTEST_GUILESS_MAIN(TestAccountScreens)
#include "tst_account_screens.moc"
