#include "http_util.h"

#include "encrypt_util.h"
#include "logging.h"
#include "network_access.h"
#include "platform/machine_id.h"
#include "runtime_values.h"
#include "shared_preferences_util.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {

const QString kToken = QStringLiteral("QEL_TOKEN");
const QString kAuthData = QStringLiteral("QEL_AUTH_DATA");
constexpr char kMasked[] = "***";

// Common parameters. The first six may be replaced by a GET caller, the last three never.
const QString kAppName = QStringLiteral("Qel");
const QString kVersionType = QStringLiteral("1");
const QString kPlatform = QStringLiteral("3");
const QString kChannelType = QStringLiteral("1");
const QString kChannelId = QStringLiteral("1");
const QString kChannelNo = QStringLiteral("0800353829");

// Names whose values never appear in a log line. A one-time e-mail code ("verifyCode") opens
// the account as a password does while it is valid.
bool isSecretName(const QString &name)
{
    // "password" and "token" match anywhere in the lower-cased name, so "newPassword" and
    // "accessToken" are covered. The other names must match as a whole.
    const QString n = name.toLower();
    return n.contains(QLatin1String("password")) || n.contains(QLatin1String("token"))
        || n == QLatin1String("authdata") || n == QLatin1String("authorization")
        || n == QLatin1String("nodepwd") || n == QLatin1String("verifycode");
}

// A decoded JSON value with the values of secret members masked, for log lines.
QJsonValue maskSecrets(const QJsonValue &value)
{
    // Walks objects and arrays recursively, so {"user":{"token":"abc"}} becomes
    // {"user":{"token":"***"}}. A secret member is masked whole, even when it holds an object. The
    // containers are copies, so the answer given to the caller keeps its values.
    if (value.isObject()) {
        QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            it.value() = isSecretName(it.key()) ? QJsonValue(QLatin1String(kMasked)) : maskSecrets(it.value());
        return o;
    }
    if (value.isArray()) {
        QJsonArray a = value.toArray();
        for (auto it = a.begin(); it != a.end(); ++it)
            *it = maskSecrets(*it);
        return a;
    }
    return value;
}

} // namespace

// Only maps and lists can be masked by member name. A plain text comes back as it is, which is why
// the callers here also pass the result through Secrets::redact.
QString HttpUtil::logText(const QVariant &decoded)
{
    if (decoded.typeId() == QMetaType::QVariantMap || decoded.typeId() == QMetaType::QVariantList) {
        const QJsonValue masked = maskSecrets(QJsonValue::fromVariant(decoded));
        const QJsonDocument doc = masked.isObject() ? QJsonDocument(masked.toObject())
                                                    : QJsonDocument(masked.toArray());
        return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
    }
    return decoded.toString();
}

namespace {

QString errorName(QNetworkReply::NetworkError e)
{
    // valueToKey gives null for a value that has no enumerator; the number is logged instead.
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
    return name ? QString::fromLatin1(name) : QString::number(e);
}

// Names are compared without regard to case, as HTTP requires, and the first of several equal
// headers wins. A missing header and an empty one both give an empty result, so decryptNodeAnswer
// asks hasHeader first.
QByteArray firstHeader(const QList<QNetworkReply::RawHeaderPair> &headers, const QByteArray &name)
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool hasHeader(const QList<QNetworkReply::RawHeaderPair> &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// ---- HttpParams -------------------------------------------------------------------------------

HttpParams::HttpParams(std::initializer_list<std::pair<QString, QString>> items)
{
    for (const auto &[k, v] : items)
        set(k, v);
}

// Replaces an existing value in place, so names stay unique and keep their first position: after
// a=1 and b=2, setting a to 3 gives a=3, b=2. The constructor goes through here too, so a name
// listed twice keeps its last value.
void HttpParams::set(const QString &name, const QString &value)
{
    for (auto &item : m_items) {
        if (item.first == name) {
            item.second = value;
            return;
        }
    }
    m_items.append({name, value});
}

bool HttpParams::contains(const QString &name) const
{
    return std::any_of(m_items.begin(), m_items.end(), [&](const auto &i) { return i.first == name; });
}

// A missing name gives a null text; contains() tells it apart from a parameter that is set but
// empty.
QString HttpParams::value(const QString &name) const
{
    for (const auto &[k, v] : m_items)
        if (k == name)
            return v;
    return {};
}

// Names and values are encoded separately before joining, so that a "&" or "=" inside them cannot
// split a parameter: the value "a&b=c" is sent as "a%26b%3Dc". The same form serves as GET query
// and POST body.
QByteArray HttpParams::toEncoded() const
{
    QByteArray out;
    for (const auto &[k, v] : m_items) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    }
    return out;
}

// Meant for reading only: values are not percent-encoded, so the result cannot be parsed back or
// sent.
QString HttpParams::toLogText() const
{
    QStringList parts;
    for (const auto &[k, v] : m_items)
        parts << k + u'=' + (isSecretName(k) ? QString::fromLatin1(kMasked) : v);
    return parts.join(u'&');
}

// ---- HttpUtil ---------------------------------------------------------------------------------

QString HttpUtil::Secrets::redact(QString text) const
{
    // Error texts from the network stack quote the full address, query included.
    for (const QString &s : {authorization, token, authData}) {
        // An empty text would match at every position and fill the message with masks, and one of
        // one or two characters would blank out unrelated words.
        if (s.size() < 3)
            continue;
        // Both spellings are replaced because an address carries the encoded one: the token
        // "ab/c+" appears there as "ab%2Fc%2B".
        text.replace(s, QLatin1String(kMasked));
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(s)), QLatin1String(kMasked));
    }
    return text;
}

// The instance is created on first use and is not deleted, so references to it stay valid until
// the process ends.
HttpUtil &HttpUtil::_getInstance()
{
    static HttpUtil *instance = new HttpUtil();
    return *instance;
}

HttpUtil::HttpUtil() = default;

bool HttpUtil::viaProxy()
{
    return qel::inChina();
}

QString HttpUtil::getDeviceId()
{
    return QString::fromStdString(MachineId::read());
}

QString HttpUtil::getDeviceInfo()
{
    // A host name that already has a dot is taken as complete. Otherwise the local domain is
    // appended when there is one: "pc1" with the domain "example.lan" gives "pc1.example.lan".
    const QString host = QSysInfo::machineHostName();
    const QString domain = QHostInfo::localDomainName();
    if (host.contains(u'.') || domain.isEmpty())
        return host;
    return host + u'.' + domain;
}

QVariantMap HttpUtil::asMap(const QVariant &answer)
{
    // Also throws on the "{}" that get() returns after a failure, since that is a text and not a
    // map. The quoted part is limited to 200 characters to keep the message short.
    if (answer.typeId() != QMetaType::QVariantMap)
        throw HttpError(QStringLiteral("the answer is not a JSON object: %1").arg(answer.toString().left(200)),
                        0, QNetworkReply::NoError);
    return answer.toMap();
}

bool HttpUtil::isSuccess(const QVariant &answer)
{
    if (answer.typeId() != QMetaType::QVariantMap)
        return false;
    // Only a JSON true counts. The text "true", the number 1 and a missing member all mean
    // failure, so QVariant's lenient conversion to bool does not come into play.
    const QVariant success = answer.toMap().value(QStringLiteral("success"));
    return success.typeId() == QMetaType::Bool && success.toBool();
}

QNetworkRequest HttpUtil::makeRequest(const QString &url, const QByteArray &query,
                                      const std::optional<QString> &authorization) const
{
    // The query arrives percent-encoded and is joined to the encoded address as bytes, so that
    // nothing is encoded twice. An address that already has a "?" is continued with "&": "/a?x=1"
    // and "y=2" give "/a?x=1&y=2".
    QByteArray encoded = QUrl(url).toEncoded();
    if (!query.isEmpty())
        encoded += (encoded.contains('?') ? '&' : '?') + query;
    // Covers the connection, the request body and the answer: no progress for 12 s fails it. A
    // 3xx is an answer outside 200..299 and fails like any other.
    QNetworkRequest request = NetworkAccess::request(QUrl::fromEncoded(encoded, QUrl::StrictMode), kTimeoutMs,
                                                     NetworkAccess::Redirects::Refused);
    request.setRawHeader("Accept-Language", "zh-CN");
    if (authorization) {
        // A null value would drop the header; an empty token still sends it, empty.
        QByteArray value = authorization->toUtf8();
        if (value.isNull())
            value = QByteArray("");
        request.setRawHeader("Authorization", value);
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    return request;
}

// The request and both log texts are references used by a coroutine, so the caller must keep them
// alive until it has finished; get() and post() do so by awaiting it in the same expression. The
// request is changed in place, and the returned Secrets also hold the values read here, so the
// caller must use those from then on.
QCoro::Task<HttpUtil::Secrets> HttpUtil::requestHook(QNetworkRequest &request,
                                                     const QString &urlLogText,
                                                     const QString &bodyLogText, Secrets secrets)
{
    qCDebug(lcHttp).noquote() << "========================请求数据===================";
    qCDebug(lcHttp).noquote() << "url=" + secrets.redact(urlLogText);
    QStringList headers;
    for (const QByteArray &name : request.rawHeaderList()) {
        const bool secret = name.compare("Authorization", Qt::CaseInsensitive) == 0;
        headers << QString::fromLatin1(name) + QStringLiteral(": ")
                + (secret ? QString::fromLatin1(kMasked) : QString::fromUtf8(request.rawHeader(name)));
    }
    qCDebug(lcHttp).noquote() << "headers=" + headers.join(QStringLiteral(", "));
    qCDebug(lcHttp).noquote() << "params=" + secrets.redact(bodyLogText);

    // The credentials are fetched after the address has been logged, so the log shows it without
    // them.
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    const std::optional<QString> token = co_await store.getString(kToken);
    const std::optional<QString> authData = co_await store.getString(kAuthData);
    // A value missing from the store adds nothing, while one stored empty still adds its name, as
    // in "token=". They go into the query for POST as well, where the other parameters travel in
    // the body.
    QByteArray extra;
    if (token) {
        secrets.token = *token;
        extra += "token=" + QUrl::toPercentEncoding(*token);
    }
    if (authData) {
        secrets.authData = *authData;
        extra += QByteArray(extra.isEmpty() ? "" : "&") + "authData=" + QUrl::toPercentEncoding(*authData);
    }
    if (!extra.isEmpty()) {
        QByteArray encoded = request.url().toEncoded();
        encoded += (encoded.contains('?') ? '&' : '?') + extra;
        request.setUrl(QUrl::fromEncoded(encoded, QUrl::StrictMode));
    }
    co_return secrets;
}

QCoro::Task<HttpUtil::Answer> HttpUtil::send(QNetworkRequest request, std::optional<QByteArray> body,
                                            Secrets secrets)
{
    // Routed like every backend call (NetworkAccess::Route::Backend), verified with the app's trust.
    QNetworkAccessManager &client = NetworkAccess::shared(NetworkAccess::Route::Backend);
    const NetworkAccess::Reply reply = body ? NetworkAccess::post(client, request, *body)
                                            : NetworkAccess::get(client, request);
    co_await reply.get();

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    const QByteArray data = reply->isOpen() ? reply->readAll() : QByteArray();
    QNetworkReply::NetworkError error = reply->error();
    // Qt's error texts quote the whole address; its query carries the caller's parameters.
    QString message = reply->errorString();
    const QUrl sent = request.url();
    for (const QString &form : {sent.toString(), sent.toString(QUrl::FullyEncoded), sent.toDisplayString()})
        message.replace(form, sent.toString(QUrl::RemoveQuery));
    if (error == QNetworkReply::NoError && (status < 200 || status > 299)) {
        error = QNetworkReply::UnknownServerError;
        message = QStringLiteral("HTTP status %1").arg(status);
    }

    Answer answer;
    answer.headers = reply->rawHeaderPairs();
    if (error == QNetworkReply::NoError) {
        const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        if (contentType.contains(QLatin1String("json"), Qt::CaseInsensitive)) {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
            if (doc.isObject())
                answer.body = doc.object().toVariantMap();
            else if (doc.isArray())
                answer.body = doc.array().toVariantList();
            else {
                error = QNetworkReply::ProtocolFailure;
                message = QStringLiteral("the JSON answer does not parse: %1").arg(parseError.errorString());
            }
        } else {
            answer.body = QString::fromUtf8(data);
        }
    }

    if (error != QNetworkReply::NoError) {
        // Error hook.
        const QString bodyText = data.isEmpty() ? QStringLiteral("null") : QString::fromUtf8(data.left(2000));
        const QJsonDocument bodyJson = QJsonDocument::fromJson(data);
        qCDebug(lcHttp).noquote() << "========================请求错误===================";
        qCDebug(lcHttp).noquote() << "error =" << errorName(error);
        qCDebug(lcHttp).noquote() << "message =" << secrets.redact(message);
        qCDebug(lcHttp).noquote() << "code=" + (status ? QString::number(status) : QStringLiteral("null"));
        qCDebug(lcHttp).noquote() << "data=" + secrets.redact(bodyJson.isNull() ? bodyText
                                                                          : logText(bodyJson.toVariant()));
        throw HttpError(QStringLiteral("%1 %2: %3")
                            .arg(body ? QStringLiteral("POST") : QStringLiteral("GET"),
                                 request.url().path(), secrets.redact(message)),
                        status, error);
    }

    // Answer hook.
    qCDebug(lcHttp).noquote() << "========================请求结束===================";
    qCDebug(lcHttp).noquote() << "code=" + QString::number(status);
    qCDebug(lcHttp).noquote() << "data=" + secrets.redact(logText(answer.body));
    // Told from the event loop, never from inside this call.
    QMetaObject::invokeMethod(this, &HttpUtil::answered, Qt::QueuedConnection);
    co_return answer;
}

QCoro::Task<QVariant> HttpUtil::get(QString url, HttpParams params)
{
    // The store is read outside the try block, so an exception from it reaches the caller instead
    // of becoming "{}".
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    const std::optional<QString> token = co_await store.getString(kToken);
    // A stored empty token sends an empty header; no token at all sends "bearer ".
    const QString authorization =
        (token && token->isEmpty()) ? QString() : QStringLiteral("bearer ") + token.value_or(QString());

    // The banner call is sent without a version.
    m_version = url == qel::baseUrl() + QLatin1String("/advert/list")
        ? QString()
        : QCoreApplication::applicationVersion();

    HttpParams query{{QStringLiteral("appName"), kAppName},
                     {QStringLiteral("versionNumber"), m_version},
                     {QStringLiteral("versionType"), kVersionType},
                     {QStringLiteral("deviceId"), getDeviceId()},
                     {QStringLiteral("deviceName"), getDeviceInfo()},
                     {QStringLiteral("platform"), kPlatform}};
    // The order decides who wins. A caller's versionType "2" replaces the "1" set above, whereas a
    // caller's channelId "2" is set back to "1" by the lines that follow.
    for (const auto &[k, v] : params.items())
        query.set(k, v);
    query.set(QStringLiteral("channelType"), kChannelType);
    query.set(QStringLiteral("channelId"), kChannelId);
    query.set(QStringLiteral("channelNo"), kChannelNo);

    // Filled before requestHook runs, because its first log lines come before it reads the store,
    // and declared outside the try block so that the handler can mask the error text.
    Secrets secrets;
    secrets.authorization = authorization;
    secrets.token = token.value_or(QString());
    try {
        QNetworkRequest request = makeRequest(url, query.toEncoded(), authorization);
        secrets = co_await requestHook(request, url + u'?' + query.toLogText(), QStringLiteral("null"),
                                       secrets);
        const Answer answer = co_await send(request, std::nullopt, secrets);
        // An unsuccessful node answer is returned as it came, so the caller can still see what the
        // backend said. The co_await keeps the decryption inside the try block, so a DecryptError
        // is caught below as well.
        if (url.contains(QLatin1String("/node/connect")) && isSuccess(answer.body))
            co_return co_await decryptNodeAnswer(answer);
        co_return answer.body;
    } catch (const std::exception &e) {
        qCDebug(lcHttp).noquote() << "GET failed:" << secrets.redact(QString::fromUtf8(e.what()));
        // This is a text, not an empty map: isSuccess returns false for it and asMap throws.
        co_return QStringLiteral("{}");
    }
}

QCoro::Task<QVariant> HttpUtil::decryptNodeAnswer(const Answer &answer)
{
    qCDebug(lcHttp).noquote() << "节点返回处理=========开始";
    // Tested separately so that a missing header gets its own message, and not a complaint about
    // an empty RSA block.
    if (!hasHeader(answer.headers, "xxr"))
        throw DecryptError("the node answer has no \"xxr\" header");
    const QVariant data = answer.body.toMap().value(QStringLiteral("data"));
    // Also stops a missing or null "data", which toString() would silently turn into an empty
    // text.
    if (data.typeId() != QMetaType::QString)
        throw DecryptError("the node answer's \"data\" is not a text");
    const QString keyText =
        co_await EncryptUtils::decryptRsa(QString::fromLatin1(firstHeader(answer.headers, "xxr")));
    const QString plain = EncryptUtils::decryptAesV2(data.toString(), keyText);
    qCDebug(lcHttp).noquote() << "节点返回处理=========结束";
    // Builds a new map with just these two members; anything else in the backend's answer is
    // dropped. "data" is still a text holding the document, so the caller has to parse it.
    co_return QVariantMap{{QStringLiteral("data"), EncryptUtils::nodeDocument(plain)},
                          {QStringLiteral("success"), true}};
}

QCoro::Task<QVariant> HttpUtil::post(QString url, HttpParams params)
{
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    const std::optional<QString> token = co_await store.getString(kToken);
    // Unlike get(), a missing or empty token leaves the Authorization header out altogether.
    const bool withToken = token && !token->isEmpty();
    const std::optional<QString> authorization =
        withToken ? std::optional<QString>(QStringLiteral("bearer ") + *token) : std::nullopt;

    m_version = QCoreApplication::applicationVersion();
    const QString deviceName = getDeviceInfo();
    // The common values are set over the caller's, the reverse of get(), so a caller's parameter
    // of the same name is lost.
    params.set(QStringLiteral("appName"), kAppName);
    params.set(QStringLiteral("versionNumber"), m_version);
    params.set(QStringLiteral("versionType"), kVersionType);
    params.set(QStringLiteral("deviceId"), getDeviceId());
    params.set(QStringLiteral("deviceName"), deviceName);
    params.set(QStringLiteral("platform"), kPlatform);
    params.set(QStringLiteral("channelType"), kChannelType);
    params.set(QStringLiteral("channelId"), kChannelId);
    params.set(QStringLiteral("channelNo"), kChannelNo);

    Secrets secrets;
    secrets.authorization = authorization.value_or(QString());
    secrets.token = token.value_or(QString());
    // Masked twice: toLogText hides values by parameter name, and redact then finds the token
    // itself if it was passed under a harmless name.
    qCDebug(lcHttp).noquote() << "parameters:" << secrets.redact(params.toLogText());
    qCDebug(lcHttp).noquote() << "deviceName:" << deviceName;

    // The query is empty because the parameters travel in the body; only requestHook adds to the
    // address.
    QNetworkRequest request = makeRequest(url, {}, authorization);
    secrets = co_await requestHook(request, url, params.toLogText(), secrets);
    const Answer answer = co_await send(request, params.toEncoded(), secrets);
    qCDebug(lcHttp).noquote() << "answer:" << secrets.redact(logText(answer.body));
    // The answer is returned as send decoded it, with no decryption, and a failed call has already
    // left through an exception.
    co_return answer.body;
}
