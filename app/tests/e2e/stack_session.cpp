/*
 * Prepares the test process for a local stack and gives the end-to-end suites their tools for
 * steering it. begin() has to run first: it starts the stack and loads the settings that signing
 * in, the admin requests and the tunnel fetch read. The admin helpers all go through
 * adminRequest(), which blocks until the reply is in and reports failure as an empty optional; the
 * setters reduce that to a bool.
 */
#include "stack_session.h"

#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include "support/await_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>

namespace stack_session {

// The stack still belongs to the caller: when a later step fails, it is not stopped here.
bool begin(LocalStack &stack, bool mainland, QString *error)
{
    // Moves the data directory under the stack's own, so that stored values do not land in the
    // real user's profile. It must be set before anything looks up that path.
    qputenv("XDG_DATA_HOME", QDir(stack.dir()).filePath(QStringLiteral("profile")).toUtf8());
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    // The version the program reports; without it the stack offers every window an update.
    QCoreApplication::setApplicationVersion(QStringLiteral(QEL_VERSION));
    if (!stack.start(mainland)) {
        *error = stack.errorString();
        return false;
    }
    // The core verifies the peers' certificates against the system store plus this bundle.
    qputenv("SSL_CERT_FILE", stack.caBundle().toUtf8());
    // Has to come before the home-dialog request below, since adminRequest() takes its CA file
    // from these settings.
    if (!AppSettings::load(stack.configPath(), error))
        return false;
    // The mainland flag only reaches the stack; the base address is the mainland one in either
    // case.
    qel::setBaseUrl(AppSettings::instance().mainlandBaseUrl);
    SharedPreferencesUtil::getInstance().resetForTests();
    // The home screen's notice and coupon offer would stand over what the suites click.
    if (!setHomeDialogs(stack, false)) {
        *error = QStringLiteral("the stack did not take the home-dialog settings");
        return false;
    }
    return true;
}

bool signIn(QString *error)
{
    // The password is sent as the 32 lower-case hex digits of its MD5 digest, not as plain text.
    HttpParams params{{QStringLiteral("username"), QStringLiteral("demo@qel.dev")},
                      {QStringLiteral("password"),
                       QString::fromLatin1(QCryptographicHash::hash("demo1234", QCryptographicHash::Md5).toHex())},
                      {QStringLiteral("userType"), QStringLiteral("2")}};
    try {
        const QVariant answer =
            awaitTask(HttpUtil::instance().post(qel::baseUrl() + QStringLiteral("/auth/login"), params));
        // A member missing at any level turns into an empty map or text, so a refused login ends
        // up in the token check below.
        const QString token = HttpUtil::asMap(answer).value(QStringLiteral("data")).toMap()
                                  .value(QStringLiteral("access_token")).toString();
        if (token.isEmpty()) {
            *error = QStringLiteral("login gave no token");
            return false;
        }
        // Waits for the write, so that the token is stored by the time this returns true.
        awaitTask(SharedPreferencesUtil::getInstance().setString(QStringLiteral("QEL_TOKEN"), token));
        return true;
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
}

// Tries at least once, even with a timeout of 0. The time is checked only between rounds of up to
// 200 ms connecting and 100 ms waiting, so the call can overrun timeoutMs by about 300 ms.
bool portOpen(quint16 port, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    do {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (s.waitForConnected(200))
            return true;
        QTest::qWait(100);
    } while (t.elapsed() < timeoutMs);
    return false;
}

std::optional<QJsonObject> adminRequest(const LocalStack &stack, const QByteArray &method,
                                        const QString &path, const QJsonObject &body)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(stack.baseUrl() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, for this request only, with the certificates of the stack's
    // extra CA file.
    ssl.setCaCertificates(QSslCertificate::fromPath(AppSettings::instance().extraCaFile));
    req.setSslConfiguration(ssl);
    // The body is used for POST alone; with GET and DELETE it is ignored.
    const QByteArray payload = method == "POST" ? QJsonDocument(body).toJson() : QByteArray();
    // The manager is the reply's parent. Being declared later, the unique_ptr deletes the reply
    // before the manager goes, so it is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(req, method, payload));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // Waits up to ten seconds. Qt also reports HTTP statuses from 400 up as errors, so those give
    // an empty optional too.
    if (!done.wait(10000) || reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    // An answer that is not a JSON object becomes an empty object, so a filled optional only says
    // that the request succeeded.
    return QJsonDocument::fromJson(reply->readAll()).object();
}

// A failed request and an address without codes both give an empty array; call adminRequest()
// directly to tell them apart.
QJsonArray issuedCodes(const LocalStack &stack, const QString &email)
{
    return adminRequest(stack, "GET", QStringLiteral("/__admin/codes?email=") + email)
        .value_or(QJsonObject())
        .value(QStringLiteral("codes"))
        .toArray();
}

namespace {

bool adminCall(const LocalStack &stack, const QString &path, const QJsonObject *body, bool del = false)
{
    return adminRequest(stack, del ? "DELETE" : "POST", path, body ? *body : QJsonObject()).has_value();
}

} // namespace

bool setFault(const LocalStack &stack, const QJsonObject &fault)
{
    // An empty fault turns the call into a DELETE, which clears the list instead of adding to it.
    return adminCall(stack, QStringLiteral("/__admin/faults"), &fault, fault.isEmpty());
}

bool setHomeDialogs(const LocalStack &stack, bool on)
{
    // When off, the list is still sent, but empty.
    QJsonArray notices;
    if (on)
        notices.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("欢迎使用 Qel")},
                                   {QStringLiteral("notice"), QStringLiteral("本地服务替身的公告。")}});
    const QJsonObject body{{QStringLiteral("notices"), notices}, {QStringLiteral("homeCoupons"), on}};
    return adminCall(stack, QStringLiteral("/__admin/settings"), &body);
}

bool setNodeValues(const LocalStack &stack, const QString &nodeNo, const QJsonObject &values)
{
    const QJsonObject body{{QStringLiteral("nodeNo"), nodeNo}, {QStringLiteral("values"), values}};
    return adminCall(stack, QStringLiteral("/__admin/node"), &body);
}

QString curlThroughTunnel(const LocalStack &stack, QString *url)
{
    QUrl target(AppSettings::instance().webSite + QStringLiteral("/"));
    const QString myIpHost = QUrl(AppSettings::instance().myIpPrimaryUrl).host();
    // Both names reach the same machine, so the one the my-IP address does not use is taken: if
    // that is "localhost", the page is fetched from 127.0.0.1. The port of the web page's address
    // stays as it was.
    target.setHost(myIpHost == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"));
    if (url)
        *url = target.toString();
    QProcess curl;
    // With --socks5-hostname the proxy receives the host name and resolves it itself. Curl's own
    // limit of 15 seconds is shorter than the 20 seconds waited below, so a stalled fetch ends
    // with curl's error text.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("15"),
                QStringLiteral("--socks5-hostname"), QStringLiteral("127.0.0.1:7890"), QStringLiteral("--cacert"),
                stack.caBundle(), target.toString()});
    if (!curl.waitForFinished(20000) || curl.exitCode() != 0)
        return QStringLiteral("FAILED: ") + QString::fromUtf8(curl.readAllStandardError());
    return QString::fromUtf8(curl.readAllStandardOutput());
}

} // namespace stack_session
