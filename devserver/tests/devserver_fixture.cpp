#include "devserver_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>

QByteArray Answer::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

DevServerProcess::DevServerProcess(QString stateDir)
    : m_stateDir(stateDir.isEmpty() ? m_tmp.filePath(QStringLiteral("state")) : std::move(stateDir))
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
}

DevServerProcess::~DevServerProcess()
{
    stop();
}

bool DevServerProcess::start(const QStringList &extraArgs)
{
    QStringList args{QStringLiteral("--state-dir"), m_stateDir};
    if (!extraArgs.contains(QStringLiteral("--port")))
        args << QStringLiteral("--port") << QStringLiteral("0");
    args << extraArgs;
    m_process.start(QStringLiteral(QEL_DEVSERVER_BIN), args);
    if (!m_process.waitForStarted(10000))
        return false;
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    while (!line.contains('\n') && timer.elapsed() < 30000) {
        if (!m_process.waitForReadyRead(1000) && m_process.state() != QProcess::Running)
            break;
        line += m_process.readAllStandardOutput();
    }
    line = line.trimmed();
    if (!line.startsWith("listening https://127.0.0.1:")) {
        qWarning("devserver did not start: %s / %s", line.constData(),
                 m_process.readAllStandardError().constData());
        return false;
    }
    m_base = QString::fromLatin1(line.mid(line.indexOf("https://")));
    const auto certs = QSslCertificate::fromPath(QDir(m_stateDir).filePath(QStringLiteral("ca.crt")));
    if (certs.isEmpty())
        return false;
    m_ssl = QSslConfiguration::defaultConfiguration();
    m_ssl.setCaCertificates(certs);  // only the stand-in's CA
    m_nam.clearConnectionCache();
    return true;
}

void DevServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QJsonObject DevServerProcess::clientConfig() const
{
    return QJsonDocument::fromJson(stateFile(QStringLiteral("client-config.json"))).object();
}

QByteArray DevServerProcess::stateFile(const QString &name) const
{
    QFile f(QDir(m_stateDir).filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString DevServerProcess::md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

Answer DevServerProcess::finish(QNetworkReply *reply, int timeoutMs)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    if (!reply->isFinished())
        loop.exec();
    Answer a;
    a.error = reply->error();
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    a.headers = reply->rawHeaderPairs();
    const QJsonDocument doc = QJsonDocument::fromJson(a.body);
    a.isJson = doc.isObject();
    a.json = doc.object();
    reply->deleteLater();
    return a;
}

Answer DevServerProcess::send(const QByteArray &method, const QString &url, const QByteArray &body,
                              const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs)
{
    QNetworkRequest req{QUrl(url)};
    req.setSslConfiguration(m_ssl);
    for (const auto &[k, v] : headers)
        req.setRawHeader(k, v);
    QNetworkReply *reply = m_nam.sendCustomRequest(req, method, body);
    return finish(reply, timeoutMs);
}

Answer DevServerProcess::get(const QString &pathAndQuery, const QByteArray &token, int timeoutMs)
{
    QList<QPair<QByteArray, QByteArray>> h{{"Accept-Language", "zh-CN"}};
    if (!token.isEmpty())
        h.append({"Authorization", "bearer " + token});
    return send("GET", m_base + pathAndQuery, {}, h, timeoutMs);
}

Answer DevServerProcess::post(const QString &path, const QUrlQuery &form, const QByteArray &token,
                              int timeoutMs)
{
    QList<QPair<QByteArray, QByteArray>> h{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!token.isEmpty())
        h.append({"Authorization", "bearer " + token});
    return send("POST", m_base + path, form.toString(QUrl::FullyEncoded).toUtf8(), h, timeoutMs);
}

Answer DevServerProcess::postRaw(const QString &path, const QByteArray &body,
                                 const QByteArray &contentType, const QByteArray &token)
{
    QList<QPair<QByteArray, QByteArray>> h{{"Content-Type", contentType}};
    if (!token.isEmpty())
        h.append({"Authorization", "bearer " + token});
    return send("POST", m_base + path, body, h);
}

Answer DevServerProcess::postMultipart(const QString &path, QHttpMultiPart *multipart,
                                       const QByteArray &token)
{
    QNetworkRequest req{QUrl(m_base + path)};
    req.setSslConfiguration(m_ssl);
    req.setRawHeader("Authorization", "bearer " + token);
    QNetworkReply *reply = m_nam.post(req, multipart);
    multipart->setParent(reply);
    return finish(reply, 15000);
}

Answer DevServerProcess::admin(const QByteArray &method, const QString &path, const QJsonObject &body)
{
    return send(method, m_base + QStringLiteral("/__admin") + path,
                body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact),
                {{"Content-Type", "application/json"}});
}

QByteArray DevServerProcess::login(const QString &email, const QString &password, const QString &deviceId)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("username"), email);
    form.addQueryItem(QStringLiteral("password"), md5(password));
    form.addQueryItem(QStringLiteral("userType"), QStringLiteral("2"));
    form.addQueryItem(QStringLiteral("deviceId"), deviceId);
    form.addQueryItem(QStringLiteral("deviceName"), QStringLiteral("test-") + deviceId);
    form.addQueryItem(QStringLiteral("platform"), QStringLiteral("3"));
    const Answer a = post(QStringLiteral("/auth/login"), form);
    if (!a.success())
        return {};
    return a.data().toObject().value("access_token").toString().toLatin1();
}
