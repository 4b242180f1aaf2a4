#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkRequest;

// Request parameters in order. A name keeps the place where it was first set; setting it again
// replaces its value there.
class HttpParams
{
public:
    HttpParams() = default;
    HttpParams(std::initializer_list<std::pair<QString, QString>> items);

    void set(const QString &name, const QString &value);
    bool contains(const QString &name) const;
    QString value(const QString &name) const;
    const QList<std::pair<QString, QString>> &items() const { return m_items; }
    bool isEmpty() const { return m_items.isEmpty(); }

    // "a=1&b=2", every byte outside the unreserved set percent-encoded.
    QByteArray toEncoded() const;
    // The same for log lines: the values of secret names (password, token, auth data) masked.
    QString toLogText() const;

private:
    QList<std::pair<QString, QString>> m_items;
};

// A call that failed: no connection or data in time, an HTTP status outside 200..299, a
// transport or TLS error, or an answer that claims JSON and is not. The message never carries
// the token, the auth data or the Authorization value.
class HttpError : public std::runtime_error
{
public:
    HttpError(const QString &message, int status, QNetworkReply::NetworkError error)
        : std::runtime_error(message.toStdString()), m_status(status), m_error(error) {}
    int status() const { return m_status; }           // 0 when no HTTP answer arrived
    QNetworkReply::NetworkError networkError() const { return m_error; }

private:
    int m_status;
    QNetworkReply::NetworkError m_error;
};

// The client through which the app talks to its backend. One instance per process, made on
// first use. It adds the common parameters and headers, attaches the stored session token and
// auth data, routes through the local SOCKS5 port while the process counts as inside mainland
// China (the route follows region detection, call by call), and always verifies server
// certificates (also against the extra CA of the settings).
//
// Answers with a JSON content type come back decoded (QVariantMap, QVariantList, ...), other
// answers as QString. get() never raises for a failed call, it yields the text "{}" instead,
// which asMap() refuses; post() raises HttpError.
class HttpUtil : public QObject
{
    Q_OBJECT
public:
    static HttpUtil &_getInstance();
    static HttpUtil &instance() { return _getInstance(); }

    // GET on the full address with the caller's parameters merged into the common ones: a
    // caller may replace the first six common values but never channelType, channelId or
    // channelNo. The node-connect answer comes back decrypted as {"data": text, "success": true}.
    QCoro::Task<QVariant> get(QString url, HttpParams params = {});
    // POST of a form body: the common parameters are set over the caller's, in their order;
    // names the caller set first keep their places.
    QCoro::Task<QVariant> post(QString url, HttpParams params);

    // The answer as an envelope map; throws HttpError when it is not a JSON object (the "{}"
    // text of a failed GET included).
    static QVariantMap asMap(const QVariant &answer);
    // True when the answer is an envelope whose "success" is the JSON value true.
    static bool isSuccess(const QVariant &answer);

    // An answer for a log line: JSON as compact text with the values of secret members
    // (passwords, tokens, auth data, Authorization, node passwords) masked; a text as it is.
    static QString logText(const QVariant &answer);

    // The machine identifier and the fully qualified name of this computer, read anew per call.
    static QString getDeviceId();
    static QString getDeviceInfo();

    static constexpr int kTimeoutMs = 12000;

    // True when the next call goes through the local SOCKS5 port.
    static bool viaProxy();
    // The version text sent with the last call.
    QString lastVersion() const { return m_version; }

signals:
    // A call got an answer with a status in 200..299: the backend is reachable (whatever the
    // envelope says).
    void answered();

private:
    HttpUtil();

    struct Secrets {
        QString token;
        QString authData;
        QString authorization;
        QString redact(QString text) const;
    };

    struct Answer {
        QVariant body;
        QList<QNetworkReply::RawHeaderPair> headers;
    };

    QNetworkRequest makeRequest(const QString &url, const QByteArray &query,
                                const std::optional<QString> &authorization) const;
    // The request hook: logs the call with its secrets left out, then adds the stored token and
    // auth data to the query. Hands back the secrets to keep out of later lines.
    QCoro::Task<Secrets> requestHook(QNetworkRequest &request, const QString &urlLogText,
                                     const QString &bodyLogText, Secrets secrets);
    // Sends, then runs the answer hook or the error hook; raises HttpError on a failed call.
    QCoro::Task<Answer> send(QNetworkRequest request, std::optional<QByteArray> body,
                             Secrets secrets);
    QCoro::Task<QVariant> decryptNodeAnswer(const Answer &answer);

    QString m_version;
};
