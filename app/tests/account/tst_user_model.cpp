// The session state against the real devserver and a private preference store: refresh from the
// store, the sign-in sequence, registration followed by sign-in, setting the record, logout, and
// that no secret reaches a log line.
#include "account/login_model.h"
#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "account_fixture.h"
#include "support/await_task.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"

using namespace accounttest;

namespace {

// Put into the store by several tests and then looked for in the captured log, where it must not
// appear.
const QString kAuthData = QStringLiteral("auth-data-5f1c9e");

} // namespace

// One devserver process and one preference store serve the whole class, and init() resets both
// before each test and each data row. Qt Test runs the slots in the order they are declared, which
// matters for the last one: it judges the log and the list of secrets that the earlier tests have
// built up.
class TestUserModel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    // Points at the shared instance, which this class does not own. It stays null until
    // initTestCase() has started the backend.
    SharedPreferencesUtil *m_store = nullptr;
    // Made in initTestCase: Qt Test installs its own message handler when it starts running.
    std::unique_ptr<LogCapture> m_log;
    QStringList m_secrets; // every password, digest, token and auth data these tests handle

    // An empty optional means the key is absent, which is a different result from a stored empty
    // text. Some tests below insist on the first, while signInWithoutRecord() accepts either.
    std::optional<QString> storedText(const QString &key)
    {
        return awaitTask(m_store->getString(key));
    }
    // A successful refresh leaves this flag true. Tests put it to false first and read it
    // afterwards to learn whether a refresh got that far.
    std::optional<bool> privateState()
    {
        return awaitTask(m_store->getBool(QStringLiteral("QEL_PRIVATE_STATE")));
    }
    // QVERIFY leaves only the function it stands in. A failed write is recorded as a test failure,
    // but the calling test still runs on to its next line.
    void put(const QString &key, const QString &value)
    {
        QVERIFY(awaitTask(m_store->setString(key, value)));
    }
    // Remembers the stored token as a secret for the log check.
    void noteToken()
    {
        // Call this while the token is still stored. After a sign-in that took its token back, the
        // value is absent or empty and nothing is added to the list.
        const std::optional<QString> token = storedText(QStringLiteral("QEL_TOKEN"));
        if (token && !token->isEmpty())
            m_secrets << *token;
    }

private slots:
    void initTestCase()
    {
        // The temporary home is handed over before the store instance is first requested. If the
        // start fails, Qt Test skips the test functions, so none of them meets a null m_store.
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_log = std::make_unique<LogCapture>();
        m_store = &SharedPreferencesUtil::getInstance();
        m_secrets << kDemoPassword << kDemoDigest << kAuthData;
    }

    void init()
    {
        // Requests, faults and account changes from the previous test must not carry over, since
        // later tests count requests exactly. The flag is written after the clear, which would
        // otherwise remove it; a true value found later then comes from the code under test.
        m_dev.reset();
        QVERIFY(awaitTask(m_store->clear()));
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_PRIVATE_STATE"), false)));
    }

    void refresh_data()
    {
        QTest::addColumn<QVariant>("token");    // invalid: not stored
        QTest::addColumn<QVariant>("userInfo"); // invalid: not stored; else the stored text
        QTest::addColumn<bool>("isLogin");
        QTest::addColumn<QVariantMap>("record"); // empty: no record

        // A signed-in session without a stored record still has a record, made of defaults. Taking
        // them from a fresh UserEntity keeps these rows in step with the type.
        const QVariantMap defaults = UserEntity{}.toMap();
        QTest::newRow("nothing stored") << QVariant() << QVariant() << false << QVariantMap();
        // The token alone decides: with an empty one the stored record is ignored, even though it
        // is readable, and the model ends up without a record.
        QTest::newRow("empty token with a record")
            << QVariant(QString()) << QVariant(QStringLiteral(R"({"email":"a@b.cn","level":0})"))
            << false << QVariantMap();
        QTest::newRow("token without a record")
            << QVariant(QStringLiteral("tok-1")) << QVariant() << true << defaults;
        // Each value set here differs from its default, for instance level 0 against 2 and
        // inviteNum 3 against 0, so a refresh that fell back to defaults would fail this row.
        UserEntity stored;
        stored.email = QStringLiteral("a@b.cn");
        stored.level = 0;
        stored.inviteNum = 3;
        stored.setMealExpiredTime = QStringLiteral("2027-01-01 00:00:00");
        QTest::newRow("token and record") << QVariant(QStringLiteral("tok-2"))
                                          << QVariant(stored.toJson()) << true << stored.toMap();
        QTest::newRow("null members count as absent")
            << QVariant(QStringLiteral("tok-3"))
            << QVariant(QStringLiteral(R"({"email":null,"level":null})")) << true << defaults;
    }
    void refresh()
    {
        QFETCH(QVariant, token);
        QFETCH(QVariant, userInfo);
        QFETCH(bool, isLogin);
        QFETCH(QVariantMap, record);
        // Start signed in with a record, so a signed-out result has to change the state.
        UserModel model;
        put(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-prime"));
        awaitTask(model.refreshData());
        QVERIFY(model.isLogin() && model.hasUserInfo());

        // Removes the priming token. Without this, the row that stores nothing would still find
        // "tok-prime" and come out signed in.
        QVERIFY(awaitTask(m_store->clear()));
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_PRIVATE_STATE"), false)));
        if (token.isValid())
            put(QStringLiteral("QEL_TOKEN"), token.toString());
        if (userInfo.isValid())
            put(QStringLiteral("QEL_USER_INFO"), userInfo.toString());
        // Stored in every row, signed in or not, because the refresh logs an authData line each
        // time and the leak check below needs a real value to look for.
        put(QStringLiteral("QEL_AUTH_DATA"), kAuthData);

        // The spy is attached after the priming refresh, so its signal is not counted. The sign-in
        // state and the record may both change, yet one refresh must announce them with a single
        // signal.
        QSignalSpy spy(&model, &UserModel::changed);
        awaitTask(model.refreshData());
        QCOMPARE(spy.size(), 1);
        QCOMPARE(model.isLogin(), isLogin);
        QCOMPARE(model.checkHasLogin(), isLogin);
        // An empty map stands for "no record" here. That is unambiguous because a record of
        // defaults still writes out its members, so its map is not empty.
        QCOMPARE(model.hasUserInfo(), !record.isEmpty());
        QCOMPARE(model.userInfoMap(), record);
        // The same values are read once more through the Qt property system, by name, which is how
        // a binding would reach them.
        QCOMPARE(model.property("isLogin").toBool(), isLogin);
        QCOMPARE(model.property("userInfo").toMap(), record);
        QCOMPARE(privateState(), std::optional<bool>(true));
        for (const char *line :
             {"qel.account: refreshData", "qel.account: token:", "qel.account: authData:"})
            QVERIFY2(m_log->contains(QLatin1String(line)), line);
        QVERIFY(m_log->firstLeak({kAuthData, token.toString()}).isEmpty());
    }

    // A stored record that cannot be read stops the refresh before anything changes.
    void refreshFailsBeforeNotifying_data()
    {
        QTest::addColumn<QString>("userInfo");
        // The first three rows do not hold a JSON object at all. The last one does, but its level
        // is a text, so it fails later, when the members are read.
        QTest::newRow("not JSON") << QStringLiteral("not json");
        QTest::newRow("JSON list") << QStringLiteral("[1,2]");
        QTest::newRow("JSON text") << QStringLiteral(R"("a@b.cn")");
        QTest::newRow("member of the wrong type")
            << QStringLiteral(R"({"email":"a@b.cn","level":"1"})");
    }
    void refreshFailsBeforeNotifying()
    {
        QFETCH(QString, userInfo);
        UserEntity before;
        // A record with its own address gives the model a state that can be told apart from both
        // the defaults and the broken text stored next.
        before.email = QStringLiteral("before@b.cn");
        put(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-bad"));
        put(QStringLiteral("QEL_USER_INFO"), before.toJson());
        UserModel model;
        awaitTask(model.refreshData());
        QCOMPARE(model.userInfo(), std::optional<UserEntity>(before));

        put(QStringLiteral("QEL_USER_INFO"), userInfo);
        // The first refresh has already turned the flag to true. It is put back so that finding it
        // still false shows the failed refresh stopped before writing it.
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_PRIVATE_STATE"), false)));
        QSignalSpy spy(&model, &UserModel::changed);
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(model.refreshData()));
        QCOMPARE(spy.size(), 0);
        QVERIFY(model.isLogin());
        // The failed refresh must leave the earlier record in place: it is neither dropped nor
        // replaced by defaults, although the store now holds unreadable text.
        QCOMPARE(model.userInfo(), std::optional<UserEntity>(before));
        QCOMPARE(privateState(), std::optional<bool>(false));
    }

    void setTokenStoresThenRefreshes()
    {
        UserModel model;
        QSignalSpy spy(&model, &UserModel::changed);
        awaitTask(model.setToken(QStringLiteral("tok-set")));
        QCOMPARE(storedText(QStringLiteral("QEL_TOKEN")),
                 std::optional<QString>(QStringLiteral("tok-set")));
        // The write is complete once the task ends, so the store was compared directly. The
        // model's own state is polled, because the refresh that follows the write may finish
        // later.
        QTRY_VERIFY(model.isLogin());
        QVERIFY(spy.size() >= 1);
        QCOMPARE(model.userInfoMap(), UserEntity{}.toMap());

        // Storing an empty token is a way to sign out: the refresh after it sees no session and
        // drops the record too.
        awaitTask(model.setToken(QString()));
        QTRY_VERIFY(!model.isLogin());
        QVERIFY(!model.hasUserInfo());
    }

    void setUserInfoTakesRecordAtOnceThenStoresIt()
    {
        put(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-info"));
        UserModel model;
        awaitTask(model.refreshData());
        UserEntity record;
        record.email = QStringLiteral("x@y.cn");
        record.level = 1;
        record.inviteCode = QStringLiteral("ABC123");
        QSignalSpy spy(&model, &UserModel::changed);
        // The task is kept instead of awaited, so the next comparison sees the model before the
        // write has been waited for. A QCoro task starts running when it is called, which is how
        // the record can already be there.
        auto task = model.setUserInfo(record);
        QCOMPARE(model.userInfo(), std::optional<UserEntity>(record));
        // A QCoro task can be moved but not copied, so it is handed over and must not be used
        // after this line.
        awaitTask(std::move(task));
        QTRY_COMPARE(awaitTask(m_store->getMap(QStringLiteral("QEL_USER_INFO"))), record.toMap());
        QTRY_VERIFY(spy.size() >= 2); // the change itself and the refresh after the write
        // Compared again after the second signal: the refresh has read the record back from the
        // store, and it must equal the one that was set.
        QCOMPARE(model.userInfo(), std::optional<UserEntity>(record));
        QVERIFY(model.isLogin());

        // A second model restores the same session from the store.
        UserModel restored;
        awaitTask(restored.refreshData());
        QVERIFY(restored.isLogin());
        QCOMPARE(restored.userInfo(), std::optional<UserEntity>(record));
    }

    void signInWithDemoAccount()
    {
        put(QStringLiteral("QEL_AUTH_DATA"), kAuthData);
        UserModel model;
        QSignalSpy spy(&model, &UserModel::changed);
        const QVariantMap envelope =
            awaitTask(LoginModel().signIn(&model, kDemoEmail, kDemoPassword));
        QVERIFY(HttpUtil::isSuccess(envelope));
        noteToken();

        QTRY_VERIFY(model.isLogin());
        // hasUserInfo() comes first because userInfo() returns an optional, which must not be
        // dereferenced when empty. The address is part of the condition since a refresh after the
        // token was stored can first produce a record of defaults; waiting for any record could
        // stop too early.
        QTRY_VERIFY(model.hasUserInfo() && model.userInfo()->email == kDemoEmail);
        QCOMPARE(model.userInfo()->level, 1);
        QVERIFY(!model.userInfo()->setMealExpiredTime.isEmpty());
        QVERIFY(spy.size() >= 2);

        const std::optional<QString> token = storedText(QStringLiteral("QEL_TOKEN"));
        QVERIFY(token && !token->isEmpty());
        // The stored token has to be the very text from the login answer, without the "bearer "
        // prefix that the request header adds further down.
        QCOMPARE(*token, envelope.value(QStringLiteral("data"))
                             .toMap()
                             .value(QStringLiteral("access_token"))
                             .toString());
        QTRY_COMPARE(awaitTask(m_store->getMap(QStringLiteral("QEL_USER_INFO"))),
                     model.userInfo()->toMap());

        // The form body carries the digest, never the password itself.
        const QList<QJsonObject> logins = m_dev.requests(QStringLiteral("/auth/login"));
        // Exactly one login request: a silent second attempt would fail here even if the sign-in
        // succeeded.
        QCOMPARE(logins.size(), 1);
        const Items form = DevServerProcess::formItems(logins.first());
        QCOMPARE(valueOf(form, QStringLiteral("username")), kDemoEmail);
        QCOMPARE(valueOf(form, QStringLiteral("password")), kDemoDigest);
        // Goes through every recorded request, not just the login, and searches it as a whole, so
        // the password would be found in whichever recorded member it turned up.
        for (const QJsonObject &r : m_dev.requests()) {
            const QString all = QString::fromUtf8(QJsonDocument(r).toJson());
            QVERIFY2(!all.contains(kDemoPassword),
                     qPrintable(r.value(QStringLiteral("path")).toString()));
        }
        // The record was fetched with the new session.
        const QList<QJsonObject> infos = m_dev.requests(QStringLiteral("/user/info"));
        QCOMPARE(infos.size(), 1);
        // The header must carry the token that was just stored. This fixes the order inside the
        // sign-in: the token is written first, and the record is requested afterwards.
        QCOMPARE(DevServerProcess::headerValues(infos.first(), QStringLiteral("Authorization")),
                 QStringList{QStringLiteral("bearer ") + *token});
    }

    void signInRefusedKeepsSignedOut()
    {
        UserModel model;
        // A refusal comes back as an envelope with a message and does not throw, unlike the
        // failures in signInFailsBeforeToken().
        const QVariantMap envelope =
            awaitTask(LoginModel().signIn(&model, kDemoEmail, QStringLiteral("wrong-password")));
        QVERIFY(!HttpUtil::isSuccess(envelope));
        QCOMPARE(envelope.value(QStringLiteral("msg")).toString(),
                 QStringLiteral("账号或密码错误"));
        // The key must be absent, not merely empty: a refused sign-in writes no token at all, and
        // no record is requested afterwards.
        QCOMPARE(storedText(QStringLiteral("QEL_TOKEN")), std::nullopt);
        QVERIFY(!model.isLogin());
        QVERIFY(m_dev.requests(QStringLiteral("/user/info")).isEmpty());
    }

    // Failures before the token is stored leave the session as it was.
    void signInFailsBeforeToken_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        const QString path = QStringLiteral("/auth/login");
        // The rows fail at different depths: the request itself, the data object, the type of the
        // token, its content, and the format of the answer. Three of them report code 200 and
        // success, so the sign-in has to check the token as well as the envelope.
        QTest::newRow("POST fails") << statusFault(path, 502);
        QTest::newRow("no data object")
            << answerFault(path, R"({"code":200,"msg":"ok","data":null,"success":true})");
        QTest::newRow("token not a text") << answerFault(
            path, R"({"code":200,"msg":"ok","data":{"access_token":7},"success":true})");
        QTest::newRow("token empty") << answerFault(
            path, R"({"code":200,"msg":"ok","data":{"access_token":""},"success":true})");
        QTest::newRow("answer not JSON") << answerFault(path, "OK", QStringLiteral("text/plain"));
    }
    void signInFailsBeforeToken()
    {
        QFETCH(QJsonObject, fault);
        // Confirms that the fault was accepted. Without it the demo sign-in would go through, and
        // the missing exception would point to the wrong cause.
        QVERIFY(m_dev.injectFault(fault) > 0);
        UserModel model;
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 awaitTask(LoginModel().signIn(&model, kDemoEmail, kDemoPassword)));
        QCOMPARE(storedText(QStringLiteral("QEL_TOKEN")), std::nullopt);
        QVERIFY(!model.isLogin());
    }

    // A record that cannot be fetched after the token was stored: the token is taken back, so
    // no half-made session is left and the caller's failure message tells the truth.
    void signInWithoutRecord()
    {
        // Only the record request fails. The login itself succeeds, so a token has been written by
        // the time the exception is raised.
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/user/info"), 500)) > 0);
        UserModel model;
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 awaitTask(LoginModel().signIn(&model, kDemoEmail, kDemoPassword)));
        noteToken();
        // Taking the token back may either remove the key or leave an empty text. Both mean signed
        // out, so value_or() folds them together.
        QCOMPARE(storedText(QStringLiteral("QEL_TOKEN")).value_or(QString()), QString());
        QTRY_VERIFY(!model.isLogin());
        QVERIFY(!model.hasUserInfo());
    }

    // The screen may close while the sequence waits: the model goes, the sequence ends cleanly.
    void signInOutlivesTheModel()
    {
        auto model = std::make_unique<UserModel>();
        auto task = LoginModel().signIn(model.get(), kDemoEmail, kDemoPassword);
        // Destroys the model after the sign-in has started and before its result is awaited. The
        // sequence was given a plain pointer, so it must notice that the model is gone before
        // using it again, and still return the login envelope.
        model.reset();
        const QVariantMap envelope = awaitTask(std::move(task));
        QVERIFY(HttpUtil::isSuccess(envelope));
        noteToken();
    }

    void registrationThenSignIn()
    {
        const QString email = QStringLiteral("newcomer@example.com");
        const QString password = QStringLiteral("注册密码-42");
        // Both forms are recorded before the first request, for the log check at the end. The
        // password contains Chinese characters, so the digest also depends on the text encoding.
        m_secrets << password << generateMD5(password);
        const UserService service;
        const QVariantMap sent = HttpUtil::asMap(awaitTask(service.sendCode(
            {{QStringLiteral("username"), email}, {QStringLiteral("type"), QStringLiteral("1")}})));
        QCOMPARE(sent.value(QStringLiteral("code")).toInt(), 200);
        // The code is looked up through the devserver instead of being read from a mail. The 1
        // matches the type "1" used when the code was requested.
        const QString code = unusedCode(m_dev, email, 1);
        QVERIFY(!code.isEmpty());
        const QVariantMap registered = HttpUtil::asMap(awaitTask(
            service.registerAccount({{QStringLiteral("email"), email},
                                     {QStringLiteral("password"), password},
                                     {QStringLiteral("verifyCode"), code},
                                     {QStringLiteral("vdqDigitalId"), QStringLiteral("778899")}})));
        QVERIFY2(HttpUtil::isSuccess(registered),
                 qPrintable(registered.value(QStringLiteral("msg")).toString()));

        UserModel model;
        const QVariantMap envelope = awaitTask(LoginModel().signIn(&model, email, password));
        QVERIFY(HttpUtil::isSuccess(envelope));
        noteToken();
        QTRY_VERIFY(model.isLogin());
        QTRY_VERIFY(model.hasUserInfo() && model.userInfo()->email == email);
        // Both sides of the round trip must use the same digest: registration stored one, and this
        // compares the one sent by the latest login request.
        QCOMPARE(valueOf(DevServerProcess::formItems(
                             m_dev.requests(QStringLiteral("/auth/login")).last()),
                         QStringLiteral("password")),
                 generateMD5(password));
    }

    void logoutClearsEveryKey()
    {
        UserModel model;
        QVERIFY(
            HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&model, kDemoEmail, kDemoPassword))));
        noteToken();
        // Waits for the whole sign-in to settle. A refresh still under way could otherwise emit a
        // signal or write to the store in the middle of the logout checks.
        QTRY_VERIFY(model.isLogin() && model.hasUserInfo() &&
                    model.userInfo()->email == kDemoEmail);
        // Fills the keys that signing in does not write, so that their absence afterwards proves a
        // removal and not just that they were never set.
        put(QStringLiteral("QEL_AUTH_DATA"), kAuthData);
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_GLOBAL_MODE"), true)));
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_AUTO_CONNECT"), true)));
        put(QStringLiteral("QEL_BEST_URL"), m_dev.baseUrl());
        put(QStringLiteral("QEL_SELECT_SERVER"), QStringLiteral(R"({"id":1})"));
        QVERIFY(awaitTask(m_store->setBool(QStringLiteral("QEL_PRIVATE_STATE"), false)));
        const qsizetype requestsBefore = m_dev.requests().size();

        QSignalSpy spy(&model, &UserModel::changed);
        // Nothing is returned to wait on, so the signal marks the end of the logout. The spy is
        // created just before the call to keep earlier signals out of the count.
        model.logout();
        QTRY_VERIFY(spy.size() >= 1);
        QVERIFY(!model.isLogin());
        QVERIFY(!model.hasUserInfo());
        QCOMPARE(model.userInfoMap(), QVariantMap());

        for (const char *key :
             {"QEL_TOKEN", "QEL_USER_INFO", "QEL_AUTH_DATA", "QEL_BEST_URL", "QEL_SELECT_SERVER"})
            QVERIFY2(!storedText(QLatin1String(key)), key);
        for (const char *key : {"QEL_GLOBAL_MODE", "QEL_AUTO_CONNECT"})
            QVERIFY2(!awaitTask(m_store->getBool(QLatin1String(key))), key);
        // It was false before the logout and is true now, so a refresh ran after the keys were
        // removed and wrote it again.
        QCOMPARE(privateState(), std::optional<bool>(true));
        QCOMPARE(m_dev.requests().size(), requestsBefore); // nothing went to the backend
    }

    // Every sign-out runs the guard first (the tunnel goes down); a guard that refuses leaves
    // everything stored; the desktop proxy setting to put back outlives the sign-out.
    void signOutTakesTheTunnelDownFirstAndKeepsTheDesktopSetting()
    {
        UserModel model;
        put(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-guarded"));
        const QVariantMap desktop{{QStringLiteral("kde"), QVariantMap{{QStringLiteral("file"), QStringLiteral("/x")}}}};
        QVERIFY(awaitTask(m_store->setMap(QStringLiteral("QEL_SYSTEM_PROXY_SAVED"), desktop)));
        awaitTask(model.refreshData());
        QVERIFY(model.isLogin());
        bool tunnelDown = false;
        int asked = 0;
        // The guard captures both variables by reference, so the test can change its answer
        // between two sign-outs and count how often it was asked.
        model.setSignOutGuard([&]() -> QCoro::Task<bool> {
            ++asked;
            co_return tunnelDown;
        });
        // A refusal is reported as false through the awaited result. It changes neither the stored
        // token nor the model's state.
        QVERIFY(!awaitTask(model.signOut()));
        QCOMPARE(asked, 1);
        QCOMPARE(storedText(QStringLiteral("QEL_TOKEN")), QStringLiteral("tok-guarded"));
        QVERIFY(model.isLogin());

        tunnelDown = true;
        // logout() gives no result, but it goes through the same guard as signOut(): the counter
        // moves from 1 to 2.
        model.logout();
        QTRY_VERIFY(!model.isLogin());
        QCOMPARE(asked, 2);
        QVERIFY(!storedText(QStringLiteral("QEL_TOKEN")));
        // The sign-out empties the session keys but must spare this one, which is compared as a
        // whole, including its nested map.
        QCOMPARE(awaitTask(m_store->getMap(QStringLiteral("QEL_SYSTEM_PROXY_SAVED"))), desktop);
    }

    // Runs last: the flows above logged their steps; no password, digest, token or auth data.
    void noSecretInAnyLogLine()
    {
        // Guards against an empty check. Three secrets come from initTestCase(), two from the
        // registration, and one token each from the demo sign-in, the registration and the logout
        // test: 3 + 2 + 3 = 8. Running this test by itself therefore fails here.
        QVERIFY(m_secrets.size() >= 8);
        // These steps must have been logged, since a capture that recorded nothing would pass the
        // leak check without proving anything.
        for (const char *line :
             {"------------------------登录调用开始", "------------------------获取用户数据结束",
              "------------------------数据已保存", "login parameters:"})
            QVERIFY2(m_log->contains(QString::fromUtf8(line)), line);
        const QString leak = m_log->firstLeak(m_secrets);
        QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("leaked into a log line: ") + leak));
    }
};

QTEST_MAIN(TestUserModel)
#include "tst_user_model.moc"
