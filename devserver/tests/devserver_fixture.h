#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrlQuery>

class QHttpMultiPart;

// One answer, read completely.
struct Answer {
    int status = 0;                        // 0 when there was no HTTP answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonObject json;                      // the body when it is a JSON object
    bool isJson = false;

    QByteArray header(const QByteArray &name) const;
    // Envelope members.
    bool success() const { return json.value("success").toBool(); }
    int code() const { return json.value("code").toInt(); }
    QJsonValue data() const { return json.value("data"); }
};

// Runs the devserver binary on a state directory and talks to it over HTTPS,
// trusting only the CA from the state directory.
class DevServerProcess {
public:
    explicit DevServerProcess(QString stateDir = {});
    ~DevServerProcess();

    bool start(const QStringList &extraArgs = {});
    void stop();

    QString stateDir() const { return m_stateDir; }
    QString base() const { return m_base; }
    QJsonObject clientConfig() const;
    QByteArray stateFile(const QString &name) const;

    Answer get(const QString &pathAndQuery, const QByteArray &token = {}, int timeoutMs = 15000);
    Answer post(const QString &path, const QUrlQuery &form, const QByteArray &token = {},
                int timeoutMs = 15000);
    Answer postRaw(const QString &path, const QByteArray &body, const QByteArray &contentType,
                   const QByteArray &token = {});
    Answer postMultipart(const QString &path, QHttpMultiPart *multipart, const QByteArray &token);
    Answer send(const QByteArray &method, const QString &url, const QByteArray &body = {},
                const QList<QPair<QByteArray, QByteArray>> &headers = {}, int timeoutMs = 15000);
    Answer admin(const QByteArray &method, const QString &path, const QJsonObject &body = {});

    // The client's sign-in: returns the access token, empty on failure.
    QByteArray login(const QString &email, const QString &password, const QString &deviceId);

    static QString md5(const QString &text);

private:
    Answer finish(QNetworkReply *reply, int timeoutMs);

    QTemporaryDir m_tmp;
    QString m_stateDir;
    QProcess m_process;
    QString m_base;
    QNetworkAccessManager m_nam;
    QSslConfiguration m_ssl;
};
