#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <optional>

// One request as the handlers see it, detached from the socket.
struct HttpRequest {
    QString method;                                  // "GET", "POST", ...
    QString path;                                    // decoded path, no query
    QString rawQuery;                                // query as received
    QList<QPair<QString, QString>> queryItems;       // decoded query items in order
    QList<QPair<QByteArray, QByteArray>> headers;    // as received
    QByteArray body;
    QString origin;                                  // which listener: main, backup, overseas
    quint16 localPort = 0;

    QByteArray header(const QByteArray &name) const;  // case-insensitive, first value
    QString query(const QString &name) const;         // first value, "" when absent
    bool hasQuery(const QString &name) const;
};

// What a handler answers; written to the socket by the server.
struct HttpReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool closeConnection = false;

    static HttpReply json(const QJsonValue &value, int status = 200);
    static HttpReply text(const QByteArray &body, const QByteArray &contentType, int status = 200);
    // The backend envelope {"code","msg","data","success"}.
    static HttpReply envelope(int code, const QString &msg, const QJsonValue &data, bool success);
    static HttpReply ok(const QJsonValue &data, const QString &msg = QStringLiteral("操作成功"));
    static HttpReply refuse(int code, const QString &msg);
    // An error envelope under an HTTP error status, for requests that cannot be understood.
    static HttpReply badRequest(const QString &msg);
};

// Form fields of an application/x-www-form-urlencoded body, in order.
// Returns nothing when the body is not valid form encoding (bad percent escapes, bad UTF-8).
std::optional<QList<QPair<QString, QString>>> parseForm(const QByteArray &body);

struct MultipartPart {
    QByteArray name;
    QByteArray fileName;
    QByteArray contentType;
    QByteArray data;
};

// Parts of a multipart/form-data body; nothing when the body does not follow the boundary.
std::optional<QList<MultipartPart>> parseMultipart(const QByteArray &contentType,
                                                  const QByteArray &body);

// A complete HTTP/1.1 response.
QByteArray serializeReply(const HttpReply &reply);
QByteArray reasonPhrase(int status);
