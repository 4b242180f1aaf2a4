// The account calls against the real devserver: request bodies and their order, the password
// sent only as its digest, and how each call fails.
#include "account/user_service.h"
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "account_fixture.h"
#include "support/await_task.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"

using namespace accounttest;

namespace {

// The common parameters the API client puts after the caller's own.
const QStringList kCommon{
    QStringLiteral("appName"),     QStringLiteral("versionNumber"), QStringLiteral("versionType"),
    QStringLiteral("deviceId"),    QStringLiteral("deviceName"),    QStringLiteral("platform"),
    QStringLiteral("channelType"), QStringLiteral("channelId"),     QStringLiteral("channelNo")};

} // namespace

// The calls go straight through the service, without a model, so nothing stores the token for
// them; tests that need a session call storeDemoToken(). Backend and store are reset before each
// test and each data row, while the log and the list of secrets grow until the last test reads
// them.
class TestUserService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Answers the calls and also records each request, which is where the tests read methods, form
    // bodies and query items from.
    DevServerProcess m_dev;
    // Borrowed from the shared instance and null until initTestCase() has run.
    SharedPreferencesUtil *m_store = nullptr;
    // Shared by all the tests. What differs between them, such as the token, lives in the store
    // and the devserver, and init() resets both.
    UserService m_service;
    // Made in initTestCase: Qt Test installs its own message handler when it starts running.
    std::unique_ptr<LogCapture> m_log;
    QStringList m_secrets; // every password, digest and token these tests handle

    // Gives an empty object when the path was not requested. The comparisons that follow then fail
    // on missing values, where last() on an empty list would be invalid.
    QJsonObject lastRequest(const QString &path)
    {
        const QList<QJsonObject> all = m_dev.requests(path);
        return all.isEmpty() ? QJsonObject() : all.last();
    }
    // Signs the demo account in through the service and stores its token.
    void storeDemoToken()
    {
        // Login returns the envelope and leaves the token to its caller, so it is taken out here
        // and written under QEL_TOKEN for the signed-in calls that follow. A failed check ends
        // this helper but not the calling test.
        const QVariantMap answer = HttpUtil::asMap(
            awaitTask(m_service.login({{QStringLiteral("username"), kDemoEmail},
                                       {QStringLiteral("password"), kDemoPassword}})));
        QVERIFY(HttpUtil::isSuccess(answer));
        const QString token = answer.value(QStringLiteral("data"))
                                  .toMap()
                                  .value(QStringLiteral("access_token"))
                                  .toString();
        QVERIFY(!token.isEmpty());
        m_secrets << token;
        QVERIFY(awaitTask(m_store->setString(QStringLiteral("QEL_TOKEN"), token)));
    }
    // Type "1" asks for a registration code and "2" for a password reset code. The same number
    // must later be passed to unusedCode() to find it.
    void sendCode(const QString &email, const QString &type)
    {
        const QVariantMap answer = HttpUtil::asMap(awaitTask(m_service.sendCode(
            {{QStringLiteral("username"), email}, {QStringLiteral("type"), type}})));
        QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
    }

private slots:
    void initTestCase()
    {
        // The backend has to be running before the store is requested and before any test makes a
        // call. A failure here makes Qt Test skip the test functions.
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_log = std::make_unique<LogCapture>();
        m_store = &SharedPreferencesUtil::getInstance();
        m_secrets << kDemoPassword << kDemoDigest;
    }

    void init()
    {
        // This also undoes account changes. The password reset test gives the demo account a new
        // password, yet later tests sign in with the original one.
        m_dev.reset();
        QVERIFY(awaitTask(m_store->clear()));
    }

    void md5Digest_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        // Expected values from md5sum over the UTF-8 bytes.
        QTest::newRow("empty") << QString() << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("ascii") << QStringLiteral("abc")
                               << QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("demo") << kDemoPassword << kDemoDigest;
        // The rows with non-ASCII text pin the encoding. In UTF-8 each of the two Chinese
        // characters takes three bytes and the euro sign three as well; hashing Latin-1 or UTF-16
        // data would give other digests.
        QTest::newRow("chinese") << QStringLiteral("密码123")
                                 << QStringLiteral("d18902dd4cc8df459a9e769dc749888d");
        QTest::newRow("latin and euro")
            << QStringLiteral("Pässwörd €") << QStringLiteral("cb8bfdbb8960254a02fb2681e20c2d17");
    }
    void md5Digest()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(generateMD5(text), digest);
    }

    // The body starts with the endpoint's keys in their order, the password as its digest; the
    // clear password is nowhere in the request.
    void loginSendsDigestInOrder()
    {
        // The password is passed first on purpose. The form below must still begin with the
        // username, so the order comes from the service and not from the caller.
        const QVariant answer =
            awaitTask(m_service.login({{QStringLiteral("password"), kDemoPassword},
                                       {QStringLiteral("username"), kDemoEmail}}));
        const QVariantMap envelope = HttpUtil::asMap(answer);
        QVERIFY(HttpUtil::isSuccess(envelope));
        // Noted at once for the log check, as the answer that carries this token is logged too.
        m_secrets << envelope.value(QStringLiteral("data"))
                         .toMap()
                         .value(QStringLiteral("access_token"))
                         .toString();

        const QJsonObject request = lastRequest(QStringLiteral("/auth/login"));
        QCOMPARE(request.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        const Items form = DevServerProcess::formItems(request);
        // Twelve names in all: the two from the caller, the userType that the service adds by
        // itself, and then the nine common parameters. The comparison covers order as well as
        // presence, so a new or moved parameter fails it.
        QCOMPARE(names(form), QStringList({QStringLiteral("username"), QStringLiteral("password"),
                                           QStringLiteral("userType")}) +
                                  kCommon);
        QCOMPARE(valueOf(form, QStringLiteral("username")), kDemoEmail);
        QCOMPARE(valueOf(form, QStringLiteral("password")), kDemoDigest);
        QCOMPARE(valueOf(form, QStringLiteral("userType")), QStringLiteral("2"));
        // Body and query are searched separately, so a password added to the address of the
        // request would be noticed as well.
        QVERIFY(!request.value(QStringLiteral("body")).toString().contains(kDemoPassword));
        QVERIFY(!request.value(QStringLiteral("query")).toString().contains(kDemoPassword));
    }

    // A refusal is no failure: the envelope comes back unchanged for the screen to show "msg".
    void loginRefusedReturnsEnvelope()
    {
        const QVariantMap envelope = HttpUtil::asMap(awaitTask(
            m_service.login({{QStringLiteral("username"), kDemoEmail},
                             {QStringLiteral("password"), QStringLiteral("wrong-pass")}})));
        // No exception is expected here, in contrast to postFailureRaises(): the request worked,
        // and the refusal is part of the answer.
        QVERIFY(!HttpUtil::isSuccess(envelope));
        QCOMPARE(envelope.value(QStringLiteral("msg")).toString(),
                 QStringLiteral("账号或密码错误"));
        // The digest replaces the password whether or not it is the right one, so a mistyped
        // password does not leave in clear text either.
        QCOMPARE(valueOf(DevServerProcess::formItems(lastRequest(QStringLiteral("/auth/login"))),
                         QStringLiteral("password")),
                 generateMD5(QStringLiteral("wrong-pass")));
    }

    void postFailureRaises()
    {
        // A failed POST raises HttpError from the call itself. syncDigitalIdQuery() shows that a
        // failed GET behaves differently and hands back a text.
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/auth/login"), 502)) > 0);
        QVERIFY_THROWS_EXCEPTION(
            HttpError, awaitTask(m_service.login({{QStringLiteral("username"), kDemoEmail},
                                                  {QStringLiteral("password"), kDemoPassword}})));
    }

    void sendCodeBody()
    {
        const QString email = QStringLiteral("new.user@example.com");
        // The two keys are again passed in the opposite order to the one the form must have.
        const QVariantMap envelope = HttpUtil::asMap(awaitTask(m_service.sendCode(
            {{QStringLiteral("type"), QStringLiteral("1")}, {QStringLiteral("username"), email}})));
        QCOMPARE(envelope.value(QStringLiteral("code")).toInt(), 200);
        const Items form =
            DevServerProcess::formItems(lastRequest(QStringLiteral("/auth/sendCode")));
        // Four names come before the common ones. Two of them, codeBizType and userType, are not
        // passed by the caller, and the service fills them in.
        QCOMPARE(names(form),
                 QStringList({QStringLiteral("username"), QStringLiteral("type"),
                              QStringLiteral("codeBizType"), QStringLiteral("userType")}) +
                     kCommon);
        QCOMPARE(valueOf(form, QStringLiteral("username")), email);
        QCOMPARE(valueOf(form, QStringLiteral("type")), QStringLiteral("1"));
        QCOMPARE(valueOf(form, QStringLiteral("codeBizType")), QStringLiteral("1"));
        QCOMPARE(valueOf(form, QStringLiteral("userType")), QStringLiteral("2"));
        // A 200 answer alone does not prove that a code exists, so the devserver is asked for an
        // unused one for this address and type.
        QVERIFY(!unusedCode(m_dev, email, 1).isEmpty());

        // A known address for registration: answered, not sent; "code" is not 200.
        const QVariantMap refused = HttpUtil::asMap(
            awaitTask(m_service.sendCode({{QStringLiteral("username"), kDemoEmail},
                                          {QStringLiteral("type"), QStringLiteral("1")}})));
        // The demo address already has an account, so type "1" is turned down. The envelope is
        // still returned without an exception, and the caller has to look at the code to notice.
        QVERIFY(refused.value(QStringLiteral("code")).toInt() != 200);
    }

    void registerBodyThenLogin()
    {
        const QString email = QStringLiteral("fresh@example.com");
        const QString password = QStringLiteral("新密码-secret");
        // The clear password and its digest are both treated as secrets, because the digest is
        // what the login accepts in its place.
        m_secrets << password << generateMD5(password);
        sendCode(email, QStringLiteral("1"));
        const QString code = unusedCode(m_dev, email, 1);
        QVERIFY(!code.isEmpty());
        m_secrets << code; // a one-time code is masked like a password

        // The digital id is passed as an empty text. It must still appear in the form as a name
        // with an empty value and not be left out, which the list of names and the check of its
        // value confirm.
        const QVariantMap envelope = HttpUtil::asMap(
            awaitTask(m_service.registerAccount({{QStringLiteral("email"), email},
                                                 {QStringLiteral("password"), password},
                                                 {QStringLiteral("verifyCode"), code},
                                                 {QStringLiteral("vdqDigitalId"), QString()}})));
        QVERIFY2(HttpUtil::isSuccess(envelope),
                 qPrintable(envelope.value(QStringLiteral("msg")).toString()));
        const Items form =
            DevServerProcess::formItems(lastRequest(QStringLiteral("/auth/register")));
        QCOMPARE(names(form),
                 QStringList({QStringLiteral("email"), QStringLiteral("password"),
                              QStringLiteral("verifyCode"), QStringLiteral("vdqDigitalId"),
                              QStringLiteral("userType")}) +
                     kCommon);
        QCOMPARE(valueOf(form, QStringLiteral("password")), generateMD5(password));
        QCOMPARE(valueOf(form, QStringLiteral("vdqDigitalId")), QString());
        // Looks at the parsed form values instead of the raw body, where a form may carry these
        // Chinese characters in encoded form and a plain text search would miss them.
        QVERIFY(!anyValueIs(form, password));

        // Shows that registration and login derive the same digest: the account was created with
        // one call, and the clear password is accepted by the other.
        const QVariantMap login = HttpUtil::asMap(awaitTask(m_service.login(
            {{QStringLiteral("username"), email}, {QStringLiteral("password"), password}})));
        QVERIFY(HttpUtil::isSuccess(login));
        m_secrets << login.value(QStringLiteral("data"))
                         .toMap()
                         .value(QStringLiteral("access_token"))
                         .toString();
    }

    void resetPassBodyThenLoginWithNewPassword()
    {
        const QString newPassword = QStringLiteral("另一个密码99");
        m_secrets << newPassword << generateMD5(newPassword);
        // Type "2" is accepted for the demo address, which type "1" refuses in sendCodeBody(),
        // because a reset needs an existing account.
        sendCode(kDemoEmail, QStringLiteral("2"));
        const QString code = unusedCode(m_dev, kDemoEmail, 2);
        QVERIFY(!code.isEmpty());
        m_secrets << code; // a one-time code is masked like a password

        // The caller's order does not matter; the endpoint's does.
        const QVariantMap envelope = HttpUtil::asMap(
            awaitTask(m_service.resetPass({{QStringLiteral("verifyCode"), code},
                                           {QStringLiteral("password"), newPassword},
                                           {QStringLiteral("email"), kDemoEmail}})));
        QVERIFY2(HttpUtil::isSuccess(envelope),
                 qPrintable(envelope.value(QStringLiteral("msg")).toString()));
        const Items form =
            DevServerProcess::formItems(lastRequest(QStringLiteral("/auth/retrievePassword")));
        // The same shape as registration, but without the digital id: three names from the caller
        // in the endpoint's order, then userType and the nine common ones.
        QCOMPARE(names(form),
                 QStringList({QStringLiteral("email"), QStringLiteral("password"),
                              QStringLiteral("verifyCode"), QStringLiteral("userType")}) +
                     kCommon);
        QCOMPARE(valueOf(form, QStringLiteral("password")), generateMD5(newPassword));
        QCOMPARE(valueOf(form, QStringLiteral("verifyCode")), code);

        const auto login = [&](const QString &password) {
            return HttpUtil::isSuccess(
                awaitTask(m_service.login({{QStringLiteral("username"), kDemoEmail},
                                           {QStringLiteral("password"), password}})));
        };
        // The refusal of the old password shows that the reset replaced it; the success of the new
        // one shows that the right digest was stored. Either check alone would let a half-working
        // reset through.
        QVERIFY(!login(kDemoPassword));
        QVERIFY(login(newPassword));
    }

    void getUserInfoReadsRecord()
    {
        // The record request needs a session, and init() has just emptied the store. The last row
        // of getUserInfoFails_data() shows what happens without this step.
        storeDemoToken();
        const UserEntity user = awaitTask(m_service.getUserInfo());
        QCOMPARE(user.email, kDemoEmail);
        QCOMPARE(user.level, 1);
        // The expiry time and the invite code are only checked for presence, while the address and
        // the level have fixed expected values.
        QVERIFY(!user.setMealExpiredTime.isEmpty());
        QVERIFY(!user.inviteCode.isEmpty());
        QCOMPARE(
            lastRequest(QStringLiteral("/user/info")).value(QStringLiteral("method")).toString(),
            QStringLiteral("GET"));
    }

    void getUserInfoFails_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // empty: none
        QTest::addColumn<bool>("withToken");
        const QString path = QStringLiteral("/user/info");
        const auto answer = [&](const QByteArray &body) { return answerFault(path, body); };
        // The first three rows answer with code 200 but no object in "data", and the fourth has an
        // object with one wrongly typed member. None of them may come back as a record of
        // defaults, which would look like a real account.
        QTest::newRow("data is a text")
            << answer(R"({"code":200,"msg":"ok","data":"demo","success":true})") << true;
        QTest::newRow("data is a list")
            << answer(R"({"code":200,"msg":"ok","data":[],"success":true})") << true;
        QTest::newRow("data is null")
            << answer(R"({"code":200,"msg":"ok","data":null,"success":true})") << true;
        QTest::newRow("member of wrong type")
            << answer(
                   R"({"code":200,"msg":"ok","data":{"email":"a@b.c","level":"1"},"success":true})")
            << true;
        QTest::newRow("failed GET (503)") << statusFault(path, 503) << true;
        QTest::newRow("cut-off JSON")
            << QJsonObject{{QStringLiteral("path"), path},
                           {QStringLiteral("mode"), QStringLiteral("malformed")}}
            << true;
        // No fault is injected here. The store is empty after init(), so the request goes out
        // without a token and the devserver refuses it by itself.
        QTest::newRow("not signed in (403 envelope)") << QJsonObject() << false;
    }
    void getUserInfoFails()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, withToken);
        if (withToken)
            storeDemoToken();
        // Set after the sign-in, so the token is already stored when the fault is in place. An
        // empty object means that there is nothing to inject.
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        bool failed = false;
        try {
            awaitTask(m_service.getUserInfo());
        } catch (const HttpError &) {
            failed = true;
        } catch (const RecordError &) {
            failed = true;
        }
        QVERIFY(failed);
        // One request in each row: a failure is not retried, and a missing token does not stop the
        // call from reaching the backend.
        QCOMPARE(m_dev.requests(QStringLiteral("/user/info")).size(), 1);
    }

    void syncDigitalIdQuery()
    {
        storeDemoToken();
        // The email is passed first here, while the query must carry vdqDigitalId before it.
        const QVariantMap envelope = HttpUtil::asMap(awaitTask(
            m_service.syncDigitalId({{QStringLiteral("email"), kDemoEmail},
                                     {QStringLiteral("vdqDigitalId"), QStringLiteral("123456")}})));
        QVERIFY2(HttpUtil::isSuccess(envelope),
                 qPrintable(envelope.value(QStringLiteral("msg")).toString()));
        const QJsonObject request = lastRequest(QStringLiteral("/user/syncDigitalId"));
        QCOMPARE(request.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
        const Items query = DevServerProcess::queryItems(request);
        // After the first six common parameters, the endpoint's in order, then the last three.
        QCOMPARE(names(query).mid(6, 5),
                 QStringList({QStringLiteral("vdqDigitalId"), QStringLiteral("email"),
                              QStringLiteral("channelType"), QStringLiteral("channelId"),
                              QStringLiteral("channelNo")}));
        QCOMPARE(valueOf(query, QStringLiteral("vdqDigitalId")), QStringLiteral("123456"));

        // A failed GET comes back as the text "{}", which reads as no envelope.
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/user/syncDigitalId"), 500)) > 0);
        // This call does not throw, so a caller that ignores the result would miss the failure. It
        // surfaces in HttpUtil::asMap(), which is why the answers in this class pass through it.
        const QVariant failed = awaitTask(
            m_service.syncDigitalId({{QStringLiteral("vdqDigitalId"), QStringLiteral("1")},
                                     {QStringLiteral("email"), kDemoEmail}}));
        QCOMPARE(failed.toString(), QStringLiteral("{}"));
        QVERIFY_THROWS_EXCEPTION(HttpError, HttpUtil::asMap(failed));
    }

    // Runs last: every call above wrote its parameters and answers; none shows a secret.
    void noSecretInAnyLogLine()
    {
        // Shows that the parameters and the answers were really captured; with an empty log the
        // leak check below would pass for no reason.
        QVERIFY(m_log->contains(QStringLiteral("login parameters:")));
        QVERIFY(m_log->contains(QStringLiteral("login answer:")));
        // The code-carrying calls were logged, with the code masked.
        QVERIFY(m_log->contains(QStringLiteral("register parameters:")));
        // The name of the parameter stays readable in the log and its value is replaced, so the
        // line can still be used to follow the call.
        QVERIFY(m_log->contains(QStringLiteral("verifyCode=***")));
        // With all tests run the list holds more than ten: two from initTestCase(), one from the
        // login test, four from registration, three from the reset, and one for each
        // storeDemoToken() call. Run by itself, this test fails on the log checks before it gets
        // here.
        QVERIFY(m_secrets.size() >= 10);
        const QString leak = m_log->firstLeak(m_secrets);
        QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("leaked into a log line: ") + leak));
    }
};

QTEST_MAIN(TestUserService)
#include "tst_user_service.moc"
