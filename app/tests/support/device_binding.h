#pragma once

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

// Talks to a devserver directly, trusting its CA (a file that may hold more certificates), for
// set-ups the app's own client cannot make. The body of the answer, or none when the call failed.
inline std::optional<QByteArray> postToDevServer(const QString &url, const QString &caFile,
                                                 const QByteArray &contentType, const QByteArray &body)
{
    QNetworkRequest request{QUrl(url)};
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(caFile));
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(15000);
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray answer = reply->readAll();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    if (!ok)
        return std::nullopt;
    return answer;
}

// An admin call (JSON body); true when the server took it.
inline bool devServerAdmin(const QString &baseUrl, const QString &caFile, const QString &path,
                           const QJsonObject &body)
{
    return postToDevServer(baseUrl + path, caFile, "application/json",
                           QJsonDocument(body).toJson(QJsonDocument::Compact))
        .has_value();
}

// Binds another machine to an account the way a sign-in there would: a login with its own
// "deviceId" and "deviceName" (the app's client always sends this machine's). True when the
// server answered with success.
inline bool bindOtherDevice(const QString &baseUrl, const QString &caFile, const QString &email,
                            const QString &password, const QString &deviceId,
                            const QString &deviceName)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("username"), email);
    form.addQueryItem(QStringLiteral("password"),
                      QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex()));
    form.addQueryItem(QStringLiteral("userType"), QStringLiteral("2"));
    form.addQueryItem(QStringLiteral("deviceId"), deviceId);
    form.addQueryItem(QStringLiteral("deviceName"), deviceName);
    form.addQueryItem(QStringLiteral("platform"), QStringLiteral("3"));
    const auto answer = postToDevServer(baseUrl + QStringLiteral("/auth/login"), caFile,
                                        "application/x-www-form-urlencoded",
                                        form.toString(QUrl::FullyEncoded).toUtf8());
    return answer && answer->contains("\"success\":true");
}
