// The API client against the real devserver, direct route (the region flag is false when the
// client is made).
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "support/await_task.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"

using Items = QList<std::pair<QString, QString>>;

namespace {

const QString kVersion = QStringLiteral("3.4.5");

// Lower-case hex of the UTF-8 bytes, the form in which the login calls here send a password.
QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Keeps order and repeats, so comparing the result checks the position of each parameter and that
// none is sent twice.
QStringList names(const Items &items)
{
    QStringList out;
    for (const auto &i : items)
        out << i.first;
    return out;
}

// The marker keeps a parameter that was not sent apart from one sent with an empty value, which
// the token and banner tests depend on. The first match wins.
QString valueOf(const Items &items, const QString &name)
{
    for (const auto &i : items)
        if (i.first == name)
            return i.second;
    return QStringLiteral("<absent>");
}

} // namespace

// The tests send calls through the one shared HttpUtil and then read from the devserver what
// really arrived: method, headers, query and form. Client, token store and base address live for
// the whole process, so init() resets the server and empties the store before each test. The two
// call types fail differently: a GET yields the text "{}", a POST raises HttpError.
class TestHttpUtil : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    // Both pointers are borrowed from process-wide instances and stay null until initTestCase()
    // sets them.
    SharedPreferencesUtil *m_store = nullptr;
    HttpUtil *m_http = nullptr;

    QString url(const QString &path) const { return m_dev.baseUrl() + path; }
    QVariant get(const QString &path, const HttpParams &params = {})
    {
        // The limit lies well above the client's own 12 s timeout, so a silent server ends the
        // call through the client and not through this wait.
        return awaitTask(m_http->get(url(path), params), 40000);
    }
    QVariant post(const QString &path, const HttpParams &params)
    {
        return awaitTask(m_http->post(url(path), params), 40000);
    }
    // Gives an empty object when nothing was recorded. The search goes by path alone, so a call to
    // another listener of the devserver is found too.
    QJsonObject lastRequest(const QString &path)
    {
        const QList<QJsonObject> all = m_dev.requests(path);
        return all.isEmpty() ? QJsonObject() : all.last();
    }
    // The stored token: absent, empty or a value.
    void storeToken(const std::optional<QString> &token, const std::optional<QString> &authData = std::nullopt)
    {
        // The whole store is emptied first, so an argument left out really means an absent key and
        // not a value from an earlier call.
        QVERIFY(awaitTask(m_store->clear()));
        // Tests whether a token was given, not its text: an empty token is stored as an empty
        // value.
        if (token)
            QVERIFY(awaitTask(m_store->setString(QStringLiteral("QEL_TOKEN"), *token)));
        if (authData)
            QVERIFY(awaitTask(m_store->setString(QStringLiteral("QEL_AUTH_DATA"), *authData)));
    }
    // Returns the access token without storing it. A login answer that lacks the token yields an
    // empty text, which callers have to check; a failed request raises instead.
    QString login()
    {
        const QVariant answer = post(QStringLiteral("/auth/login"),
                                     {{QStringLiteral("username"), QStringLiteral("demo@qel.dev")},
                                      {QStringLiteral("password"), md5(QStringLiteral("demo1234"))}});
        return HttpUtil::asMap(answer).value(QStringLiteral("data")).toMap().value(QStringLiteral("access_token")).toString();
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        // Set before the first request, because the tests expect this version in versionNumber.
        QCoreApplication::setApplicationVersion(kVersion);
        QVERIFY2(m_dev.start(), qPrintable(m_dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(m_dev.clientConfigPath(), &error), qPrintable(error));
        // The banner test depends on this value: only the banner path below this address is
        // treated specially.
        qel::setBaseUrl(m_dev.baseUrl());
        // Set before the first _getInstance() below, so that the client is made for the direct
        // route.
        qel::setInChina(false);
        m_store = &SharedPreferencesUtil::getInstance();
        m_http = &HttpUtil::_getInstance();
        QVERIFY(!m_http->viaProxy());
        QCOMPARE(&HttpUtil::_getInstance(), m_http);
    }

    void init()
    {
        m_dev.reset();
        // Without arguments to store this only empties the store, so each test starts with neither
        // token nor auth data.
        storeToken(std::nullopt);
    }

    void getQueryHasCommonParametersInOrder()
    {
        // Three of these names collide with the client's own parameters, and the note holds
        // characters that must be escaped in a query.
        const QVariant answer = get(QStringLiteral("/notice/list"),
                                    {{QStringLiteral("platform"), QStringLiteral("9")},
                                     {QStringLiteral("note"), QStringLiteral("a b&c=d/é")},
                                     {QStringLiteral("channelNo"), QStringLiteral("666")},
                                     {QStringLiteral("appName"), QStringLiteral("Other")}});
        QVERIFY(HttpUtil::isSuccess(answer));
        const QJsonObject r = lastRequest(QStringLiteral("/notice/list"));
        QCOMPARE(r.value("method").toString(), QStringLiteral("GET"));
        const Items q = DevServerProcess::queryItems(r);
        // The caller replaces the first six in place; the last three are always the client's
        // values (a name keeps the place where it first appeared).
        QCOMPARE(names(q), QStringList({"appName", "versionNumber", "versionType", "deviceId", "deviceName",
                                        "platform", "note", "channelNo", "channelType", "channelId"}));
        // The caller's value stands here and for platform, while channelNo further down shows the
        // client's value winning.
        QCOMPARE(valueOf(q, "appName"), QStringLiteral("Other"));
        QCOMPARE(valueOf(q, "versionNumber"), kVersion);
        QCOMPARE(valueOf(q, "versionType"), QStringLiteral("1"));
        QCOMPARE(valueOf(q, "deviceId"), HttpUtil::getDeviceId());
        QCOMPARE(valueOf(q, "deviceName"), HttpUtil::getDeviceInfo());
        QCOMPARE(valueOf(q, "platform"), QStringLiteral("9"));
        // A blank, "&", "=", "/" and a non-ASCII letter come back unchanged, so the value was
        // escaped as one parameter and not split.
        QCOMPARE(valueOf(q, "note"), QStringLiteral("a b&c=d/é"));
        QCOMPARE(valueOf(q, "channelType"), QStringLiteral("1"));
        QCOMPARE(valueOf(q, "channelId"), QStringLiteral("1"));
        QCOMPARE(valueOf(q, "channelNo"), QStringLiteral("0800353829"));

        // Comparing whole lists also proves that each header was sent exactly once.
        QCOMPARE(DevServerProcess::headerValues(r, "Accept-Language"), QStringList{"zh-CN"});
        QCOMPARE(DevServerProcess::headerValues(r, "Content-Type"), QStringList{"application/x-www-form-urlencoded"});
    }

    void postFormBodyCannotOverrideCommonParameters()
    {
        // platform and channelNo are given with foreign values to show that a POST, unlike a GET,
        // lets the client's values win for both.
        const QVariant answer = post(QStringLiteral("/auth/login"),
                                     {{QStringLiteral("username"), QStringLiteral("nobody@qel.dev")},
                                      {QStringLiteral("platform"), QStringLiteral("9")},
                                      {QStringLiteral("channelNo"), QStringLiteral("666")},
                                      {QStringLiteral("password"), md5(QStringLiteral("wrong"))}});
        // "success" false is an answer, not a failure.
        QCOMPARE(HttpUtil::asMap(answer).value("success"), QVariant(false));
        const QJsonObject r = lastRequest(QStringLiteral("/auth/login"));
        QCOMPARE(r.value("method").toString(), QStringLiteral("POST"));
        const Items form = DevServerProcess::formItems(r);
        // Names the caller set first keep their places; the common ones overwrite their values.
        QCOMPARE(names(form), QStringList({"username", "platform", "channelNo", "password", "appName",
                                           "versionNumber", "versionType", "deviceId", "deviceName",
                                           "channelType", "channelId"}));
        // Sent as 9 by the caller, it arrives as 3, still in second place.
        QCOMPARE(valueOf(form, "platform"), QStringLiteral("3"));
        QCOMPARE(valueOf(form, "channelNo"), QStringLiteral("0800353829"));
        QCOMPARE(valueOf(form, "appName"), QStringLiteral("Qel"));
        QCOMPARE(valueOf(form, "versionNumber"), kVersion);
        QCOMPARE(valueOf(form, "deviceId"), HttpUtil::getDeviceId());
        QCOMPARE(valueOf(form, "deviceName"), HttpUtil::getDeviceInfo());
        // Without a token a POST has no query at all.
        QVERIFY(DevServerProcess::queryItems(r).isEmpty());
        QCOMPARE(DevServerProcess::headerValues(r, "Content-Type"), QStringList{"application/x-www-form-urlencoded"});
        QCOMPARE(DevServerProcess::headerValues(r, "Accept-Language"), QStringList{"zh-CN"});
    }

    void tokenCases_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("tokenKind"); // 0 absent, 1 empty, 2 a value
        QTest::addColumn<QString>("authData"); // empty: none stored
        QTest::addColumn<QStringList>("authorization"); // header values as recorded
        QTest::addColumn<QString>("tokenQuery"); // "<absent>" when not sent

        // A GET without a token still sends the bare scheme word, whereas a POST without one sends
        // no Authorization header at all.
        QTest::newRow("GET, no token") << "GET" << 0 << "" << QStringList{"bearer"} << "<absent>";
        // An empty token is not an absent one: the header is there with an empty value, and the
        // query holds token with an empty value.
        QTest::newRow("GET, empty token") << "GET" << 1 << "" << QStringList{""} << "";
        QTest::newRow("GET, token") << "GET" << 2 << "" << QStringList{"bearer tk-123"} << "tk-123";
        // Auth data changes only the query; the header carries the token alone.
        QTest::newRow("GET, token and auth data") << "GET" << 2 << "ad-9" << QStringList{"bearer tk-123"} << "tk-123";
        QTest::newRow("POST, no token") << "POST" << 0 << "" << QStringList{} << "<absent>";
        // For a POST the empty token shows up in the query only.
        QTest::newRow("POST, empty token") << "POST" << 1 << "" << QStringList{} << "";
        QTest::newRow("POST, token") << "POST" << 2 << "" << QStringList{"bearer tk-123"} << "tk-123";
        // Auth data does not depend on a token: it is sent even when none is stored.
        QTest::newRow("POST, auth data only") << "POST" << 0 << "ad-9" << QStringList{} << "<absent>";
    }
    void tokenCases()
    {
        QFETCH(QString, method);
        QFETCH(int, tokenKind);
        QFETCH(QString, authData);
        QFETCH(QStringList, authorization);
        QFETCH(QString, tokenQuery);
        // The empty QString("") inside the optional stands for a stored empty token, while nullopt
        // means that no key is written.
        const std::optional<QString> token = tokenKind == 0 ? std::nullopt
            : tokenKind == 1 ? std::optional<QString>(QString(""))
                             : std::optional<QString>(QStringLiteral("tk-123"));
        storeToken(token, authData.isEmpty() ? std::nullopt : std::optional<QString>(authData));

        const QString path = method == QLatin1String("GET") ? QStringLiteral("/notice/list") : QStringLiteral("/auth/login");
        if (method == QLatin1String("GET"))
            get(path);
        else
            post(path, {{QStringLiteral("username"), QStringLiteral("x@qel.dev")}});
        const QJsonObject r = lastRequest(path);
        // Without this check a row such as "POST, no token" would pass even if no request arrived,
        // since everything it expects is absent.
        QVERIFY(!r.isEmpty());
        // The server trims the blank after "bearer" like any optional white space of a header.
        QStringList got = DevServerProcess::headerValues(r, "Authorization");
        for (QString &v : got)
            v = v.trimmed();
        QCOMPARE(got, authorization);
        const Items q = DevServerProcess::queryItems(r);
        QCOMPARE(valueOf(q, "token"), tokenQuery);
        QCOMPARE(valueOf(q, "authData"), authData.isEmpty() ? QStringLiteral("<absent>") : authData);
        // token and authData come last, after the common parameters (a POST has no others).
        QStringList tail;
        // Builds the expected end of the query. With token and auth data the tail has two names,
        // so the last two of the query are compared; with neither, mid() starts at the end and
        // both lists are empty.
        if (token)
            tail << "token";
        if (!authData.isEmpty())
            tail << "authData";
        QCOMPARE(names(q).mid(names(q).size() - tail.size()), tail);
        // The whole query of a POST has to equal the tail, so none of the common parameters may
        // appear there.
        if (method == QLatin1String("POST"))
            QCOMPARE(names(q), tail);
    }

    void bannerCallSendsNoVersion()
    {
        get(QStringLiteral("/advert/list"));
        // The parameter is sent but empty; had it been left out, valueOf() would give "<absent>"
        // and the comparison would fail.
        QCOMPARE(valueOf(DevServerProcess::queryItems(lastRequest("/advert/list")), "versionNumber"), QString(""));
        QCOMPARE(m_http->lastVersion(), QString());
        get(QStringLiteral("/notice/list"));
        // The empty version holds for the banner call only, and the next call carries the real one
        // again.
        QCOMPARE(valueOf(DevServerProcess::queryItems(lastRequest("/notice/list")), "versionNumber"), kVersion);
        QCOMPARE(m_http->lastVersion(), kVersion);
        // Only the banner path on the current base address counts as the banner call.
        m_dev.clearRequests();
        // Same path on another listener: its address is not the base set in initTestCase(), so the
        // version is sent as usual.
        awaitTask(m_http->get(m_dev.origin("backup") + QStringLiteral("/advert/list")));
        QCOMPARE(valueOf(DevServerProcess::queryItems(lastRequest("/advert/list")), "versionNumber"), kVersion);
    }

    void getYieldsEmptyObjectTextOnFailure_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("HTTP 500") << QJsonObject{{"path", "/notice/list"}, {"mode", "status"}, {"status", 500}};
        QTest::newRow("HTTP 404 with an envelope")
            << QJsonObject{{"path", "/notice/list"}, {"mode", "status"}, {"status", 404}};
        // A redirect status counts as a failure like the others.
        QTest::newRow("HTTP 302") << QJsonObject{{"path", "/notice/list"}, {"mode", "status"}, {"status", 302}};
        QTest::newRow("malformed JSON") << QJsonObject{{"path", "/notice/list"}, {"mode", "malformed"}};
        QTest::newRow("connection dropped") << QJsonObject{{"path", "/notice/list"}, {"mode", "close"}};
    }
    void getYieldsEmptyObjectTextOnFailure()
    {
        QFETCH(QJsonObject, fault);
        QVERIFY(m_dev.injectFault(fault) > 0);
        const QVariant answer = get(QStringLiteral("/notice/list"));
        // The type matters: failure comes back as text, not as an empty map, and that is how
        // asMap() can tell it from an answer.
        QCOMPARE(answer.typeId(), QMetaType::QString);
        QCOMPARE(answer.toString(), QStringLiteral("{}"));
        // Readers that expect the envelope fail on it.
        QVERIFY_THROWS_EXCEPTION(HttpError, HttpUtil::asMap(answer));
    }

    void nonJsonAnswerComesBackAsText()
    {
        // Status 200 with a type other than JSON is no failure for get(), so the body is handed
        // over unchanged instead of "{}".
        m_dev.injectFault({{"path", "/notice/list"}, {"mode", "status"}, {"status", 200},
                           {"body", "plain words"}, {"contentType", "text/plain"}});
        const QVariant answer = get(QStringLiteral("/notice/list"));
        QCOMPARE(answer, QVariant(QStringLiteral("plain words")));
        QVERIFY_THROWS_EXCEPTION(HttpError, HttpUtil::asMap(answer));
    }

    void unreachableAndUntrustedServersFail()
    {
        const QString dead = QStringLiteral("https://127.0.0.1:%1").arg(1); // nothing listens on port 1
        QCOMPARE(awaitTask(m_http->get(dead + "/notice/list")), QVariant(QStringLiteral("{}")));
        // The same dead port gives "{}" for the GET above and an exception for the POST.
        QVERIFY_THROWS_EXCEPTION(HttpError, awaitTask(m_http->post(dead + "/auth/login", {})));

        // A second devserver has its own CA, which the client does not trust.
        DevServerProcess stranger;
        QVERIFY2(stranger.start(), qPrintable(stranger.errorString()));
        // The server is up and answering, so this failure comes from the certificate and not from
        // the connection.
        QCOMPARE(awaitTask(m_http->get(stranger.baseUrl() + "/notice/list")), QVariant(QStringLiteral("{}")));
        try {
            awaitTask(m_http->post(stranger.baseUrl() + "/auth/login", {}));
            QFAIL("a POST to an untrusted server went through");
        } catch (const HttpError &e) {
            // Status 0 means that no HTTP answer was received, because the connection ended during
            // the TLS handshake.
            QCOMPARE(e.status(), 0);
            // Pins down the cause; a refused connection would also have status 0.
            QVERIFY2(e.networkError() == QNetworkReply::SslHandshakeFailedError, e.what());
        }
        // Neither the GET nor the POST got as far as sending its parameters to the other server.
        QVERIFY(stranger.requests().isEmpty());
    }

    void postRaisesOnFailure()
    {
        m_dev.injectFault({{"path", "/auth/login"}, {"mode", "status"}, {"status", 503}});
        try {
            post(QStringLiteral("/auth/login"), {{QStringLiteral("username"), QStringLiteral("x")}});
            QFAIL("no error raised");
        } catch (const HttpError &e) {
            // When the server did answer, the exception carries its HTTP status.
            QCOMPARE(e.status(), 503);
        }
        // Here the answer arrives but cannot be parsed, and a POST raises for that as well.
        m_dev.injectFault({{"path", "/feedback/submit"}, {"mode", "malformed"}});
        QVERIFY_THROWS_EXCEPTION(HttpError, post(QStringLiteral("/feedback/submit"), {}));
    }

    void timesOutAfterTwelveSeconds()
    {
        // The server holds the answer for 20 s; the client gives up after 12 s without data.
        m_dev.injectFault({{"path", "/notice/list"}, {"mode", "hang"}, {"holdMs", 20000}, {"answerAfterHold", true}});
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(get(QStringLiteral("/notice/list")), QVariant(QStringLiteral("{}")));
        const qint64 ms = timer.elapsed();
        // The lower bound leaves a second of slack below 12 s. The upper bound stays under the 20
        // s hold, so a client that simply waited for the server's answer would not pass.
        QVERIFY2(ms >= 11000 && ms < 19000, qPrintable(QString::number(ms)));
    }

    void nodeConnectAnswerIsDecrypted()
    {
        const QString token = login();
        QVERIFY(!token.isEmpty());
        // login() only returns the token; it has to be stored before the client sends it with the
        // next call.
        storeToken(token);

        const QVariant answer = get(QStringLiteral("/node/connect"), {{QStringLiteral("nodeNo"), QStringLiteral("N1002")}});
        const QVariantMap map = HttpUtil::asMap(answer);
        // The decrypted answer is reduced to these two members, so "code" and "msg" are gone.
        // QVariantMap sorts its keys, which fixes the order compared here.
        QCOMPARE(map.keys(), QStringList({"data", "success"}));
        QCOMPARE(map.value("success"), QVariant(true));
        // The data is JSON as text rather than a nested map, so a reader has to parse it a second
        // time, as the next line does.
        QCOMPARE(map.value("data").typeId(), QMetaType::QString);
        const QJsonObject node = QJsonDocument::fromJson(map.value("data").toString().toUtf8()).object();
        QCOMPARE(node.value("nodeNo").toString(), QStringLiteral("N1002"));
        QVERIFY(!node.value("nodePwd").toString().isEmpty());
        // Nothing may follow the closing brace, such as padding left over from decryption.
        QVERIFY(map.value("data").toString().endsWith(u'}'));

        // Not successful: returned as it came, undecrypted.
        const QVariantMap refused = HttpUtil::asMap(get(QStringLiteral("/node/connect"), {{"nodeNo", "NOPE"}}));
        QCOMPARE(refused.value("success"), QVariant(false));
        // The "msg" member survives only in an answer that was passed through, as the decrypted
        // form above drops it.
        QVERIFY(refused.contains("msg"));

        // Successful but without the "xxr" header: the call fails.
        m_dev.injectFault({{"path", "/node/connect"}, {"mode", "status"}, {"status", 200},
                           {"contentType", "application/json;charset=UTF-8"},
                           {"body", R"({"code":200,"msg":"ok","data":"AAAAAAAAAAAAAAAAAAAAAA==","success":true})"}});
        // This failure looks like any other failed GET to the caller.
        QCOMPARE(get(QStringLiteral("/node/connect"), {{"nodeNo", "N1002"}}), QVariant(QStringLiteral("{}")));
    }

    void noSecretIsLogged()
    {
        // Installed before the login, so the lines written for the login call are searched too.
        LogCapture capture;
        const QString password = md5(QStringLiteral("demo1234"));
        const QString token = login();
        QVERIFY(!token.isEmpty());
        // With both values stored, the calls that follow carry them in header and query, giving
        // the log hooks something to leak.
        storeToken(token, QStringLiteral("auth-data-secret-77"));
        get(QStringLiteral("/user/info"));
        get(QStringLiteral("/node/connect"), {{"nodeNo", "N1001"}});
        // The failing GET, and the failing POST after it, make the error hook write as well, so
        // its output is covered too.
        m_dev.injectFault({{"path", "/notice/list"}, {"mode", "status"}, {"status", 500}});
        get(QStringLiteral("/notice/list"));
        m_dev.injectFault({{"path", "/auth/login"}, {"mode", "status"}, {"status", 500}});
        // The hashed password counts as a secret too and is searched for below, along with the one
        // sent in a query.
        QVERIFY_THROWS_EXCEPTION(HttpError, post(QStringLiteral("/auth/login"), {{"username", "demo@qel.dev"}, {"password", password}}));
        get(QStringLiteral("/notice/list"), {{"password", "plain-pass-in-query"}});

        // The hooks did write their lines...
        QVERIFY(capture.contains(QStringLiteral("========================请求数据===================")));
        // These checks keep the leak search meaningful: with an empty log it would pass without
        // proving anything.
        QVERIFY(capture.contains(QStringLiteral("========================请求结束===================")));
        QVERIFY(capture.contains(QStringLiteral("========================请求错误===================")));
        QVERIFY(capture.contains(QStringLiteral("节点返回处理=========结束")));
        QVERIFY(capture.contains(QStringLiteral("parameters:")));
        // ...without a secret in any of them.
        const QString leak = capture.firstLeak({token, QStringLiteral("auth-data-secret-77"), password,
                                                QStringLiteral("plain-pass-in-query")});
        QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("logged: ") + leak));
    }

    void deviceIdentity()
    {
#ifdef Q_OS_LINUX
        QFile f(QStringLiteral("/etc/machine-id"));
        // Where the file cannot be read the exact value is not compared, and only the check for a
        // non-empty id below applies.
        if (f.open(QIODevice::ReadOnly))
            QCOMPARE(HttpUtil::getDeviceId(), QString::fromLatin1(f.readAll().trimmed()));
#endif
        QVERIFY(!HttpUtil::getDeviceId().isEmpty());
        // Only the beginning is fixed: the host name comes first, and whatever follows is left
        // open.
        QVERIFY(HttpUtil::getDeviceInfo().startsWith(QSysInfo::machineHostName()));
    }
};

// A QCoreApplication is enough here, as the client needs an event loop but no display.
QTEST_GUILESS_MAIN(TestHttpUtil)
#include "tst_http_util.moc"
