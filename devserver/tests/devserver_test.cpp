// Black-box tests of qel-devserver: the binary runs as a process on a port of its
// choosing and is driven over HTTPS like the client would drive it.
#include "devserver_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

// The client's side of the node-connect encryption, written here with OpenSSL alone.
QByteArray rsaDecrypt(const QByteArray &cipher, const QByteArray &pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key)
        return {};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return {};
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(cipher.constData());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) <= 0)
        return {};
    QByteArray out(qsizetype(len), '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, in, cipher.size()) <= 0)
        return {};
    out.truncate(qsizetype(len));
    return out;
}

// AES-CBC without removing any padding: the output is as long as the ciphertext.
QByteArray aesCbcNoPadding(const QByteArray &key, const QByteArray &iv, const QByteArray &cipher)
{
    const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_cbc()
        : key.size() == 24                 ? EVP_aes_192_cbc()
        : key.size() == 32                 ? EVP_aes_256_cbc()
                                           : nullptr;
    if (!c || cipher.size() % 16 != 0)
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), c, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    QByteArray out(cipher.size(), '\0');
    int n = 0, m = 0;
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(cipher.constData()), int(cipher.size()));
    EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    out.truncate(n + m);
    return out;
}

QUrlQuery form(std::initializer_list<std::pair<const char *, QString>> items)
{
    QUrlQuery q;
    for (const auto &[k, v] : items)
        q.addQueryItem(QString::fromLatin1(k), v);
    return q;
}

QString latestCode(DevServerProcess &s, const QString &email)
{
    const QJsonArray codes = s.admin("GET", "/codes?email=" + email).json["codes"].toArray();
    return codes.isEmpty() ? QString() : codes.last()["code"].toString();
}

QDateTime planEnd(DevServerProcess &s, const QByteArray &token)
{
    return QDateTime::fromString(s.get("/user/info", token).data()["setMealExpiredTime"].toString(),
                                 QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

const char kNodes[] = R"([
  {"id": 7, "nodeNo": "N7", "serverRegion": "测试节点", "nodeIp": "127.0.0.1", "nodePort": "4443",
   "sni": "node.qel.test", "foreignNodeIp": "127.0.0.2", "foreignNodePort": "2053",
   "foreignSni": "ws.qel.test", "nodePwd": "secret-node-pass", "congestionStateLabel": "繁忙",
   "tags": ["a"], "group_id": ["1"]}
])";

} // namespace

class DevServerTest : public QObject {
    Q_OBJECT
private slots:
    void registrationToNodeConnect();
    void deviceUnbindingRevokesSession();
    void orderPaidThroughItsPage();
    void faultInjection_data();
    void faultInjection();
    void hangModes();
    void requestRecording();
    void malformedInput_data();
    void malformedInput();
    void restartKeepsState();
    void downloadsAndPages();
};

void DevServerTest::registrationToNodeConnect()
{
    QTemporaryFile nodes;
    QVERIFY(nodes.open());
    nodes.write(kNodes);
    nodes.close();
    DevServerProcess s;
    QVERIFY(s.start({"--nodes", nodes.fileName()}));
    const QString email = QStringLiteral("new.user@example.com");

    // Registration needs the code sent for registration (type 1).
    Answer a = s.post("/auth/sendCode", form({{"username", email}, {"type", "1"}, {"codeBizType", "1"}, {"userType", "2"}}));
    QCOMPARE(a.code(), 200);
    const QString code = latestCode(s, email);
    QCOMPARE(code.size(), 6);
    const QString wrong = code == "000000" ? "111111" : "000000";
    auto reg = [&](const QString &c) {
        return s.post("/auth/register", form({{"email", email}, {"password", DevServerProcess::md5("secret99")},
                                               {"verifyCode", c}, {"vdqDigitalId", ""}, {"userType", "2"}}));
    };
    a = reg(wrong);
    QVERIFY(!a.success());
    // A wrong guess does not burn the code; the right one registers once.
    QVERIFY(reg(code).success());
    a = reg(code);
    QVERIFY(!a.success());
    QCOMPARE(a.json["msg"].toString(), QStringLiteral("该邮箱已注册"));

    // Five wrong guesses void a code.
    const QString other = QStringLiteral("guess@example.com");
    QCOMPARE(s.post("/auth/sendCode", form({{"username", other}, {"type", "1"}})).code(), 200);
    const QString otherCode = latestCode(s, other);
    for (int i = 0; i < 5; ++i) {
        const QString guess = QString::number((otherCode.toInt() + 1 + i) % 1000000).rightJustified(6, u'0');
        QVERIFY(!s.post("/auth/register", form({{"email", other}, {"password", DevServerProcess::md5("x12345")}, {"verifyCode", guess}})).success());
    }
    QVERIFY(!s.post("/auth/register", form({{"email", other}, {"password", DevServerProcess::md5("x12345")}, {"verifyCode", otherCode}})).success());

    QVERIFY(s.login(email, "wrong-password", "dev-a").isEmpty());
    const QByteArray token = s.login(email, "secret99", "dev-a");
    QVERIFY(!token.isEmpty());
    a = s.get("/user/info", token);
    QVERIFY(a.success());
    QCOMPARE(a.data()["email"].toString(), email);
    QCOMPARE(a.data()["level"].toInt(), 0);

    // Without a plan the node is refused with the expired-plan code; without a token with 403.
    QCOMPARE(s.get("/node/connect?nodeNo=N7", token).code(), 10502);
    QCOMPARE(s.get("/node/connect?nodeNo=N7").code(), 403);
    QVERIFY(s.admin("POST", "/users/" + email, {{"level", 1}, {"planDays", 30}}).json["ok"].toBool());

    a = s.get("/node/list", token);
    QVERIFY(a.success());
    const QJsonArray list = a.data()["nodeList"].toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0)["nodeNo"].toString(), QStringLiteral("N7"));
    QVERIFY2(!list.at(0).toObject().contains("nodePwd"), "the list must not carry node passwords");

    QCOMPARE(s.get("/node/connect?nodeNo=NOPE", token).code(), 404);
    const QByteArray pem = s.stateFile("dev-private-key.pem");
    QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    QCOMPARE(pem.trimmed().split('\n').size(), 3);
    QCOMPARE(s.clientConfig()["rsaPrivateKeyPem"].toString().toLatin1(), pem);
    QSet<int> keyLengths;
    for (int round = 0; round < 12; ++round) {
        // The token may also travel in the query, as the client's request hook adds it.
        a = s.get("/node/connect?nodeNo=N7&token=" + token);
        QVERIFY(a.success());
        const QByteArray keyText = rsaDecrypt(QByteArray::fromBase64(a.header("xxr")), pem);
        QVERIFY2(keyText.size() == 16 || keyText.size() == 24 || keyText.size() == 32, keyText.constData());
        keyLengths.insert(int(keyText.size()));
        const QByteArray cipher = QByteArray::fromBase64(a.data().toString().toLatin1());
        QVERIFY(!cipher.isEmpty());
        const QByteArray plain = aesCbcNoPadding(keyText, keyText.left(16), cipher);
        QCOMPARE(plain.size(), cipher.size());
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(plain);
        QVERIFY2(!utf8.hasError(), "padding must be valid UTF-8");
        const QString cut = text.left(text.indexOf(u'}') + 1);
        const QJsonObject node = QJsonDocument::fromJson(cut.toUtf8()).object();
        QCOMPARE(node["nodePwd"].toString(), QStringLiteral("secret-node-pass"));
        QCOMPARE(node["foreignNodePort"].toString(), QStringLiteral("2053"));
        QCOMPARE(node["serverRegion"].toString(), QStringLiteral("测试节点"));
        QCOMPARE(node["id"].toInt(), 7);
    }
    QVERIFY2(keyLengths.size() >= 2, "key texts of several lengths are used");

    // Password reset with a type-2 code ends the old session.
    QVERIFY(s.post("/auth/sendCode", form({{"username", email}, {"type", "2"}, {"codeBizType", "2"}, {"userType", "2"}})).code() == 200);
    a = s.post("/auth/retrievePassword", form({{"email", email}, {"password", DevServerProcess::md5("another1")},
                                                {"verifyCode", latestCode(s, email)}, {"userType", "2"}}));
    QVERIFY(a.success());
    QCOMPARE(s.get("/user/info", token).code(), 403);
    QVERIFY(!s.login(email, "another1", "dev-a").isEmpty());
}

void DevServerTest::deviceUnbindingRevokesSession()
{
    DevServerProcess s;
    QVERIFY(s.start());
    const QByteArray a = s.login("demo@qel.dev", "demo1234", "machine-A");
    const QByteArray b = s.login("demo@qel.dev", "demo1234", "machine-B");
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    // Signing in again on the same machine keeps one device record.
    QVERIFY(!s.login("demo@qel.dev", "demo1234", "machine-A").isEmpty());
    QJsonArray devices = s.get("/device/list", a).data()["deviceList"].toArray();
    QCOMPARE(devices.size(), 2);
    for (const QString key : {"id", "deviceId", "deviceName", "deviceModel", "createTime", "updateTime"})
        QVERIFY2(devices.at(0).toObject().contains(key), qPrintable(key));

    QVERIFY(s.get("/device/remove?deviceId=machine-B", a).success());
    QCOMPARE(s.get("/user/info", b).code(), 403);
    QVERIFY(s.get("/user/info", a).success());
    devices = s.get("/device/list", a).data()["deviceList"].toArray();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0)["deviceId"].toString(), QStringLiteral("machine-A"));
    QVERIFY(!s.get("/device/remove?deviceId=machine-B", a).success());
}

void DevServerTest::orderPaidThroughItsPage()
{
    DevServerProcess s;
    QVERIFY(s.start());
    const QByteArray token = s.login("demo@qel.dev", "demo1234", "pc-1");
    QVERIFY(!token.isEmpty());

    Answer a = s.get("/setmeal/list");
    QVERIFY(a.success());
    const QJsonArray plans = a.data()["setMealList"].toArray();
    const QJsonArray methods = a.data()["paySettingList"].toArray();
    QVERIFY(plans.size() >= 2 && methods.size() >= 2);
    QJsonObject year;
    for (const QJsonValue &p : plans) {
        if (p["setMealNo"].toString() == "SM-YEAR")
            year = p.toObject();
    }
    QVERIFY(!year.isEmpty());

    a = s.get("/member-coupon/list/setmeal?operType=2&setmealNo=SM-YEAR", token);
    QVERIFY(a.success());
    const QString coupon = a.data()["defaultCouponNo"].toString();
    QVERIFY(!coupon.isEmpty());

    const QDateTime before = planEnd(s, token);
    a = s.post("/payin/order", form({{"busiCode", "100400"}, {"setmealNo", "SM-YEAR"}, {"couponNos", coupon}, {"acqCode", "ghivtii"}}), token);
    QVERIFY(a.success());
    const QString orderNo = a.data()["orderNo"].toString();
    const QString payUrl = a.data()["payUrl"].toString();
    QCOMPARE(a.data()["isQRCode"].toString(), QStringLiteral("false"));
    QVERIFY(payUrl.startsWith(s.base()));
    // The reserved coupon shows as in use and cannot serve a second order meanwhile.
    bool inUse = false;
    for (const QJsonValue &c : s.get("/member-coupon/list", token).data().toArray())
        inUse = inUse || (c["memberCouponNo"].toString() == coupon && c["state"].toInt() == 2);
    QVERIFY(inUse);
    QVERIFY(!s.post("/payin/order", form({{"busiCode", "100200"}, {"setmealNo", "SM-YEAR"}, {"couponNos", coupon}, {"acqCode", "x"}}), token).success());

    a = s.post("/order/qrCode/orderInfo", form({{"orderNo", orderNo}}), token);
    QCOMPARE(a.code(), 200);
    QCOMPARE(a.data()["state"].toInt(), 1);

    // The browser path: the page offers the payment, its form pays.
    a = s.send("GET", payUrl);
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.contains("<form"));
    QCOMPARE(s.send("POST", payUrl).status, 200);
    a = s.post("/order/qrCode/orderInfo", form({{"orderNo", orderNo}}), token);
    QCOMPARE(a.code(), 200);
    QCOMPARE(a.data()["state"].toInt(), 3);
    const QDateTime after = planEnd(s, token);
    QVERIFY(before.isValid() && after.isValid());
    QCOMPARE(before.daysTo(after), 365);

    // Paying twice is one payment; a paid order cannot be cancelled.
    QCOMPARE(s.send("POST", payUrl).status, 200);
    QCOMPARE(s.admin("POST", "/orders/" + orderNo + "/pay").status, 200);
    QCOMPARE(planEnd(s, token), after);
    QVERIFY(!s.post("/order/cancel", form({{"orderNo", orderNo}}), token).success());

    a = s.get("/order/page?size=100", token);
    const QJsonObject rec = a.data()["records"].toArray().first().toObject();
    QCOMPARE(rec["orderNo"].toString(), orderNo);
    QCOMPARE(rec["state"].toInt(), 3);
    QVERIFY(!rec["payTime"].toString().isEmpty());
    QCOMPARE(rec["orderAmount"].toString(), QString::number(year["salePrice"].toString().toDouble() - 10.0, 'f', 2));
    QJsonArray mine = s.get("/member-coupon/list", token).data().toArray();
    bool used = false;
    for (const QJsonValue &c : mine)
        used = used || (c["memberCouponNo"].toString() == coupon && c["state"].toInt() == 3);
    QVERIFY(used);

    // A cancelled order releases nothing it did not hold and cannot be paid any more.
    a = s.post("/payin/order", form({{"busiCode", "100500"}, {"setmealNo", "SM-MONTH"}, {"couponNos", ""}, {"acqCode", "x"}}), token);
    QVERIFY(a.success());
    const QString second = a.data()["orderNo"].toString();
    QVERIFY(a.data()["payUrl"].toString().startsWith("/pay/"));
    QVERIFY(s.post("/order/cancel", form({{"orderNo", second}}), token).success());
    QCOMPARE(s.send("POST", s.base() + "/pay/" + second).status, 409);
    QCOMPARE(s.post("/order/qrCode/orderInfo", form({{"orderNo", second}}), token).data()["state"].toInt(), 4);
    QCOMPARE(planEnd(s, token), after);
    // Someone else's token does not see the order.
    QVERIFY(!s.post("/order/qrCode/orderInfo", form({{"orderNo", second}}), "not-a-token").success());
}

void DevServerTest::faultInjection_data()
{
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<int>("status");     // expected HTTP status, 0: no answer
    QTest::addColumn<int>("code");       // expected envelope code, -1: not JSON
    QTest::newRow("http 503") << QJsonObject{{"path", "/config/list"}, {"mode", "status"}, {"status", 503}} << 503 << 503;
    QTest::newRow("refused 10504") << QJsonObject{{"path", "/config/list"}, {"mode", "refuse"}, {"code", 10504}, {"msg", "流量已用完"}} << 200 << 10504;
    QTest::newRow("malformed") << QJsonObject{{"path", "/config/list"}, {"mode", "malformed"}} << 200 << -1;
    // Qt retries when a connection closes without an answer: the fault stays until cleared.
    QTest::newRow("closed") << QJsonObject{{"path", "/config/list"}, {"mode", "close"}, {"times", -1}} << 0 << -1;
    QTest::newRow("hang") << QJsonObject{{"path", "/config/list"}, {"mode", "hang"}, {"holdMs", 2500}} << 0 << -1;
    QTest::newRow("other path untouched") << QJsonObject{{"path", "/notice/list"}, {"mode", "status"}, {"status", 500}} << 200 << 200;
    QTest::newRow("other origin untouched") << QJsonObject{{"path", "/config/list"}, {"mode", "status"}, {"origin", "backup"}} << 200 << 200;
    QTest::newRow("html body") << QJsonObject{{"path", "/config/list"}, {"mode", "status"}, {"status", 200}, {"body", "<html>OK</html>"}, {"contentType", "text/html"}} << 200 << -1;
}

void DevServerTest::faultInjection()
{
    QFETCH(QJsonObject, fault);
    QFETCH(int, status);
    QFETCH(int, code);
    static DevServerProcess *s = nullptr;
    if (!s) {
        s = new DevServerProcess;
        QVERIFY(s->start());
    }
    QVERIFY(s->admin("DELETE", "/faults").json["ok"].toBool());
    QJsonObject f = fault;
    if (!f.contains("times"))
        f["times"] = 1;  // one use, then the endpoint is healthy again
    QVERIFY(s->admin("POST", "/faults", f).json["ok"].toBool());
    // The client gives up after 12 s; this test's client after 1.5 s.
    const Answer a = s->get("/config/list", {}, 1500);
    QCOMPARE(a.status, status);
    if (code == -1)
        QVERIFY(!a.isJson);
    else
        QCOMPARE(a.code(), code);
    if (!fault.contains("times") && fault["origin"].toString().isEmpty() && fault["path"] == "/config/list") {
        const Answer again = s->get("/config/list");
        QVERIFY2(again.success(), "a fault for one use is gone after it");
    }
    if (QTest::currentDataTag() == QByteArrayLiteral("html body")) {
        // The backup origin answers for itself: a fault there leaves main alone.
        const QString backup = s->clientConfig()["backupBaseUrl"].toString();
        QVERIFY(s->admin("POST", "/faults", {{"path", "/config/list"}, {"mode", "status"}, {"status", 502}, {"origin", "backup"}}).json["ok"].toBool());
        QCOMPARE(s->send("GET", backup + "/config/list").status, 502);
        QCOMPARE(s->get("/config/list").status, 200);
        delete s;
        s = nullptr;
    }
}

void DevServerTest::hangModes()
{
    DevServerProcess s;
    QVERIFY(s.start());
    auto codesFor = [&](const QString &email) {
        return s.admin("GET", "/codes?email=" + email).json["codes"].toArray().size();
    };
    // A plain hang loses the request: the client times out and nothing happened.
    QVERIFY(s.admin("POST", "/faults", {{"path", "/auth/sendCode"}, {"mode", "hang"}, {"holdMs", 1500}, {"times", 1}}).json["ok"].toBool());
    Answer a = s.post("/auth/sendCode", form({{"username", "late@example.com"}, {"type", "1"}}), {}, 800);
    QCOMPARE(a.status, 0);
    QTest::qWait(1000);
    QCOMPARE(codesFor("late@example.com"), 0);
    // A late answer: processed at once, answered after the hold.
    QVERIFY(s.admin("POST", "/faults", {{"path", "/auth/sendCode"}, {"mode", "hang"}, {"holdMs", 1500}, {"answerAfterHold", true}, {"times", 1}}).json["ok"].toBool());
    a = s.post("/auth/sendCode", form({{"username", "late@example.com"}, {"type", "1"}}), {}, 800);
    QCOMPARE(a.status, 0);
    QCOMPARE(codesFor("late@example.com"), 1);
    // A patient client gets the late answer.
    QVERIFY(s.admin("POST", "/faults", {{"path", "/notice/list"}, {"mode", "hang"}, {"holdMs", 700}, {"answerAfterHold", true}, {"times", 1}}).json["ok"].toBool());
    QElapsedTimer t;
    t.start();
    QVERIFY(s.get("/notice/list").success());
    QVERIFY(t.elapsed() >= 600);
}

void DevServerTest::requestRecording()
{
    DevServerProcess s;
    QVERIFY(s.start());
    QVERIFY(s.admin("DELETE", "/requests").json["ok"].toBool());
    s.get("/notice/list?appName=Qel&noticeType=1&token=abc", "abc");
    s.post("/auth/login", form({{"username", "demo@qel.dev"}, {"password", "x y"}}));
    const QJsonArray rec = s.admin("GET", "/requests").json["requests"].toArray();
    QCOMPARE(rec.size(), 2);
    QCOMPARE(rec.at(0)["method"].toString(), QStringLiteral("GET"));
    QCOMPARE(rec.at(0)["path"].toString(), QStringLiteral("/notice/list"));
    QCOMPARE(rec.at(0)["query"].toString(), QStringLiteral("appName=Qel&noticeType=1&token=abc"));
    QCOMPARE(rec.at(0)["queryItems"].toArray()[1].toArray()[1].toString(), QStringLiteral("1"));
    bool auth = false;
    for (const QJsonValue &h : rec.at(0)["headers"].toArray())
        auth = auth || (h[0].toString().compare("authorization", Qt::CaseInsensitive) == 0 && h[1].toString() == "bearer abc");
    QVERIFY(auth);
    QCOMPARE(rec.at(1)["method"].toString(), QStringLiteral("POST"));
    QCOMPARE(rec.at(1)["body"].toString(), QStringLiteral("username=demo@qel.dev&password=x%20y"));
    QVERIFY(rec.at(0)["seq"].toInteger() < rec.at(1)["seq"].toInteger());
    // since= gives only what came later.
    const qint64 last = rec.at(1)["seq"].toInteger();
    s.get("/advert/list");
    const QJsonArray later = s.admin("GET", "/requests?since=" + QString::number(last)).json["requests"].toArray();
    QCOMPARE(later.size(), 1);
    QCOMPARE(later.at(0)["path"].toString(), QStringLiteral("/advert/list"));
}

void DevServerTest::malformedInput_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("bad percent escape") << QByteArray("POST") << "/auth/login" << QByteArray("application/x-www-form-urlencoded") << QByteArray("username=%zz&password=1") << 400;
    QTest::newRow("truncated escape") << QByteArray("POST") << "/auth/login" << QByteArray("application/x-www-form-urlencoded") << QByteArray("username=a%2") << 400;
    QTest::newRow("invalid utf-8") << QByteArray("POST") << "/auth/register" << QByteArray("application/x-www-form-urlencoded") << QByteArray("email=%ff%fe") << 400;
    QTest::newRow("json not an object") << QByteArray("POST") << "/auth/login" << QByteArray("application/json") << QByteArray("[1,2") << 400;
    QTest::newRow("multipart without boundary") << QByteArray("POST") << "/feedback/uploadImage" << QByteArray("multipart/form-data") << QByteArray("xx") << 400;
    QTest::newRow("multipart cut short") << QByteArray("POST") << "/feedback/uploadImage" << QByteArray("multipart/form-data; boundary=b") << QByteArray("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc") << 400;
    QTest::newRow("unknown path") << QByteArray("GET") << "/no/such/endpoint" << QByteArray() << QByteArray() << 404;
    QTest::newRow("wrong method") << QByteArray("GET") << "/auth/login" << QByteArray() << QByteArray() << 405;
    QTest::newRow("admin bad json") << QByteArray("POST") << "/__admin/faults" << QByteArray("application/json") << QByteArray("{nope") << 400;
    QTest::newRow("admin unknown mode") << QByteArray("POST") << "/__admin/faults" << QByteArray("application/json") << QByteArray(R"({"path":"/x","mode":"explode"})") << 400;
    QTest::newRow("upload path traversal") << QByteArray("GET") << "/uploads/..%2F..%2Fstate.json" << QByteArray() << QByteArray() << 404;
}

void DevServerTest::malformedInput()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    static DevServerProcess *s = nullptr;
    if (!s) {
        s = new DevServerProcess;
        QVERIFY(s->start());
    }
    const QByteArray token = s->login("demo@qel.dev", "demo1234", "pc");
    QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "bearer " + token}};
    if (!contentType.isEmpty())
        headers.append({"Content-Type", contentType});
    const Answer a = s->send(method, s->base() + path, body, headers);
    QCOMPARE(a.status, status);
    QVERIFY2(a.isJson || status == 404, a.body.constData());
    if (a.isJson && !path.startsWith("/__admin"))
        QCOMPARE(a.json["success"].toBool(true), false);

    // Garbage on a raw TLS connection does not bring the server down.
    QSslSocket raw;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromPath(s->stateDir() + "/ca.crt"));
    raw.setSslConfiguration(ssl);
    raw.connectToHostEncrypted("127.0.0.1", QUrl(s->base()).port());
    if (raw.waitForEncrypted(5000)) {
        raw.write("NOT HTTP AT ALL\r\n\x01\x02\xff\r\n\r\n");
        raw.waitForBytesWritten(2000);
        raw.waitForReadyRead(500);
        raw.abort();
    }
    // The server still answers, and the demo account is intact.
    QVERIFY(s->get("/user/info", token).success());
    if (QTest::currentDataTag() == QByteArrayLiteral("upload path traversal")) {
        delete s;
        s = nullptr;
    }
}

void DevServerTest::restartKeepsState()
{
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    QString firstBase;
    QByteArray ca;
    {
        DevServerProcess s(state);
        QVERIFY(s.start({"--relay", "127.0.0.1:4001", "--relay", "127.0.0.1:4002"}));
        firstBase = s.base();
        ca = s.stateFile("ca.crt");
        QVERIFY(s.post("/auth/sendCode", form({{"username", "keep@example.com"}, {"type", "1"}})).code() == 200);
        QVERIFY(s.post("/auth/register", form({{"email", "keep@example.com"}, {"password", DevServerProcess::md5("keepme")}, {"verifyCode", latestCode(s, "keep@example.com")}})).success());
        const QJsonObject cfg = s.clientConfig();
        for (const char *key : {"mainlandBaseUrl", "backupBaseUrl", "overseasBaseUrl", "rsaPrivateKeyPem", "relayPassword",
                                "relayTlsName", "relayEndpointA", "relayEndpointB", "relayDomains", "wsPath",
                                "downloadHost", "myIpPrimaryUrl", "myIpFallbackUrl", "webSite", "searchEnginePage", "extraCaFile"})
            QVERIFY2(cfg.contains(key), key);
        QCOMPARE(cfg["mainlandBaseUrl"].toString(), s.base());
        QVERIFY(cfg["relayDomains"].isArray());
        QCOMPARE(cfg["relayEndpointB"].toString(), QStringLiteral("127.0.0.1:4002"));
        QCOMPARE(cfg["extraCaFile"].toString(), QFileInfo(state + "/ca.crt").absoluteFilePath());
        QVERIFY(cfg["myIpPrimaryUrl"].toString().endsWith("/ip"));
        for (const char *secret : {"ca.key", "dev-private-key.pem", "client-config.json"})
            QCOMPARE(QFileInfo(state + "/" + secret).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }
    DevServerProcess s(state);
    QVERIFY(s.start({"--relay", "127.0.0.1:4001"}));
    QCOMPARE(s.stateFile("ca.crt"), ca);
    const QByteArray token = s.login("keep@example.com", "keepme", "pc");
    QVERIFY(!token.isEmpty());
    QVERIFY(!s.login("demo@qel.dev", "demo1234", "pc").isEmpty());
    // Neither the password digest nor a bearer token is stored as such.
    const QByteArray saved = s.stateFile("state.json");
    QVERIFY(!saved.contains(DevServerProcess::md5("keepme").toLatin1()));
    QVERIFY(!saved.contains(token));
}

void DevServerTest::downloadsAndPages()
{
    DevServerProcess s;
    QVERIFY(s.start({"--relay", "127.0.0.1:4001", "--relay", "127.0.0.1:4002", "--my-ip", "203.0.113.9"}));
    const QJsonObject cfg = s.clientConfig();
    const QString site = cfg["downloadHost"].toString();

    Answer a = s.send("GET", site + "/appfile/ipcn_c.txt");
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.size() > 1000);
    QVERIFY(a.body.startsWith("1.0.1.0/24;1.0.2.0/23;1.0.8.0/21;1.0.32.0/19"));
    QVERIFY(!a.body.contains("127.0.0.0/"));
    a = s.send("GET", site + "/appfile/domains.txt");
    QCOMPARE(QString::fromUtf8(a.body).remove("\r\n").remove("\n").split('|').size(), 4);
    a = s.send("GET", site + "/appfile/severnode.txt");
    QCOMPARE(QString::fromUtf8(a.body).remove("\r\n").remove("\n"), QStringLiteral("127.0.0.1:4001|127.0.0.1:4002"));

    QCOMPARE(s.send("GET", cfg["myIpPrimaryUrl"].toString()).body, QByteArray("203.0.113.9"));
    QVERIFY(s.admin("POST", "/my-ip", {{"ip", "1.0.1.5"}}).json["ok"].toBool());
    QCOMPARE(s.send("GET", cfg["myIpFallbackUrl"].toString()).body, QByteArray("1.0.1.5"));

    for (const char *page : {"/hot", "/protocol-private", "/protocol-service"}) {
        a = s.send("GET", cfg["webSite"].toString() + page);
        QCOMPARE(a.status, 200);
        QVERIFY(a.body.contains("<html"));
    }
    const QJsonObject conf = s.get("/config/list").data().toObject();
    for (const QString key : {"commonProblem", "popularUrl", "customerServiceUrl", "antiLostLink", "websiteUrl", "telegramUrl"}) {
        a = s.send("GET", conf[key].toString());
        QVERIFY2(a.status == 200 && !a.body.isEmpty(), qPrintable(key));
    }
    a = s.send("GET", cfg["searchEnginePage"].toString());
    QVERIFY(a.body.contains("hello") && a.body.contains("html"));

    // Alternate domain: another origin text reaching this server.
    const QString alt = s.get("/config/alternateDomainName").data().toString();
    QVERIFY(alt.startsWith("https://") && alt != s.base());
    QVERIFY(s.send("GET", alt + "/config/list").json["success"].toBool());

    // Version check: up to date by default, optional and forced by the settings.
    QCOMPARE(s.get("/version/upgrade?versionNumber=0.1.0&channelType=1").data()["mandatoryUpgrade"].toInt(), 2);
    QVERIFY(s.admin("POST", "/settings", {{"latestVersion", "0.2.0"}}).json["ok"].toBool());
    a = s.get("/version/upgrade?versionNumber=0.1.0");
    QCOMPARE(a.data()["mandatoryUpgrade"].toInt(), 3);
    const QString link = a.data()["data"]["downloadLink"].toString();
    QVERIFY(link.endsWith("/Qel-Setup-0.2.0.exe"));
    QVERIFY(s.admin("POST", "/settings", {{"minVersion", "0.2.0"}}).json["ok"].toBool());
    QCOMPARE(s.get("/version/upgrade?versionNumber=0.1.0").data()["mandatoryUpgrade"].toInt(), 1);
    a = s.send("GET", link);
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.size() > 1024);
    QCOMPARE(a.header("Content-Length").toInt(), a.body.size());

    // Feedback: an uploaded screenshot is stored and served back unchanged.
    const QByteArray token = s.login("demo@qel.dev", "demo1234", "pc");
    QByteArray image(5000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    auto *mp = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"file\"; filename=\"shot.png\"");
    part.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    part.setBody(image);
    mp->append(part);
    a = s.postMultipart("/feedback/uploadImage", mp, token);
    QVERIFY(a.success());
    const QString url = a.data().toString();
    QVERIFY(url.endsWith(".png"));
    QCOMPARE(s.send("GET", url).body, image);
    a = s.post("/feedback/submit", form({{"image", url}, {"email", "demo@qel.dev"}, {"contact", "demo@qel.dev"}, {"advise", "works"}, {"feedbackType", "3|99"}}), token);
    QVERIFY(a.success());
    QVERIFY(!s.post("/feedback/submit", form({{"image", ""}, {"contact", "x"}, {"advise", ""}}), token).success());
    QCOMPARE(QJsonDocument::fromJson(s.stateFile("state.json"))["feedback"].toArray().size(), 1);

    // Banner and notice answers carry code 200 and arrays.
    a = s.get("/advert/list?advertType=2");
    QCOMPARE(a.code(), 200);
    QVERIFY(a.data().isArray());
    QVERIFY(!s.get("/notice/list?noticeType=1").data().toArray().isEmpty());

    // Invitation codes: someone else's works once; one's own does not.
    QVERIFY(s.post("/auth/sendCode", form({{"username", "friend@example.com"}, {"type", "1"}})).code() == 200);
    QVERIFY(s.post("/auth/register", form({{"email", "friend@example.com"}, {"password", DevServerProcess::md5("friend1")}, {"verifyCode", latestCode(s, "friend@example.com")}})).success());
    const QByteArray friendToken = s.login("friend@example.com", "friend1", "pc2");
    const QString demoCode = s.get("/user/info", token).data()["inviteCode"].toString();
    const QString friendCode = s.get("/user/info", friendToken).data()["inviteCode"].toString();
    QVERIFY(!s.post("/user/setInviter", form({{"inviter", friendCode}}), friendToken).success());
    QVERIFY(s.post("/user/setInviter", form({{"inviter", demoCode}}), friendToken).success());
    QVERIFY(!s.post("/user/setInviter", form({{"inviter", demoCode}}), friendToken).success());
    QCOMPARE(s.get("/user/info", token).data()["inviteNum"].toInt(), 1);
    QVERIFY(s.get("/user/syncDigitalId?vdqDigitalId=123456&email=friend@example.com", friendToken).success());
    QVERIFY(!s.get("/user/syncDigitalId?vdqDigitalId=abc&email=friend@example.com", friendToken).success());
}

QTEST_GUILESS_MAIN(DevServerTest)
#include "devserver_test.moc"
